#include "codebook/fcb_search_primitives.h"

#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "kernel/simd.h"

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

#if defined(LOWVOX_X86_DISPATCH)
namespace {

// SearchPulsePair with the criterion of four second pulses at a time tested against the best so
// far: while none of the four wins, the best stays, so each would have lost in turn as well;
// from the first winner on the four go through the sequential rule one by one. The sums and
// products are those of the sequential loop, lane by lane.
__attribute__((target("avx"))) void SearchPulsePairAvx(int32_t tA, float& corr, float& ener,
                                                       int32_t& iOut, int32_t& jOut,
                                                       const float* dPrime, const float* est,
                                                       const float* energyA, const float* energyB,
                                                       const float* pairCorr) {
  const int32_t tB = (tA + 1) % kFcbTracks;
  const float* matrix = pairCorr + kTrackEntries * tA;
  alignas(32) double dB[kFcbTrackPositions], eB[kFcbTrackPositions];
  for (int32_t v = 0; v < kFcbTrackPositions; ++v) {
    dB[v] = dPrime[3 * v + tB];
    eB[v] = energyB[v];
  }
  CriterionBest best;
  bool found = false;
  double bestCorr = 0.0;
  int32_t bestI = tA;
  int32_t bestJ = tB;
  // The candidates of track tA in increasing order, gathered without a branch per position.
  int32_t rows[kFcbTrackPositions];
  int32_t count = 0;
  for (int32_t u = 0; u < kFcbTrackPositions; ++u) {
    rows[count] = u;
    count += est[3 * u + tA] < 0.0f ? 1 : 0;
  }
  const __m256d zero = _mm256_setzero_pd();
  for (int32_t r = 0; r < count; ++r) {
    const int32_t u = rows[r];
    const int32_t i = 3 * u + tA;
    const __m256d corrI = _mm256_set1_pd(static_cast<double>(corr) + dPrime[i]);
    const __m256d enerI = _mm256_set1_pd(static_cast<double>(ener) + energyA[u]);
    const float* row = matrix + kFcbTrackPositions * u;
    for (int32_t v0 = 0; v0 < kFcbTrackPositions; v0 += 4) {
      const __m256d c = _mm256_add_pd(corrI, _mm256_load_pd(dB + v0));
      const __m256d e = _mm256_add_pd(_mm256_add_pd(enerI, _mm256_load_pd(eB + v0)),
                                      _mm256_cvtps_pd(_mm_loadu_ps(row + v0)));
      const __m256d test =
          _mm256_sub_pd(_mm256_mul_pd(_mm256_mul_pd(c, c), _mm256_set1_pd(best.ener)),
                        _mm256_mul_pd(e, _mm256_set1_pd(best.corr2)));
      const int mask = _mm256_movemask_pd(_mm256_cmp_pd(test, zero, _CMP_GT_OQ));
      if (mask == 0) continue;
      alignas(32) double cl[4], el[4];
      _mm256_store_pd(cl, c);
      _mm256_store_pd(el, e);
      for (int32_t l = __builtin_ctz(static_cast<unsigned>(mask)); l < 4; ++l) {
        if (OfferCandidate(best, cl[l], el[l])) {
          found = true;
          bestCorr = cl[l];
          bestI = i;
          bestJ = 3 * (v0 + l) + tB;
        }
      }
    }
  }
  iOut = bestI;
  jOut = bestJ;
  if (found) {
    corr = static_cast<float>(bestCorr);
    ener = static_cast<float>(best.ener);
  }
}

}  // namespace
#endif

void SearchPulsePair(int32_t tA, float& corr, float& ener, int32_t& iOut, int32_t& jOut,
                     const float* dPrime, const float* est, const float* energyA,
                     const float* energyB, const float* pairCorr) {
#if defined(LOWVOX_X86_DISPATCH)
  if (simd::UseAvx()) {
    SearchPulsePairAvx(tA, corr, ener, iOut, jOut, dPrime, est, energyA, energyB, pairCorr);
    return;
  }
#endif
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

#if defined(LOWVOX_X86_DISPATCH)
namespace {

// The correlation sums of all 48 positions, four neighbouring positions m..m+3 per AVX register
// over the terms k they share (ascending from +0), each position then adding its own last terms
// in turn; the two tracks' energies are read from them.
__attribute__((target("avx"))) void TwoTrackEnergiesAvx(const float* hp, const float* filteredSum,
                                                        int32_t tA, int32_t tB, const float* sign,
                                                        const float* halfEnergy, float* outA,
                                                        float* outB) {
  alignas(32) double y[kFcbPositions], h[kFcbPositions], corr[kFcbPositions];
  for (int32_t k = 0; k < kFcbPositions; k += 4) {
    _mm256_store_pd(y + k, _mm256_cvtps_pd(_mm_loadu_ps(filteredSum + k)));
    _mm256_store_pd(h + k, _mm256_cvtps_pd(_mm_loadu_ps(hp + k)));
  }
  // Blocks m, m + 4 and m + 8 side by side, so that three chains of additions are in flight; the
  // later blocks' sums are 4 and 8 terms shorter, and the longer ones go on alone.
  for (int32_t m = 0; m < kFcbPositions; m += 12) {
    __m256d acc0 = _mm256_setzero_pd(), acc1 = _mm256_setzero_pd(), acc2 = _mm256_setzero_pd();
    int32_t k = 0;
    for (; k < kFcbPositions - m - 11; ++k) {
      const __m256d hk = _mm256_set1_pd(h[k]);
      acc0 = _mm256_add_pd(acc0, _mm256_mul_pd(_mm256_loadu_pd(y + m + k), hk));
      acc1 = _mm256_add_pd(acc1, _mm256_mul_pd(_mm256_loadu_pd(y + m + 4 + k), hk));
      acc2 = _mm256_add_pd(acc2, _mm256_mul_pd(_mm256_loadu_pd(y + m + 8 + k), hk));
    }
    for (; k < kFcbPositions - m - 7; ++k) {
      const __m256d hk = _mm256_set1_pd(h[k]);
      acc0 = _mm256_add_pd(acc0, _mm256_mul_pd(_mm256_loadu_pd(y + m + k), hk));
      acc1 = _mm256_add_pd(acc1, _mm256_mul_pd(_mm256_loadu_pd(y + m + 4 + k), hk));
    }
    for (; k < kFcbPositions - m - 3; ++k) {
      acc0 = _mm256_add_pd(acc0, _mm256_mul_pd(_mm256_loadu_pd(y + m + k), _mm256_set1_pd(h[k])));
    }
    _mm256_store_pd(corr + m, acc0);
    _mm256_store_pd(corr + m + 4, acc1);
    _mm256_store_pd(corr + m + 8, acc2);
  }
  for (int32_t m = 0; m < kFcbPositions; m += 4) {
    const int32_t common = kFcbPositions - m - 3;
    for (int32_t j = 0; j < 3; ++j) {
      double c = corr[m + j];
      for (int32_t k = common; k < kFcbPositions - m - j; ++k) c += y[m + j + k] * h[k];
      corr[m + j] = c;
    }
  }
  for (int32_t q = 0; q < kFcbTrackPositions; ++q) {
    const int32_t mA = 3 * q + tA;
    const int32_t mB = 3 * q + tB;
    outA[q] = static_cast<float>(halfEnergy[kFcbTrackPositions * tA + q] + sign[mA] * corr[mA]);
    outB[q] = static_cast<float>(halfEnergy[kFcbTrackPositions * tB + q] + sign[mB] * corr[mB]);
  }
}

}  // namespace
#endif

void UpdateTwoTrackEnergies(const float* hp, const float* filteredSum, int32_t tA, int32_t tB,
                            const float* sign, const float* halfEnergy, float* outA, float* outB) {
#if defined(LOWVOX_X86_DISPATCH)
  if (simd::UseAvx()) {
    TwoTrackEnergiesAvx(hp, filteredSum, tA, tB, sign, halfEnergy, outA, outB);
    return;
  }
#endif
#if defined(__SSE2__)
  // The two tracks' sums for one q run side by side in the two lanes of a register, each lane
  // adding its own terms in the scalar order; two q at a time keep two registers' additions in
  // flight. The sums of q + 1 are 3 terms shorter than those of q; the longer sum of each
  // register finishes alone.
  const auto finish = [&](__m128d acc, int32_t q, int32_t from) {
    const int32_t mA = 3 * q + tA;
    const int32_t mB = 3 * q + tB;
    double corrA = _mm_cvtsd_f64(acc);
    double corrB = _mm_cvtsd_f64(_mm_unpackhi_pd(acc, acc));
    for (int32_t k = from; k < kFcbPositions - mA; ++k) {
      corrA += static_cast<double>(filteredSum[mA + k]) * hp[k];
    }
    for (int32_t k = from; k < kFcbPositions - mB; ++k) {
      corrB += static_cast<double>(filteredSum[mB + k]) * hp[k];
    }
    outA[q] = static_cast<float>(halfEnergy[kFcbTrackPositions * tA + q] + sign[mA] * corrA);
    outB[q] = static_cast<float>(halfEnergy[kFcbTrackPositions * tB + q] + sign[mB] * corrB);
  };
  for (int32_t q = 0; q < kFcbTrackPositions; q += 2) {
    const int32_t mA = 3 * q + tA;
    const int32_t mB = 3 * q + tB;
    const int32_t common = kFcbPositions - (mA > mB ? mA : mB);
    const int32_t commonNext = common - 3;
    __m128d acc = _mm_setzero_pd();
    __m128d accNext = _mm_setzero_pd();
    int32_t k = 0;
    for (; k < commonNext; ++k) {
      const __m128d h = _mm_set1_pd(hp[k]);
      const __m128d y = _mm_set_pd(filteredSum[mB + k], filteredSum[mA + k]);
      const __m128d yNext = _mm_set_pd(filteredSum[mB + 3 + k], filteredSum[mA + 3 + k]);
      acc = _mm_add_pd(acc, _mm_mul_pd(y, h));
      accNext = _mm_add_pd(accNext, _mm_mul_pd(yNext, h));
    }
    for (; k < common; ++k) {
      const __m128d y = _mm_set_pd(filteredSum[mB + k], filteredSum[mA + k]);
      acc = _mm_add_pd(acc, _mm_mul_pd(y, _mm_set1_pd(hp[k])));
    }
    finish(acc, q, common);
    finish(accNext, q + 1, commonNext);
  }
#else
  UpdateTrackEnergies(hp, filteredSum, tA, sign, halfEnergy, outA);
  UpdateTrackEnergies(hp, filteredSum, tB, sign, halfEnergy, outB);
#endif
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
