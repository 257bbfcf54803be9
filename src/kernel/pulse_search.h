// The fixed-codebook searches' comparison rule and per-track energy terms, shared by the search
// code and the search kernels.
#pragma once

#include <cstdint>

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

}  // namespace lowvox
