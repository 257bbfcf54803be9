// What the AVX files of src/kernel/x86/ start from: the SSE2 helpers and the AVX intrinsics. The
// files that include it are compiled with -mavx; they call no inline function with external
// linkage (only static ones and templates over their own types), so that no copy compiled for
// AVX can stand in for code that runs on any processor.
#pragma once

#include "kernel/x86/sse2_pairs.h"

#if defined(LOWVOX_X86_KERNELS)
#if !defined(__AVX__)
#error "the AVX kernels are compiled with -mavx"
#endif
#include <immintrin.h>

namespace lowvox::avx {

// Whether the four floats of a and b have the same bits (a zero's sign and a NaN's included).
static inline bool SameBits(__m128 a, __m128 b) {
  return _mm_movemask_epi8(_mm_cmpeq_epi32(_mm_castps_si128(a), _mm_castps_si128(b))) == 0xFFFF;
}

// steps::Corrected for four floats: the value of a check that failed, through a branch the
// compiler keeps.
static inline __m128 Corrected(__m128 exact) {
  asm volatile("" : : : "memory");
  return exact;
}

// {p[0], ..., p[3]} as doubles (exact); p needs no alignment.
static inline __m256d LoadQuad(const float* p) {
  return _mm256_cvtps_pd(_mm_loadu_ps(p));
}

// p[0..3] = the four lanes rounded to float.
static inline void StoreQuad(float* p, __m256d v) {
  _mm_storeu_ps(p, _mm256_cvtpd_ps(v));
}

// d[n] = sum over k = 0..length-1-n of xd[n + k] hd[k] in double, ascending k from +0, for the
// outputs from `from` on in whole blocks of four (xd, hd: the inputs widened to double), blocks
// n, n + 4 and n + 8 side by side so that three chains of additions are in flight; each output
// then adds its own last terms in turn. Returns the first output not formed. Shared by two AVX
// kernels; inline, so that a constant length unrolls.
static inline int32_t BackwardCorrelateBlocks(const double* xd, const double* hd, double* d,
                                              int32_t from, int32_t length) {
  int32_t n = from;
  alignas(32) double lane[12];
  auto finish = [&](int32_t first, int32_t outputs) {
    for (int32_t j = 0; j < outputs; ++j) {
      const int32_t m = first + j;
      const int32_t common = length - (first + 4 * (j / 4)) - 3;
      double v = lane[j];
      for (int32_t k = common; k < length - m; ++k) v += xd[m + k] * hd[k];
      d[m] = v;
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

// One step of four order-10 all-pole recurrences side by side, lane l with the coefficients
// c[0..9][l]: v less c[k] h[k] for k = 0..9 in turn, rounded to float. h[k] holds each lane's
// output k + 1 steps back as doubles (the caller's registers: forced inline, the loops unrolled)
// and moves on by one step. Returns the rounded outputs.
static inline __attribute__((always_inline)) __m128 AllPole10Step4(__m256d v,
                                                                   const double (*c)[4],
                                                                   __m256d* h) {
#pragma GCC unroll 10
  for (int32_t k = 0; k < kLpOrder; ++k) {
    v = _mm256_sub_pd(v, _mm256_mul_pd(_mm256_load_pd(c[k]), h[k]));
  }
  const __m128 out = _mm256_cvtpd_ps(v);
#pragma GCC unroll 10
  for (int32_t k = kLpOrder - 1; k > 0; --k) h[k] = h[k - 1];
  h[0] = _mm256_cvtps_pd(out);
  return out;
}

// The same step for two lanes, with the coefficients of lanes first and first + 1 of c. Returns
// the rounded outputs as doubles.
static inline __attribute__((always_inline)) __m128d AllPole10Step2(__m128d v,
                                                                    const double (*c)[4],
                                                                    int32_t first, __m128d* h) {
#pragma GCC unroll 10
  for (int32_t k = 0; k < kLpOrder; ++k) {
    v = _mm_sub_pd(v, _mm_mul_pd(_mm_load_pd(c[k] + first), h[k]));
  }
  const __m128d out = _mm_cvtps_pd(_mm_cvtpd_ps(v));
#pragma GCC unroll 10
  for (int32_t k = kLpOrder - 1; k > 0; --k) h[k] = h[k - 1];
  h[0] = out;
  return out;
}

}  // namespace lowvox::avx
#endif
