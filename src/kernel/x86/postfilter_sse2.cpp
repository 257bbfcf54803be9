// The SSE2 tier of the postfilter's kernels (kernel_table.h): two outputs per register, each lane
// adding its terms in the reference order.
#include "kernel/x86/sse2_pairs.h"

#if defined(LOWVOX_X86_KERNELS)

namespace lowvox::sse2 {

void PoleZero10(const PoleZeroJob& job, int32_t n) {
  // The numerators of two outputs at a time.
  simd::PoleZero10Lanes<__m128d, simd::LoadPair, false>(job, n, simd::SynthesisBeside{});
}

void SynthesisBesidePoleZero(const float* a, const float* x, float* y, int32_t n, float* mem,
                             const float* sideIn, float* side, const float* taps, bool pairs,
                             const PoleZeroJob& job) {
  simd::PoleZero10Lanes<__m128d, simd::LoadPair, true>(
      job, n, simd::SynthesisBeside{a, x, y, mem, sideIn, side, taps, pairs});
}

void WindowEnergies(const float* s, int32_t length, int32_t from, int32_t count, double* e) {
  const int32_t j = simd::WindowEnergyBlocks<__m128d, simd::LoadPair>(s, length, from, count, e);
  reference::WindowEnergies(s, length, j, count, e);
}

void LongTermSums(const float* x, int32_t length, int32_t top, int32_t count, double* corr,
                  double* delayed, double* energy) {
  if (count != 3) {
    reference::LongTermSums(x, length, top, count, corr, delayed, energy);
    return;
  }
  // Lanes {lag top, top - 1} and {lag top - 2, x itself}: the products with x[n] give the three
  // correlations and x's energy, the squares of the delayed samples the three delayed energies
  // (the fourth square, x's again, is not used).
  const float* d = x - top;
  __m128d corrA = _mm_setzero_pd(), corrB = _mm_setzero_pd();
  __m128d delayedA = _mm_setzero_pd(), delayedB = _mm_setzero_pd();
  for (int32_t n = 0; n < length; ++n) {
    const __m128d a = simd::LoadPair(d + n);
    const __m128d b = _mm_set_pd(x[n], d[n + 2]);
    const __m128d xn = _mm_set1_pd(x[n]);
    corrA = _mm_add_pd(corrA, _mm_mul_pd(a, xn));
    corrB = _mm_add_pd(corrB, _mm_mul_pd(b, xn));
    delayedA = _mm_add_pd(delayedA, _mm_mul_pd(a, a));
    delayedB = _mm_add_pd(delayedB, _mm_mul_pd(b, b));
  }
  _mm_storeu_pd(corr, corrA);
  _mm_store_sd(corr + 2, corrB);
  *energy = simd::High(corrB);
  _mm_storeu_pd(delayed, delayedA);
  _mm_store_sd(delayed + 2, delayedB);
}

void ToPcm(const float* x, int16_t* pcm, int32_t n) {
  // Four samples at a time. The limits come first in each min and max, so that a NaN passes
  // through both (each gives its second operand when one is NaN) to the mask that zeroes it;
  // the limited values are integers or lie within the 16-bit range, so truncation and the
  // saturating pack change nothing else.
  const __m128d half = _mm_set1_pd(0.5), top = _mm_set1_pd(32767.0), bottom = _mm_set1_pd(-32768.0);
  auto limit = [&](__m128d r) {
    r = _mm_max_pd(bottom, _mm_min_pd(top, r));
    return _mm_cvttpd_epi32(_mm_and_pd(r, _mm_cmpord_pd(r, r)));
  };
  int32_t i = 0;
  for (; i + 4 <= n; i += 4) {
    const __m128i lo = limit(_mm_add_pd(simd::LoadPair(x + i), half));
    const __m128i hi = limit(_mm_add_pd(simd::LoadPair(x + i + 2), half));
    const __m128i both = _mm_packs_epi32(_mm_unpacklo_epi64(lo, hi), _mm_setzero_si128());
    _mm_storel_epi64(reinterpret_cast<__m128i*>(pcm + i), both);
  }
  reference::ToPcm(x + i, pcm + i, n - i);
}

}  // namespace lowvox::sse2

#endif  // LOWVOX_X86_KERNELS
