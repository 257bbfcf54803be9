// The SSE2 tier of the network layers' products (MatrixVectorFn in kernel_table.h): two rows per
// register, each lane summing its own row in ascending input order. Two inputs of two rows are
// widened to double and paired by input, so that one register holds the same input's weights of
// two rows (fewer shuffles than transposing four rows of floats).
#include "kernel/x86/sse2_pairs.h"

#if defined(LOWVOX_X86_KERNELS)

namespace lowvox::sse2 {

void MatrixVector(const float* w, const float* bias, const float* in, int32_t inputs, int32_t rows,
                  int32_t from, double* sums) {
  // Inputs j, j + 1 of two rows: the weights widened, then paired by input.
  const auto pairedInputs = [](__m128d s, const float* const* row, const float* x, int32_t j) {
    const __m128d a = simd::LoadPair(row[0] + j), c = simd::LoadPair(row[1] + j);
    s = _mm_add_pd(s, _mm_mul_pd(_mm_unpacklo_pd(a, c), _mm_set1_pd(x[j])));
    return _mm_add_pd(s, _mm_mul_pd(_mm_unpackhi_pd(a, c), _mm_set1_pd(x[j + 1])));
  };
  simd::MatrixVectorByRows<simd::LoadPair, 2, reference::MatrixVector>(w, bias, in, inputs, rows,
                                                                       from, sums, pairedInputs);
}

}  // namespace lowvox::sse2

#endif  // LOWVOX_X86_KERNELS
