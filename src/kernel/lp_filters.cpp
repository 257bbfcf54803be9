#include "kernel/lp_filters.h"

#include <bit>
#include <cmath>
#include <cstdint>

#include "kernel/simd.h"

namespace lowvox {

namespace {

// The order-10 recurrence with the coefficients and the ten past outputs held in registers; the
// terms are subtracted in the same order as in the general loop, so the outputs are the same.
void SynthesisFilter10(const float* a, const float* x, float* y, int32_t n, float* mem,
                       int32_t update) {
  const double a1 = a[1], a2 = a[2], a3 = a[3], a4 = a[4], a5 = a[5];
  const double a6 = a[6], a7 = a[7], a8 = a[8], a9 = a[9], a10 = a[10];
  // y1 is y[t-1], ..., y10 is y[t-10].
  double y1 = mem[9], y2 = mem[8], y3 = mem[7], y4 = mem[6], y5 = mem[5];
  double y6 = mem[4], y7 = mem[3], y8 = mem[2], y9 = mem[1], y10 = mem[0];
  for (int32_t t = 0; t < n; ++t) {
    double s = x[t];
    s -= a1 * y1;
    s -= a2 * y2;
    s -= a3 * y3;
    s -= a4 * y4;
    s -= a5 * y5;
    s -= a6 * y6;
    s -= a7 * y7;
    s -= a8 * y8;
    s -= a9 * y9;
    s -= a10 * y10;
    const float out = static_cast<float>(s);
    y[t] = out;
    y10 = y9;
    y9 = y8;
    y8 = y7;
    y7 = y6;
    y6 = y5;
    y5 = y4;
    y4 = y3;
    y3 = y2;
    y2 = y1;
    y1 = out;
  }
  if (update != 0) {
    // The history values are floats held as doubles, so narrowing them back is exact.
    mem[0] = static_cast<float>(y10);
    mem[1] = static_cast<float>(y9);
    mem[2] = static_cast<float>(y8);
    mem[3] = static_cast<float>(y7);
    mem[4] = static_cast<float>(y6);
    mem[5] = static_cast<float>(y5);
    mem[6] = static_cast<float>(y4);
    mem[7] = static_cast<float>(y3);
    mem[8] = static_cast<float>(y2);
    mem[9] = static_cast<float>(y1);
  }
}

}  // namespace

namespace {

// One step of SecondOrderFilter on the sample v, its memories in registers.
struct SectionState {
  double b0 = 0.0, b1 = 0.0, b2 = 0.0, a1 = 0.0, a2 = 0.0;
  float x1 = 0.0f, x2 = 0.0f, y1 = 0.0f, y2 = 0.0f;

  SectionState() = default;
  explicit SectionState(const SecondOrderSection& s)
      : b0(s.b[0]),
        b1(s.b[1]),
        b2(s.b[2]),
        a1(s.a[1]),
        a2(s.a[2]),
        x1(s.xmem[0]),
        x2(s.xmem[1]),
        y1(s.ymem[0]),
        y2(s.ymem[1]) {}

  float Step(float v) {
    const double y = b2 * x2 + (a2 * y2 + a1 * y1) + b1 * x1 + b0 * v;
    x2 = x1;
    x1 = v;
    y2 = y1;
    y1 = static_cast<float>(y);
    return y1;
  }

  void Store(const SecondOrderSection& s) const {
    s.xmem[0] = x1;
    s.xmem[1] = x2;
    s.ymem[0] = y1;
    s.ymem[1] = y2;
  }
};

// The order-10 recurrence of SynthesisFilter10 (memory always updated), optionally with the
// side sums of SynthesisFilterWithFir20 and a second-order section on its outputs. The section
// of output t is independent of the recurrence's step t + 1, so the two chains overlap.
template <bool kSide, bool kSection>
void Synthesis10Fused(const float* a, const float* x, float* y, int32_t n, float* mem,
                      const float* sideIn, float* side, const float* taps,
                      const SecondOrderSection* section) {
  const double a1 = a[1], a2 = a[2], a3 = a[3], a4 = a[4], a5 = a[5];
  const double a6 = a[6], a7 = a[7], a8 = a[8], a9 = a[9], a10 = a[10];
  double y1 = mem[9], y2 = mem[8], y3 = mem[7], y4 = mem[6], y5 = mem[5];
  double y6 = mem[4], y7 = mem[3], y8 = mem[2], y9 = mem[1], y10 = mem[0];
  SectionState hp;
  if (kSection) hp = SectionState(*section);
#if defined(__SSE2__)
  // Side outputs two at a time (every second step), each lane its own ascending sum, unless
  // side[t - 1] is an input of side[t].
  bool pairs = false;
  double tapsD[20];
  if (kSide) {
    const std::intptr_t gap =
        reinterpret_cast<std::intptr_t>(side) - reinterpret_cast<std::intptr_t>(sideIn);
    pairs = (n % 2 == 0) && (gap < static_cast<std::intptr_t>(sizeof(float)) ||
                             gap > static_cast<std::intptr_t>(20 * sizeof(float)));
    for (int32_t k = 0; k < 20; ++k) tapsD[k] = taps[k];
  }
#else
  const bool pairs = false;
#endif
  for (int32_t t = 0; t < n; ++t) {
    if (kSide) {
      // The side sums first: their loads may read side outputs stored in earlier steps.
      if (!pairs) {
        double f = 0.0;
        for (int32_t k = 0; k < 20; ++k) f += static_cast<double>(sideIn[t + k]) * taps[k];
        side[t] = static_cast<float>(f);
      }
#if defined(__SSE2__)
      else if (t % 2 == 1) {
        __m128d f = _mm_setzero_pd();
        const float* in = sideIn + t - 1;
        for (int32_t k = 0; k < 20; ++k) {
          f = _mm_add_pd(f, _mm_mul_pd(simd::LoadPair(in + k), _mm_set1_pd(tapsD[k])));
        }
        simd::StorePair(side + t - 1, f);
      }
#endif
    }
    double s = x[t];
    s -= a1 * y1;
    s -= a2 * y2;
    s -= a3 * y3;
    s -= a4 * y4;
    s -= a5 * y5;
    s -= a6 * y6;
    s -= a7 * y7;
    s -= a8 * y8;
    s -= a9 * y9;
    s -= a10 * y10;
    const float out = static_cast<float>(s);
    y[t] = kSection ? hp.Step(out) : out;
    y10 = y9;
    y9 = y8;
    y8 = y7;
    y7 = y6;
    y6 = y5;
    y5 = y4;
    y4 = y3;
    y3 = y2;
    y2 = y1;
    y1 = out;
  }
  mem[0] = static_cast<float>(y10);
  mem[1] = static_cast<float>(y9);
  mem[2] = static_cast<float>(y8);
  mem[3] = static_cast<float>(y7);
  mem[4] = static_cast<float>(y6);
  mem[5] = static_cast<float>(y5);
  mem[6] = static_cast<float>(y4);
  mem[7] = static_cast<float>(y3);
  mem[8] = static_cast<float>(y2);
  mem[9] = static_cast<float>(y1);
  if (kSection) hp.Store(*section);
}

}  // namespace

void SynthesisFilterWithFir20(const float* a, const float* x, float* y, int32_t n, float* mem,
                              const float* sideIn, float* side, const float* taps,
                              const SecondOrderSection* section) {
  if (section != nullptr) {
    Synthesis10Fused<true, true>(a, x, y, n, mem, sideIn, side, taps, section);
  } else {
    Synthesis10Fused<true, false>(a, x, y, n, mem, sideIn, side, taps, nullptr);
  }
}

void SynthesisFilterThenSection(const float* a, const float* x, float* y, int32_t n, float* mem,
                                const SecondOrderSection& section) {
  Synthesis10Fused<false, true>(a, x, y, n, mem, nullptr, nullptr, nullptr, &section);
}

void SynthesisFilter(ScratchStack& stack, const float* a, int32_t m, const float* x, float* y,
                     int32_t n, float* mem, int32_t update) {
  if (n <= 0) return;
  if (m == kLpOrder) {
    SynthesisFilter10(a, x, y, n, mem, update);
    return;
  }
  const int32_t size = (m > 0 ? m : 0) + n;
  float* w = ScratchAlloc(stack, size);
  for (int32_t i = 0; i < m; ++i) w[i] = mem[i];
  for (int32_t t = 0; t < n; ++t) {
    double s = x[t];
    for (int32_t j = 1; j <= m; ++j) s -= static_cast<double>(a[j]) * w[m + t - j];
    const float out = static_cast<float>(s);
    w[m + t] = out;
    y[t] = out;
  }
  if (update != 0 && m >= 1) {
    for (int32_t i = 0; i < m; ++i) mem[i] = w[n + i];
  }
  ScratchRelease(stack, size);
}

namespace {

#if defined(__SSE2__)
// Two or four lanes in one or two registers; lane l filters lanes[l]. Every lane subtracts its
// own terms in the order of the plain loop, so its outputs are bit for bit those of
// SynthesisFilter, while the independent recurrences share the latency of one. Written out in
// full so that coefficients and history stay in registers.
void SynthesisLanes2(const FilterLane* lanes, int32_t n, int32_t update) {
  const FilterLane& l0 = lanes[0];
  const FilterLane& l1 = lanes[1];
  // The coefficients are read from memory at every step, which leaves the registers to the
  // history (a load is not on the recurrence's path).
  alignas(16) double c[kLpOrder][2];
  for (int32_t k = 0; k < kLpOrder; ++k) {
    c[k][0] = l0.a[k + 1];
    c[k][1] = l1.a[k + 1];
  }
  __m128d h0_1 = _mm_set_pd(l1.mem[9], l0.mem[9]);
  __m128d h0_2 = _mm_set_pd(l1.mem[8], l0.mem[8]);
  __m128d h0_3 = _mm_set_pd(l1.mem[7], l0.mem[7]);
  __m128d h0_4 = _mm_set_pd(l1.mem[6], l0.mem[6]);
  __m128d h0_5 = _mm_set_pd(l1.mem[5], l0.mem[5]);
  __m128d h0_6 = _mm_set_pd(l1.mem[4], l0.mem[4]);
  __m128d h0_7 = _mm_set_pd(l1.mem[3], l0.mem[3]);
  __m128d h0_8 = _mm_set_pd(l1.mem[2], l0.mem[2]);
  __m128d h0_9 = _mm_set_pd(l1.mem[1], l0.mem[1]);
  __m128d h0_10 = _mm_set_pd(l1.mem[0], l0.mem[0]);
  for (int32_t t = 0; t < n; ++t) {
    __m128d s0 = _mm_set_pd(l1.x[t], l0.x[t]);
    s0 = _mm_sub_pd(s0, _mm_mul_pd(_mm_load_pd(c[0]), h0_1));
    s0 = _mm_sub_pd(s0, _mm_mul_pd(_mm_load_pd(c[1]), h0_2));
    s0 = _mm_sub_pd(s0, _mm_mul_pd(_mm_load_pd(c[2]), h0_3));
    s0 = _mm_sub_pd(s0, _mm_mul_pd(_mm_load_pd(c[3]), h0_4));
    s0 = _mm_sub_pd(s0, _mm_mul_pd(_mm_load_pd(c[4]), h0_5));
    s0 = _mm_sub_pd(s0, _mm_mul_pd(_mm_load_pd(c[5]), h0_6));
    s0 = _mm_sub_pd(s0, _mm_mul_pd(_mm_load_pd(c[6]), h0_7));
    s0 = _mm_sub_pd(s0, _mm_mul_pd(_mm_load_pd(c[7]), h0_8));
    s0 = _mm_sub_pd(s0, _mm_mul_pd(_mm_load_pd(c[8]), h0_9));
    s0 = _mm_sub_pd(s0, _mm_mul_pd(_mm_load_pd(c[9]), h0_10));
    const __m128 o0 = _mm_cvtpd_ps(s0);
    _mm_store_ss(&l0.y[t], o0);
    _mm_store_ss(&l1.y[t], _mm_shuffle_ps(o0, o0, 1));
    h0_10 = h0_9;
    h0_9 = h0_8;
    h0_8 = h0_7;
    h0_7 = h0_6;
    h0_6 = h0_5;
    h0_5 = h0_4;
    h0_4 = h0_3;
    h0_3 = h0_2;
    h0_2 = h0_1;
    h0_1 = _mm_cvtps_pd(o0);
  }
  if (update == 0) return;
  // The history holds floats as doubles, so narrowing it back is exact.
  const __m128d* history[1][10] = {
      {&h0_1, &h0_2, &h0_3, &h0_4, &h0_5, &h0_6, &h0_7, &h0_8, &h0_9, &h0_10},
  };
  for (int32_t r = 0; r < 1; ++r) {
    for (int32_t k = 0; k < kLpOrder; ++k) {
      const __m128 v = _mm_cvtpd_ps(*history[r][k]);
      _mm_store_ss(&lanes[2 * r].mem[kLpOrder - 1 - k], v);
      _mm_store_ss(&lanes[2 * r + 1].mem[kLpOrder - 1 - k], _mm_shuffle_ps(v, v, 1));
    }
  }
}

// The side sums of SynthesisFilterWithFir20 beside the four lanes (kSide), two outputs every
// second step when pairs is set, else one per step.
template <bool kSide>
void SynthesisLanes4(const FilterLane* lanes, int32_t n, int32_t update, const float* sideIn,
                     float* side, const float* taps, bool pairs) {
  const FilterLane& l0 = lanes[0];
  const FilterLane& l1 = lanes[1];
  const FilterLane& l2 = lanes[2];
  const FilterLane& l3 = lanes[3];
  const __m128d c0_1 = _mm_set_pd(l1.a[1], l0.a[1]);
  const __m128d c0_2 = _mm_set_pd(l1.a[2], l0.a[2]);
  const __m128d c0_3 = _mm_set_pd(l1.a[3], l0.a[3]);
  const __m128d c0_4 = _mm_set_pd(l1.a[4], l0.a[4]);
  const __m128d c0_5 = _mm_set_pd(l1.a[5], l0.a[5]);
  const __m128d c0_6 = _mm_set_pd(l1.a[6], l0.a[6]);
  const __m128d c0_7 = _mm_set_pd(l1.a[7], l0.a[7]);
  const __m128d c0_8 = _mm_set_pd(l1.a[8], l0.a[8]);
  const __m128d c0_9 = _mm_set_pd(l1.a[9], l0.a[9]);
  const __m128d c0_10 = _mm_set_pd(l1.a[10], l0.a[10]);
  const __m128d c1_1 = _mm_set_pd(l3.a[1], l2.a[1]);
  const __m128d c1_2 = _mm_set_pd(l3.a[2], l2.a[2]);
  const __m128d c1_3 = _mm_set_pd(l3.a[3], l2.a[3]);
  const __m128d c1_4 = _mm_set_pd(l3.a[4], l2.a[4]);
  const __m128d c1_5 = _mm_set_pd(l3.a[5], l2.a[5]);
  const __m128d c1_6 = _mm_set_pd(l3.a[6], l2.a[6]);
  const __m128d c1_7 = _mm_set_pd(l3.a[7], l2.a[7]);
  const __m128d c1_8 = _mm_set_pd(l3.a[8], l2.a[8]);
  const __m128d c1_9 = _mm_set_pd(l3.a[9], l2.a[9]);
  const __m128d c1_10 = _mm_set_pd(l3.a[10], l2.a[10]);
  __m128d h0_1 = _mm_set_pd(l1.mem[9], l0.mem[9]);
  __m128d h0_2 = _mm_set_pd(l1.mem[8], l0.mem[8]);
  __m128d h0_3 = _mm_set_pd(l1.mem[7], l0.mem[7]);
  __m128d h0_4 = _mm_set_pd(l1.mem[6], l0.mem[6]);
  __m128d h0_5 = _mm_set_pd(l1.mem[5], l0.mem[5]);
  __m128d h0_6 = _mm_set_pd(l1.mem[4], l0.mem[4]);
  __m128d h0_7 = _mm_set_pd(l1.mem[3], l0.mem[3]);
  __m128d h0_8 = _mm_set_pd(l1.mem[2], l0.mem[2]);
  __m128d h0_9 = _mm_set_pd(l1.mem[1], l0.mem[1]);
  __m128d h0_10 = _mm_set_pd(l1.mem[0], l0.mem[0]);
  __m128d h1_1 = _mm_set_pd(l3.mem[9], l2.mem[9]);
  __m128d h1_2 = _mm_set_pd(l3.mem[8], l2.mem[8]);
  __m128d h1_3 = _mm_set_pd(l3.mem[7], l2.mem[7]);
  __m128d h1_4 = _mm_set_pd(l3.mem[6], l2.mem[6]);
  __m128d h1_5 = _mm_set_pd(l3.mem[5], l2.mem[5]);
  __m128d h1_6 = _mm_set_pd(l3.mem[4], l2.mem[4]);
  __m128d h1_7 = _mm_set_pd(l3.mem[3], l2.mem[3]);
  __m128d h1_8 = _mm_set_pd(l3.mem[2], l2.mem[2]);
  __m128d h1_9 = _mm_set_pd(l3.mem[1], l2.mem[1]);
  __m128d h1_10 = _mm_set_pd(l3.mem[0], l2.mem[0]);
  double tapsD[20];
  if (kSide) {
    for (int32_t k = 0; k < 20; ++k) tapsD[k] = taps[k];
  }
  for (int32_t t = 0; t < n; ++t) {
    if (kSide) {
      // The side sums first: their loads may read side outputs stored in earlier steps.
      if (!pairs) {
        double f = 0.0;
        for (int32_t k = 0; k < 20; ++k) f += static_cast<double>(sideIn[t + k]) * taps[k];
        side[t] = static_cast<float>(f);
      } else if (t % 2 == 1) {
        __m128d f = _mm_setzero_pd();
        const float* in = sideIn + t - 1;
        for (int32_t k = 0; k < 20; ++k) {
          f = _mm_add_pd(f, _mm_mul_pd(simd::LoadPair(in + k), _mm_set1_pd(tapsD[k])));
        }
        simd::StorePair(side + t - 1, f);
      }
    }
    __m128d s0 = _mm_set_pd(l1.x[t], l0.x[t]);
    __m128d s1 = _mm_set_pd(l3.x[t], l2.x[t]);
    s0 = _mm_sub_pd(s0, _mm_mul_pd(c0_1, h0_1));
    s1 = _mm_sub_pd(s1, _mm_mul_pd(c1_1, h1_1));
    s0 = _mm_sub_pd(s0, _mm_mul_pd(c0_2, h0_2));
    s1 = _mm_sub_pd(s1, _mm_mul_pd(c1_2, h1_2));
    s0 = _mm_sub_pd(s0, _mm_mul_pd(c0_3, h0_3));
    s1 = _mm_sub_pd(s1, _mm_mul_pd(c1_3, h1_3));
    s0 = _mm_sub_pd(s0, _mm_mul_pd(c0_4, h0_4));
    s1 = _mm_sub_pd(s1, _mm_mul_pd(c1_4, h1_4));
    s0 = _mm_sub_pd(s0, _mm_mul_pd(c0_5, h0_5));
    s1 = _mm_sub_pd(s1, _mm_mul_pd(c1_5, h1_5));
    s0 = _mm_sub_pd(s0, _mm_mul_pd(c0_6, h0_6));
    s1 = _mm_sub_pd(s1, _mm_mul_pd(c1_6, h1_6));
    s0 = _mm_sub_pd(s0, _mm_mul_pd(c0_7, h0_7));
    s1 = _mm_sub_pd(s1, _mm_mul_pd(c1_7, h1_7));
    s0 = _mm_sub_pd(s0, _mm_mul_pd(c0_8, h0_8));
    s1 = _mm_sub_pd(s1, _mm_mul_pd(c1_8, h1_8));
    s0 = _mm_sub_pd(s0, _mm_mul_pd(c0_9, h0_9));
    s1 = _mm_sub_pd(s1, _mm_mul_pd(c1_9, h1_9));
    s0 = _mm_sub_pd(s0, _mm_mul_pd(c0_10, h0_10));
    s1 = _mm_sub_pd(s1, _mm_mul_pd(c1_10, h1_10));
    const __m128 o0 = _mm_cvtpd_ps(s0);
    _mm_store_ss(&l0.y[t], o0);
    _mm_store_ss(&l1.y[t], _mm_shuffle_ps(o0, o0, 1));
    h0_10 = h0_9;
    h0_9 = h0_8;
    h0_8 = h0_7;
    h0_7 = h0_6;
    h0_6 = h0_5;
    h0_5 = h0_4;
    h0_4 = h0_3;
    h0_3 = h0_2;
    h0_2 = h0_1;
    h0_1 = _mm_cvtps_pd(o0);
    const __m128 o1 = _mm_cvtpd_ps(s1);
    _mm_store_ss(&l2.y[t], o1);
    _mm_store_ss(&l3.y[t], _mm_shuffle_ps(o1, o1, 1));
    h1_10 = h1_9;
    h1_9 = h1_8;
    h1_8 = h1_7;
    h1_7 = h1_6;
    h1_6 = h1_5;
    h1_5 = h1_4;
    h1_4 = h1_3;
    h1_3 = h1_2;
    h1_2 = h1_1;
    h1_1 = _mm_cvtps_pd(o1);
  }
  if (update == 0) return;
  // The history holds floats as doubles, so narrowing it back is exact.
  const __m128d* history[2][10] = {
      {&h0_1, &h0_2, &h0_3, &h0_4, &h0_5, &h0_6, &h0_7, &h0_8, &h0_9, &h0_10},
      {&h1_1, &h1_2, &h1_3, &h1_4, &h1_5, &h1_6, &h1_7, &h1_8, &h1_9, &h1_10},
  };
  for (int32_t r = 0; r < 2; ++r) {
    for (int32_t k = 0; k < kLpOrder; ++k) {
      const __m128 v = _mm_cvtpd_ps(*history[r][k]);
      _mm_store_ss(&lanes[2 * r].mem[kLpOrder - 1 - k], v);
      _mm_store_ss(&lanes[2 * r + 1].mem[kLpOrder - 1 - k], _mm_shuffle_ps(v, v, 1));
    }
  }
}
#endif

#if defined(LOWVOX_X86_DISPATCH)
// SynthesisLanes4 with the four lanes in one AVX register: half the instructions per step, and
// the coefficients read from memory, so the ten history registers stay in registers. Every lane
// does the operations of the plain loop in its order (no fused multiply-add).
template <bool kSide>
__attribute__((target("avx"))) void SynthesisLanes4Avx(const FilterLane* lanes, int32_t n,
                                                       int32_t update, const float* sideIn,
                                                       float* side, const float* taps, bool pairs) {
  alignas(32) double c[kLpOrder][4];
  for (int32_t k = 0; k < kLpOrder; ++k) {
    for (int32_t l = 0; l < 4; ++l) c[k][l] = lanes[l].a[k + 1];
  }
  const float* x0 = lanes[0].x;
  const float* x1 = lanes[1].x;
  const float* x2 = lanes[2].x;
  const float* x3 = lanes[3].x;
  float* y0 = lanes[0].y;
  float* y1 = lanes[1].y;
  float* y2 = lanes[2].y;
  float* y3 = lanes[3].y;
  alignas(32) double past[kLpOrder][4];  // past[i][l] = lane l's mem[i]
  for (int32_t i = 0; i < kLpOrder; ++i) {
    for (int32_t l = 0; l < 4; ++l) past[i][l] = lanes[l].mem[i];
  }
  __m256d h1 = _mm256_load_pd(past[9]), h2 = _mm256_load_pd(past[8]);
  __m256d h3 = _mm256_load_pd(past[7]), h4 = _mm256_load_pd(past[6]);
  __m256d h5 = _mm256_load_pd(past[5]), h6 = _mm256_load_pd(past[4]);
  __m256d h7 = _mm256_load_pd(past[3]), h8 = _mm256_load_pd(past[2]);
  __m256d h9 = _mm256_load_pd(past[1]), h10 = _mm256_load_pd(past[0]);
  double tapsD[20];
  if (kSide) {
    for (int32_t k = 0; k < 20; ++k) tapsD[k] = taps[k];
  }
  for (int32_t t = 0; t < n; ++t) {
    if (kSide) {
      // The side sums first: their loads may read side outputs stored in earlier steps.
      if (!pairs) {
        double f = 0.0;
        for (int32_t k = 0; k < 20; ++k) f += static_cast<double>(sideIn[t + k]) * taps[k];
        side[t] = static_cast<float>(f);
      } else if (t % 2 == 1) {
        __m128d f = _mm_setzero_pd();
        const float* in = sideIn + t - 1;
        for (int32_t k = 0; k < 20; ++k) {
          f = _mm_add_pd(f, _mm_mul_pd(simd::LoadPair(in + k), _mm_set1_pd(tapsD[k])));
        }
        simd::StorePair(side + t - 1, f);
      }
    }
    __m256d s = _mm256_set_pd(x3[t], x2[t], x1[t], x0[t]);
    s = _mm256_sub_pd(s, _mm256_mul_pd(_mm256_load_pd(c[0]), h1));
    s = _mm256_sub_pd(s, _mm256_mul_pd(_mm256_load_pd(c[1]), h2));
    s = _mm256_sub_pd(s, _mm256_mul_pd(_mm256_load_pd(c[2]), h3));
    s = _mm256_sub_pd(s, _mm256_mul_pd(_mm256_load_pd(c[3]), h4));
    s = _mm256_sub_pd(s, _mm256_mul_pd(_mm256_load_pd(c[4]), h5));
    s = _mm256_sub_pd(s, _mm256_mul_pd(_mm256_load_pd(c[5]), h6));
    s = _mm256_sub_pd(s, _mm256_mul_pd(_mm256_load_pd(c[6]), h7));
    s = _mm256_sub_pd(s, _mm256_mul_pd(_mm256_load_pd(c[7]), h8));
    s = _mm256_sub_pd(s, _mm256_mul_pd(_mm256_load_pd(c[8]), h9));
    s = _mm256_sub_pd(s, _mm256_mul_pd(_mm256_load_pd(c[9]), h10));
    const __m128 o = _mm256_cvtpd_ps(s);
    alignas(16) float out[4];
    _mm_store_ps(out, o);
    y0[t] = out[0];
    y1[t] = out[1];
    y2[t] = out[2];
    y3[t] = out[3];
    h10 = h9;
    h9 = h8;
    h8 = h7;
    h7 = h6;
    h6 = h5;
    h5 = h4;
    h4 = h3;
    h3 = h2;
    h2 = h1;
    h1 = _mm256_cvtps_pd(o);
  }
  if (update == 0) return;
  // The history holds floats as doubles, so narrowing it back is exact.
  const __m256d* newest[kLpOrder] = {&h1, &h2, &h3, &h4, &h5, &h6, &h7, &h8, &h9, &h10};
  for (int32_t k = 0; k < kLpOrder; ++k) {
    alignas(16) float v[4];
    _mm_store_ps(v, _mm256_cvtpd_ps(*newest[k]));
    for (int32_t l = 0; l < 4; ++l) lanes[l].mem[kLpOrder - 1 - k] = v[l];
  }
}
#endif

}  // namespace

void SynthesisFilterLanes(const FilterLane* lanes, int32_t count, int32_t n, int32_t update) {
  if (n <= 0 || count <= 0) return;
#if defined(__SSE2__)
  if (count == 1) {
    SynthesisFilter10(lanes[0].a, lanes[0].x, lanes[0].y, n, lanes[0].mem, update);
    return;
  }
  // An odd lane count fills the spare lane with a copy of the last lane, whose outputs are
  // computed but not written (its memory copy is written back with the same values).
  FilterLane padded[4];
  for (int32_t l = 0; l < 4; ++l) padded[l] = lanes[l < count ? l : count - 1];
  if (count <= 2) {
    SynthesisLanes2(padded, n, update);
  } else {
#if defined(LOWVOX_X86_DISPATCH)
    if (simd::UseAvx()) {
      SynthesisLanes4Avx<false>(padded, n, update, nullptr, nullptr, nullptr, false);
      return;
    }
#endif
    SynthesisLanes4<false>(padded, n, update, nullptr, nullptr, nullptr, false);
  }
#else
  for (int32_t l = 0; l < count; ++l) {
    SynthesisFilter10(lanes[l].a, lanes[l].x, lanes[l].y, n, lanes[l].mem, update);
  }
#endif
}

void SynthesisFilterLanesWithFir20(const FilterLane* lanes, int32_t count, int32_t n,
                                   int32_t update, const float* sideIn, float* side,
                                   const float* taps) {
  if (n <= 0 || count <= 0) return;
#if defined(__SSE2__)
  if (count >= 3) {
    const std::intptr_t gap =
        reinterpret_cast<std::intptr_t>(side) - reinterpret_cast<std::intptr_t>(sideIn);
    const bool pairs = (n % 2 == 0) && (gap < static_cast<std::intptr_t>(sizeof(float)) ||
                                        gap > static_cast<std::intptr_t>(20 * sizeof(float)));
    FilterLane padded[4];
    for (int32_t l = 0; l < 4; ++l) padded[l] = lanes[l < count ? l : count - 1];
#if defined(LOWVOX_X86_DISPATCH)
    if (simd::UseAvx()) {
      SynthesisLanes4Avx<true>(padded, n, update, sideIn, side, taps, pairs);
      return;
    }
#endif
    SynthesisLanes4<true>(padded, n, update, sideIn, side, taps, pairs);
    return;
  }
#endif
  // The two jobs are independent, so one after the other gives the same values.
  SynthesisFilterLanes(lanes, count, n, update);
  for (int32_t t = 0; t < n; ++t) {
    double f = 0.0;
    for (int32_t k = 0; k < 20; ++k) f += static_cast<double>(sideIn[t + k]) * taps[k];
    side[t] = static_cast<float>(f);
  }
}

void SecondOrderFilter(float* x, int32_t n, const float a[3], const float b[3], float xmem[2],
                       float ymem[2]) {
  float x1 = xmem[0], x2 = xmem[1], y1 = ymem[0], y2 = ymem[1];
  for (int32_t t = 0; t < n; ++t) {
    const double y = static_cast<double>(b[2]) * x2 +
                     (static_cast<double>(a[2]) * y2 + static_cast<double>(a[1]) * y1) +
                     static_cast<double>(b[1]) * x1 + static_cast<double>(b[0]) * x[t];
    x2 = x1;
    x1 = x[t];
    y2 = y1;
    y1 = static_cast<float>(y);
    x[t] = y1;
  }
  xmem[0] = x1;
  xmem[1] = x2;
  ymem[0] = y1;
  ymem[1] = y2;
}

void WeightLpc(const float* a, float* ap, float gamma, int32_t m) {
  ap[0] = a[0];
  double f = gamma;
  for (int32_t i = 1; i <= m; ++i) {
    ap[i] = static_cast<float>(static_cast<double>(a[i]) * f);
    f *= gamma;
  }
}

void AnalysisFilter(const float* a, int32_t m, const float* x, float* y, int32_t length) {
  int32_t n = 0;
#if defined(__SSE2__)
  if (m == kLpOrder) {
    // Outputs n and n + 1 in the two lanes, each adding its terms in ascending i.
    __m128d c[kLpOrder + 1];
    for (int32_t i = 1; i <= kLpOrder; ++i) c[i] = _mm_set1_pd(a[i]);
    for (; n + 1 < length; n += 2) {
      __m128d s = simd::LoadPair(x + n);
      for (int32_t i = 1; i <= kLpOrder; ++i) {
        s = _mm_add_pd(s, _mm_mul_pd(c[i], simd::LoadPair(x + n - i)));
      }
      simd::StorePair(y + n, s);
    }
  }
#endif
  for (; n < length; ++n) {
    double s = x[n];
    for (int32_t i = 1; i <= m; ++i) s += static_cast<double>(a[i]) * x[n - i];
    y[n] = static_cast<float>(s);
  }
}

#if defined(LOWVOX_X86_DISPATCH)
namespace {

// Four outputs n..n+3 in one AVX register over the terms i = 0..n they share, ascending; each
// output then adds its own later terms in turn. xd, hd: the inputs widened to double. Returns the
// first output not formed.
__attribute__((target("avx"))) int32_t ConvolveAvx(const double* xd, const double* hd, float* y,
                                                   int32_t length) {
  int32_t n = 0;
  for (; n + 3 < length; n += 4) {
    __m256d s = _mm256_setzero_pd();
    for (int32_t i = 0; i <= n; ++i) {
      s = _mm256_add_pd(s, _mm256_mul_pd(_mm256_set1_pd(xd[i]), _mm256_loadu_pd(hd + n - i)));
    }
    double lane[4];
    _mm256_storeu_pd(lane, s);
    for (int32_t m = 1; m < 4; ++m) {
      for (int32_t i = n + 1; i <= n + m; ++i) lane[m] += xd[i] * hd[n + m - i];
    }
    for (int32_t m = 0; m < 4; ++m) y[n + m] = static_cast<float>(lane[m]);
  }
  return n;
}

// Autocorrelation lags k..k+3 of y (length samples) in one AVX register over their common
// terms, ascending n; each lag then adds its own last terms in turn.
__attribute__((target("avx"))) void AutocorrelateAvx(const float* y, int32_t length, int32_t k,
                                                     float* r) {
  const int32_t common = length - k - 3;
  __m256d s = _mm256_setzero_pd();
  for (int32_t n = 0; n < common; ++n) {
    s = _mm256_add_pd(
        s, _mm256_mul_pd(_mm256_set1_pd(y[n]), _mm256_cvtps_pd(_mm_loadu_ps(y + n + k))));
  }
  double lane[4];
  _mm256_storeu_pd(lane, s);
  for (int32_t m = 0; m < 4; ++m) {
    for (int32_t n = common; n < length - k - m; ++n) {
      lane[m] += static_cast<double>(y[n]) * y[n + k + m];
    }
    r[k + m] = static_cast<float>(lane[m]);
  }
}

}  // namespace

namespace {

// d[n..n+3] in one AVX register over the terms k they share, ascending from +0 (xd, hd: the
// inputs widened to double); blocks n, n + 4 and n + 8 side by side, so that three chains of
// additions are in flight. Each output then adds its own last terms in turn. Returns the first
// output not formed.
__attribute__((target("avx"))) int32_t BackwardCorrelateAvx(const double* xd, const double* hd,
                                                            float* d, int32_t length) {
  int32_t n = 0;
  alignas(32) double lane[12];
  auto finish = [&](int32_t first, int32_t outputs) {
    for (int32_t j = 0; j < outputs; ++j) {
      const int32_t m = first + j;
      const int32_t common = length - (first + 4 * (j / 4)) - 3;
      double v = lane[j];
      for (int32_t k = common; k < length - m; ++k) v += xd[m + k] * hd[k];
      d[m] = static_cast<float>(v);
    }
  };
  for (; n + 11 < length; n += 12) {
    __m256d s0 = _mm256_setzero_pd(), s1 = _mm256_setzero_pd(), s2 = _mm256_setzero_pd();
    int32_t k = 0;
    for (; k < length - n - 11; ++k) {
      const __m256d hk = _mm256_set1_pd(hd[k]);
      s0 = _mm256_add_pd(s0, _mm256_mul_pd(_mm256_loadu_pd(xd + n + k), hk));
      s1 = _mm256_add_pd(s1, _mm256_mul_pd(_mm256_loadu_pd(xd + n + 4 + k), hk));
      s2 = _mm256_add_pd(s2, _mm256_mul_pd(_mm256_loadu_pd(xd + n + 8 + k), hk));
    }
    for (; k < length - n - 7; ++k) {
      const __m256d hk = _mm256_set1_pd(hd[k]);
      s0 = _mm256_add_pd(s0, _mm256_mul_pd(_mm256_loadu_pd(xd + n + k), hk));
      s1 = _mm256_add_pd(s1, _mm256_mul_pd(_mm256_loadu_pd(xd + n + 4 + k), hk));
    }
    for (; k < length - n - 3; ++k) {
      s0 = _mm256_add_pd(s0, _mm256_mul_pd(_mm256_loadu_pd(xd + n + k), _mm256_set1_pd(hd[k])));
    }
    _mm256_store_pd(lane, s0);
    _mm256_store_pd(lane + 4, s1);
    _mm256_store_pd(lane + 8, s2);
    finish(n, 12);
  }
  for (; n + 3 < length; n += 4) {
    __m256d s0 = _mm256_setzero_pd();
    for (int32_t k = 0; k < length - n - 3; ++k) {
      s0 = _mm256_add_pd(s0, _mm256_mul_pd(_mm256_loadu_pd(xd + n + k), _mm256_set1_pd(hd[k])));
    }
    _mm256_store_pd(lane, s0);
    finish(n, 4);
  }
  return n;
}

}  // namespace

int32_t AutocorrelateAvxBlocks(const float* y, int32_t length, int32_t order, float* r) {
  if (!simd::UseAvx()) return 0;
  int32_t k = 0;
  for (; k + 3 <= order && length - k - 3 > 0; k += 4) AutocorrelateAvx(y, length, k, r);
  return k;
}
#else
int32_t AutocorrelateAvxBlocks(const float*, int32_t, int32_t, float*) {
  return 0;
}
#endif

void Convolve(const float* x, const float* h, float* y, int32_t length) {
  int32_t n = 0;
#if defined(__SSE2__)
  constexpr int32_t kBlock = 64;
  if (length <= kBlock) {
    // Four outputs n..n+3 in two registers over the terms i = 0..n they share, ascending; the
    // three later terms then go in turn to the outputs that have them. The inputs are widened
    // to double once (exactly).
    double xd[kBlock], hd[kBlock];
    for (int32_t i = 0; i < length; ++i) {
      xd[i] = x[i];
      hd[i] = h[i];
    }
#if defined(LOWVOX_X86_DISPATCH)
    if (simd::UseAvx()) n = ConvolveAvx(xd, hd, y, length);
#endif
    for (; n + 3 < length; n += 4) {
      __m128d lo = _mm_setzero_pd();  // outputs n, n + 1
      __m128d hi = _mm_setzero_pd();  // outputs n + 2, n + 3
      for (int32_t i = 0; i <= n; ++i) {
        const __m128d xi = _mm_set1_pd(xd[i]);
        lo = _mm_add_pd(lo, _mm_mul_pd(xi, _mm_loadu_pd(hd + n - i)));
        hi = _mm_add_pd(hi, _mm_mul_pd(xi, _mm_loadu_pd(hd + n + 2 - i)));
      }
      hi = _mm_add_pd(hi, _mm_mul_pd(_mm_set1_pd(xd[n + 1]), _mm_loadu_pd(hd + 1)));
      hi = _mm_add_pd(hi, _mm_mul_pd(_mm_set1_pd(xd[n + 2]), _mm_loadu_pd(hd)));
      y[n] = static_cast<float>(simd::Low(lo));
      y[n + 1] = static_cast<float>(simd::High(lo) + xd[n + 1] * hd[0]);
      y[n + 2] = static_cast<float>(simd::Low(hi));
      y[n + 3] = static_cast<float>(simd::High(hi) + xd[n + 3] * hd[0]);
    }
  }
  // Outputs n and n + 1 in the two lanes: both add x[i] h[n - i] resp. x[i] h[n + 1 - i] for
  // i = 0..n in ascending order, then output n + 1 adds its last term x[n + 1] h[0] alone.
  for (; n + 1 < length; n += 2) {
    __m128d s = _mm_setzero_pd();
    for (int32_t i = 0; i <= n; ++i) {
      s = _mm_add_pd(s, _mm_mul_pd(_mm_set1_pd(x[i]), simd::LoadPair(h + n - i)));
    }
    y[n] = static_cast<float>(simd::Low(s));
    y[n + 1] = static_cast<float>(simd::High(s) + static_cast<double>(x[n + 1]) * h[0]);
  }
#endif
  for (; n < length; ++n) {
    double s = 0.0;
    for (int32_t i = 0; i <= n; ++i) s += static_cast<double>(x[i]) * h[n - i];
    y[n] = static_cast<float>(s);
  }
}

void SubtractScaled(const float* x, float* out, const float* y, float g, int32_t length) {
  for (int32_t n = 0; n < length; ++n) {
    out[n] = static_cast<float>(static_cast<double>(x[n]) - static_cast<double>(g) * y[n]);
  }
}

void BackwardCorrelate(const float* x, float* d, const float* h, int32_t length) {
  int32_t n = 0;
#if defined(LOWVOX_X86_DISPATCH)
  constexpr int32_t kLongest = 64;
  if (length <= kLongest && simd::UseAvx()) {
    // The inputs widened to double once (exactly).
    double xd[kLongest], hd[kLongest];
    for (int32_t i = 0; i < length; ++i) {
      xd[i] = x[i];
      hd[i] = h[i];
    }
    n = BackwardCorrelateAvx(xd, hd, d, length);
  }
#endif
#if defined(__SSE2__)
  // d[n] and d[n + 1] in the two lanes over their common terms k = 0..length - 2 - n, ascending;
  // d[n] then adds its last term alone.
  for (; n + 1 < length; n += 2) {
    __m128d s = _mm_setzero_pd();
    const int32_t common = length - 1 - n;
    for (int32_t k = 0; k < common; ++k) {
      s = _mm_add_pd(s, _mm_mul_pd(simd::LoadPair(x + n + k), _mm_set1_pd(h[k])));
    }
    d[n] = static_cast<float>(simd::Low(s) + static_cast<double>(x[n + common]) * h[common]);
    d[n + 1] = static_cast<float>(simd::High(s));
  }
#endif
  for (; n < length; ++n) {
    double s = 0.0;
    for (int32_t k = 0; k < length - n; ++k) s += static_cast<double>(x[n + k]) * h[k];
    d[n] = static_cast<float>(s);
  }
}

double InverseSqrt(double x) {
  // The start value 2^-floor(e/2) for x = m 2^e, m in [0.5, 1): read from the exponent bits for
  // normal numbers; zeros, subnormals, infinities and NaN take the library route.
  const uint64_t bits = std::bit_cast<uint64_t>(x);
  const int biased = static_cast<int>((bits >> 52) & 0x7FFu);
  double y;
  if (biased != 0 && biased != 0x7FF) {
    const int ex = biased - 1022;
    const int half = ex >= 0 ? ex / 2 : -((-ex + 1) / 2);
    y = std::bit_cast<double>(static_cast<uint64_t>(1023 - half) << 52);
  } else {
    int ex = 0;
    std::frexp(x, &ex);
    // Half the exponent, rounded toward minus infinity, as an arithmetic shift does.
    const int half = ex >= 0 ? ex / 2 : -((-ex + 1) / 2);
    y = std::ldexp(1.0, -half);
  }
  for (int i = 0; i < 5; ++i) y = y * (1.5 - 0.5 * x * y * y);
  return y;
}

void InverseSqrtPair(double x0, double x1, double& y0, double& y1) {
#if defined(__SSE2__)
  const int b0 = static_cast<int>((std::bit_cast<uint64_t>(x0) >> 52) & 0x7FFu);
  const int b1 = static_cast<int>((std::bit_cast<uint64_t>(x1) >> 52) & 0x7FFu);
  if (b0 != 0 && b0 != 0x7FF && b1 != 0 && b1 != 0x7FF) {
    // Both start values from the exponent bits, then the five Newton steps of InverseSqrt in
    // two lanes, each lane the same operations in the same order.
    auto start = [](int biased) {
      const int ex = biased - 1022;
      const int half = ex >= 0 ? ex / 2 : -((-ex + 1) / 2);
      return std::bit_cast<double>(static_cast<uint64_t>(1023 - half) << 52);
    };
    const __m128d x = _mm_set_pd(x1, x0);
    const __m128d half = _mm_set1_pd(0.5), threeHalves = _mm_set1_pd(1.5);
    __m128d y = _mm_set_pd(start(b1), start(b0));
    for (int i = 0; i < 5; ++i) {
      const __m128d t = _mm_mul_pd(_mm_mul_pd(_mm_mul_pd(half, x), y), y);
      y = _mm_mul_pd(y, _mm_sub_pd(threeHalves, t));
    }
    y0 = simd::Low(y);
    y1 = simd::High(y);
    return;
  }
#endif
  y0 = InverseSqrt(x0);
  y1 = InverseSqrt(x1);
}

}  // namespace lowvox
