// The encoder's search kernels (kernel_table.h: PairCorrelations, SinglePulseEnergies,
// NearestSplitEntry, SearchGainWindow, ChebyshevPoints) written once over a vector tier's register
// operations: each tier passes Ops, a type of its own file with the register type V, its lane
// count and its loads, stores and lane steps, and defines its forms with
// LOWVOX_ENCODER_SEARCH_TIER(Ops). Every lane does the reference's operations in the reference
// order. Preselect goes over four-float registers (PreselectLanes). Internal linkage throughout
// (see kernel_steps.h).
#pragma once

#include <cfloat>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "kernel/codec_constants.h"
#include "kernel/encoder_search.h"
#include "kernel/kernel_tiers.h"

namespace lowvox::simd {

// The fixed-codebook search's tables (PairCorrelations and SinglePulseEnergies of kernel_table.h)
// with the Ops::kLanes doubles of a register Ops::V side by side, each lane one running sum in the
// reference order. Ops (a type of the tier's own file) holds the tier's loads and stores:
//   Load(p), Widen(floats), StoreRounded(floats, v), Keep(v, first, end) (the lanes outside
//   first..end-1 set to +0), StoreLanes(p, v, first, end) (p[j] = lane j for those lanes) and
//   Gather(p, stride) (lane j the double held bytewise in the floats from p + j stride).
//
// A pair (a, b), a < b, sits in the row of the position whose track the other's follows: for
// distances L = 3s + 2 that is the later position b (slot row(b) + a/3), for L = 3s + 1 the
// earlier one a (slot row(a) + b/3). So the lanes hold distances 3 apart, placed such that one
// step's sums land on neighbouring slots of one row and are stored as one block:
//  - L = 3s + 2: the lanes take the same step (the same b, b = 47 - n) and start together; lane j
//    has distance L0 + 3 (kLanes - 1 - j), and the longer distances end first;
//  - L = 3s + 1: the lanes take the same earlier position a; lane j (distance L0 + 3j) runs 3j
//    steps behind lane 0, its sum kept at +0 until it starts, and all of them end at a = 0.
// The sums go to a table of their own first; the signs (exact factors of +-1, in any order the
// same value) and the rounding to float follow row by row.
// The double held bytewise in the two floats from p.
static inline double HeldDouble(const float* p) {
  double d;
  std::memcpy(&d, p, sizeof d);
  return d;
}

struct FcbSlotTables {
  int16_t row[kFcbPositions];  // slot of the row of position x (column 0)
  int16_t third[kFcbPositions + 12];  // floor(x / 3) at x + 12, x = -12..47
};

static constexpr FcbSlotTables MakeFcbSlotTables() {
  FcbSlotTables t{};
  for (int32_t x = 0; x < kFcbPositions; ++x) {
    t.row[x] = static_cast<int16_t>(kFcbTrackPositions * kFcbTrackPositions * (x % kFcbTracks) +
                                    kFcbTrackPositions * (x / kFcbTracks));
  }
  for (int32_t x = -12; x < kFcbPositions; ++x) t.third[x + 12] = static_cast<int16_t>((x + 12) / 3 - 4);
  return t;
}

inline constexpr FcbSlotTables kFcbSlots = MakeFcbSlotTables();

// The pair correlations' signed rows from their unsigned sums (in the slots of kFcbSlots), each
// sum times its row's and its column's sign and rounded to float, with or without the
// unrounded copies (the test taken once).
template <typename Ops>
static inline void SignPairCorrelationRows(const double* sums, const float* sign, float* pairCorr,
                                           float* pairSums) {
  using V = typename Ops::V;
  constexpr int32_t kLanes = Ops::kLanes;
  // Row 16 t + u holds position 3u + t against the positions 3v + (t + 1) mod 3.
  alignas(32) double trackSigns[kFcbTracks][kFcbTrackPositions];
  for (int32_t t = 0; t < kFcbTracks; ++t) {
    for (int32_t u = 0; u < kFcbTrackPositions; ++u) trackSigns[t][u] = sign[kFcbTracks * u + t];
  }
  // The signed sums, with or without their unrounded copies (the test taken once).
  const auto signRows = [&](auto keepSums) {
    for (int32_t t = 0; t < kFcbTracks; ++t) {
      const double* columnSigns = trackSigns[(t + 1) % kFcbTracks];
      for (int32_t u = 0; u < kFcbTrackPositions; ++u) {
        const int32_t rowSlot = kFcbTrackPositions * (kFcbTrackPositions * t + u);
        const double rowSign = trackSigns[t][u];
#pragma GCC unroll 8
        for (int32_t v = 0; v < kFcbTrackPositions; v += kLanes) {
          const V s = Ops::Load(sums + rowSlot + v) * rowSign * Ops::Load(columnSigns + v);
          Ops::StoreRounded(pairCorr + rowSlot + v, s);
          if constexpr (decltype(keepSums)::value) {
            std::memcpy(pairSums + 2 * (rowSlot + v), &s, sizeof s);
          }
        }
      }
    }
  };
  if (pairSums != nullptr) {
    signRows(std::true_type{});
  } else {
    signRows(std::false_type{});
  }
}

template <typename Ops>
static inline void FcbPairCorrelations(const float* hp, const float* sign, float* pairCorr,
                                       float* pairSums) {
  using V = typename Ops::V;
  constexpr int32_t kLanes = Ops::kLanes;
  constexpr int32_t kSpan = kFcbTracks * (kLanes - 1);  // from the first lane's distance to the last
  constexpr int32_t kEntries = kFcbPositions + 2 * kSpan;
  // descending[kLanes (x + kSpan) + j] = hp[x - 3j] (zero outside 0..47), x = -kSpan..47 + kSpan.
  double padded[kFcbPositions + 4 * kSpan] = {};
  double hpD[kFcbPositions];
  for (int32_t n = 0; n < kFcbPositions; ++n) padded[2 * kSpan + n] = hpD[n] = hp[n];
  alignas(32) double descending[kLanes * kEntries];
  for (int32_t e = 0; e < kEntries; ++e) {
    for (int32_t j = 0; j < kLanes; ++j) descending[kLanes * e + j] = padded[kSpan + e - 3 * j];
  }
  // The unsigned sums, slot by slot, with room for the partial blocks' base addresses.
  alignas(32) double sumTable[kLanes + kFcbTracks * kFcbTrackPositions * kFcbTrackPositions];
  double* sums = sumTable + kLanes;

  for (int32_t lag0 = 1; lag0 < kFcbPositions; lag0 += kFcbTracks * kLanes) {
    V sum{};
    const int32_t last = kFcbPositions - 1 - lag0;
    for (int32_t i = 0; i <= last; ++i) {
      // Lane j: step i - 3j of distance lag0 + 3j, hp[i - 3j] hp[i + lag0].
      V product = Ops::Load(descending + kLanes * (i + kSpan)) * hpD[i + lag0];
      const int32_t a = last - i;
      double* block = sums + kFcbSlots.row[a] + kFcbSlots.third[12 + kFcbPositions - 1 - i];
      if (i >= kSpan) {
        sum = sum + product;
        Ops::Store(block, sum);
      } else {
        // The lanes that have not started add nothing, not even a product with a zero.
        const int32_t started = i / kFcbTracks + 1;
        sum = sum + Ops::Keep(product, 0, started);
        Ops::StoreLanes(block, sum, 0, started);
      }
    }
  }
  for (int32_t lag0 = 2; lag0 < kFcbPositions; lag0 += kFcbTracks * kLanes) {
    V sum{};
    const int32_t last = kFcbPositions - 1 - lag0;
    for (int32_t n = 0; n <= last; ++n) {
      sum = sum + hpD[n] * Ops::Load(descending + kLanes * (n + lag0 + 2 * kSpan));
      const int32_t b = kFcbPositions - 1 - n;
      const int32_t aLow = b - lag0 - kSpan;  // lane j pairs b with aLow + 3j
      double* block = sums + kFcbSlots.row[b] + kFcbSlots.third[12 + aLow];
      if (aLow >= 0) {
        Ops::Store(block, sum);
      } else {
        Ops::StoreLanes(block, sum, (2 - aLow) / kFcbTracks, kLanes);
      }
    }
  }

  SignPairCorrelationRows<Ops>(sums, sign, pairCorr, pairSums);
}

// SinglePulseEnergies: the pair (p, 3q + t) lies in p's row when t follows p's track
// (neighbouring slots), in the row of 3q + t otherwise (slots 16 apart).
template <typename Ops>
static inline void FcbSinglePulseEnergies(const float* pairSums, const float* halfEnergy,
                                          int32_t p, int32_t t, float* out) {
  using V = typename Ops::V;
  constexpr int32_t kLanes = Ops::kLanes;
  const float* half = halfEnergy + kFcbTrackPositions * t;
  if (t == (p + 1) % kFcbTracks) {
    const float* sums = pairSums + 2 * kFcbSlots.row[p];
    for (int32_t q = 0; q < kFcbTrackPositions; q += kLanes) {
      V s;
      std::memcpy(&s, sums + 2 * q, sizeof s);
      Ops::StoreRounded(out + q, Ops::Widen(half + q) + s);
    }
    return;
  }
  const float* sums = pairSums + 2 * (kFcbSlots.row[t] + p / kFcbTracks);
  for (int32_t q = 0; q < kFcbTrackPositions; q += kLanes) {
    const float* first = sums + 2 * kFcbTrackPositions * q;
    Ops::StoreRounded(out + q, Ops::Widen(half + q) + Ops::Gather(first, 2 * kFcbTrackPositions));
  }
}

// The scan of a quantizer search (steps::FirstMinimum) over count values, kLanes at a time by
// block(k) (the values k..k + kLanes - 1 in a register V) and one at a time by value(k) for the
// last ones: while no value of a block is below best, best stays, so each would have lost in turn
// as well; otherwise the block's values go through the rule one by one. Returns the winner.
template <typename Ops, typename Block, typename Value>
static inline int32_t ScanFirstMinimum(int32_t count, int32_t none, Block block, Value value) {
  using V = typename Ops::V;
  constexpr int32_t kLanes = Ops::kLanes;
  steps::FirstMinimum m{FLT_MAX, none};
  int32_t k = 0;
  for (; k + kLanes <= count; k += kLanes) {
    const V v = block(k);
    if (!Ops::AnyBelow(v, m.best)) continue;
    alignas(32) double lane[kLanes];
    std::memcpy(lane, &v, sizeof v);
    for (int32_t l = 0; l < kLanes; ++l) steps::OfferMinimum(m, lane[l], k + l);
  }
  for (; k < count; ++k) steps::OfferMinimum(m, value(k), k);
  return m.index;
}

// ChebyshevPoints, kLanes points at a time, the rounding of every step to float by
// Ops::RoundToFloat; the last points one by one.
template <typename Ops>
static inline void ChebyshevLanes(const float* x, int32_t count, const float* c, int32_t m,
                                  float* y) {
  using V = typename Ops::V;
  constexpr int32_t kLanes = Ops::kLanes;
  int32_t i = 0;
  for (; i + kLanes <= count; i += kLanes) {
    const V xv = Ops::Widen(x + i);
    const V t = Ops::RoundToFloat(2.0 * xv);
    V b2 = Ops::Splat(c[0]);
    V b1 = Ops::RoundToFloat(t * static_cast<double>(c[0]) + static_cast<double>(c[1]));
    for (int32_t j = 2; j < m; ++j) {
      const V b0 = Ops::RoundToFloat(t * b1 - b2 + static_cast<double>(c[j]));
      b2 = b1;
      b1 = b0;
    }
    Ops::StoreRounded(y + i, static_cast<double>(c[m]) / 2.0 + xv * b1 - b2);
  }
  for (; i < count; ++i) y[i] = steps::Chebyshev(x[i], c, m);
}

// ScanFirstMinimum as a value, the lane templates' scan unless a tier gives its own (one with
// the same winner, such as a search in two passes).
template <typename Ops>
struct OnePassScan {
  template <typename Block, typename Value>
  int32_t operator()(int32_t count, int32_t none, Block block, Value value) const {
    return ScanFirstMinimum<Ops>(count, none, block, value);
  }
};

// NearestSplitEntry and SearchGainWindow with Ops::Deinterleave(p, first, second) (the two
// floats of kLanes entries from p as doubles, one register each) and Ops::RoundToFloat (each
// lane rounded to float and back); scan(count, none, block, value) finds the winner.
template <typename Ops, typename Scan = OnePassScan<Ops>>
static inline int32_t NearestSplitEntryLanes(const float (*codebook)[2], int32_t size, float r0,
                                             float r1, Scan scan = {}) {
  using V = typename Ops::V;
  const double r0d = r0;
  const double r1d = r1;
  return scan(
      size, 0,
      [&](int32_t k) {
        V c0, c1;
        Ops::Deinterleave(codebook[k], c0, c1);
        const V d0 = r0d - c0;
        const V d1 = r1d - c1;
        return d0 * d0 + d1 * d1;
      },
      [&](int32_t k) { return steps::SplitDistance(codebook[k], r0, r1); });
}

template <typename Ops, typename Scan = OnePassScan<Ops>>
static inline int32_t SearchGainWindowLanes(const float (*table)[2], int32_t start, int32_t count,
                                            float predicted, const float* G, Scan scan = {}) {
  using V = typename Ops::V;
  const double p = predicted;
  const double g0 = G[0], g1 = G[1], g2 = G[2], g3 = G[3], g4 = G[4];
  const float(*window)[2] = table + start;
  return start + scan(
                     count, 0,
                     [&](int32_t k) {
                       V gp, gamma;
                       Ops::Deinterleave(window[k], gp, gamma);
                       const V gc = Ops::RoundToFloat(gamma * p);
                       return gp * (g0 * gp + g4 * gc + g1) + gc * (g2 * gc + g3);
                     },
                     [&](int32_t k) { return steps::GainError(window[k], predicted, G); });
}

// Preselect over the 16 values of track t in four registers of four floats, with the operations
// of Quads (a type of the tier's own file): the register type Q, Load(p) (p 16-byte aligned),
// Splat(x), Max(a, b) (each lane a > b ? a : b, so b where either is not a number),
// SwapNeighbours(v) (lanes 1, 0, 3, 2), SwapHalves(v) (lanes 2, 3, 0, 1), AnyUnordered(r) (a lane
// of r[0..3] not a number), EqualLanes(a, b) (bit l set where lane l of a == lane l of b) and
// Place(v, lane, x) (lane `lane` of v replaced by x's; none for a lane outside 0..3).
// Without values that are not numbers, the scan's winner is the first position holding the
// largest value (equal under ==, so of +0 and -0 the first): the maximum of the 16 values, then
// the first lane equal to it. With a value that is not a number, the scan itself.
template <typename Quads>
static inline void PreselectLanes(float* est, int32_t t, int32_t n, float mark, int32_t* picked) {
  using Q = typename Quads::Q;
  alignas(16) float v[kFcbTrackPositions];
  for (int32_t q = 0; q < kFcbTrackPositions; ++q) v[q] = est[kFcbTracks * q + t];
  Q r[4];
  for (int32_t b = 0; b < 4; ++b) r[b] = Quads::Load(v + 4 * b);
  if (Quads::AnyUnordered(r)) {
    reference::Preselect(est, t, n, mark, picked);
    return;
  }
  const Q markValue = Quads::Splat(mark);
  for (int32_t c = 0; c < n; ++c) {
    Q m = Quads::Max(Quads::Max(r[0], r[1]), Quads::Max(r[2], r[3]));
    m = Quads::Max(m, Quads::SwapNeighbours(m));
    m = Quads::Max(m, Quads::SwapHalves(m));
    const int32_t equal = Quads::EqualLanes(r[0], m) | Quads::EqualLanes(r[1], m) << 4 |
                          Quads::EqualLanes(r[2], m) << 8 | Quads::EqualLanes(r[3], m) << 12;
    if (equal == 0) {  // a mark that is not a number
      reference::Preselect(est, t, n - c, mark, picked != nullptr ? picked + c : nullptr);
      return;
    }
    const int32_t q = __builtin_ctz(static_cast<unsigned>(equal));
    // The mark into lane q, the registers kept (no store and reload of a value just written).
    for (int32_t b = 0; b < 4; ++b) r[b] = Quads::Place(r[b], q - 4 * b, markValue);
    const int32_t position = kFcbTracks * q + t;
    est[position] = mark;
    if (picked != nullptr) picked[c] = position;
  }
}

}  // namespace lowvox::simd

// The encoder search kernels of a tier (kernel_tiers.h) from the templates above, Ops the tier's
// register operations.
#define LOWVOX_ENCODER_SEARCH_TIER(Ops)                                                         \
  void PairCorrelations(const float* hp, const float* sign, float* pairCorr, float* pairSums) { \
    simd::FcbPairCorrelations<Ops>(hp, sign, pairCorr, pairSums);                              \
  }                                                                                             \
  void SinglePulseEnergies(const float* pairSums, const float* halfEnergy, int32_t p,          \
                           int32_t t, float* out) {                                             \
    simd::FcbSinglePulseEnergies<Ops>(pairSums, halfEnergy, p, t, out);                        \
  }                                                                                             \
  int32_t NearestSplitEntry(const float (*codebook)[2], int32_t size, float r0, float r1) {     \
    return simd::NearestSplitEntryLanes<Ops>(codebook, size, r0, r1);                          \
  }                                                                                             \
  int32_t SearchGainWindow(const float (*table)[2], int32_t start, int32_t count,              \
                           float predicted, const float* G) {                                   \
    return simd::SearchGainWindowLanes<Ops>(table, start, count, predicted, G);                \
  }                                                                                             \
  void ChebyshevPoints(const float* x, int32_t count, const float* c, int32_t m, float* y) {   \
    simd::ChebyshevLanes<Ops>(x, count, c, m, y);                                               \
  }

// The same with the tier's own Preselect, Quads its four-float register operations
// (PreselectLanes).
#define LOWVOX_ENCODER_SEARCH_TIER_WITH_PRESELECT(Ops, Quads)                     \
  LOWVOX_ENCODER_SEARCH_TIER(Ops)                                                \
  void Preselect(float* est, int32_t t, int32_t n, float mark, int32_t* picked) { \
    simd::PreselectLanes<Quads>(est, t, n, mark, picked);                        \
  }
