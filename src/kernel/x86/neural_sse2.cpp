// The SSE2 tier of the network layers' products (MatrixVectorFn in kernel_table.h): two rows per
// register, each lane summing its own row in ascending input order. The rows are read four inputs
// at a time from four rows and transposed, so that one register holds the same input's weights of
// four rows.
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
  for (; j + 4 <= inputs; j += 4) {
    const __m128d x[4] = {_mm_set1_pd(in[j]), _mm_set1_pd(in[j + 1]), _mm_set1_pd(in[j + 2]),
                          _mm_set1_pd(in[j + 3])};
#pragma GCC unroll 4
    for (int32_t g = 0; g < kGroups; ++g) {
      // c[m] = the weights of input j + m in rows 4g..4g + 3.
      __m128 c0 = _mm_loadu_ps(row[4 * g] + j);
      __m128 c1 = _mm_loadu_ps(row[4 * g + 1] + j);
      __m128 c2 = _mm_loadu_ps(row[4 * g + 2] + j);
      __m128 c3 = _mm_loadu_ps(row[4 * g + 3] + j);
      _MM_TRANSPOSE4_PS(c0, c1, c2, c3);
      const __m128 c[4] = {c0, c1, c2, c3};
      for (int32_t m = 0; m < 4; ++m) {
        s[2 * g] = _mm_add_pd(s[2 * g], _mm_mul_pd(_mm_cvtps_pd(c[m]), x[m]));
        s[2 * g + 1] =
            _mm_add_pd(s[2 * g + 1], _mm_mul_pd(_mm_cvtps_pd(_mm_movehl_ps(c[m], c[m])), x[m]));
      }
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
  int32_t i = from;
  for (; i + 8 <= rows; i += 8) RowBlock<2>(w, bias, in, inputs, i, sums);
  for (; i + 4 <= rows; i += 4) RowBlock<1>(w, bias, in, inputs, i, sums);
  reference::MatrixVector(w, bias, in, inputs, rows, i, sums);
}

}  // namespace lowvox::sse2

#endif  // LOWVOX_X86_KERNELS
