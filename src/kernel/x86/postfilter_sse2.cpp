// The SSE2 tier of the postfilter's kernels (kernel_table.h): two outputs per register, each lane
// adding its terms in the reference order.
#include "kernel/x86/sse2_pairs.h"

#if defined(LOWVOX_X86_KERNELS)

namespace lowvox::sse2 {

void PoleZero10(const float* num, const float* den, const float* x, float* y, int32_t n,
                float* mem) {
  // The numerators of two outputs at a time; the recurrence runs in its registers beside them.
  steps::AllPole10 pole(den, mem);
  int32_t t = simd::PoleZero10Blocks<__m128d, simd::LoadPair>(num, pole, x, y, n);
  for (; t < n; ++t) y[t] = pole.Step(steps::PoleZeroNumerator(x + t, num));
  pole.Store(mem);
}

void WindowEnergies(const float* s, int32_t length, int32_t from, int32_t count, double* e) {
  const int32_t j = simd::WindowEnergyBlocks<__m128d, simd::LoadPair>(s, length, from, count, e);
  reference::WindowEnergies(s, length, j, count, e);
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
