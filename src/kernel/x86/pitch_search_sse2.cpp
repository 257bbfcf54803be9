// The SSE2 tier of the pitch searches' correlation kernels (kernel_table.h): two lags per
// register, each lane adding its terms in the reference order.
#include "kernel/x86/sse2_pairs.h"

#if defined(LOWVOX_X86_KERNELS)

namespace lowvox::sse2 {

void CorrelateLags(const float* sw, int32_t length, int32_t top, int32_t from, int32_t count,
                   double* sums) {
  // Eight lags in four registers, so the sums stay in registers through the whole pass over the
  // signal, then two.
  const int32_t j =
      simd::CorrelateLagBlocks<__m128d, simd::LoadPair, 4, 1>(sw, length, top, from, count, sums);
  reference::CorrelateLags(sw, length, top, j, count, sums);
}

void NormalizedCorrelation(const float* exc, const float* x, const float* h, int32_t lagLow,
                           int32_t from, int32_t lagHigh, float* y, float* corr) {
  int32_t k = from;
  float y2[kSubframeLength];
  // Two lags at a time: lane 0 sums for lag k, lane 1 for lag k + 1, each numerator and energy
  // in its own ascending order.
  for (; k + 1 <= lagHigh; k += 2) {
    simd::DelayFiltered(y, y2, h, exc[-(k + 1)]);
    __m128d num = _mm_setzero_pd();
    __m128d den = _mm_set1_pd(0.01);
    for (int32_t n = 0; n < kSubframeLength; ++n) {
      const __m128d yn = _mm_set_pd(y2[n], y[n]);
      num = _mm_add_pd(num, _mm_mul_pd(_mm_set1_pd(x[n]), yn));
      den = _mm_add_pd(den, _mm_mul_pd(yn, yn));
    }
    // Numerators and energies rounded to float, as in the reference, with the conversion
    // instructions themselves (GCC 12 drops the rounding of a float it widens again at once).
    const __m128d numF = _mm_cvtps_pd(_mm_cvtpd_ps(num));
    const __m128d denF = _mm_cvtps_pd(_mm_cvtpd_ps(den));
    double inv0 = 0.0, inv1 = 0.0;
    InverseSqrtPair(simd::Low(denF), simd::High(denF), inv0, inv1);
    simd::StorePair(corr + k - lagLow, _mm_mul_pd(numF, _mm_set_pd(inv1, inv0)));
    if (k + 2 <= lagHigh) simd::DelayFiltered(y2, y, h, exc[-(k + 2)]);
  }
  reference::NormalizedCorrelation(exc, x, h, lagLow, k, lagHigh, y, corr);
}

}  // namespace lowvox::sse2

#endif  // LOWVOX_X86_KERNELS
