// The AVX tier of the network layers' products (MatrixVectorFn in kernel_table.h): four rows per
// register, each lane summing its own row in ascending input order. The rows are read four inputs
// at a time from four rows and transposed, so that one register holds the same input's weights of
// four rows.
#include "kernel/x86/avx.h"

#if defined(LOWVOX_X86_KERNELS)

#include <cstddef>

namespace lowvox::avx {

namespace {

// Rows i..i + 4 kGroups - 1 in kGroups registers, so that as many chains of additions are in
// flight.
template <int32_t kGroups>
void RowBlock(const float* w, const float* bias, const float* in, int32_t inputs, int32_t i,
              double* sums) {
  __m256d s[kGroups];
  const float* row[4 * kGroups];
  for (int32_t k = 0; k < 4 * kGroups; ++k) {
    row[k] = w + static_cast<std::ptrdiff_t>(i + k) * inputs;
  }
  for (int32_t g = 0; g < kGroups; ++g) {
    s[g] = bias != nullptr ? LoadQuad(bias + i + 4 * g) : _mm256_setzero_pd();
  }
  int32_t j = 0;
  for (; j + 4 <= inputs; j += 4) {
    const __m256d x[4] = {_mm256_set1_pd(in[j]), _mm256_set1_pd(in[j + 1]),
                          _mm256_set1_pd(in[j + 2]), _mm256_set1_pd(in[j + 3])};
#pragma GCC unroll 4
    for (int32_t g = 0; g < kGroups; ++g) {
      // c[m] = the weights of input j + m in rows 4g..4g + 3.
      __m128 c0 = _mm_loadu_ps(row[4 * g] + j);
      __m128 c1 = _mm_loadu_ps(row[4 * g + 1] + j);
      __m128 c2 = _mm_loadu_ps(row[4 * g + 2] + j);
      __m128 c3 = _mm_loadu_ps(row[4 * g + 3] + j);
      _MM_TRANSPOSE4_PS(c0, c1, c2, c3);
      s[g] = _mm256_add_pd(s[g], _mm256_mul_pd(_mm256_cvtps_pd(c0), x[0]));
      s[g] = _mm256_add_pd(s[g], _mm256_mul_pd(_mm256_cvtps_pd(c1), x[1]));
      s[g] = _mm256_add_pd(s[g], _mm256_mul_pd(_mm256_cvtps_pd(c2), x[2]));
      s[g] = _mm256_add_pd(s[g], _mm256_mul_pd(_mm256_cvtps_pd(c3), x[3]));
    }
  }
  for (; j < inputs; ++j) {
    const __m256d x = _mm256_set1_pd(in[j]);
    for (int32_t g = 0; g < kGroups; ++g) {
      const __m256d c =
          _mm256_set_pd(row[4 * g + 3][j], row[4 * g + 2][j], row[4 * g + 1][j], row[4 * g][j]);
      s[g] = _mm256_add_pd(s[g], _mm256_mul_pd(c, x));
    }
  }
  for (int32_t g = 0; g < kGroups; ++g) _mm256_storeu_pd(sums + i + 4 * g, s[g]);
}

}  // namespace

void MatrixVector(const float* w, const float* bias, const float* in, int32_t inputs, int32_t rows,
                  int32_t from, double* sums) {
  const int32_t i = simd::MatrixVectorBlocks<RowBlock<4>, RowBlock<2>, RowBlock<1>>(
      w, bias, in, inputs, rows, from, sums);
  sse2::MatrixVector(w, bias, in, inputs, rows, i, sums);
}

}  // namespace lowvox::avx

#endif  // LOWVOX_X86_KERNELS
