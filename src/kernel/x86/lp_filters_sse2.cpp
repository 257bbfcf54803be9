// The SSE2 tier of the filter kernels (kernel_table.h): two sums per register, each lane adding
// its terms in the reference order.
#include "kernel/lp_filters.h"
#include "kernel/x86/sse2_pairs.h"

#if defined(LOWVOX_X86_KERNELS)

namespace lowvox::sse2 {

namespace {

// Four lanes in two registers, lanes 2r and 2r + 1 in register r. Every lane subtracts its own
// terms in the order of the reference loop, while the independent recurrences share the latency
// of one. c[r][k] holds the coefficients a[k + 1], h[r][k] the outputs k + 1 steps back; the loops
// over k are unrolled, so that both stay in registers. The side sums of SynthesisFilterWithFir20
// go beside them (kSide), two outputs every second step when pairs is set, else one per step.
template <bool kSide>
void SynthesisLanes4(const FilterLane* lanes, int32_t n, int32_t update, const float* sideIn,
                     float* side, const float* taps, bool pairs) {
  simd::RunLanePairs<kSide, simd::Fir20Pair, __m128d>(
      lanes, n, update, sideIn, side, taps, pairs, [&](int32_t t, auto& c, auto& h) {
        __m128d s[2] = {_mm_set_pd(lanes[1].x[t], lanes[0].x[t]),
                        _mm_set_pd(lanes[3].x[t], lanes[2].x[t])};
#pragma GCC unroll 10
        for (int32_t k = 0; k < kLpOrder; ++k) {
          s[0] = _mm_sub_pd(s[0], _mm_mul_pd(c[0][k], h[0][k]));
          s[1] = _mm_sub_pd(s[1], _mm_mul_pd(c[1][k], h[1][k]));
        }
#pragma GCC unroll 2
        for (int32_t r = 0; r < 2; ++r) {
          const __m128 o = _mm_cvtpd_ps(s[r]);
          _mm_store_ss(&lanes[2 * r].y[t], o);
          _mm_store_ss(&lanes[2 * r + 1].y[t], _mm_shuffle_ps(o, o, 1));
#pragma GCC unroll 10
          for (int32_t k = kLpOrder - 1; k > 0; --k) h[r][k] = h[r][k - 1];
          h[r][0] = _mm_cvtps_pd(o);
        }
      });
}

}  // namespace

void Synthesis10(const float* a, const float* x, float* y, int32_t n, float* mem, int32_t update,
                 const float* sideIn, float* side, const float* taps, bool pairs,
                 const SecondOrderSection* section) {
  // Side outputs two at a time, every second step, each lane its own ascending sum.
  simd::Synthesis10WithSidePairs<simd::Fir20Pair>(a, x, y, n, mem, update, sideIn, side, taps,
                                                  pairs, section);
}

void SynthesisLanes(const FilterLane* lanes, int32_t count, int32_t n, int32_t update,
                    const float* sideIn, float* side, const float* taps, bool pairs) {
  // A single lane: the recurrence of Synthesis10, with the side sums in pairs when allowed.
  simd::RunPairedSynthesisLanes<simd::Fir20Pair>(lanes, count, n, update, sideIn, side, taps, pairs,
                                                 SynthesisLanes4<true>, SynthesisLanes4<false>);
}

void SynthesisLanesThenSection(const FilterLane* lanes, int32_t count, int32_t n, int32_t update,
                               const float* sideIn, float* side, const float* taps, bool pairs,
                               const SecondOrderSection& section) {
  SynthesisLanes(lanes, count, n, update, sideIn, side, taps, pairs);
  SecondOrderFilter(lanes[count - 1].y, n, section.a, section.b, section.xmem, section.ymem);
}

void AnalysisFilter10(const float* a, const float* x, float* y, int32_t from, int32_t length) {
  // Outputs n and n + 1 in the two lanes, each adding its terms in ascending i.
  __m128d c[kLpOrder + 1];
  for (int32_t i = 1; i <= kLpOrder; ++i) c[i] = _mm_set1_pd(a[i]);
  int32_t n = from;
  for (; n + 1 < length; n += 2) {
    __m128d s = simd::LoadPair(x + n);
    for (int32_t i = 1; i <= kLpOrder; ++i) {
      s = _mm_add_pd(s, _mm_mul_pd(c[i], simd::LoadPair(x + n - i)));
    }
    simd::StorePair(y + n, s);
  }
  reference::AnalysisFilter10(a, x, y, n, length);
}

void Convolve(const float* x, const float* h, float* y, int32_t from, int32_t length) {
  int32_t n = from;
  double xd[simd::kWidenedLength], hd[simd::kWidenedLength];
  if (simd::WidenInputs(x, h, length, xd, hd)) {
    // Four outputs n..n+3 in two registers over the terms i = 0..n they share, ascending; the
    // three later terms then go in turn to the outputs that have them.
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
  reference::Convolve(x, h, y, n, length);
}

void BackwardCorrelate(const float* x, float* d, const float* h, int32_t from, int32_t length) {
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
  reference::BackwardCorrelate(x, d, h, n, length);
}

void Autocorrelate(const float* y, int32_t length, int32_t from, int32_t order, float* r) {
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
  reference::Autocorrelate(y, length, k, order, r);
}

void InverseSqrtPair(double x0, double x1, double& y0, double& y1) {
  simd::InverseSqrtPairBy(x0, x1, y0, y1, [&](double start0, double start1) {
    const __m128d x = _mm_set_pd(x1, x0);
    const __m128d half = _mm_set1_pd(0.5), threeHalves = _mm_set1_pd(1.5);
    __m128d y = _mm_set_pd(start1, start0);
    for (int i = 0; i < 5; ++i) {
      const __m128d t = _mm_mul_pd(_mm_mul_pd(_mm_mul_pd(half, x), y), y);
      y = _mm_mul_pd(y, _mm_sub_pd(threeHalves, t));
    }
    y0 = simd::Low(y);
    y1 = simd::High(y);
  });
}

}  // namespace lowvox::sse2

#endif  // LOWVOX_X86_KERNELS
