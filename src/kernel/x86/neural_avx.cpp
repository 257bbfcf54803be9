// The AVX tier of the network layers' products (MatrixVectorFn in kernel_table.h): four rows per
// register, each lane summing its own row in ascending input order. The rows are read four inputs
// at a time from four rows and transposed, so that one register holds the same input's weights of
// four rows.
#include "kernel/x86/avx.h"

#if defined(LOWVOX_X86_KERNELS)

namespace lowvox::avx {

void MatrixVector(const float* w, const float* bias, const float* in, int32_t inputs, int32_t rows,
                  int32_t from, double* sums) {
  // Inputs j..j + 3 of four rows, read four inputs at a time from each row and transposed.
  const auto transposedInputs = [](__m256d s, const float* const* row, const float* x, int32_t j) {
    // c[m] = the weights of input j + m in the four rows.
    __m128 c0 = _mm_loadu_ps(row[0] + j);
    __m128 c1 = _mm_loadu_ps(row[1] + j);
    __m128 c2 = _mm_loadu_ps(row[2] + j);
    __m128 c3 = _mm_loadu_ps(row[3] + j);
    _MM_TRANSPOSE4_PS(c0, c1, c2, c3);
    s = _mm256_add_pd(s, _mm256_mul_pd(_mm256_cvtps_pd(c0), _mm256_set1_pd(x[j])));
    s = _mm256_add_pd(s, _mm256_mul_pd(_mm256_cvtps_pd(c1), _mm256_set1_pd(x[j + 1])));
    s = _mm256_add_pd(s, _mm256_mul_pd(_mm256_cvtps_pd(c2), _mm256_set1_pd(x[j + 2])));
    return _mm256_add_pd(s, _mm256_mul_pd(_mm256_cvtps_pd(c3), _mm256_set1_pd(x[j + 3])));
  };
  simd::MatrixVectorByRows<LoadQuad, 4, sse2::MatrixVector>(w, bias, in, inputs, rows, from, sums,
                                                            transposedInputs);
}

}  // namespace lowvox::avx

#endif  // LOWVOX_X86_KERNELS
