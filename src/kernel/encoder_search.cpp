// The reference forms of the encoder's search kernels (kernel_table.h): the fixed-codebook
// search's pair correlations of the pulse prototype and the energy terms beside a single placed
// pulse read from them; the LSF and gain quantizers' scans.
#include <cstdint>
#include <cstring>

#include "kernel/codec_constants.h"
#include "kernel/encoder_search.h"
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

int32_t NearestSplitEntry(const float (*codebook)[2], int32_t size, float r0, float r1) {
  steps::FirstMinimum m{FLT_MAX, 0};
  for (int32_t e = 0; e < size; ++e) steps::OfferMinimum(m, steps::SplitDistance(codebook[e], r0, r1), e);
  return m.index;
}

int32_t SearchGainWindow(const float (*table)[2], int32_t start, int32_t count, float predicted,
                         const float* G) {
  steps::FirstMinimum m{FLT_MAX, start};
  for (int32_t j = start; j < start + count; ++j) {
    steps::OfferMinimum(m, steps::GainError(table[j], predicted, G), j);
  }
  return m.index;
}

void Preselect(float* est, int32_t t, int32_t n, float mark, int32_t* picked) {
  for (int32_t c = 0; c < n; ++c) {
    int32_t best = t;
    float bestValue = est[t];
    for (int32_t m = t + kFcbTracks; m < kFcbPositions; m += kFcbTracks) {
      if (est[m] > bestValue) {
        bestValue = est[m];
        best = m;
      }
    }
    est[best] = mark;
    if (picked != nullptr) picked[c] = best;
  }
}

void ChebyshevPoints(const float* x, int32_t count, const float* c, int32_t m, float* y) {
  for (int32_t i = 0; i < count; ++i) y[i] = steps::Chebyshev(x[i], c, m);
}

void SubframeTarget(const SubframeTargetJob& job) {
  steps::SubframeTargetInTwoPasses<reference::SynthesisLanes, reference::AnalysisFilter10>(job);
}

}  // namespace lowvox::reference
