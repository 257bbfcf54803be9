// What every file of src/kernel/x86/ starts from: the tiers' declarations, the steps they share
// with the other tiers (kernel_steps.h, simd_lanes.h), and two-lane double-precision helpers for
// the SSE2 and AVX kernels. Every vectorized kernel puts independent sums side by side, one per
// lane, and adds each sum's terms in the order of the reference loop, so the results are bit for
// bit the reference's. Internal linkage throughout (see kernel_steps.h). Empty unless the build
// compiles the x86 tiers (LOWVOX_X86_KERNELS).
#pragma once

#include <cstdint>

#include "kernel/codec_constants.h"
#include "kernel/simd_lanes.h"

#if defined(LOWVOX_X86_KERNELS)
#if !defined(__SSE2__)
#error "the x86 kernels are compiled with SSE2 at least"
#endif
#include <emmintrin.h>

namespace lowvox::simd {

// {p[0], p[1]} as doubles (exact); p needs no alignment.
static inline __m128d LoadPair(const float* p) {
  return _mm_cvtps_pd(_mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p))));
}

// p[0], p[1] = the two lanes rounded to float.
static inline void StorePair(float* p, __m128d v) {
  _mm_storel_epi64(reinterpret_cast<__m128i*>(p), _mm_castps_si128(_mm_cvtpd_ps(v)));
}

static inline double High(__m128d v) {
  return _mm_cvtsd_f64(_mm_unpackhi_pd(v, v));
}
static inline double Low(__m128d v) {
  return _mm_cvtsd_f64(v);
}

// Two neighbouring FIR-20 side sums out[0], out[1] of in[0..20] (steps::Fir20 in each lane),
// tapsD the taps widened to double.
static inline void Fir20Pair(const float* in, const double* tapsD, float* out) {
  __m128d f = _mm_setzero_pd();
  for (int32_t k = 0; k < 20; ++k) {
    f = _mm_add_pd(f, _mm_mul_pd(LoadPair(in + k), _mm_set1_pd(tapsD[k])));
  }
  StorePair(out, f);
}

// The filtered vector at one more sample of delay (see NormalizedCorrelation): out[n] =
// in[n - 1] + e h[n] two samples per step from the top, each pair read before it is overwritten,
// then out[0] = e. in and out may be the same.
static inline void DelayFiltered(const float* in, float* out, const float* h, float e) {
  int32_t n = kSubframeLength - 1;
  const __m128d ev = _mm_set1_pd(e);
  for (; n >= 2; n -= 2) {
    StorePair(&out[n - 1], _mm_add_pd(LoadPair(&in[n - 2]), _mm_mul_pd(ev, LoadPair(&h[n - 1]))));
  }
  steps::DelayFilteredDownFrom(in, out, h, e, n);
  out[0] = e;
}

// The two lanes rounded to float and widened back (exact).
static inline __m128d RoundPair(__m128d v) {
  return _mm_cvtps_pd(_mm_cvtpd_ps(v));
}

// PoleZero10Blocks (simd_lanes.h) with the filter's two-lane steps in SSE2 registers.
template <typename V, V (*Widen)(const float*), bool kSynthesis>
static inline void PoleZero10Lanes(const PoleZeroJob& job, int32_t n, const SynthesisBeside& syn) {
  PoleZero10Blocks<V, Widen, __m128d, RoundPair, Fir20Pair, kSynthesis>(job, n, syn);
}

}  // namespace lowvox::simd

#endif  // LOWVOX_X86_KERNELS
