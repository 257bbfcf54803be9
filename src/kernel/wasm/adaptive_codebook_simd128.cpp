// The WebAssembly tier of the pitch interpolation (kernel_table.h).
#include <cstdint>

#include "kernel/kernel_steps.h"
#include "kernel/wasm/simd128_pairs.h"

#if defined(LOWVOX_WASM_KERNELS)

namespace lowvox::wasm {

void Interpolate20(const float* x, float* out, const float* taps, int32_t from, int32_t n,
                   bool pairs) {
  using simd128::Pair;
  // Four outputs at a time in two registers (the AVX tier's blocks) where none of them is an input
  // of another; then two at a time as pairs allows, or one by one. Every lane sums over k in
  // ascending order as the reference does.
  int32_t j = from;
  if (pairs && steps::InterpolationQuadsKeepTheOrder(x, out)) {
    double c[20];
    for (int32_t k = 0; k < 20; ++k) c[k] = taps[k];
    for (; j + 3 < n; j += 4) {
      Pair lo = {}, hi = {};
#pragma clang loop unroll(full)
      for (int32_t k = 0; k < 20; ++k) {
        const Pair ck = simd128::Splat(c[k]);
        lo = lo + simd128::LoadPair(x + j + k) * ck;
        hi = hi + simd128::LoadPair(x + j + 2 + k) * ck;
      }
      simd128::StorePair(out + j, lo);
      simd128::StorePair(out + j + 2, hi);
    }
  }
  // Lanes 0 and 1 sum for out[j] and out[j + 1], each over k in ascending order.
  const auto pair = [](const float* xj, const double* c, float* outj) {
    Pair s = {};
    for (int32_t k = 0; k < 20; ++k) s = s + simd128::LoadPair(xj + k) * c[k];
    simd128::StorePair(outj, s);
  };
  simd::Interpolate20Pairs(x, out, taps, j, n, pairs, pair);
}

}  // namespace lowvox::wasm

#endif  // LOWVOX_WASM_KERNELS
