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

// The two lanes rounded to float and widened back (exact): f32x4.demote_f64x2_zero then
// f64x2.promote_low_f32x4. The empty statement between them hands the rounded floats on as they
// are; without it Clang folds the pair of conversions into two scalar round trips with lane
// extractions and insertions, twice the instructions on a recurrence's path from one output to
// the next.
static inline Pair RoundToFloat(Pair v) {
  v128_t rounded = Narrow(v);
  __asm__("" : "+r"(rounded));
  return reinterpret_cast<Pair>(wasm_f64x2_promote_low_f32x4(rounded));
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

// Two order-10 recurrences y = x / A(z) side by side, one per lane (the SSE2 tier's step of two
// lanes): c[k] holds each lane's a[k + 1]; the outputs go to a line in memory, line[kLpOrder + t]
// those of step t after the ten past ones (oldest first), and only the newest is carried from
// step to step in a register. V8 has fifteen vector registers: the ten outputs of two such
// recurrences and their coefficients do not fit in them, and it moved the ones it spilled from
// slot to slot at every step, the newest among them, whose store and load then stood between one
// output and the next (and Clang keeps an array of registers moving along by one at every step
// in memory, or makes the move a call of memmove). The line is the caller's, so that the steps'
// index is its loop's. Its member functions are inlined by force (as calls, the members would
// live in memory), in an unnamed namespace for internal linkage.
namespace {
struct AllPole10PairLine {
  Pair c[kLpOrder];
  Pair newest;
  Pair* line;

  // The coefficients and the ten past outputs (oldest first) of lane 0 from a0, mem0, of lane
  // 1 from a1, mem1 (a[0] not read); line has room for kLpOrder + the steps to come.
  __attribute__((always_inline)) AllPole10PairLine(const float* a0, const float* mem0,
                                                   const float* a1, const float* mem1, Pair* line)
      : line(line) {
#pragma clang loop unroll(full)
    for (int32_t k = 0; k < kLpOrder; ++k) {
      c[k] = Pair{a0[k + 1], a1[k + 1]};
      line[k] = Pair{mem0[k], mem1[k]};
    }
    newest = line[kLpOrder - 1];
  }

  // Step t on the inputs v: v less a[1] y[t-1], a[2] y[t-2], ..., a[10] y[t-10] in each lane,
  // rounded to float and taken into the line (widened, exact). Returns the two float outputs in
  // the two low lanes of a float register.
  __attribute__((always_inline)) v128_t Step(Pair v, int32_t t) {
    Pair* y = line + kLpOrder + t;  // y[-k]: the outputs k steps back
    v = v - c[0] * newest - c[1] * y[-2] - c[2] * y[-3] - c[3] * y[-4] - c[4] * y[-5] -
        c[5] * y[-6] - c[6] * y[-7] - c[7] * y[-8] - c[8] * y[-9] - c[9] * y[-10];
    v128_t out = Narrow(v);
    __asm__("" : "+r"(out));  // kept a vector conversion (see RoundToFloat)
    newest = reinterpret_cast<Pair>(wasm_f64x2_promote_low_f32x4(out));
    y[0] = newest;
    return out;
  }

  // After n steps: the ten newest outputs of lane 0 to mem0, of lane 1 to mem1, oldest first
  // (floats held as doubles: narrowing them is exact).
  __attribute__((always_inline)) void Store(int32_t n, float* mem0, float* mem1) const {
    const Pair* last = line + n;
#pragma clang loop unroll(full)
    for (int32_t k = 0; k < kLpOrder; ++k) {
      mem0[k] = static_cast<float>(last[k][0]);
      mem1[k] = static_cast<float>(last[k][1]);
    }
  }
};
}  // namespace

// Two neighbouring FIR-20 side sums out[0], out[1] of in[0..20] (steps::Fir20 in each lane),
// tapsD the taps widened to double.
static inline void Fir20Pair(const float* in, const double* tapsD, float* out) {
  Pair f = {};
  for (int32_t k = 0; k < 20; ++k) f = f + LoadPair(in + k) * tapsD[k];
  StorePair(out, f);
}

// InverseSqrtPair (kernel_table.h): the five Newton steps of both values in the two lanes, each
// lane the reference's operations in its order; inline, so that independent pairs overlap.
static inline void InverseSqrtPair(double x0, double x1, double& y0, double& y1) {
  simd::InverseSqrtPairBy(x0, x1, y0, y1, [&](double start0, double start1) {
    const Pair x = {x0, x1};
    Pair y = {start0, start1};
    for (int i = 0; i < 5; ++i) y = y * (1.5 - 0.5 * x * y * y);
    y0 = y[0];
    y1 = y[1];
  });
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
