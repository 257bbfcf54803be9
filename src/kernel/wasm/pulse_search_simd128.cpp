// The WebAssembly tier of the fixed-codebook search kernels (kernel_table.h): the SSE2 tier's
// forms on f64x2 and f32x4 registers.
#include "kernel/wasm/simd128_pairs.h"

#if defined(LOWVOX_WASM_KERNELS)

namespace lowvox::wasm {

using simd128::Pair;

void TwoTrackEnergies(const float* hp, const float* filteredSum, int32_t tA, int32_t tB,
                      const float* sign, const float* halfEnergy, float* outA, float* outB) {
  // As the SSE2 tier: the sums of tracks tA and tB for one q in the two lanes of a register,
  // two q at a time; the sums of q + 1 are 3 terms shorter than those of q. Each lane's longer
  // sum then adds its last terms alone, in the scalar order, and ends as the reference's.
  const int32_t track[2] = {tA, tB};
  float* const out[2] = {outA, outB};
  const auto finish = [&](Pair acc, int32_t q, int32_t from) {
    for (int32_t lane = 0; lane < 2; ++lane) {
      const int32_t m = 3 * q + track[lane];
      double corr = acc[lane];
      for (int32_t k = from; k < kFcbPositions - m; ++k) {
        corr += static_cast<double>(filteredSum[m + k]) * hp[k];
      }
      out[lane][q] =
          static_cast<float>(halfEnergy[kFcbTrackPositions * track[lane] + q] + sign[m] * corr);
    }
  };
  for (int32_t q = 0; q < kFcbTrackPositions; q += 2) {
    const int32_t mA = 3 * q + tA;
    const int32_t mB = 3 * q + tB;
    const int32_t common = kFcbPositions - (mA > mB ? mA : mB);
    const int32_t commonNext = common - 3;
    Pair acc = {};
    Pair accNext = {};
    int32_t k = 0;
    for (; k < commonNext; ++k) {
      const double h = hp[k];
      acc = acc + Pair{filteredSum[mA + k], filteredSum[mB + k]} * h;
      accNext = accNext + Pair{filteredSum[mA + 3 + k], filteredSum[mB + 3 + k]} * h;
    }
    for (; k < common; ++k) {
      acc = acc + Pair{filteredSum[mA + k], filteredSum[mB + k]} * static_cast<double>(hp[k]);
    }
    finish(acc, q, common);
    finish(accNext, q + 1, commonNext);
  }
}

// Four floats at a time: float(double(a) +- b) is the float sum rounded once (see the reference),
// which is what the float additions give.
void PlacePulse(float* out, const float* shape, int32_t m, bool negative, int32_t from) {
  using simd128::LoadQuad;
  int32_t n = from;
  if (negative) {
    for (; n + 3 < kSubframeLength; n += 4) {
      simd128::StoreQuad(out + n, LoadQuad(out + n) - LoadQuad(shape + n - m));
    }
  } else {
    for (; n + 3 < kSubframeLength; n += 4) {
      simd128::StoreQuad(out + n, LoadQuad(out + n) + LoadQuad(shape + n - m));
    }
  }
  reference::PlacePulse(out, shape, m, negative, n);
}

}  // namespace lowvox::wasm

#endif  // LOWVOX_WASM_KERNELS
