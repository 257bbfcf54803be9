// The WebAssembly tier of the network layers' products (MatrixVectorFn in kernel_table.h): the
// SSE2 tier's form on f64x2 registers, two rows per register, each lane summing its own row in
// ascending input order; two inputs of two rows are widened and paired by input.
#include "kernel/wasm/simd128_pairs.h"

#if defined(LOWVOX_WASM_KERNELS)

namespace lowvox::wasm {

using simd128::Pair;

void MatrixVector(const float* w, const float* bias, const float* in, int32_t inputs, int32_t rows,
                  int32_t from, double* sums) {
  // Inputs j, j + 1 of two rows: the weights widened, then paired by input.
  const auto pairedInputs = [](Pair s, const float* const* row, const float* x, int32_t j) {
    const Pair a = simd128::LoadPair(row[0] + j), c = simd128::LoadPair(row[1] + j);
    s = s + __builtin_shufflevector(a, c, 0, 2) * static_cast<double>(x[j]);
    return s + __builtin_shufflevector(a, c, 1, 3) * static_cast<double>(x[j + 1]);
  };
  simd::MatrixVectorByRows<simd128::LoadPair, 2, reference::MatrixVector>(w, bias, in, inputs, rows,
                                                                          from, sums, pairedInputs);
}

}  // namespace lowvox::wasm

#endif  // LOWVOX_WASM_KERNELS
