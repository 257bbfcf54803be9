#include "codebook/fcb_search_primitives.h"

namespace lowvox {

namespace {

constexpr int32_t kShiftTableFloats = 4 * kFcbPositions;
constexpr int32_t kTrackEntries = kFcbTrackPositions * kFcbTrackPositions;

// Stores the correlation of the pulses at positions a < b (different tracks) in the matrix of
// the track pair they form: rows belong to track t, columns to track (t+1) mod 3.
void StorePairCorrelation(float* pairCorr, int32_t a, int32_t b, float value) {
  const int32_t ta = TrackOf(a);
  const int32_t tb = TrackOf(b);
  if (tb == (ta + 1) % kFcbTracks) {
    pairCorr[kTrackEntries * ta + kFcbTrackPositions * PositionIndex(a) + PositionIndex(b)] = value;
  } else {
    pairCorr[kTrackEntries * tb + kFcbTrackPositions * PositionIndex(b) + PositionIndex(a)] = value;
  }
}

}  // namespace

FcbSearchWorkspace TakeFcbSearchWorkspace(ScratchStack& stack) {
  float* p = ScratchAlloc(stack, kFcbWorkspaceFloats);
  FcbSearchWorkspace ws;
  ws.sign = p;
  p += kFcbPositions;
  ws.negSign = p;
  ws.filteredSum = p;
  p += kFcbPositions;
  ws.energyA = p;
  p += kFcbTrackPositions;
  ws.energyB = p;
  p += kFcbTrackPositions;
  ws.shiftTable = p;
  p += kShiftTableFloats;
  ws.halfEnergy = p;
  p += kFcbTracks * kFcbTrackPositions;
  ws.pairCorr = p;
  return ws;
}

void GiveBackFcbSearchWorkspace(ScratchStack& stack) {
  ScratchRelease(stack, kFcbWorkspaceFloats);
}

void PrepareFcbSearch(const float* hp, FcbSearchWorkspace& ws) {
  // Shifted copies of hp of either sign: the 48 values from element 48 - m (or 144 - m) are hp
  // starting at position m, zeros before it.
  float* shift = ws.shiftTable;
  for (int32_t n = 0; n < kFcbPositions; ++n) {
    shift[n] = 0.0f;
    shift[kFcbPositions + n] = hp[n];
    shift[2 * kFcbPositions + n] = 0.0f;
    shift[3 * kFcbPositions + n] = -hp[n];
  }

  // A pulse at m keeps hp[0..47-m]: its half energy is half a prefix sum of hp^2, so one pass
  // from hp[0] upwards serves the positions from 47 downwards.
  double sum = 0.0;
  for (int32_t j = 0; j < kFcbPositions; ++j) {
    sum += static_cast<double>(hp[j]) * hp[j];
    const int32_t m = kFcbPositions - 1 - j;
    ws.halfEnergy[kFcbTrackPositions * TrackOf(m) + PositionIndex(m)] =
        static_cast<float>(0.5 * sum);
  }

  // Two pulses a distance L apart overlap in hp[k] hp[k+L] for k = 0..47-(later position); for
  // one L these are the prefixes of one running sum taken as the later position moves down from
  // 47. Distances that are multiples of 3 join positions of one track and are never needed.
  for (int32_t lag = 1; lag < kFcbPositions; ++lag) {
    if (lag % kFcbTracks == 0) continue;
    sum = 0.0;
    for (int32_t later = kFcbPositions - 1; later >= lag; --later) {
      const int32_t k = kFcbPositions - 1 - later;
      sum += static_cast<double>(hp[k]) * hp[k + lag];
      StorePairCorrelation(ws.pairCorr, later - lag, later, static_cast<float>(sum));
    }
  }

  // Fold in the signs of both pulses.
  for (int32_t t = 0; t < kFcbTracks; ++t) {
    const int32_t tNext = (t + 1) % kFcbTracks;
    for (int32_t u = 0; u < kFcbTrackPositions; ++u) {
      const float* factor = ws.sign[3 * u + t] > 0.0f ? ws.sign : ws.negSign;
      float* row = ws.pairCorr + kTrackEntries * t + kFcbTrackPositions * u;
      for (int32_t v = 0; v < kFcbTrackPositions; ++v) row[v] = row[v] * factor[3 * v + tNext];
    }
  }
}

void PreselectCandidates(float* est, int32_t t, int32_t n, int32_t* picked) {
  for (int32_t c = 0; c < n; ++c) {
    int32_t best = t;
    float bestValue = est[t];
    for (int32_t m = t + 3; m < kFcbPositions; m += 3) {
      if (est[m] > bestValue) {
        bestValue = est[m];
        best = m;
      }
    }
    est[best] = kCandidateMark;
    if (picked != nullptr) picked[c] = best;
  }
}

void UpdateTrackEnergies(const float* hp, const float* filteredSum, int32_t t, const float* sign,
                         const float* halfEnergy, float* out) {
  for (int32_t q = 0; q < kFcbTrackPositions; ++q) {
    const int32_t m = 3 * q + t;
    double corr = 0.0;
    for (int32_t k = 0; k < kFcbPositions - m; ++k) {
      corr += static_cast<double>(filteredSum[m + k]) * hp[k];
    }
    out[q] = static_cast<float>(halfEnergy[kFcbTrackPositions * t + q] + sign[m] * corr);
  }
}

void SetFilteredSum(FcbSearchWorkspace& ws, int32_t a, int32_t b) {
  const float* rowA = PulseRow(ws, a);
  const float* rowB = PulseRow(ws, b);
  for (int32_t n = 0; n < kFcbPositions; ++n) {
    ws.filteredSum[n] = static_cast<float>(static_cast<double>(rowA[n]) + rowB[n]);
  }
}

void AddToFilteredSum(FcbSearchWorkspace& ws, int32_t a, int32_t b) {
  const float* rowA = PulseRow(ws, a);
  const float* rowB = PulseRow(ws, b);
  for (int32_t n = 0; n < kFcbPositions; ++n) {
    ws.filteredSum[n] =
        static_cast<float>(static_cast<double>(ws.filteredSum[n]) + rowA[n] + rowB[n]);
  }
}

void SearchPulsePair(int32_t tA, float& corr, float& ener, int32_t& iOut, int32_t& jOut,
                     const float* dPrime, const float* est, const float* energyA,
                     const float* energyB, const float* pairCorr) {
  const int32_t tB = (tA + 1) % kFcbTracks;
  const float* matrix = pairCorr + kTrackEntries * tA;
  CriterionBest best;
  bool found = false;
  double bestCorr = 0.0;
  int32_t bestI = tA;
  int32_t bestJ = tB;
  for (int32_t u = 0; u < kFcbTrackPositions; ++u) {
    const int32_t i = 3 * u + tA;
    if (!(est[i] < 0.0f)) continue;
    const double corrI = static_cast<double>(corr) + dPrime[i];
    const double enerI = static_cast<double>(ener) + energyA[u];
    const float* row = matrix + kFcbTrackPositions * u;
    for (int32_t v = 0; v < kFcbTrackPositions; ++v) {
      const int32_t j = 3 * v + tB;
      const double c = corrI + dPrime[j];
      const double e = enerI + energyB[v] + row[v];
      if (OfferCandidate(best, c, e)) {
        found = true;
        bestCorr = c;
        bestI = i;
        bestJ = j;
      }
    }
  }
  iOut = bestI;
  jOut = bestJ;
  // Only inputs that are not numbers leave the series without a winner; the sums then stay.
  if (found) {
    corr = static_cast<float>(bestCorr);
    ener = static_cast<float>(best.ener);
  }
}

void SearchFollowingPulsePair(const FcbSearchWorkspace& ws, const float* hp, const float* dPrime,
                              const float* est, int32_t tA, float& corr, float& ener, int32_t& iOut,
                              int32_t& jOut) {
  const int32_t tB = (tA + 1) % kFcbTracks;
  UpdateTrackEnergies(hp, ws.filteredSum, tA, ws.sign, ws.halfEnergy, ws.energyA);
  UpdateTrackEnergies(hp, ws.filteredSum, tB, ws.sign, ws.halfEnergy, ws.energyB);
  SearchPulsePair(tA, corr, ener, iOut, jOut, dPrime, est, ws.energyA, ws.energyB, ws.pairCorr);
}

void AddPulseToTrackIndex(uint32_t indices[3], int32_t m, float sign) {
  const uint32_t v = PulseCode(m, sign);
  uint32_t& index = indices[TrackOf(m)];
  if (index == kEmptyTrackIndex) {
    index = v;
    return;
  }
  const uint32_t w = index;
  if ((w & 16u) == (v & 16u)) {
    // Same sign: the smaller position index leads, so the second pulse keeps its sign.
    index = w > v ? 16u * v + (w & 15u) : 16u * w + (v & 15u);
  } else {
    // Opposite signs: the larger position index leads, so the second pulse flips its sign.
    index = (w & 15u) > (v & 15u) ? 16u * w + (v & 15u) : 16u * v + (w & 15u);
  }
}

}  // namespace lowvox
