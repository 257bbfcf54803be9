#include "codebook/fcb_search_primitives.h"

#include "kernel/kernel_table.h"

namespace lowvox {

namespace {

constexpr int32_t kShiftTableFloats = 4 * kFcbPositions;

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

void PrepareFcbSearch(const float* hp, FcbSearchWorkspace& ws, float* pairSums) {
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
  // 47, and the sums of different distances are independent.
  Kernels().pairCorrelations(hp, ws.sign, ws.pairCorr, pairSums);
}

void SinglePulseTrackEnergies(const FcbSearchWorkspace& ws, const float* pairSums, int32_t p,
                              int32_t t, float* out) {
  Kernels().singlePulseEnergies(pairSums, ws.halfEnergy, p, t, out);
}

void PreselectCandidates(float* est, int32_t t, int32_t n, int32_t* picked) {
  Kernels().preselect(est, t, n, kCandidateMark, picked);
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
  Kernels().searchPulsePair(tA, corr, ener, iOut, jOut, dPrime, est, energyA, energyB, pairCorr);
}

void UpdateTwoTrackEnergies(const float* hp, const float* filteredSum, int32_t tA, int32_t tB,
                            const float* sign, const float* halfEnergy, float* outA, float* outB) {
  Kernels().twoTrackEnergies(hp, filteredSum, tA, tB, sign, halfEnergy, outA, outB);
}

void SearchFollowingPulsePair(const FcbSearchWorkspace& ws, const float* hp, const float* dPrime,
                              const float* est, int32_t tA, float& corr, float& ener, int32_t& iOut,
                              int32_t& jOut) {
  const int32_t tB = (tA + 1) % kFcbTracks;
  UpdateTwoTrackEnergies(hp, ws.filteredSum, tA, tB, ws.sign, ws.halfEnergy, ws.energyA,
                         ws.energyB);
  SearchPulsePair(tA, corr, ener, iOut, jOut, dPrime, est, ws.energyA, ws.energyB, ws.pairCorr);
}

int32_t InsertRanked(RankedResult* list, int32_t count, int32_t from, int32_t capacity,
                     const RankedResult& result) {
  for (int32_t k = 0; k < count; ++k) {
    const uint32_t* a = list[k].indices;
    if (a[0] == result.indices[0] && a[1] == result.indices[1] && a[2] == result.indices[2]) {
      return count;
    }
  }
  const double corr2 = static_cast<double>(result.corr) * result.corr;
  int32_t at = from;
  while (at < count) {
    const double c = list[at].corr;
    if (corr2 * list[at].ener - static_cast<double>(result.ener) * (c * c) > 0.0) break;
    ++at;
  }
  if (at >= capacity) return count;
  const int32_t last = count < capacity ? count : capacity - 1;
  for (int32_t k = last; k > at; --k) list[k] = list[k - 1];
  list[at] = result;
  return count < capacity ? count + 1 : capacity;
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
