// What every file of src/kernel/x86/ starts from: the tiers' declarations, the shared steps, and
// two-lane double-precision helpers for the SSE2 and AVX kernels. Every vectorized kernel puts
// independent sums side by side, one per lane, and adds each sum's terms in the order of the
// reference loop, so the results are bit for bit the reference's. Internal linkage throughout
// (see kernel_steps.h). Empty unless the build compiles the x86 tiers (LOWVOX_X86_KERNELS).
#pragma once

#include <cstdint>
#include <cstring>

#include "kernel/codec_constants.h"
#include "kernel/kernel_steps.h"
#include "kernel/kernel_tiers.h"
#include "kernel/lp_filters.h"
#include "kernel/encoder_search.h"

#if defined(LOWVOX_X86_KERNELS)
#if !defined(__SSE2__)
#error "the x86 kernels are compiled with SSE2 at least"
#endif
#include <emmintrin.h>

namespace lowvox::simd {

// {p[0], p[1]} as doubles (exact); p needs no alignment.
static inline __m128d LoadPair(const float* p) {
  return _mm_cvtps_pd(_mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p))));
}

// p[0], p[1] = the two lanes rounded to float.
static inline void StorePair(float* p, __m128d v) {
  _mm_storel_epi64(reinterpret_cast<__m128i*>(p), _mm_castps_si128(_mm_cvtpd_ps(v)));
}

static inline double High(__m128d v) {
  return _mm_cvtsd_f64(_mm_unpackhi_pd(v, v));
}
static inline double Low(__m128d v) {
  return _mm_cvtsd_f64(v);
}

// Two neighbouring FIR-20 side sums out[0], out[1] of in[0..20] (steps::Fir20 in each lane),
// tapsD the taps widened to double.
static inline void Fir20Pair(const float* in, const double* tapsD, float* out) {
  __m128d f = _mm_setzero_pd();
  for (int32_t k = 0; k < 20; ++k) {
    f = _mm_add_pd(f, _mm_mul_pd(LoadPair(in + k), _mm_set1_pd(tapsD[k])));
  }
  StorePair(out, f);
}

// The FIR-20 side step of step t of a recurrence's loop: one output per step, or two every
// second step when pairs is set.
static inline void Fir20Step(const float* sideIn, float* side, const float* taps,
                             const double* tapsD, bool pairs, int32_t t) {
  if (!pairs) {
    side[t] = steps::Fir20(sideIn + t, taps);
  } else if (t % 2 == 1) {
    Fir20Pair(sideIn + t - 1, tapsD, side + t - 1);
  }
}

// The filtered vector at one more sample of delay (see NormalizedCorrelation): out[n] =
// in[n - 1] + e h[n] two samples per step from the top, each pair read before it is overwritten,
// then out[0] = e. in and out may be the same.
static inline void DelayFiltered(const float* in, float* out, const float* h, float e) {
  int32_t n = kSubframeLength - 1;
  const __m128d ev = _mm_set1_pd(e);
  for (; n >= 2; n -= 2) {
    StorePair(&out[n - 1], _mm_add_pd(LoadPair(&in[n - 2]), _mm_mul_pd(ev, LoadPair(&h[n - 1]))));
  }
  steps::DelayFilteredDownFrom(in, out, h, e, n);
  out[0] = e;
}

// The sums of kRegs registers V of neighbouring lags over the whole signal, in ascending n, each
// lane its own lag: sums[j] = sum over n of sw[n] delayed[n + j] (delayed: the signal at the
// first lag's delay). Widen loads a register's floats as doubles; the arithmetic is the
// compiler's element-wise operators on the register type (each lane the scalar operation, no
// contraction).
template <typename V, V (*Widen)(const float*), int32_t kRegs>
static inline void CorrelateLagRegisters(const float* sw, int32_t length, const float* delayed,
                                         double* sums) {
  constexpr int32_t kLanes = sizeof(V) / sizeof(double);
  V s[kRegs] = {};
  for (int32_t n = 0; n < length; ++n) {
    const double x = sw[n];
#pragma GCC unroll 4
    for (int32_t r = 0; r < kRegs; ++r) s[r] = s[r] + x * Widen(delayed + n + kLanes * r);
  }
#pragma GCC unroll 4
  for (int32_t r = 0; r < kRegs; ++r) std::memcpy(sums + kLanes * r, &s[r], sizeof(V));
}

// The lags from `from` on in blocks of kWide vectors V while they last, so that as many chains of
// additions are in flight, then of kNarrow; returns the first lag not formed.
template <typename V, V (*Widen)(const float*), int32_t kWide, int32_t kNarrow>
static inline int32_t CorrelateLagBlocks(const float* sw, int32_t length, int32_t top, int32_t from,
                                         int32_t count, double* sums) {
  constexpr int32_t kLanes = sizeof(V) / sizeof(double);
  int32_t j = from;
  for (; j + kLanes * kWide <= count; j += kLanes * kWide) {
    CorrelateLagRegisters<V, Widen, kWide>(sw, length, sw - top + j, sums + j);
  }
  for (; j + kLanes * kNarrow <= count; j += kLanes * kNarrow) {
    CorrelateLagRegisters<V, Widen, kNarrow>(sw, length, sw - top + j, sums + j);
  }
  return j;
}

// The longest pair of inputs the kernels widen to double in full.
inline constexpr int32_t kWidenedLength = 64;

// xd, hd (kWidenedLength each) = x, h widened to double (exactly) when length fits; returns
// whether it did.
static inline bool WidenInputs(const float* x, const float* h, int32_t length, double* xd,
                               double* hd) {
  if (length > kWidenedLength) return false;
  for (int32_t i = 0; i < length; ++i) {
    xd[i] = x[i];
    hd[i] = h[i];
  }
  return true;
}

// SynthesisLanes by a four-lane form (lanes4 with the side sums, plain4 without): one lane by the
// single recurrence, two to four padded to four.
static inline void RunSynthesisLanes(
    const FilterLane* lanes, int32_t count, int32_t n, int32_t update, const float* sideIn,
    float* side, const float* taps, bool pairs, SynthesisLanesFn* one,
    void (*lanes4)(const FilterLane*, int32_t, int32_t, const float*, float*, const float*, bool),
    void (*plain4)(const FilterLane*, int32_t, int32_t, const float*, float*, const float*, bool)) {
  if (count == 1) {
    one(lanes, 1, n, update, sideIn, side, taps, pairs);
    return;
  }
  FilterLane padded[4];
  steps::PadLanes(lanes, count, padded);
  (sideIn != nullptr ? lanes4 : plain4)(padded, n, update, sideIn, side, taps, pairs);
}

// The recurrence step(t) for t = 0..n-1, each step after the FIR-20 side sums of
// SynthesisFilterWithFir20 when kSide is set (their loads may read side outputs stored in earlier
// steps).
template <bool kSide, typename Step>
static inline void RunWithSideSums(int32_t n, const float* sideIn, float* side, const float* taps,
                                   bool pairs, Step step) {
  double tapsD[20];
  if (kSide) {
    for (int32_t k = 0; k < 20; ++k) tapsD[k] = taps[k];
  }
  for (int32_t t = 0; t < n; ++t) {
    if (kSide) Fir20Step(sideIn, side, taps, tapsD, pairs, t);
    step(t);
  }
}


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

constexpr FcbSlotTables MakeFcbSlotTables() {
  FcbSlotTables t{};
  for (int32_t x = 0; x < kFcbPositions; ++x) {
    t.row[x] = static_cast<int16_t>(kFcbTrackPositions * kFcbTrackPositions * (x % kFcbTracks) +
                                    kFcbTrackPositions * (x / kFcbTracks));
  }
  for (int32_t x = -12; x < kFcbPositions; ++x) t.third[x + 12] = static_cast<int16_t>((x + 12) / 3 - 4);
  return t;
}

inline constexpr FcbSlotTables kFcbSlots = MakeFcbSlotTables();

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

  // Row 16 t + u holds position 3u + t against the positions 3v + (t + 1) mod 3.
  alignas(32) double trackSigns[kFcbTracks][kFcbTrackPositions];
  for (int32_t n = 0; n < kFcbPositions; ++n) trackSigns[n % kFcbTracks][n / kFcbTracks] = sign[n];
  for (int32_t t = 0; t < kFcbTracks; ++t) {
    const double* columnSigns = trackSigns[(t + 1) % kFcbTracks];
    for (int32_t u = 0; u < kFcbTrackPositions; ++u) {
      const int32_t rowSlot = kFcbTrackPositions * (kFcbTrackPositions * t + u);
      const double rowSign = trackSigns[t][u];
      for (int32_t v = 0; v < kFcbTrackPositions; v += kLanes) {
        const V s = Ops::Load(sums + rowSlot + v) * rowSign * Ops::Load(columnSigns + v);
        Ops::StoreRounded(pairCorr + rowSlot + v, s);
        if (pairSums != nullptr) std::memcpy(pairSums + 2 * (rowSlot + v), &s, sizeof s);
      }
    }
  }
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

// NearestSplitEntry and SearchGainWindow with Ops::Deinterleave(p, first, second) (the two
// floats of kLanes entries from p as doubles, one register each) and Ops::RoundToFloat (each
// lane rounded to float and back).
template <typename Ops>
static inline int32_t NearestSplitEntryLanes(const float (*codebook)[2], int32_t size, float r0,
                                             float r1) {
  using V = typename Ops::V;
  const double r0d = r0;
  const double r1d = r1;
  return ScanFirstMinimum<Ops>(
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

template <typename Ops>
static inline int32_t SearchGainWindowLanes(const float (*table)[2], int32_t start, int32_t count,
                                            float predicted, const float* G) {
  using V = typename Ops::V;
  const double p = predicted;
  const double g0 = G[0], g1 = G[1], g2 = G[2], g3 = G[3], g4 = G[4];
  const float(*window)[2] = table + start;
  return start + ScanFirstMinimum<Ops>(
                     count, 0,
                     [&](int32_t k) {
                       V gp, gamma;
                       Ops::Deinterleave(window[k], gp, gamma);
                       const V gc = Ops::RoundToFloat(gamma * p);
                       return gp * (g0 * gp + g4 * gc + g1) + gc * (g2 * gc + g3);
                     },
                     [&](int32_t k) { return steps::GainError(window[k], predicted, G); });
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

#endif  // LOWVOX_X86_KERNELS
