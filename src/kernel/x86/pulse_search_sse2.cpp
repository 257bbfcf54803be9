// The SSE2 tier of the fixed-codebook search kernels (kernel_table.h).
#include "kernel/x86/sse2_pairs.h"

#if defined(LOWVOX_X86_KERNELS)

namespace lowvox::sse2 {

void TwoTrackEnergies(const float* hp, const float* filteredSum, int32_t tA, int32_t tB,
                      const float* sign, const float* halfEnergy, float* outA, float* outB) {
  // The two tracks' sums for one q run side by side in the two lanes of a register, each lane
  // adding its own terms in the scalar order; two q at a time keep two registers' additions in
  // flight. The sums of q + 1 are 3 terms shorter than those of q; the longer sum of each
  // register finishes alone.
  const auto finish = [&](__m128d acc, int32_t q, int32_t from) {
    const int32_t mA = 3 * q + tA;
    const int32_t mB = 3 * q + tB;
    double corrA = _mm_cvtsd_f64(acc);
    double corrB = _mm_cvtsd_f64(_mm_unpackhi_pd(acc, acc));
    for (int32_t k = from; k < kFcbPositions - mA; ++k) {
      corrA += static_cast<double>(filteredSum[mA + k]) * hp[k];
    }
    for (int32_t k = from; k < kFcbPositions - mB; ++k) {
      corrB += static_cast<double>(filteredSum[mB + k]) * hp[k];
    }
    outA[q] = static_cast<float>(halfEnergy[kFcbTrackPositions * tA + q] + sign[mA] * corrA);
    outB[q] = static_cast<float>(halfEnergy[kFcbTrackPositions * tB + q] + sign[mB] * corrB);
  };
  for (int32_t q = 0; q < kFcbTrackPositions; q += 2) {
    const int32_t mA = 3 * q + tA;
    const int32_t mB = 3 * q + tB;
    const int32_t common = kFcbPositions - (mA > mB ? mA : mB);
    const int32_t commonNext = common - 3;
    __m128d acc = _mm_setzero_pd();
    __m128d accNext = _mm_setzero_pd();
    int32_t k = 0;
    for (; k < commonNext; ++k) {
      const __m128d h = _mm_set1_pd(hp[k]);
      const __m128d y = _mm_set_pd(filteredSum[mB + k], filteredSum[mA + k]);
      const __m128d yNext = _mm_set_pd(filteredSum[mB + 3 + k], filteredSum[mA + 3 + k]);
      acc = _mm_add_pd(acc, _mm_mul_pd(y, h));
      accNext = _mm_add_pd(accNext, _mm_mul_pd(yNext, h));
    }
    for (; k < common; ++k) {
      const __m128d y = _mm_set_pd(filteredSum[mB + k], filteredSum[mA + k]);
      acc = _mm_add_pd(acc, _mm_mul_pd(y, _mm_set1_pd(hp[k])));
    }
    finish(acc, q, common);
    finish(accNext, q + 1, commonNext);
  }
}

// Four floats at a time: float(double(a) +- b) is the float sum rounded once (see the reference),
// which is what the float additions give.
void PlacePulse(float* out, const float* shape, int32_t m, bool negative, int32_t from) {
  int32_t n = from;
  if (negative) {
    for (; n + 3 < kSubframeLength; n += 4) {
      _mm_storeu_ps(out + n, _mm_sub_ps(_mm_loadu_ps(out + n), _mm_loadu_ps(shape + n - m)));
    }
  } else {
    for (; n + 3 < kSubframeLength; n += 4) {
      _mm_storeu_ps(out + n, _mm_add_ps(_mm_loadu_ps(out + n), _mm_loadu_ps(shape + n - m)));
    }
  }
  reference::PlacePulse(out, shape, m, negative, n);
}

}  // namespace lowvox::sse2

#endif  // LOWVOX_X86_KERNELS
