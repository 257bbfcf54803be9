// The reference forms of the fixed-codebook search kernels (kernel_table.h).
#include "kernel/pulse_search.h"

#include <cstdint>

#include "kernel/codec_constants.h"
#include "kernel/kernel_tiers.h"

namespace lowvox {

void UpdateTrackEnergies(const float* hp, const float* filteredSum, int32_t t, const float* sign,
                         const float* halfEnergy, float* out) {
  for (int32_t q = 0; q < kFcbTrackPositions; ++q) {
    const int32_t m = kFcbTracks * q + t;
    double corr = 0.0;
    for (int32_t k = 0; k < kFcbPositions - m; ++k) {
      corr += static_cast<double>(filteredSum[m + k]) * hp[k];
    }
    out[q] = static_cast<float>(halfEnergy[kFcbTrackPositions * t + q] + sign[m] * corr);
  }
}

namespace reference {

void TwoTrackEnergies(const float* hp, const float* filteredSum, int32_t tA, int32_t tB,
                      const float* sign, const float* halfEnergy, float* outA, float* outB) {
  UpdateTrackEnergies(hp, filteredSum, tA, sign, halfEnergy, outA);
  UpdateTrackEnergies(hp, filteredSum, tB, sign, halfEnergy, outB);
}

void SearchPulsePair(int32_t tA, float& corr, float& ener, int32_t& iOut, int32_t& jOut,
                     const float* dPrime, const float* est, const float* energyA,
                     const float* energyB, const float* pairCorr) {
  const int32_t tB = (tA + 1) % kFcbTracks;
  SearchPulsePairRows(
      tA, corr, ener, iOut, jOut, dPrime, est, energyA, pairCorr,
      [&](PairSearchBest& best, int32_t i, double corrI, double enerI, const float* row) {
        for (int32_t v = 0; v < kFcbTrackPositions; ++v) {
          const int32_t j = kFcbTracks * v + tB;
          OfferPair(best, corrI + dPrime[j], enerI + energyB[v] + row[v], i, j);
        }
      });
}

// Each output is float(double(out[n]) +- shape[n - m]): the exact sum rounded twice, first to
// double, then to float, which is the float sum rounded once (double carries more than twice
// float's 24 bits plus two, so the first rounding cannot move the second).
void PlacePulse(float* out, const float* shape, int32_t m, bool negative, int32_t from) {
  for (int32_t n = from; n < kSubframeLength; ++n) {
    out[n] = negative ? static_cast<float>(static_cast<double>(out[n]) - shape[n - m])
                      : static_cast<float>(static_cast<double>(out[n]) + shape[n - m]);
  }
}

}  // namespace reference

}  // namespace lowvox
