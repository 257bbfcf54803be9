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

}  // namespace

LOWVOX_ENCODER_SEARCH_TIER_WITH_PRESELECT(Pairs, FloatQuads)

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
