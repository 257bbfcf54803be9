// The WebAssembly tier of the pitch interpolation (kernel_table.h).
#include "kernel/wasm/simd128_pairs.h"

#if defined(LOWVOX_WASM_KERNELS)

namespace lowvox::wasm {

void Interpolate20(const float* x, float* out, const float* taps, int32_t from, int32_t n,
                   bool pairs) {
  // Lanes 0 and 1 sum for out[j] and out[j + 1], each over k in ascending order as the
  // reference does.
  int32_t j = from;
  if (pairs) {
    double c[20];
    for (int32_t k = 0; k < 20; ++k) c[k] = taps[k];
    for (; j + 1 < n; j += 2) {
      simd128::Pair s = {};
      for (int32_t k = 0; k < 20; ++k) s = s + simd128::LoadPair(x + j + k) * c[k];
      simd128::StorePair(out + j, s);
    }
  }
  reference::Interpolate20(x, out, taps, j, n, pairs);
}

}  // namespace lowvox::wasm

#endif  // LOWVOX_WASM_KERNELS
