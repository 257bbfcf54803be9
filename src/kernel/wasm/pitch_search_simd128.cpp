// The WebAssembly tier of the pitch searches' correlation kernels (kernel_table.h): the SSE2
// tier's forms on f64x2 registers, two lags per register, each lane adding its terms in the
// reference order.
#include "kernel/wasm/simd128_pairs.h"

#if defined(LOWVOX_WASM_KERNELS)

namespace lowvox::wasm {

using simd128::Pair;

void NormalizedCorrelation(const float* exc, const float* x, const float* h, int32_t lagLow,
                           int32_t from, int32_t lagHigh, float* y, float* corr) {
  // Lags k and k + 1 in lanes 0 and 1, with y and y2 their filtered vectors; every numerator and
  // energy adds its terms in ascending n.
  float y2[kSubframeLength];
  int32_t k = from;
  for (; k + 1 <= lagHigh; k += 2) {
    simd128::DelayFiltered(y, y2, h, exc[-(k + 1)]);
    Pair num = {};
    Pair den = simd128::Splat(0.01);
    for (int32_t n = 0; n < kSubframeLength; ++n) {
      const Pair yn = {y[n], y2[n]};
      num = num + static_cast<double>(x[n]) * yn;
      den = den + yn * yn;
    }
    // Numerators and energies rounded to float, as in the reference.
    const Pair numF = simd128::RoundToFloat(num);
    const Pair denF = simd128::RoundToFloat(den);
    double inv0 = 0.0, inv1 = 0.0;
    InverseSqrtPair(denF[0], denF[1], inv0, inv1);
    simd128::StorePair(corr + k - lagLow, numF * Pair{inv0, inv1});
    if (k + 2 <= lagHigh) simd128::DelayFiltered(y2, y, h, exc[-(k + 2)]);
  }
  reference::NormalizedCorrelation(exc, x, h, lagLow, k, lagHigh, y, corr);
}

void CorrelateLags(const float* sw, int32_t length, int32_t top, int32_t from, int32_t count,
                   double* sums) {
  // As the SSE2 tier: blocks of eight lags, then of two.
  const int32_t j =
      simd::CorrelateLagBlocks<Pair, simd128::LoadPair, 4, 1>(sw, length, top, from, count, sums);
  reference::CorrelateLags(sw, length, top, j, count, sums);
}

}  // namespace lowvox::wasm

#endif  // LOWVOX_WASM_KERNELS
