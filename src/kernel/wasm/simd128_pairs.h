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
// lanes): c[k] holds each lane's a[k + 1], y1..y10 each lane's outputs 1..10 steps back. The
// history is held in named members, not an array: Clang keeps an array of registers that moves
// along by one at every step in memory (or turns the move into a call of memmove), so that
// every output went to memory and back before the next step could start. Its member functions
// inlined by force (as calls, the members would live in memory again), in an unnamed namespace
// for internal linkage.
namespace {
struct AllPole10Pair {
  Pair c[kLpOrder];
  Pair y1, y2, y3, y4, y5, y6, y7, y8, y9, y10;

  // The coefficients and the ten past outputs (oldest first) of lane 0 from a0, mem0, of lane
  // 1 from a1, mem1 (a[0] not read).
  __attribute__((always_inline))
  AllPole10Pair(const float* a0, const float* mem0, const float* a1, const float* mem1)
      : y1{mem0[9], mem1[9]},
        y2{mem0[8], mem1[8]},
        y3{mem0[7], mem1[7]},
        y4{mem0[6], mem1[6]},
        y5{mem0[5], mem1[5]},
        y6{mem0[4], mem1[4]},
        y7{mem0[3], mem1[3]},
        y8{mem0[2], mem1[2]},
        y9{mem0[1], mem1[1]},
        y10{mem0[0], mem1[0]} {
#pragma clang loop unroll(full)
    for (int32_t k = 0; k < kLpOrder; ++k) c[k] = Pair{a0[k + 1], a1[k + 1]};
  }

  // The step on the inputs v: v less a[1] y1, a[2] y2, ..., a[10] y10 in each lane, rounded to
  // float and taken into the history (widened, exact). Returns the two float outputs in the two
  // low lanes of a float register.
  __attribute__((always_inline)) v128_t Step(Pair v) {
    v = v - c[0] * y1 - c[1] * y2 - c[2] * y3 - c[3] * y4 - c[4] * y5 - c[5] * y6 - c[6] * y7 -
        c[7] * y8 - c[8] * y9 - c[9] * y10;
    v128_t out = Narrow(v);
    __asm__("" : "+r"(out));  // kept a vector conversion (see RoundToFloat)
    y10 = y9, y9 = y8, y8 = y7, y7 = y6, y6 = y5, y5 = y4, y4 = y3, y3 = y2, y2 = y1;
    y1 = reinterpret_cast<Pair>(wasm_f64x2_promote_low_f32x4(out));
    return out;
  }

  // The ten newest outputs of lane 0 to mem0, of lane 1 to mem1, oldest first (floats held as
  // doubles: narrowing them is exact).
  __attribute__((always_inline)) void Store(float* mem0, float* mem1) const {
    const Pair newest[kLpOrder] = {y10, y9, y8, y7, y6, y5, y4, y3, y2, y1};
#pragma clang loop unroll(full)
    for (int32_t k = 0; k < kLpOrder; ++k) {
      mem0[k] = static_cast<float>(newest[k][0]);
      mem1[k] = static_cast<float>(newest[k][1]);
    }
  }
};

// AllPole10Pair with the outputs in a line in memory instead of registers: line[kLpOrder + t]
// receives the outputs of step t, line[0..kLpOrder-1] holds the ten past ones (oldest first),
// and only the newest is carried from step to step in a register. V8 has fifteen vector
// registers: the ten outputs of two such recurrences and their coefficients do not fit, and it
// moved the ones it spilled from slot to slot at every step, the newest among them, whose store
// and load then stood between one output and the next. The same operations in the same order.
struct AllPole10PairLine {
  Pair c[kLpOrder];
  Pair newest;
  Pair* line;

  // As AllPole10Pair's; line has room for kLpOrder + the steps to come.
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

  // AllPole10Pair::Step as step t.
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
