// The fixed-codebook searches' comparison rule and per-track energy terms, shared by the search
// code and the search kernels.
#pragma once

#include <cstdint>

#include "kernel/codec_constants.h"

namespace lowvox {

// out (16) receives, for the positions m = 3q + t of track t, the growth of Ener when a pulse at
// m joins the pulses already in filteredSum (48), apart from its correlation with the other pulse
// of the same pair: out[q] = halfEnergy[t][q] + sign[m] * (sum over k = 0..47-m of
// filteredSum[m+k] hp[k]). halfEnergy is the whole 3 x 16 table. (The fixed-codebook search's
// energy terms; see fcb_search_primitives.h.)
void UpdateTrackEnergies(const float* hp, const float* filteredSum, int32_t t, const float* sign,
                         const float* halfEnergy, float* out);

// A comparison series over candidates (corr, ener): a candidate replaces the best when
// corr^2 * bestEner - ener * bestCorr2 > 0. Starting from (-1, 1), the first candidate always
// wins (ener > 0) and among equal criteria the earlier one stays.
struct CriterionBest {
  double corr2 = -1.0;
  double ener = 1.0;
};

// Applies the comparison rule; returns true (and takes the candidate) when it wins. Internal
// linkage, so that the AVX kernels' copy stays their own (see kernel_steps.h).
static inline bool OfferCandidate(CriterionBest& best, double corr, double ener) {
  const double corr2 = corr * corr;
  if (corr2 * best.ener - ener * best.corr2 > 0.0) {
    best.corr2 = corr2;
    best.ener = ener;
    return true;
  }
  return false;
}

// The running winner of a pulse-pair search: the comparison series, whether a candidate has won
// yet, and the winner's pair and correlation sum.
struct PairSearchBest {
  CriterionBest criterion;
  bool found;
  double corr;
  int32_t i, j;
};

// A search whose pair is (i, j) until a candidate wins. (Aggregate initialization: no
// constructor is called, see OfferCandidate.)
static inline PairSearchBest StartPairSearch(int32_t i, int32_t j) {
  return PairSearchBest{CriterionBest{-1.0, 1.0}, false, 0.0, i, j};
}

// Offers the pair (i, j) with the sums c and e to the comparison series.
static inline void OfferPair(PairSearchBest& best, double c, double e, int32_t i, int32_t j) {
  if (OfferCandidate(best.criterion, c, e)) {
    best.found = true;
    best.corr = c;
    best.i = i;
    best.j = j;
  }
}

// iOut and jOut receive the winning pair, corr and ener its sums. Only inputs that are not numbers
// leave the series without a winner; the sums then stay.
static inline void FinishPairSearch(const PairSearchBest& best, float& corr, float& ener,
                                    int32_t& iOut, int32_t& jOut) {
  iOut = best.i;
  jOut = best.j;
  if (best.found) {
    corr = static_cast<float>(best.corr);
    ener = static_cast<float>(best.criterion.ener);
  }
}

// The end of a search that stored the sums of every pair it offered (pair k = 16 r + v: the r-th
// first pulse, pairs.first[r], with the second pulse 3 v + tB; sums pairs.c[k], pairs.e[k]) and
// found `winner` among them: FinishPairSearch's outputs, with (tA, tB) and the sums as they were
// when none won (winner -1).
template <typename Offered>
static inline void FinishOfferedPairs(const Offered& pairs, int32_t winner, int32_t tA, int32_t tB,
                                      float& corr, float& ener, int32_t& iOut, int32_t& jOut) {
  if (winner < 0) {
    iOut = tA;
    jOut = tB;
    return;
  }
  iOut = pairs.first[winner / kFcbTrackPositions];
  jOut = kFcbTracks * (winner % kFcbTrackPositions) + tB;
  corr = static_cast<float>(pairs.c[winner]);
  ener = static_cast<float>(pairs.e[winner]);
}

// The search over the pairs of a pulse on track tA and one on track tA + 1 (SearchPulsePairFn in
// kernel_table.h), each first pulse i of track tA that est marks in ascending order:
// offer(best, i, corrI, enerI, row) offers the pairs of i, corrI and enerI the sums with i, row
// pairCorr's row of i. Shared by the tiers whose second pulses go in ascending order.
template <typename Offer>
static inline void SearchPulsePairRows(int32_t tA, float& corr, float& ener, int32_t& iOut,
                                       int32_t& jOut, const float* dPrime, const float* est,
                                       const float* energyA, const float* pairCorr, Offer offer) {
  const float* matrix = pairCorr + kFcbTrackPositions * kFcbTrackPositions * tA;
  PairSearchBest best = StartPairSearch(tA, (tA + 1) % kFcbTracks);
  for (int32_t u = 0; u < kFcbTrackPositions; ++u) {
    const int32_t i = kFcbTracks * u + tA;
    if (!(est[i] < 0.0f)) continue;
    const double corrI = static_cast<double>(corr) + dPrime[i];
    const double enerI = static_cast<double>(ener) + energyA[u];
    offer(best, i, corrI, enerI, matrix + kFcbTrackPositions * u);
  }
  FinishPairSearch(best, corr, ener, iOut, jOut);
}

}  // namespace lowvox
