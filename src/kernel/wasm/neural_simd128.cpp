// The WebAssembly tier of the network layers' products (MatrixVectorFn in kernel_table.h): the
// SSE2 tier's form on f64x2 registers, two rows per register, each lane summing its own row in
// ascending input order; two inputs of two rows are widened and paired by input.
#include "kernel/wasm/simd128_pairs.h"

#if defined(LOWVOX_WASM_KERNELS)

#include <cstddef>

namespace lowvox::wasm {

namespace {

using simd128::Pair;

// Rows i..i + 4 kGroups - 1 in 2 kGroups registers, so that as many chains of additions are in
// flight.
template <int32_t kGroups>
void RowBlock(const float* w, const float* bias, const float* in, int32_t inputs, int32_t i,
              double* sums) {
  Pair s[2 * kGroups];
  const float* row[4 * kGroups];
  for (int32_t k = 0; k < 4 * kGroups; ++k) {
    row[k] = w + static_cast<std::ptrdiff_t>(i + k) * inputs;
  }
  for (int32_t h = 0; h < 2 * kGroups; ++h) {
    s[h] = bias != nullptr ? Pair{bias[i + 2 * h], bias[i + 2 * h + 1]} : Pair{};
  }
  int32_t j = 0;
  for (; j + 2 <= inputs; j += 2) {
    const double x0 = in[j], x1 = in[j + 1];
#pragma GCC unroll 8
    for (int32_t h = 0; h < 2 * kGroups; ++h) {
      // The weights of inputs j, j + 1 of rows 2h and 2h + 1, widened, then paired by input.
      const Pair a = simd128::LoadPair(row[2 * h] + j), c = simd128::LoadPair(row[2 * h + 1] + j);
      s[h] = s[h] + __builtin_shufflevector(a, c, 0, 2) * x0;
      s[h] = s[h] + __builtin_shufflevector(a, c, 1, 3) * x1;
    }
  }
  for (; j < inputs; ++j) {
    const double x = in[j];
    for (int32_t h = 0; h < 2 * kGroups; ++h) {
      s[h] = s[h] + Pair{row[2 * h][j], row[2 * h + 1][j]} * x;
    }
  }
  for (int32_t h = 0; h < 2 * kGroups; ++h) simd128::StoreDoubles(sums + i + 2 * h, s[h]);
}

}  // namespace

void MatrixVector(const float* w, const float* bias, const float* in, int32_t inputs, int32_t rows,
                  int32_t from, double* sums) {
  const int32_t i = simd::MatrixVectorBlocks<RowBlock<4>, RowBlock<2>, RowBlock<1>>(
      w, bias, in, inputs, rows, from, sums);
  reference::MatrixVector(w, bias, in, inputs, rows, i, sums);
}

}  // namespace lowvox::wasm

#endif  // LOWVOX_WASM_KERNELS
