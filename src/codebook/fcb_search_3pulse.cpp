// Three-pulse search (6.5 kbit/s): one pulse per track. For three orders of the tracks the first
// pulse is fixed in turn at each of the three best positions of the first track (the fast search:
// the best one only), and the best pulse pair of the other two tracks is searched; the best of the
// nine (three) combinations wins.
#include "codebook/fcb_search.h"
#include "codebook/fcb_search_primitives.h"

namespace lowvox {

namespace {

constexpr int32_t kMaxFirstPulseChoices = 3;

// Signs from the target correlation alone: d becomes |d| (a zero of either sign keeps sign +1)
// and is also the ranking value.
void SetSignsFromCorrelation(float* d, float* est, FcbSearchWorkspace& ws) {
  // The negations as flips of the sign bit (what negating a float is), so that nothing branches
  // on the signs of speech, a coin toss for a branch predictor.
  for (int32_t n = 0; n < kFcbPositions; ++n) {
    const uint32_t flip = static_cast<uint32_t>(d[n] < 0.0f) << 31;
    ws.sign[n] = FlipSign(1.0f, flip);
    ws.negSign[n] = FlipSign(-1.0f, flip);
    d[n] = FlipSign(d[n], flip);
    est[n] = d[n];
  }
}

// Signs, candidates and tables, then the combinations of track order and first pulse; each
// one's result is handed to take(corr, ener, positions) in search order. Returns the winner's
// positions in chosen.
template <typename Take>
void SearchCombinations(ScratchStack& stack, FcbSearchWorkspace& ws, float* d, float* est,
                        const float* hp, const FcbSearchEffort& effort, int32_t chosen[3],
                        Take take) {
  SetSignsFromCorrelation(d, est, ws);
  // The best positions of each track may carry the first pulse (three in the reference search);
  // the next best join them as candidates for the first pulse of the pair (six in all).
  const int32_t firstChoices = effort.firstPulseChoices;
  int32_t firstPick[kFcbTracks][kMaxFirstPulseChoices];
  for (int32_t t = 0; t < kFcbTracks; ++t) {
    PreselectCandidates(est, t, firstChoices, firstPick[t]);
  }
  for (int32_t t = 0; t < kFcbTracks; ++t) {
    PreselectCandidates(est, t, effort.pairCandidates3Pulse - firstChoices, nullptr);
  }
  float* pairSums = ScratchAlloc(stack, kPairSumFloats);
  PrepareFcbSearch(hp, ws, pairSums);

  CriterionBest best;
  for (int32_t rho = 0; rho < kFcbTracks; ++rho) {
    const int32_t* order = &kTrackRotation[rho];
    for (int32_t c = 0; c < firstChoices; ++c) {
      const int32_t p = firstPick[order[0]][c];
      float corr = d[p];
      float ener = ws.halfEnergy[kFcbTrackPositions * order[0] + PositionIndex(p)];
      SinglePulseTrackEnergies(ws, pairSums, p, order[1], ws.energyA);
      SinglePulseTrackEnergies(ws, pairSums, p, order[2], ws.energyB);
      int32_t i = 0;
      int32_t j = 0;
      SearchPulsePair(order[1], corr, ener, i, j, d, est, ws.energyA, ws.energyB, ws.pairCorr);
      const int32_t positions[3] = {p, i, j};
      take(corr, ener, positions);
      if (OfferCandidate(best, corr, ener)) {
        chosen[0] = p;
        chosen[1] = i;
        chosen[2] = j;
      }
    }
  }
  ScratchRelease(stack, kPairSumFloats);
}

// One pulse in each track: every index is written once.
void PackPulses(const int32_t positions[3], const float* sign, uint32_t indices[3]) {
  for (int32_t k = 0; k < 3; ++k) {
    const int32_t m = positions[k];
    indices[TrackOf(m)] = PulseCode(m, sign[m]);
  }
}

}  // namespace

void SearchFcb3Pulse(ScratchStack& stack, float* d, float* est, const float* hp,
                     uint32_t indices[3], const FcbSearchEffort& effort) {
  FcbSearchWorkspace ws = TakeFcbSearchWorkspace(stack);
  int32_t chosen[3] = {0, 1, 2};
  SearchCombinations(stack, ws, d, est, hp, effort, chosen, [](float, float, const int32_t*) {});
  PackPulses(chosen, ws.sign, indices);
  GiveBackFcbSearchWorkspace(stack);
}

int32_t SearchFcb3PulseCandidates(ScratchStack& stack, float* d, float* est, const float* hp,
                                  uint32_t (*candidates)[3], int32_t maxCandidates) {
  constexpr int32_t kCombinations = kFcbTracks * kMaxFirstPulseChoices;
  FcbSearchWorkspace ws = TakeFcbSearchWorkspace(stack);
  struct Combination {
    float corr;
    float ener;
    int32_t positions[3];
  };
  Combination all[kCombinations];
  int32_t n = 0;
  int32_t chosen[3] = {0, 1, 2};
  SearchCombinations(stack, ws, d, est, hp, kReferenceFcbSearch, chosen,
                     [&](float corr, float ener, const int32_t* positions) {
                       all[n] = Combination{corr, ener, {positions[0], positions[1], positions[2]}};
                       ++n;
                     });
  // The plain search's winner leads; the others follow ranked.
  RankedResult list[kCombinations];
  list[0] = RankedResult{0.0f, 0.0f, {}};
  PackPulses(chosen, ws.sign, list[0].indices);
  int32_t count = 1;
  const int32_t capacity = maxCandidates < kCombinations ? maxCandidates : kCombinations;
  for (int32_t k = 0; k < n; ++k) {
    RankedResult entry{all[k].corr, all[k].ener, {}};
    PackPulses(all[k].positions, ws.sign, entry.indices);
    count = InsertRanked(list, count, 1, capacity, entry);
  }
  for (int32_t k = 0; k < count; ++k) {
    for (int32_t t = 0; t < kFcbTracks; ++t) candidates[k][t] = list[k].indices[t];
  }
  GiveBackFcbSearchWorkspace(stack);
  return count;
}

}  // namespace lowvox
