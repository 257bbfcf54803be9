#include "encoder/open_loop_pitch.h"

#include <cfloat>

#include "kernel/lp_filters.h"
#include "kernel/simd.h"

namespace lowvox {

namespace {

// Lag sections, searched longest first.
constexpr int32_t kSectionHigh[3] = {143, 79, 39};
constexpr int32_t kSectionLow[3] = {80, 40, 20};

// A shorter lag replaces a longer one when its normalized correlation reaches more than this
// fraction of the longer one's, so a period wins over its multiples.
constexpr double kShorterLagPreference = 0.85;

// Lags whose correlations are accumulated side by side (the longest section, 143 down to 80).
constexpr int32_t kLagBlock = 64;

#if defined(LOWVOX_X86_DISPATCH)
// The same sums, sixteen or eight lags in four-lane AVX registers: per lane the same
// multiplications and additions in the same order (no fused multiply-add), so the same bits.
__attribute__((target("avx"))) int32_t CorrelateLagsAvx(const float* sw, int32_t length,
                                                        int32_t top, int32_t count, double* sums) {
  int32_t j = 0;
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
  return j;
}
#endif

// sums[j] = sum over n = 0..length-1 of sw[n] sw[n - top + j], j = 0..count-1, each in ascending
// n from +0.
void CorrelateLags(const float* sw, int32_t length, int32_t top, int32_t count, double* sums) {
  int32_t j = 0;
#if defined(LOWVOX_X86_DISPATCH)
  if (simd::UseAvx()) j = CorrelateLagsAvx(sw, length, top, count, sums);
#endif
#if defined(__SSE2__)
  // Eight lags at a time in four two-lane registers, so the sums stay in registers through the
  // whole pass over the signal.
  for (; j + 8 <= count; j += 8) {
    __m128d s0 = _mm_setzero_pd(), s1 = _mm_setzero_pd();
    __m128d s2 = _mm_setzero_pd(), s3 = _mm_setzero_pd();
    const float* delayed = sw - top + j;
    for (int32_t n = 0; n < length; ++n) {
      const __m128d x = _mm_set1_pd(sw[n]);
      s0 = _mm_add_pd(s0, _mm_mul_pd(x, simd::LoadPair(delayed + n)));
      s1 = _mm_add_pd(s1, _mm_mul_pd(x, simd::LoadPair(delayed + n + 2)));
      s2 = _mm_add_pd(s2, _mm_mul_pd(x, simd::LoadPair(delayed + n + 4)));
      s3 = _mm_add_pd(s3, _mm_mul_pd(x, simd::LoadPair(delayed + n + 6)));
    }
    _mm_storeu_pd(sums + j, s0);
    _mm_storeu_pd(sums + j + 2, s1);
    _mm_storeu_pd(sums + j + 4, s2);
    _mm_storeu_pd(sums + j + 6, s3);
  }
  for (; j + 2 <= count; j += 2) {
    __m128d s = _mm_setzero_pd();
    const float* delayed = sw - top + j;
    for (int32_t n = 0; n < length; ++n) {
      s = _mm_add_pd(s, _mm_mul_pd(_mm_set1_pd(sw[n]), simd::LoadPair(delayed + n)));
    }
    _mm_storeu_pd(sums + j, s);
  }
#endif
  for (; j < count; ++j) {
    double s = 0.0;
    const float* delayed = sw - top + j;
    for (int32_t n = 0; n < length; ++n) s += static_cast<double>(sw[n]) * delayed[n];
    sums[j] = s;
  }
}

}  // namespace

int32_t OpenLoopPitchSection(const float* sw, int32_t length, int32_t highLag, int32_t lowLag,
                             float& normCorr) {
  // The lags' correlations are formed a block at a time, each the plain dot product in ascending
  // n; lags are then compared from highLag down.
  float best = -FLT_MAX;
  int32_t lag = highLag;
  for (int32_t top = highLag; top >= lowLag; top -= kLagBlock) {
    const int32_t count = top - lowLag + 1 < kLagBlock ? top - lowLag + 1 : kLagBlock;
    double sums[kLagBlock] = {};  // sums[j] for lag top - j
    CorrelateLags(sw, length, top, count, sums);
    for (int32_t j = 0; j < count; ++j) {
      const float corr = static_cast<float>(sums[j]);
      if (corr > best) {
        best = corr;
        lag = top - j;
      }
    }
  }
  // Only the winner is normalized, by the energy of the delayed signal.
  double e = 0.01;
  for (int32_t n = 0; n < length; ++n) e += static_cast<double>(sw[n - lag]) * sw[n - lag];
  const float energy = static_cast<float>(e);
  normCorr = static_cast<float>(static_cast<double>(best) * InverseSqrt(energy));
  return lag;
}

int32_t OpenLoopPitch(const float* sw, int32_t length) {
  float norm[3];
  int32_t lag[3];
  for (int32_t s = 0; s < 3; ++s) {
    lag[s] = OpenLoopPitchSection(sw, length, kSectionHigh[s], kSectionLow[s], norm[s]);
  }
  int32_t best = lag[0];
  float bestNorm = norm[0];
  if (kShorterLagPreference * bestNorm < norm[1]) {
    best = lag[1];
    bestNorm = norm[1];
  }
  if (kShorterLagPreference * bestNorm < norm[2]) best = lag[2];
  return best;
}

}  // namespace lowvox
