// The AVX tier of the postfilter's kernels (kernel_table.h): four outputs per register, each lane
// adding its terms in the reference order (no fused multiply-add). Compiled with -mavx (see
// avx.h).
#include "kernel/x86/avx.h"

#if defined(LOWVOX_X86_KERNELS)

namespace lowvox::avx {

void PoleZero10(const PoleZeroJob& job, int32_t n) {
  // The numerators of four outputs at a time.
  simd::PoleZero10Lanes<__m256d, LoadQuad, false>(job, n, simd::SynthesisBeside{});
}

void SynthesisBesidePoleZero(const float* a, const float* x, float* y, int32_t n, float* mem,
                             const float* sideIn, float* side, const float* taps, bool pairs,
                             const PoleZeroJob& job) {
  simd::PoleZero10Lanes<__m256d, LoadQuad, true>(
      job, n, simd::SynthesisBeside{a, x, y, mem, sideIn, side, taps, pairs});
}

void WindowEnergies(const float* s, int32_t length, int32_t from, int32_t count, double* e) {
  const int32_t j = simd::WindowEnergyBlocks<__m256d, LoadQuad>(s, length, from, count, e);
  sse2::WindowEnergies(s, length, j, count, e);
}

void LongTermSums(const float* x, int32_t length, int32_t top, int32_t count, double* corr,
                  double* delayed, double* energy) {
  if (count != 3 || top < 3) {
    sse2::LongTermSums(x, length, top, count, corr, delayed, energy);
    return;
  }
  // Lanes {lag top, top - 1, top - 2, x itself}: the products with x[n] give the three
  // correlations and x's energy, the squares the three delayed energies (the fourth square, x's
  // again, is not used). The fourth lane's load reads x[n - top + 3], at most x[n].
  const float* d = x - top;
  __m256d sums = _mm256_setzero_pd(), squares = _mm256_setzero_pd();
  for (int32_t n = 0; n < length; ++n) {
    const __m256d xn = _mm256_set1_pd(x[n]);
    const __m256d v = _mm256_blend_pd(LoadQuad(d + n), xn, 8);
    sums = _mm256_add_pd(sums, _mm256_mul_pd(v, xn));
    squares = _mm256_add_pd(squares, _mm256_mul_pd(v, v));
  }
  alignas(32) double s[4], q[4];
  _mm256_store_pd(s, sums);
  _mm256_store_pd(q, squares);
  for (int32_t j = 0; j < 3; ++j) {
    corr[j] = s[j];
    delayed[j] = q[j];
  }
  *energy = s[3];
}

}  // namespace lowvox::avx

#endif  // LOWVOX_X86_KERNELS
