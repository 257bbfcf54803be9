// The WebAssembly tier of the encoder's search kernels (kernel_table.h): the SSE2 tier's forms
// (encoder_search_lanes.h) on f64x2 and f32x4 registers, operation for operation.
#include "kernel/encoder_search_lanes.h"
#include "kernel/wasm/simd128_pairs.h"

#if defined(LOWVOX_WASM_KERNELS)

namespace lowvox::wasm {

namespace {

using simd128::Pair;

struct Pairs {
  using V = Pair;
  static constexpr int32_t kLanes = 2;
  static V Load(const double* p) { return simd128::LoadDoubles(p); }
  static V Widen(const float* p) { return simd128::LoadPair(p); }
  static void StoreRounded(float* p, V v) { simd128::StorePair(p, v); }
  static void Store(double* p, V v) { simd128::StoreDoubles(p, v); }
  // The lanes outside first..end-1 set to +0.
  static V Keep(V v, int32_t first, int32_t end) {
    return V{first == 0 && end > 0 ? v[0] : 0.0, first <= 1 && end > 1 ? v[1] : 0.0};
  }
  static void StoreLanes(double* p, V v, int32_t first, int32_t end) {
    if (first == 0 && end > 0) p[0] = v[0];
    if (first <= 1 && end > 1) p[1] = v[1];
  }
  static bool AnyBelow(V v, float bound) {
    const v128_t below = wasm_f64x2_lt(reinterpret_cast<v128_t>(v), wasm_f64x2_splat(bound));
    return wasm_i64x2_bitmask(below) != 0;
  }
  static void Deinterleave(const float* p, V& first, V& second) {
    const v128_t v = wasm_v128_load(p);
    first = reinterpret_cast<V>(wasm_f64x2_promote_low_f32x4(wasm_i32x4_shuffle(v, v, 0, 2, 1, 3)));
    second =
        reinterpret_cast<V>(wasm_f64x2_promote_low_f32x4(wasm_i32x4_shuffle(v, v, 1, 3, 0, 2)));
  }
  static V RoundToFloat(V v) { return simd128::RoundToFloat(v); }
  static V Splat(double x) { return simd128::Splat(x); }
  static V Gather(const float* p, int32_t stride) {
    return V{simd::HeldDouble(p), simd::HeldDouble(p + stride)};
  }
};

// The quantizer scans' winner (simd::ScanFirstMinimum: a value below the best wins, the best
// then being it rounded to float) in two passes, as the AVX tier finds it: every value first, two
// at a time with no branch, then the first of the smallest, G. G is the scan's winner when it is
// below the starting best and below every earlier value rounded to float (so it wins whichever
// of them is the best when it comes) and no later value is below G's rounded to float (so it
// stays); only when that cannot be shown (values equal or within a float rounding of each other,
// or not numbers) the scan runs as it is.
template <typename Block, typename Value>
int32_t FirstMinimumInTwoPasses(int32_t count, int32_t none, Block block, Value value) {
  constexpr int32_t kMaxValues = 256;
  const auto scan = [&] { return simd::ScanFirstMinimum<Pairs>(count, none, block, value); };
  if (count <= 0 || count > kMaxValues || count % 2 != 0) return scan();
  alignas(16) double values[kMaxValues];
  v128_t low = reinterpret_cast<v128_t>(block(0));
  wasm_v128_store(values, low);
  for (int32_t k = 2; k < count; k += 2) {
    const v128_t v = reinterpret_cast<v128_t>(block(k));
    wasm_v128_store(values + k, v);
    low = wasm_f64x2_pmin(v, low);
  }
  low = wasm_f64x2_pmin(wasm_i64x2_shuffle(low, low, 1, 0), low);
  int32_t g = -1;
  for (int32_t k = 0; k < count; k += 2) {
    const uint32_t at = wasm_i64x2_bitmask(wasm_f64x2_eq(wasm_v128_load(values + k), low));
    if (at != 0) {
      g = k + __builtin_ctz(at);
      break;
    }
  }
  if (g < 0 || !(values[g] < FLT_MAX)) return scan();
  const v128_t vG = wasm_f64x2_splat(values[g]);
  const v128_t roundedG = wasm_f64x2_splat(static_cast<float>(values[g]));
  const auto rounded = [&](int32_t k) {
    return reinterpret_cast<v128_t>(simd128::RoundToFloat(simd128::LoadDoubles(values + k)));
  };
  // The pairs before G's (G must be below each rounded value), G's own, and those after it (none
  // may be below G's rounded value).
  const int32_t own = g & ~1;
  v128_t bad = wasm_i64x2_splat(0);
  for (int32_t k = 0; k < own; k += 2) {
    bad = wasm_v128_or(bad, wasm_v128_not(wasm_f64x2_gt(rounded(k), vG)));
  }
  for (int32_t k = own + 2; k < count; k += 2) {
    bad = wasm_v128_or(bad, wasm_f64x2_lt(wasm_v128_load(values + k), roundedG));
  }
  const bool ownBad = g == own ? values[own + 1] < static_cast<double>(static_cast<float>(values[g]))
                               : !(static_cast<double>(static_cast<float>(values[own])) > values[g]);
  return !ownBad && !wasm_v128_any_true(bad) ? g : scan();
}

// FirstMinimumInTwoPasses as the scan of the lane templates' quantizer searches.
struct TwoPassScan {
  template <typename Block, typename Value>
  int32_t operator()(int32_t count, int32_t none, Block block, Value value) const {
    return FirstMinimumInTwoPasses(count, none, block, value);
  }
};

// The SSE2 tier's four-float steps: f32x4.pmax(b, a) is b < a ? a : b, SSE2's maximum of a and b
// (b where either is not a number), where f32x4.max would give a value that is not a number.
struct FloatQuads {
  using Q = v128_t;
  static Q Load(const float* p) { return wasm_v128_load(p); }
  static Q Splat(float x) { return wasm_f32x4_splat(x); }
  static Q Max(Q a, Q b) { return wasm_f32x4_pmax(b, a); }
  static Q SwapNeighbours(Q v) { return wasm_i32x4_shuffle(v, v, 1, 0, 3, 2); }
  static Q SwapHalves(Q v) { return wasm_i32x4_shuffle(v, v, 2, 3, 0, 1); }
  static bool AnyUnordered(const Q* r) {
    const v128_t unordered =
        wasm_v128_or(wasm_v128_or(wasm_f32x4_ne(r[0], r[0]), wasm_f32x4_ne(r[1], r[1])),
                     wasm_v128_or(wasm_f32x4_ne(r[2], r[2]), wasm_f32x4_ne(r[3], r[3])));
    return wasm_v128_any_true(unordered);
  }
  static int32_t EqualLanes(Q a, Q b) {
    return static_cast<int32_t>(wasm_i32x4_bitmask(wasm_f32x4_eq(a, b)));
  }
  static Q Place(Q v, int32_t lane, Q x) {
    const v128_t chosen = wasm_i32x4_eq(wasm_i32x4_make(0, 1, 2, 3), wasm_i32x4_splat(lane));
    return wasm_v128_bitselect(x, v, chosen);
  }
};

// FcbPairCorrelations (encoder_search_lanes.h) with Pairs, its slot of each step looked up in
// one table made at compile time instead of formed from two (the same slots): of the lag loops'
// instructions per step, V8 spent about half on the slot. The steps whose lanes have not all
// started (the first three of a distance 3s + 2, the last three of a distance 3s + 1) are
// taken apart from the loops, so that these carry no test, and a block of each kind runs beside
// one of the other. Every lane's sum is the template's, stored to the same slot.
constexpr int32_t kPairSpan = kFcbTracks;           // from lane 0's distance to lane 1's
constexpr int32_t kPairBlocks = kFcbPositions / 6;  // lag0 = 1 + 6b and 2 + 6b, b = 0..7

struct PairSlotTables {
  int16_t later[kPairBlocks][kFcbPositions];    // distances 3s + 2: step i of block b
  int16_t earlier[kPairBlocks][kFcbPositions];  // distances 3s + 1: step n of block b
};

constexpr PairSlotTables MakePairSlotTables() {
  PairSlotTables t{};
  for (int32_t b = 0; b < kPairBlocks; ++b) {
    const int32_t lag0 = 1 + 6 * b;
    const int32_t last = kFcbPositions - 1 - lag0;
    for (int32_t i = 0; i <= last; ++i) {
      t.later[b][i] = static_cast<int16_t>(simd::kFcbSlots.row[last - i] +
                                           simd::kFcbSlots.third[12 + kFcbPositions - 1 - i]);
    }
  }
  for (int32_t b = 0; b < kPairBlocks; ++b) {
    const int32_t lag0 = 2 + 6 * b;
    const int32_t last = kFcbPositions - 1 - lag0;
    for (int32_t n = 0; n <= last; ++n) {
      const int32_t later = kFcbPositions - 1 - n;
      t.earlier[b][n] = static_cast<int16_t>(simd::kFcbSlots.row[later] +
                                             simd::kFcbSlots.third[12 + later - lag0 - kPairSpan]);
    }
  }
  return t;
}

constexpr PairSlotTables kPairSlots = MakePairSlotTables();

void PairCorrelationsBySlots(const float* hp, const float* sign, float* pairCorr, float* pairSums) {
  constexpr int32_t kEntries = kFcbPositions + 2 * kPairSpan;
  // descending[2 (x + kPairSpan) + j] = hp[x - 3j] (zero outside 0..47).
  double padded[kFcbPositions + 4 * kPairSpan] = {};
  double hpD[kFcbPositions];
  for (int32_t n = 0; n < kFcbPositions; ++n) padded[2 * kPairSpan + n] = hpD[n] = hp[n];
  alignas(16) double descending[2 * kEntries];
  for (int32_t e = 0; e < kEntries; ++e) {
    for (int32_t j = 0; j < 2; ++j) descending[2 * e + j] = padded[kPairSpan + e - 3 * j];
  }
  alignas(16) double sumTable[2 + kFcbTracks * kFcbTrackPositions * kFcbTrackPositions];
  double* sums = sumTable + 2;

  // Block b of the distances 3s + 2 (lag0 = 1 + 6b) and block b of the distances 3s + 1 (lag0
  // = 2 + 6b, one step shorter) side by side, two chains of additions in flight, step k of
  // both at once.
  for (int32_t b = 0; b < kPairBlocks; ++b) {
    const int32_t laterLag = 1 + 6 * b, earlierLag = 2 + 6 * b;
    const int32_t laterLast = kFcbPositions - 1 - laterLag;
    const int32_t earlierLast = kFcbPositions - 1 - earlierLag;
    const int16_t* laterSlot = kPairSlots.later[b];
    const int16_t* earlierSlot = kPairSlots.earlier[b];
    Pair later{}, earlier{};
    // Distances 3s + 2, lane j: step k - 3j of distance lag0 + 3j, hp[k - 3j] hp[k + lag0];
    // lane 1 starts at k = 3, adding nothing before (not even a product with a zero).
    const auto laterProduct = [&](int32_t k) {
      return Pairs::Load(descending + 2 * (k + kPairSpan)) * hpD[k + laterLag];
    };
    const auto laterStep = [&](int32_t k) {
      later = later + laterProduct(k);
      Pairs::Store(sums + laterSlot[k], later);
    };
    const auto laterFirstStep = [&](int32_t k) {
      later = later + Pairs::Keep(laterProduct(k), 0, 1);
      sums[laterSlot[k]] = later[0];
    };
    // Distances 3s + 1, lane j: the later position 47 - k with 47 - k - lag0 - 3 + 3j; lane 0's
    // runs out three steps before the end.
    const auto earlierSum = [&](int32_t k) {
      earlier = earlier + hpD[k] * Pairs::Load(descending + 2 * (k + earlierLag + 2 * kPairSpan));
    };
    const auto earlierStep = [&](int32_t k) {
      earlierSum(k);
      Pairs::Store(sums + earlierSlot[k], earlier);
    };
    const auto earlierLastStep = [&](int32_t k) {
      earlierSum(k);
      sums[earlierSlot[k] + 1] = earlier[1];
    };
    int32_t k = 0;
    for (; k < kPairSpan; ++k) {
      laterFirstStep(k);
      if (k <= earlierLast - kPairSpan) {
        earlierStep(k);
      } else {
        earlierLastStep(k);
      }
    }
    for (; k <= earlierLast - kPairSpan; ++k) {
      laterStep(k);
      earlierStep(k);
    }
    for (; k <= earlierLast; ++k) {
      laterStep(k);
      earlierLastStep(k);
    }
    for (; k <= laterLast; ++k) laterStep(k);
  }

  simd::SignPairCorrelationRows<Pairs>(sums, sign, pairCorr, pairSums);
}

}  // namespace

void PairCorrelations(const float* hp, const float* sign, float* pairCorr, float* pairSums) {
  PairCorrelationsBySlots(hp, sign, pairCorr, pairSums);
}

void SinglePulseEnergies(const float* pairSums, const float* halfEnergy, int32_t p, int32_t t,
                         float* out) {
  simd::FcbSinglePulseEnergies<Pairs>(pairSums, halfEnergy, p, t, out);
}

int32_t NearestSplitEntry(const float (*codebook)[2], int32_t size, float r0, float r1) {
  return simd::NearestSplitEntryLanes<Pairs>(codebook, size, r0, r1, TwoPassScan{});
}

int32_t SearchGainWindow(const float (*table)[2], int32_t start, int32_t count, float predicted,
                         const float* G) {
  return simd::SearchGainWindowLanes<Pairs>(table, start, count, predicted, G, TwoPassScan{});
}

void ChebyshevPoints(const float* x, int32_t count, const float* c, int32_t m, float* y) {
  simd::ChebyshevLanes<Pairs>(x, count, c, m, y);
}

void Preselect(float* est, int32_t t, int32_t n, float mark, int32_t* picked) {
  simd::PreselectLanes<FloatQuads>(est, t, n, mark, picked);
}

namespace {

// The AVX tier's SubframeTarget on two registers of two lanes side by side: the pair through wD
// (the target, the impulse response) runs kLag samples behind the pair through Aq (the error,
// the impulse response's first pass), whose outputs (the error through the analysis filter, and
// the first pass) it takes as inputs, so that the four share the latency of one recurrence
// instead of two passes. The first kLag samples of the Aq pair and the last kLag of the wD pair
// run alone. Every lane does Synthesis10's operations in its order, the analysis filter
// AnalysisFilter10's. With kAq, the third recurrence through Aq (hAq) runs beside them in a
// scalar one (steps::AllPole10) in step with the Aq pair: independent, it fills the same latency.
template <bool kAq>
void SubframeTargetLanes(const SubframeTargetJob& job) {
  constexpr int32_t kLag = 2;
  constexpr int32_t n = kSubframeLength;
  const float* res = job.res;
  float* e = job.e;
  float* x = job.x;
  float* h = job.h;
  float* hAq = job.hAq;
  const float rest[kLpOrder] = {};
  // The pairs' outputs in lines (AllPole10PairLine); the error's, lane 0 of the Aq pair's line
  // from the ten past ones on, are the analysis filter's inputs as doubles.
  Pair aqLine[kLpOrder + n], wDLine[kLpOrder + n];
  simd128::AllPole10PairLine aq(job.aq, e - kLpOrder, job.aq, rest, aqLine);
  simd128::AllPole10PairLine wD(job.wD, job.targetMemory, job.wD, rest, wDLine);
  // The third Aq recurrence in both lanes of a third pair (lane 1 a copy, not stored).
  Pair aloneLine[kLpOrder + n];
  simd128::AllPole10PairLine alone(job.aq, rest, job.aq, rest, aloneLine);
  const auto aloneStep = [&](int32_t t) {
    if constexpr (kAq) hAq[t] = wasm_f32x4_extract_lane(alone.Step(simd128::Splat(hAq[t]), t), 0);
  };
  double wN[kLpOrder + 1];
  for (int32_t i = 1; i <= kLpOrder; ++i) wN[i] = job.wN[i];
  const auto analysis = [&](int32_t t) {
    const Pair* errors = aqLine + kLpOrder + t;  // errors[-i][0] = e[t - i]
    double v = errors[0][0];
#pragma clang loop unroll(full)
    for (int32_t i = 1; i <= kLpOrder; ++i) v += wN[i] * errors[-i][0];
    return static_cast<double>(static_cast<float>(v));
  };
  for (int32_t t = 0; t < kLag; ++t) {
    aloneStep(t);
    const v128_t out = aq.Step(Pair{res[t], h[t]}, t);
    e[t] = wasm_f32x4_extract_lane(out, 0);
    h[t] = wasm_f32x4_extract_lane(out, 1);
  }
  for (int32_t t = 0; t + kLag < n; ++t) {
    aloneStep(t + kLag);
    const v128_t first = aq.Step(Pair{res[t + kLag], h[t + kLag]}, t + kLag);
    const v128_t second = wD.Step(Pair{analysis(t), h[t]}, t);
    e[t + kLag] = wasm_f32x4_extract_lane(first, 0);
    h[t + kLag] = wasm_f32x4_extract_lane(first, 1);
    x[t] = wasm_f32x4_extract_lane(second, 0);
    h[t] = wasm_f32x4_extract_lane(second, 1);
  }
  for (int32_t t = n - kLag; t < n; ++t) {
    const v128_t out = wD.Step(Pair{analysis(t), h[t]}, t);
    x[t] = wasm_f32x4_extract_lane(out, 0);
    h[t] = wasm_f32x4_extract_lane(out, 1);
  }
}

}  // namespace

void SubframeTarget(const SubframeTargetJob& job) {
  if (job.hAq != nullptr) {
    SubframeTargetLanes<true>(job);
  } else {
    SubframeTargetLanes<false>(job);
  }
}

}  // namespace lowvox::wasm

#endif  // LOWVOX_WASM_KERNELS
