// Six-pulse search (8.5 kbit/s): two pulses per track, placed as three pulse pairs in a row, each
// pair seeing the pulses before it, for three orders of the tracks; the best order wins.
#include "codebook/fcb_search.h"
#include "codebook/fcb_search_primitives.h"
#include "kernel/lp_filters.h"

namespace lowvox {

namespace {

constexpr int32_t kCandidatesPerTrack = 6;
constexpr int32_t kPulses = 6;

// Signs from a mix of the target correlation and the long-term prediction residual, the residual
// brought to the level of the correlation. d becomes d' = sign * d and r the non-negative ranking
// value |2 d + k r| of every position.
void SetSignsFromEstimate(float* d, float* r, FcbSearchWorkspace& ws) {
  double energyR = 1.0;
  double energyD = 1.0;
  for (int32_t n = 0; n < kFcbPositions; ++n) energyR += static_cast<double>(r[n]) * r[n];
  for (int32_t n = 0; n < kFcbPositions; ++n) energyD += static_cast<double>(d[n]) * d[n];
  const double k = InverseSqrt(energyR / energyD);
  for (int32_t n = 0; n < kFcbPositions; ++n) {
    const double s = 2.0 * d[n] + k * r[n];
    if (s < 0.0) {
      ws.sign[n] = -1.0f;
      d[n] = -d[n];
      r[n] = static_cast<float>(-s);
    } else {
      ws.sign[n] = 1.0f;
      r[n] = static_cast<float>(s);
    }
    ws.negSign[n] = -ws.sign[n];
  }
}

}  // namespace

void SearchFcb6Pulse(ScratchStack& stack, float* d, float* r, const float* hp,
                     uint32_t indices[3]) {
  FcbSearchWorkspace ws = TakeFcbSearchWorkspace(stack);
  SetSignsFromEstimate(d, r, ws);
  float* est = r;
  for (int32_t t = 0; t < kFcbTracks; ++t) {
    PreselectCandidates(est, t, kCandidatesPerTrack, nullptr);
  }
  PrepareFcbSearch(hp, ws);

  CriterionBest best;
  int32_t chosen[kPulses] = {0, 1, 2, 0, 1, 2};
  for (int32_t rho = 0; rho < kFcbTracks; ++rho) {
    const int32_t* order = &kTrackRotation[rho];
    int32_t pos[kPulses];
    float corr = 0.0f;
    float ener = 0.0f;
    SearchPulsePair(order[0], corr, ener, pos[0], pos[1], d, est,
                    ws.halfEnergy + kFcbTrackPositions * order[0],
                    ws.halfEnergy + kFcbTrackPositions * order[1], ws.pairCorr);
    SetFilteredSum(ws, pos[1], pos[0]);
    SearchFollowingPulsePair(ws, hp, d, est, order[2], corr, ener, pos[2], pos[3]);
    AddToFilteredSum(ws, pos[3], pos[2]);
    SearchFollowingPulsePair(ws, hp, d, est, order[4], corr, ener, pos[4], pos[5]);
    if (OfferCandidate(best, corr, ener)) {
      for (int32_t p = 0; p < kPulses; ++p) chosen[p] = pos[p];
    }
  }

  indices[0] = indices[1] = indices[2] = kEmptyTrackIndex;
  for (int32_t p = 0; p < kPulses; ++p) {
    AddPulseToTrackIndex(indices, chosen[p], ws.sign[chosen[p]]);
  }
  GiveBackFcbSearchWorkspace(stack);
}

}  // namespace lowvox
