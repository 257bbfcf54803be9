// Linear-prediction filtering primitives. An LP coefficient vector is 11 floats a[0..10] with
// a[0] = 1; A(z) = 1 + a[1] z^-1 + ... + a[10] z^-10 is the prediction-error filter.
#pragma once

#include <cstdint>

#include "kernel/codec_constants.h"
#include "kernel/scratch_stack.h"

namespace lowvox {

// y = x / A(z) of order m over n samples. mem holds the m past outputs oldest first (mem[m-1] is
// y[-1]); it is rewritten with the m newest outputs only when update != 0. x and y may be the
// same array, and mem may lie inside y: it is copied out before any output is stored. Takes m + n
// floats of scratch.
void SynthesisFilter(ScratchStack& stack, const float* a, int32_t m, const float* x, float* y,
                     int32_t n, float* mem, int32_t update);

// SynthesisFilter of order 10 with update on, whose loop also forms, one per step,
// side[j] = sum over k = 0..19 (ascending, from +0) of sideIn[j + k] taps[k] for j = 0..n-1:
// independent work that fills the recurrence's latency. Side outputs may feed later ones (each
// is stored before the next is formed); sideIn and side must not overlap x, y or mem.
//
// With a section, y receives the section's outputs (SecondOrderFilter run on the synthesis
// outputs as they are formed, its memories rewritten) while mem keeps the synthesis outputs.
struct SecondOrderSection;
void SynthesisFilterWithFir20(const float* a, const float* x, float* y, int32_t n, float* mem,
                              const float* sideIn, float* side, const float* taps,
                              const SecondOrderSection* section = nullptr);

// The memories and coefficients of one SecondOrderFilter (see there).
struct SecondOrderSection {
  const float* a;
  const float* b;
  float* xmem;
  float* ymem;
};

// SynthesisFilter of order 10 with update on, followed by SecondOrderFilter on its n outputs in
// place, in one loop: y receives the section's outputs; x and y may be the same array.
void SynthesisFilterThenSection(const float* a, const float* x, float* y, int32_t n, float* mem,
                                const SecondOrderSection& section);

// One signal of SynthesisFilterLanes: y = x / A(z) of order 10 from mem (10 past outputs, oldest
// first), as SynthesisFilter with m = 10.
struct FilterLane {
  const float* a;
  const float* x;
  float* y;
  float* mem;
};

// Up to four independent order-10 all-pole filters run side by side: every lane gives the same
// outputs as SynthesisFilter on its own (x may be its y; memories rewritten when update != 0),
// for about the latency of one. No lane may read another lane's outputs or memory.
void SynthesisFilterLanes(const FilterLane* lanes, int32_t count, int32_t n, int32_t update);

// SynthesisFilterLanes whose loop also forms the side sums of SynthesisFilterWithFir20 (same
// rules: side outputs may feed later ones; sideIn and side must not overlap any lane's arrays).
void SynthesisFilterLanesWithFir20(const FilterLane* lanes, int32_t count, int32_t n,
                                   int32_t update, const float* sideIn, float* side,
                                   const float* taps);

// SynthesisFilterLanesWithFir20 (sideIn may be null: no side sums) whose last lane's outputs
// pass section in the same loop: that lane's y receives SecondOrderFilter's outputs on them
// (the section's memories rewritten), its memory the recurrence's.
void SynthesisFilterLanesThenSection(const FilterLane* lanes, int32_t count, int32_t n,
                                     int32_t update, const float* sideIn, float* side,
                                     const float* taps, const SecondOrderSection& section);

// In-place second-order pole-zero section
//   y[t] = b2 x[t-2] + (a2 y[t-2] + a1 y[t-1]) + b1 x[t-1] + b0 x[t]
// a[0] is not read; a holds the negated denominator. Memories are newest first:
// xmem = {x[-1], x[-2]}, ymem = {y[-1], y[-2]}; both are always rewritten.
void SecondOrderFilter(float* x, int32_t n, const float a[3], const float b[3], float xmem[2],
                       float ymem[2]);

// Bandwidth expansion: ap[0] = a[0], ap[i] = a[i] * gamma^i for i = 1..m (the power carried in
// double precision).
void WeightLpc(const float* a, float* ap, float gamma, int32_t m);

// FIR prediction-error filter: y[n] = x[n] + a[1] x[n-1] + ... + a[m] x[n-m]. Reads the m samples
// in front of x. x and y must not overlap.
void AnalysisFilter(const float* a, int32_t m, const float* x, float* y, int32_t length);

// y[n] = x[0] h[n] + ... + x[n] h[0], each sum in double precision from 0.
void Convolve(const float* x, const float* h, float* y, int32_t length);

// out[n] = x[n] - g y[n].
void SubtractScaled(const float* x, float* out, const float* y, float g, int32_t length);

// The autocorrelation lags r[k] = sum over n = 0..length-1-k of y[n] y[n + k] for k = 0..order,
// ascending n from +0 (order < length).
void Autocorrelate(const float* y, int32_t length, int32_t order, float* r);

// d[n] = sum over k = 0..length-1-n of x[n+k] h[k] (the correlation of x with h delayed by n).
void BackwardCorrelate(const float* x, float* d, const float* h, int32_t length);

// For a kernel whose output out[j] reads in[j .. j + reach - 1]: true when out[j] is no input of
// out[j + 1] (out does not lie 1 to reach floats past in), so that neighbouring outputs may be
// formed side by side. out and in may point into one array.
inline bool OutputsMayBePaired(const float* out, const float* in, int32_t reach) {
  const std::intptr_t gap =
      reinterpret_cast<std::intptr_t>(out) - reinterpret_cast<std::intptr_t>(in);
  return gap < static_cast<std::intptr_t>(sizeof(float)) ||
         gap > static_cast<std::intptr_t>(reach * sizeof(float));
}

// 1/sqrt(x) for x > 0: a power-of-two start value and five Newton steps, in double precision.
double InverseSqrt(double x);

// InverseSqrt of two values at once (the same results).
void InverseSqrtPair(double x0, double x1, double& y0, double& y1);

}  // namespace lowvox
