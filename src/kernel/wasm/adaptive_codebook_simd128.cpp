// The WebAssembly tier of the pitch interpolation (kernel_table.h).
#include "kernel/wasm/simd128_pairs.h"

#if defined(LOWVOX_WASM_KERNELS)

namespace lowvox::wasm {

void Interpolate20(const float* x, float* out, const float* taps, int32_t from, int32_t n,
                   bool pairs) {
  // Lanes 0 and 1 sum for out[j] and out[j + 1], each over k in ascending order as the
  // reference does.
  const auto pair = [](const float* xj, const double* c, float* outj) {
    simd128::Pair s = {};
    for (int32_t k = 0; k < 20; ++k) s = s + simd128::LoadPair(xj + k) * c[k];
    simd128::StorePair(outj, s);
  };
  simd::Interpolate20Pairs(x, out, taps, from, n, pairs, pair);
}

}  // namespace lowvox::wasm

#endif  // LOWVOX_WASM_KERNELS
