// Two-lane double-precision helpers for the SSE2 kernels. Every vectorized kernel puts
// independent sums side by side, one per lane, and adds each sum's terms in the order of its
// plain loop, so the results are bit for bit those of the scalar code kept for other targets.
#pragma once

#if defined(__SSE2__)
#include <emmintrin.h>

namespace lowvox::simd {

// {p[0], p[1]} as doubles (exact); p needs no alignment.
inline __m128d LoadPair(const float* p) {
  return _mm_cvtps_pd(_mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p))));
}

// p[0], p[1] = the two lanes rounded to float.
inline void StorePair(float* p, __m128d v) {
  _mm_storel_epi64(reinterpret_cast<__m128i*>(p), _mm_castps_si128(_mm_cvtpd_ps(v)));
}

inline double High(__m128d v) {
  return _mm_cvtsd_f64(_mm_unpackhi_pd(v, v));
}
inline double Low(__m128d v) {
  return _mm_cvtsd_f64(v);
}

}  // namespace lowvox::simd
#endif

// Run-time choice of AVX kernels on x86 builds by GCC or Clang; they follow the same rule (four
// independent sums per register, no fused multiply-add), so they give the same bits.
#if defined(__SSE2__) && (defined(__x86_64__) || defined(__i386__)) && \
    (defined(__GNUC__) || defined(__clang__))
#define LOWVOX_X86_DISPATCH 1
#include <immintrin.h>

namespace lowvox::simd {

// Cleared by tests to run the SSE2 kernels on a machine that has AVX.
inline bool allowAvx = true;

inline bool UseAvx() {
  static const bool kHaveAvx = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx") != 0;
  }();
  return kHaveAvx && allowAvx;
}

}  // namespace lowvox::simd
#endif
