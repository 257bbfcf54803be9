// The AVX tier of the pitch searches' correlation kernels (kernel_table.h): four lags per
// register, each lane adding its terms in the reference order (no fused multiply-add). Compiled
// with -mavx; see lp_filters_avx.cpp.
#include "kernel/kernel_table.h"

#if defined(LOWVOX_X86_KERNELS)
#if !defined(__AVX__)
#error "the AVX kernels are compiled with -mavx"
#endif

#include <immintrin.h>

#include <cstdint>

#include "kernel/codec_constants.h"
#include "kernel/kernel_tiers.h"
#include "kernel/x86/sse2_pairs.h"

namespace lowvox::avx {

void CorrelateLags(const float* sw, int32_t length, int32_t top, int32_t from, int32_t count,
                   double* sums) {
  int32_t j = from;
  // Sixteen lags in four registers while they last, so that four chains of additions are in
  // flight.
  for (; j + 16 <= count; j += 16) {
    __m256d s0 = _mm256_setzero_pd(), s1 = _mm256_setzero_pd();
    __m256d s2 = _mm256_setzero_pd(), s3 = _mm256_setzero_pd();
    const float* delayed = sw - top + j;
    for (int32_t n = 0; n < length; ++n) {
      const __m256d x = _mm256_set1_pd(sw[n]);
      s0 = _mm256_add_pd(s0, _mm256_mul_pd(x, _mm256_cvtps_pd(_mm_loadu_ps(delayed + n))));
      s1 = _mm256_add_pd(s1, _mm256_mul_pd(x, _mm256_cvtps_pd(_mm_loadu_ps(delayed + n + 4))));
      s2 = _mm256_add_pd(s2, _mm256_mul_pd(x, _mm256_cvtps_pd(_mm_loadu_ps(delayed + n + 8))));
      s3 = _mm256_add_pd(s3, _mm256_mul_pd(x, _mm256_cvtps_pd(_mm_loadu_ps(delayed + n + 12))));
    }
    _mm256_storeu_pd(sums + j, s0);
    _mm256_storeu_pd(sums + j + 4, s1);
    _mm256_storeu_pd(sums + j + 8, s2);
    _mm256_storeu_pd(sums + j + 12, s3);
  }
  for (; j + 8 <= count; j += 8) {
    __m256d s0 = _mm256_setzero_pd(), s1 = _mm256_setzero_pd();
    const float* delayed = sw - top + j;
    for (int32_t n = 0; n < length; ++n) {
      const __m256d x = _mm256_set1_pd(sw[n]);
      s0 = _mm256_add_pd(s0, _mm256_mul_pd(x, _mm256_cvtps_pd(_mm_loadu_ps(delayed + n))));
      s1 = _mm256_add_pd(s1, _mm256_mul_pd(x, _mm256_cvtps_pd(_mm_loadu_ps(delayed + n + 4))));
    }
    _mm256_storeu_pd(sums + j, s0);
    _mm256_storeu_pd(sums + j + 4, s1);
  }
  sse2::CorrelateLags(sw, length, top, j, count, sums);
}

void NormalizedCorrelation(const float* exc, const float* x, const float* h, int32_t lagLow,
                           int32_t from, int32_t lagHigh, float* y, float* corr) {
  // y: the past excitation at the current delay through the weighted synthesis filter; y2..y4
  // the same one, two and three samples later.
  float y2[kSubframeLength], y3[kSubframeLength], y4[kSubframeLength];
  // Four lags k..k+3 at a time in the lanes of two registers (numerators, energies), each sum in
  // its own ascending order.
  int32_t k = from;
  for (; k + 3 <= lagHigh; k += 4) {
    simd::DelayFiltered(y, y2, h, exc[-(k + 1)]);
    simd::DelayFiltered(y2, y3, h, exc[-(k + 2)]);
    simd::DelayFiltered(y3, y4, h, exc[-(k + 3)]);
    __m256d num = _mm256_setzero_pd();
    __m256d den = _mm256_set1_pd(0.01);
    for (int32_t n = 0; n < kSubframeLength; ++n) {
      const __m256d yn = _mm256_set_pd(y4[n], y3[n], y2[n], y[n]);
      num = _mm256_add_pd(num, _mm256_mul_pd(_mm256_set1_pd(x[n]), yn));
      den = _mm256_add_pd(den, _mm256_mul_pd(yn, yn));
    }
    alignas(32) double nums[4], dens[4];
    _mm256_store_pd(nums, num);
    _mm256_store_pd(dens, den);
    double inv[4];
    sse2::InverseSqrtPair(static_cast<float>(dens[0]), static_cast<float>(dens[1]), inv[0], inv[1]);
    sse2::InverseSqrtPair(static_cast<float>(dens[2]), static_cast<float>(dens[3]), inv[2], inv[3]);
    for (int32_t l = 0; l < 4; ++l) {
      corr[k + l - lagLow] = static_cast<float>(static_cast<float>(nums[l]) * inv[l]);
    }
    if (k + 4 <= lagHigh) simd::DelayFiltered(y4, y, h, exc[-(k + 4)]);
  }
  sse2::NormalizedCorrelation(exc, x, h, lagLow, k, lagHigh, y, corr);
}

}  // namespace lowvox::avx

#endif  // LOWVOX_X86_KERNELS
