// What every file of src/kernel/wasm/ starts from: the tiers' declarations, the steps they share
// with the other tiers (kernel_steps.h, simd_lanes.h), and the two-lane double-precision register
// of WebAssembly's 128-bit SIMD, with which the kernels of this tier take the SSE2 kernels' forms
// lane for lane and operation for operation. The arithmetic is the compiler's element-wise
// operators on Pair (f64x2.add, .sub, .mul: each lane the scalar operation, rounded once; the
// instruction set has no fused multiply-add), the loads, stores and conversions
// wasm_simd128.h's. Internal linkage throughout (see kernel_steps.h). Empty unless the build
// compiles for WebAssembly with SIMD (LOWVOX_WASM_KERNELS).
#pragma once

#include <cstdint>

#include "kernel/codec_constants.h"
#include "kernel/simd_lanes.h"

#if defined(LOWVOX_WASM_KERNELS)
#include <wasm_simd128.h>

namespace lowvox::simd128 {

// Two doubles: lane 0 and lane 1.
using Pair = double __attribute__((vector_size(16)));
// Four floats, for the kernels that add floats.
using Quad = float __attribute__((vector_size(16)));

// {p[0], p[1]} as doubles (exact); p needs no alignment.
static inline Pair LoadPair(const float* p) {
  return reinterpret_cast<Pair>(wasm_f64x2_promote_low_f32x4(wasm_v128_load64_zero(p)));
}

// The two lanes rounded to float, in the two low lanes of a float register.
static inline v128_t Narrow(Pair v) {
  return wasm_f32x4_demote_f64x2_zero(reinterpret_cast<v128_t>(v));
}

// p[0], p[1] = the two lanes rounded to float.
static inline void StorePair(float* p, Pair v) {
  wasm_v128_store64_lane(p, Narrow(v), 0);
}

// The two lanes rounded to float and widened back (exact).
static inline Pair RoundToFloat(Pair v) {
  return reinterpret_cast<Pair>(wasm_f64x2_promote_low_f32x4(Narrow(v)));
}

// {p[0], p[1]}; p needs no alignment.
static inline Pair LoadDoubles(const double* p) {
  return reinterpret_cast<Pair>(wasm_v128_load(p));
}

static inline void StoreDoubles(double* p, Pair v) {
  wasm_v128_store(p, reinterpret_cast<v128_t>(v));
}

static inline Pair Splat(double x) {
  return Pair{x, x};
}

static inline Quad LoadQuad(const float* p) {
  return reinterpret_cast<Quad>(wasm_v128_load(p));
}

static inline void StoreQuad(float* p, Quad v) {
  wasm_v128_store(p, reinterpret_cast<v128_t>(v));
}

// Two neighbouring FIR-20 side sums out[0], out[1] of in[0..20] (steps::Fir20 in each lane),
// tapsD the taps widened to double.
static inline void Fir20Pair(const float* in, const double* tapsD, float* out) {
  Pair f = {};
  for (int32_t k = 0; k < 20; ++k) f = f + LoadPair(in + k) * tapsD[k];
  StorePair(out, f);
}

// The filtered vector at one more sample of delay (see NormalizedCorrelation): out[n] =
// in[n - 1] + e h[n] two samples per step from the top, each pair read before it is overwritten,
// then out[0] = e. in and out may be the same.
static inline void DelayFiltered(const float* in, float* out, const float* h, float e) {
  const double ed = e;
  int32_t n = kSubframeLength - 1;
  for (; n >= 2; n -= 2) StorePair(&out[n - 1], LoadPair(&in[n - 2]) + ed * LoadPair(&h[n - 1]));
  steps::DelayFilteredDownFrom(in, out, h, e, n);
  out[0] = e;
}

}  // namespace lowvox::simd128

#endif  // LOWVOX_WASM_KERNELS
