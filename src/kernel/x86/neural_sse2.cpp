// The SSE2 tier of the network layers' products (MatrixVectorFn in kernel_table.h): two rows per
// register, each lane summing its own row in ascending input order. Two inputs of two rows are
// widened to double and paired by input, so that one register holds the same input's weights of
// two rows (fewer shuffles than transposing four rows of floats).
#include "kernel/x86/sse2_pairs.h"

#if defined(LOWVOX_X86_KERNELS)

#include <cstddef>

namespace lowvox::sse2 {

namespace {

// Rows i..i + 4 kGroups - 1 in 2 kGroups registers, so that as many chains of additions are in
// flight.
template <int32_t kGroups>
void RowBlock(const float* w, const float* bias, const float* in, int32_t inputs, int32_t i,
              double* sums) {
  __m128d s[2 * kGroups];
  const float* row[4 * kGroups];
  for (int32_t k = 0; k < 4 * kGroups; ++k) {
    row[k] = w + static_cast<std::ptrdiff_t>(i + k) * inputs;
  }
  for (int32_t h = 0; h < 2 * kGroups; ++h) {
    s[h] = bias != nullptr ? _mm_set_pd(bias[i + 2 * h + 1], bias[i + 2 * h]) : _mm_setzero_pd();
  }
  int32_t j = 0;
  for (; j + 2 <= inputs; j += 2) {
    const __m128d x0 = _mm_set1_pd(in[j]), x1 = _mm_set1_pd(in[j + 1]);
#pragma GCC unroll 8
    for (int32_t h = 0; h < 2 * kGroups; ++h) {
      // The weights of inputs j, j + 1 of rows 2h and 2h + 1, widened, then paired by input.
      const __m128d a = simd::LoadPair(row[2 * h] + j), c = simd::LoadPair(row[2 * h + 1] + j);
      s[h] = _mm_add_pd(s[h], _mm_mul_pd(_mm_unpacklo_pd(a, c), x0));
      s[h] = _mm_add_pd(s[h], _mm_mul_pd(_mm_unpackhi_pd(a, c), x1));
    }
  }
  for (; j < inputs; ++j) {
    const __m128d x = _mm_set1_pd(in[j]);
    for (int32_t h = 0; h < 2 * kGroups; ++h) {
      s[h] = _mm_add_pd(s[h], _mm_mul_pd(_mm_set_pd(row[2 * h + 1][j], row[2 * h][j]), x));
    }
  }
  for (int32_t h = 0; h < 2 * kGroups; ++h) _mm_storeu_pd(sums + i + 2 * h, s[h]);
}

}  // namespace

void MatrixVector(const float* w, const float* bias, const float* in, int32_t inputs, int32_t rows,
                  int32_t from, double* sums) {
  const int32_t i = simd::MatrixVectorBlocks<RowBlock<4>, RowBlock<2>, RowBlock<1>>(
      w, bias, in, inputs, rows, from, sums);
  reference::MatrixVector(w, bias, in, inputs, rows, i, sums);
}

}  // namespace lowvox::sse2

#endif  // LOWVOX_X86_KERNELS
