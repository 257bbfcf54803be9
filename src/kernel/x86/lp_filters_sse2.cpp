// The SSE2 tier of the filter kernels (kernel_table.h): two sums per register, each lane adding
// its terms in the reference order.
#include "kernel/kernel_table.h"

#if defined(LOWVOX_X86_KERNELS)
#if !defined(__SSE2__)
#error "the SSE2 kernels are compiled with -msse2"
#endif

#include <bit>
#include <cstdint>

#include "kernel/kernel_steps.h"
#include "kernel/kernel_tiers.h"
#include "kernel/lp_filters.h"
#include "kernel/x86/sse2_pairs.h"

namespace lowvox::sse2 {

namespace {

// Four lanes in two registers; lane l filters lanes[l]. Every lane subtracts its own terms in the
// order of the reference loop, while the independent recurrences share the latency of one.
// Written out in full so that coefficients and history stay in registers. The side sums of
// SynthesisFilterWithFir20 go beside them (kSide), two outputs every second step when pairs is
// set, else one per step.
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
      simd::Fir20Step(sideIn, side, taps, tapsD, pairs, t);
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

}  // namespace

void Synthesis10(const float* a, const float* x, float* y, int32_t n, float* mem, int32_t update,
                 const float* sideIn, float* side, const float* taps, bool pairs,
                 const SecondOrderSection* section) {
  if (sideIn == nullptr || !pairs) {
    reference::Synthesis10(a, x, y, n, mem, update, sideIn, side, taps, pairs, section);
    return;
  }
  // Side outputs two at a time, every second step, each lane its own ascending sum.
  double tapsD[20];
  for (int32_t k = 0; k < 20; ++k) tapsD[k] = taps[k];
  auto firPairs = [&](int32_t t) {
    if (t % 2 == 1) simd::Fir20Pair(sideIn + t - 1, tapsD, side + t - 1);
  };
  if (section != nullptr) {
    steps::Synthesis10Run<true>(a, x, y, n, mem, update, firPairs, section);
  } else {
    steps::Synthesis10Run<false>(a, x, y, n, mem, update, firPairs, nullptr);
  }
}

void SynthesisLanes(const FilterLane* lanes, int32_t count, int32_t n, int32_t update,
                    const float* sideIn, float* side, const float* taps, bool pairs) {
  if (count == 1) {
    Synthesis10(lanes[0].a, lanes[0].x, lanes[0].y, n, lanes[0].mem, update, sideIn, side, taps,
                pairs, nullptr);
    return;
  }
  FilterLane padded[4];
  steps::PadLanes(lanes, count, padded);
  if (sideIn != nullptr) {
    SynthesisLanes4<true>(padded, n, update, sideIn, side, taps, pairs);
  } else {
    SynthesisLanes4<false>(padded, n, update, nullptr, nullptr, nullptr, false);
  }
}

void AnalysisFilter10(const float* a, const float* x, float* y, int32_t length) {
  // Outputs n and n + 1 in the two lanes, each adding its terms in ascending i.
  __m128d c[kLpOrder + 1];
  for (int32_t i = 1; i <= kLpOrder; ++i) c[i] = _mm_set1_pd(a[i]);
  int32_t n = 0;
  for (; n + 1 < length; n += 2) {
    __m128d s = simd::LoadPair(x + n);
    for (int32_t i = 1; i <= kLpOrder; ++i) {
      s = _mm_add_pd(s, _mm_mul_pd(c[i], simd::LoadPair(x + n - i)));
    }
    simd::StorePair(y + n, s);
  }
  reference::AnalysisFilter10From(a, x, y, n, length);
}

void ConvolveFrom(const float* x, const float* h, float* y, int32_t from, int32_t length) {
  int32_t n = from;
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
  reference::ConvolveFrom(x, h, y, n, length);
}

void Convolve(const float* x, const float* h, float* y, int32_t length) {
  ConvolveFrom(x, h, y, 0, length);
}

void BackwardCorrelateFrom(const float* x, float* d, const float* h, int32_t from, int32_t length) {
  // d[n] and d[n + 1] in the two lanes over their common terms k = 0..length - 2 - n, ascending;
  // d[n] then adds its last term alone.
  int32_t n = from;
  for (; n + 1 < length; n += 2) {
    __m128d s = _mm_setzero_pd();
    const int32_t common = length - 1 - n;
    for (int32_t k = 0; k < common; ++k) {
      s = _mm_add_pd(s, _mm_mul_pd(simd::LoadPair(x + n + k), _mm_set1_pd(h[k])));
    }
    d[n] = static_cast<float>(simd::Low(s) + static_cast<double>(x[n + common]) * h[common]);
    d[n + 1] = static_cast<float>(simd::High(s));
  }
  reference::BackwardCorrelateFrom(x, d, h, n, length);
}

void BackwardCorrelate(const float* x, float* d, const float* h, int32_t length) {
  BackwardCorrelateFrom(x, d, h, 0, length);
}

void AutocorrelateFrom(const float* y, int32_t length, int32_t from, int32_t order, float* r) {
  // r[k] and r[k + 1] in the two lanes over their common terms, ascending n; r[k] then adds its
  // last term alone.
  int32_t k = from;
  for (; k + 1 <= order && length - k - 1 > 0; k += 2) {
    const int32_t common = length - k - 1;
    __m128d s = _mm_setzero_pd();
    for (int32_t n = 0; n < common; ++n) {
      s = _mm_add_pd(s, _mm_mul_pd(_mm_set1_pd(y[n]), simd::LoadPair(y + n + k)));
    }
    r[k] = static_cast<float>(simd::Low(s) + static_cast<double>(y[common]) * y[common + k]);
    r[k + 1] = static_cast<float>(simd::High(s));
  }
  reference::AutocorrelateFrom(y, length, k, order, r);
}

void Autocorrelate(const float* y, int32_t length, int32_t order, float* r) {
  AutocorrelateFrom(y, length, 0, order, r);
}

void InverseSqrtPair(double x0, double x1, double& y0, double& y1) {
  const int b0 = static_cast<int>((std::bit_cast<uint64_t>(x0) >> 52) & 0x7FFu);
  const int b1 = static_cast<int>((std::bit_cast<uint64_t>(x1) >> 52) & 0x7FFu);
  if (b0 == 0 || b0 == 0x7FF || b1 == 0 || b1 == 0x7FF) {
    reference::InverseSqrtPair(x0, x1, y0, y1);
    return;
  }
  // Both start values from the exponent bits, then the five Newton steps of InverseSqrt in two
  // lanes, each lane the same operations in the same order.
  const __m128d x = _mm_set_pd(x1, x0);
  const __m128d half = _mm_set1_pd(0.5), threeHalves = _mm_set1_pd(1.5);
  __m128d y = _mm_set_pd(steps::InverseSqrtStart(b1), steps::InverseSqrtStart(b0));
  for (int i = 0; i < 5; ++i) {
    const __m128d t = _mm_mul_pd(_mm_mul_pd(_mm_mul_pd(half, x), y), y);
    y = _mm_mul_pd(y, _mm_sub_pd(threeHalves, t));
  }
  y0 = simd::Low(y);
  y1 = simd::High(y);
}

}  // namespace lowvox::sse2

#endif  // LOWVOX_X86_KERNELS
