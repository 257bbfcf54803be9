// Six-pulse search (8.5 kbit/s): two pulses per track, placed as three pulse pairs in a row, each
// pair seeing the pulses before it, for three orders of the tracks (the fast search: the first
// order only); the best order wins.
#include "codebook/fcb_search.h"
#include "codebook/fcb_search_primitives.h"
#include "kernel/lp_filters.h"

namespace lowvox {

namespace {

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
  // The negations as flips of the sign bit (what negating a float is), so that nothing branches
  // on the signs of speech, a coin toss for a branch predictor; float(-s) is -float(s).
  for (int32_t n = 0; n < kFcbPositions; ++n) {
    const double s = 2.0 * d[n] + k * r[n];
    const uint32_t flip = static_cast<uint32_t>(s < 0.0) << 31;
    ws.sign[n] = FlipSign(1.0f, flip);
    ws.negSign[n] = FlipSign(-1.0f, flip);
    d[n] = FlipSign(d[n], flip);
    r[n] = FlipSign(static_cast<float>(s), flip);
  }
}

// What one track order gives: the six positions in the order they were placed (pairs 2k, 2k+1
// on tracks order[2k], order[2k+1]) and the criterion terms.
struct OrderResult {
  int32_t pos[kPulses];
  float corr;
  float ener;
};

// Signs, candidates and tables, then the track orders the effort asks for (rotations 0, 1, ...);
// results[rho] for each, and the index of the winner under the comparison series.
int32_t SearchOrders(FcbSearchWorkspace& ws, float* d, float* r, const float* hp,
                     const FcbSearchEffort& effort, OrderResult results[kFcbTracks]) {
  SetSignsFromEstimate(d, r, ws);
  float* est = r;
  for (int32_t t = 0; t < kFcbTracks; ++t) {
    PreselectCandidates(est, t, effort.pairCandidates6Pulse, nullptr);
  }
  PrepareFcbSearch(hp, ws);

  CriterionBest best;
  int32_t winner = 0;
  for (int32_t rho = 0; rho < effort.trackOrders; ++rho) {
    const int32_t* order = &kTrackRotation[rho];
    int32_t* pos = results[rho].pos;
    float corr = 0.0f;
    float ener = 0.0f;
    SearchPulsePair(order[0], corr, ener, pos[0], pos[1], d, est,
                    ws.halfEnergy + kFcbTrackPositions * order[0],
                    ws.halfEnergy + kFcbTrackPositions * order[1], ws.pairCorr);
    SetFilteredSum(ws, pos[1], pos[0]);
    SearchFollowingPulsePair(ws, hp, d, est, order[2], corr, ener, pos[2], pos[3]);
    AddToFilteredSum(ws, pos[3], pos[2]);
    SearchFollowingPulsePair(ws, hp, d, est, order[4], corr, ener, pos[4], pos[5]);
    results[rho].corr = corr;
    results[rho].ener = ener;
    if (OfferCandidate(best, corr, ener)) winner = rho;
  }
  return winner;
}

void PackPulses(const int32_t pos[kPulses], const float* sign, uint32_t indices[3]) {
  indices[0] = indices[1] = indices[2] = kEmptyTrackIndex;
  for (int32_t p = 0; p < kPulses; ++p) AddPulseToTrackIndex(indices, pos[p], sign[pos[p]]);
}

// Rounds of taking each pulse pair out and searching it again against the other four pulses;
// a new pair is kept only when it raises the criterion, and the rounds stop when none did.
constexpr int32_t kReSearchRounds = 4;

// The re-search puts a pair back anywhere in its two tracks: every position is a candidate.
struct AllCandidates {
  float mark[kFcbPositions];
};
constexpr AllCandidates MakeAllCandidates() {
  AllCandidates a{};
  for (float& m : a.mark) m = kCandidateMark;
  return a;
}
constexpr AllCandidates kAllCandidates = MakeAllCandidates();

void ReSearchPairs(FcbSearchWorkspace& ws, const float* hp, const float* d, const int32_t* order,
                   OrderResult& result) {
  const float* est = kAllCandidates.mark;
  int32_t* pos = result.pos;
  for (int32_t round = 0; round < kReSearchRounds; ++round) {
    bool improved = false;
    for (int32_t k = 0; k < kFcbTracks; ++k) {
      const int32_t* first = pos + 2 * ((k + 1) % kFcbTracks);
      const int32_t* second = pos + 2 * ((k + 2) % kFcbTracks);
      SetFilteredSum(ws, first[0], first[1]);
      AddToFilteredSum(ws, second[0], second[1]);
      const double restCorr =
          static_cast<double>(d[first[0]]) + d[first[1]] + d[second[0]] + d[second[1]];
      double restEnergy = 0.0;
      for (int32_t n = 0; n < kFcbPositions; ++n) {
        restEnergy += static_cast<double>(ws.filteredSum[n]) * ws.filteredSum[n];
      }
      float corr = static_cast<float>(restCorr);
      float ener = static_cast<float>(0.5 * restEnergy);
      int32_t i = 0;
      int32_t j = 0;
      SearchFollowingPulsePair(ws, hp, d, est, order[2 * k], corr, ener, i, j);
      if (i == pos[2 * k] && j == pos[2 * k + 1]) continue;
      CriterionBest current{static_cast<double>(result.corr) * result.corr, result.ener};
      if (OfferCandidate(current, corr, ener)) {
        pos[2 * k] = i;
        pos[2 * k + 1] = j;
        result.corr = corr;
        result.ener = ener;
        improved = true;
      }
    }
    if (!improved) break;
  }
}

}  // namespace

void SearchFcb6Pulse(ScratchStack& stack, float* d, float* r, const float* hp,
                     uint32_t indices[3], const FcbSearchEffort& effort) {
  FcbSearchWorkspace ws = TakeFcbSearchWorkspace(stack);
  OrderResult results[kFcbTracks];
  const int32_t winner = SearchOrders(ws, d, r, hp, effort, results);
  PackPulses(results[winner].pos, ws.sign, indices);
  GiveBackFcbSearchWorkspace(stack);
}

int32_t SearchFcb6PulseCandidates(ScratchStack& stack, float* d, float* r, const float* hp,
                                  uint32_t (*candidates)[3], int32_t maxCandidates) {
  FcbSearchWorkspace ws = TakeFcbSearchWorkspace(stack);
  OrderResult results[kFcbTracks];
  const int32_t winner = SearchOrders(ws, d, r, hp, kReferenceFcbSearch, results);

  RankedResult list[kFcbTracks + 1];
  RankedResult entry{results[winner].corr, results[winner].ener, {}};
  PackPulses(results[winner].pos, ws.sign, entry.indices);
  list[0] = entry;
  int32_t count = 1;

  OrderResult refined = results[winner];
  ReSearchPairs(ws, hp, d, &kTrackRotation[winner], refined);
  entry = RankedResult{refined.corr, refined.ener, {}};
  PackPulses(refined.pos, ws.sign, entry.indices);
  const int32_t capacity = maxCandidates < kFcbTracks + 1 ? maxCandidates : kFcbTracks + 1;
  count = InsertRanked(list, count, 1, capacity, entry);
  for (int32_t rho = 0; rho < kFcbTracks; ++rho) {
    if (rho == winner) continue;
    entry = RankedResult{results[rho].corr, results[rho].ener, {}};
    PackPulses(results[rho].pos, ws.sign, entry.indices);
    count = InsertRanked(list, count, 1, capacity, entry);
  }
  for (int32_t k = 0; k < count; ++k) {
    for (int32_t t = 0; t < kFcbTracks; ++t) candidates[k][t] = list[k].indices[t];
  }
  GiveBackFcbSearchWorkspace(stack);
  return count;
}

}  // namespace lowvox
