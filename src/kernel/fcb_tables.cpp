// The reference forms of the fixed-codebook search's table kernels (kernel_table.h): the pair
// correlations of the pulse prototype, and the energy terms beside a single placed pulse read
// from them.
#include <cstdint>
#include <cstring>

#include "kernel/codec_constants.h"
#include "kernel/kernel_tiers.h"

namespace lowvox::reference {

namespace {

// The slot of positions a < b on different tracks: rows belong to track t, columns to track
// (t+1) mod 3.
int32_t PairSlot(int32_t a, int32_t b) {
  const int32_t ta = a % kFcbTracks;
  const int32_t tb = b % kFcbTracks;
  constexpr int32_t kTrackEntries = kFcbTrackPositions * kFcbTrackPositions;
  if (tb == (ta + 1) % kFcbTracks) {
    return kTrackEntries * ta + kFcbTrackPositions * (a / kFcbTracks) + b / kFcbTracks;
  }
  return kTrackEntries * tb + kFcbTrackPositions * (b / kFcbTracks) + a / kFcbTracks;
}

}  // namespace

// Distances 1, 2, 4, 5, ... 47, each one running sum; distances that are multiples of 3 join
// positions of one track and are never needed. The signs are products of +-1 factors, exact, and
// rounding commutes with a change of sign.
void PairCorrelations(const float* hp, const float* sign, float* pairCorr, float* pairSums) {
  for (int32_t lag = 1; lag < kFcbPositions; ++lag) {
    if (lag % kFcbTracks == 0) continue;
    double sum = 0.0;
    for (int32_t later = kFcbPositions - 1; later >= lag; --later) {
      const int32_t n = kFcbPositions - 1 - later;
      sum += static_cast<double>(hp[n]) * hp[n + lag];
      const int32_t slot = PairSlot(later - lag, later);
      const double signedSum = sum * sign[later - lag] * sign[later];
      pairCorr[slot] = static_cast<float>(signedSum);
      if (pairSums != nullptr) std::memcpy(pairSums + 2 * slot, &signedSum, sizeof signedSum);
    }
  }
}

void SinglePulseEnergies(const float* pairSums, const float* halfEnergy, int32_t p, int32_t t,
                         float* out) {
  for (int32_t q = 0; q < kFcbTrackPositions; ++q) {
    const int32_t m = kFcbTracks * q + t;
    const int32_t slot = m < p ? PairSlot(m, p) : PairSlot(p, m);
    double signedSum;
    std::memcpy(&signedSum, pairSums + 2 * slot, sizeof signedSum);
    out[q] = static_cast<float>(halfEnergy[kFcbTrackPositions * t + q] + signedSum);
  }
}

}  // namespace lowvox::reference
