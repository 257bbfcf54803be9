#include "codebook/fcb_search_primitives.h"

#include <cstring>

#include "kernel/kernel_table.h"

namespace lowvox {

namespace {

constexpr int32_t kShiftTableFloats = 4 * kFcbPositions;
constexpr int32_t kTrackEntries = kFcbTrackPositions * kFcbTrackPositions;

// Slot in the pair matrices of the positions a < b (different tracks): rows belong to track t,
// columns to track (t+1) mod 3.
constexpr int32_t PairSlot(int32_t a, int32_t b) {
  const int32_t ta = a % kFcbTracks;
  const int32_t tb = b % kFcbTracks;
  if (tb == (ta + 1) % kFcbTracks) {
    return kTrackEntries * ta + kFcbTrackPositions * (a / kFcbTracks) + b / kFcbTracks;
  }
  return kTrackEntries * tb + kFcbTrackPositions * (b / kFcbTracks) + a / kFcbTracks;
}

// The slots in the order PrepareFcbSearch forms the running sums: distances 1, 2, 4, 5, ... 47,
// and for each the later position from 47 down to the distance. Every slot appears once.
struct PairSlotTable {
  uint16_t slot[kFcbTracks * kTrackEntries];
};

constexpr PairSlotTable MakePairSlotTable() {
  PairSlotTable table{};
  int32_t k = 0;
  for (int32_t lag = 1; lag < kFcbPositions; ++lag) {
    if (lag % kFcbTracks == 0) continue;
    for (int32_t later = kFcbPositions - 1; later >= lag; --later) {
      table.slot[k++] = static_cast<uint16_t>(PairSlot(later - lag, later));
    }
  }
  return table;
}

constexpr PairSlotTable kPairSlots = MakePairSlotTable();

// The slot of any two positions on different tracks, in either order.
struct PairSlotMatrix {
  uint16_t slot[kFcbPositions][kFcbPositions];
};

constexpr PairSlotMatrix MakePairSlotMatrix() {
  PairSlotMatrix matrix{};
  for (int32_t a = 0; a < kFcbPositions; ++a) {
    for (int32_t b = a + 1; b < kFcbPositions; ++b) {
      if ((b - a) % kFcbTracks == 0) continue;
      matrix.slot[a][b] = matrix.slot[b][a] = static_cast<uint16_t>(PairSlot(a, b));
    }
  }
  return matrix;
}

constexpr PairSlotMatrix kPairSlotOf = MakePairSlotMatrix();

// The running sums kept in double precision live in float scratch storage; they are moved in
// and out bytewise so no double object is ever read through a float's storage.
void StorePairSum(float* pairSums, int32_t slot, double value) {
  std::memcpy(pairSums + 2 * slot, &value, sizeof value);
}

double LoadPairSum(const float* pairSums, int32_t slot) {
  double value;
  std::memcpy(&value, pairSums + 2 * slot, sizeof value);
  return value;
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
  // 47. Distances that are multiples of 3 join positions of one track and are never needed. The
  // signs of both pulses are folded in at the store (a product of +-1 factors is exact).
  const float* sign = ws.sign;
  int32_t k = 0;
  for (int32_t lag = 1; lag < kFcbPositions; ++lag) {
    if (lag % kFcbTracks == 0) continue;
    sum = 0.0;
    for (int32_t later = kFcbPositions - 1; later >= lag; --later, ++k) {
      const int32_t n = kFcbPositions - 1 - later;
      sum += static_cast<double>(hp[n]) * hp[n + lag];
      const int32_t slot = kPairSlots.slot[k];
      ws.pairCorr[slot] = static_cast<float>(sum) * sign[later - lag] * sign[later];
      if (pairSums != nullptr) StorePairSum(pairSums, slot, sum);
    }
  }
}

void SinglePulseTrackEnergies(const FcbSearchWorkspace& ws, const float* pairSums, int32_t p,
                              int32_t t, float* out) {
  const double signP = ws.sign[p];
  for (int32_t q = 0; q < kFcbTrackPositions; ++q) {
    const int32_t m = 3 * q + t;
    const int32_t slot = kPairSlotOf.slot[p][m];
    const double corr = signP * LoadPairSum(pairSums, slot);
    out[q] = static_cast<float>(ws.halfEnergy[kFcbTrackPositions * t + q] + ws.sign[m] * corr);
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
