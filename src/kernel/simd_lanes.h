// The lane-parallel steps of the vector tiers that no instruction set shapes: blocks of lags,
// widened inputs, padded filter lanes, the side sums beside a recurrence and the postfilter's
// pole-zero filter and window energies. The x86 tiers reach them through x86/sse2_pairs.h, the
// WebAssembly tier through wasm/simd128_pairs.h; each passes its own register type, loads and
// pair steps. Internal linkage throughout (see kernel_steps.h).
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "kernel/codec_constants.h"
#include "kernel/kernel_steps.h"
#include "kernel/kernel_tiers.h"
#include "kernel/lp_filters.h"

namespace lowvox::simd {

// Interpolate20 from `from` on: while pairs is set, two neighbouring outputs at a time by the
// tier's pair(x + j, c, out + j), c the taps widened to double (out[j] and out[j + 1], each the sum
// over k of x[j + k] c[k] in ascending k, as the reference's); the outputs left by the reference
// form.
template <typename PairStep>
static inline void Interpolate20Pairs(const float* x, float* out, const float* taps, int32_t from,
                                      int32_t n, bool pairs, PairStep pair) {
  int32_t j = from;
  if (pairs) {
    double c[20];
    for (int32_t k = 0; k < 20; ++k) c[k] = taps[k];
    for (; j + 1 < n; j += 2) pair(x + j, c, out + j);
  }
  reference::Interpolate20(x, out, taps, j, n, pairs);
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

// Two neighbouring FIR-20 side sums out[0], out[1] of in[0..20] (steps::Fir20 in each lane),
// tapsD the taps widened to double: a tier's pair step.
using Fir20PairFn = void(const float* in, const double* tapsD, float* out);

// The FIR-20 side sums of SynthesisFilterWithFir20 due at step t: one output per step, or two
// every second step by Pair when pairs is set.
template <Fir20PairFn* Pair>
static inline void Fir20SideStep(const float* sideIn, float* side, const float* taps,
                                 const double* tapsD, bool pairs, int32_t t) {
  if (!pairs) {
    side[t] = steps::Fir20(sideIn + t, taps);
  } else if (t % 2 == 1) {
    Pair(sideIn + t - 1, tapsD, side + t - 1);
  }
}

// The recurrence step(t) for t = 0..n-1, each step after the FIR-20 side sums of
// SynthesisFilterWithFir20 when kSide is set (their loads may read side outputs stored in earlier
// steps): one output per step, or two every second step by Pair when pairs is set.
template <bool kSide, Fir20PairFn* Pair, typename Step>
static inline void RunWithSideSums(int32_t n, const float* sideIn, float* side, const float* taps,
                                   bool pairs, Step step) {
  double tapsD[20];
  if (kSide) {
    for (int32_t k = 0; k < 20; ++k) tapsD[k] = taps[k];
  }
  for (int32_t t = 0; t < n; ++t) {
    if (kSide) Fir20SideStep<Pair>(sideIn, side, taps, tapsD, pairs, t);
    step(t);
  }
}

// Four filter lanes in two registers V of two lanes, lanes 2r and 2r + 1 in register r: c[r][k]
// the coefficients a[k + 1], h[r][k] the outputs k + 1 steps back. step(t, c, h) is the tier's
// recurrence step t, after the side sums of RunWithSideSums when kSide is set; the history then
// goes back to the lanes' memories when update is set (exactly: it holds floats as doubles).
template <bool kSide, Fir20PairFn* Pair, typename V, typename Step>
static inline void RunLanePairs(const FilterLane* lanes, int32_t n, int32_t update,
                                const float* sideIn, float* side, const float* taps, bool pairs,
                                Step step) {
  V c[2][kLpOrder], h[2][kLpOrder];
  for (int32_t r = 0; r < 2; ++r) {
    const FilterLane& lo = lanes[2 * r];
    const FilterLane& hi = lanes[2 * r + 1];
#pragma GCC unroll 10
    for (int32_t k = 0; k < kLpOrder; ++k) {
      c[r][k] = V{lo.a[k + 1], hi.a[k + 1]};
      h[r][k] = V{lo.mem[kLpOrder - 1 - k], hi.mem[kLpOrder - 1 - k]};
    }
  }
  RunWithSideSums<kSide, Pair>(n, sideIn, side, taps, pairs, [&](int32_t t) { step(t, c, h); });
  if (update == 0) return;
  for (int32_t r = 0; r < 2; ++r) {
    for (int32_t k = 0; k < kLpOrder; ++k) {
      lanes[2 * r].mem[kLpOrder - 1 - k] = static_cast<float>(h[r][k][0]);
      lanes[2 * r + 1].mem[kLpOrder - 1 - k] = static_cast<float>(h[r][k][1]);
    }
  }
}

// Synthesis10 by its checked steps (steps::CheckedSynthesis10Run), with the side sums two at a
// time by Pair, every second step, where pairs is set (each lane its own ascending sum), else one
// at a time.
template <Fir20PairFn* Pair>
static inline void Synthesis10WithSidePairs(const float* a, const float* x, float* y, int32_t n,
                                            float* mem, int32_t update, const float* sideIn,
                                            float* side, const float* taps, bool pairs,
                                            const SecondOrderSection* section) {
  auto run = [&](auto sideStep) {
    if (section != nullptr) {
      steps::CheckedSynthesis10Run<true>(a, x, y, n, mem, update, sideStep, section);
    } else {
      steps::CheckedSynthesis10Run<false>(a, x, y, n, mem, update, sideStep, nullptr);
    }
  };
  if (sideIn == nullptr) {
    run([](int32_t) {});
  } else if (!pairs) {
    run([&](int32_t t) { side[t] = steps::Fir20(sideIn + t, taps); });
  } else {
    double tapsD[20];
    for (int32_t k = 0; k < 20; ++k) tapsD[k] = taps[k];
    run([&](int32_t t) {
      if (t % 2 == 1) Pair(sideIn + t - 1, tapsD, side + t - 1);
    });
  }
}

// A single lane of SynthesisLanes by a tier's Synthesis10 (the one-lane form RunSynthesisLanes
// takes).
template <Synthesis10Fn* One>
static void SingleLane(const FilterLane* lanes, int32_t, int32_t n, int32_t update,
                       const float* sideIn, float* side, const float* taps, bool pairs) {
  One(lanes->a, lanes->x, lanes->y, n, lanes->mem, update, sideIn, side, taps, pairs, nullptr);
}

// SynthesisLanes with the single lane by Synthesis10WithSidePairs<Pair> (the side sums in pairs
// when allowed), two to four lanes by a four-lane form (RunSynthesisLanes).
template <Fir20PairFn* Pair>
static inline void RunPairedSynthesisLanes(
    const FilterLane* lanes, int32_t count, int32_t n, int32_t update, const float* sideIn,
    float* side, const float* taps, bool pairs,
    void (*lanes4)(const FilterLane*, int32_t, int32_t, const float*, float*, const float*, bool),
    void (*plain4)(const FilterLane*, int32_t, int32_t, const float*, float*, const float*, bool)) {
  RunSynthesisLanes(lanes, count, n, update, sideIn, side, taps, pairs,
                    SingleLane<Synthesis10WithSidePairs<Pair>>, lanes4, plain4);
}

// InverseSqrtPair with both start values from the exponent bits, then the tier's
// newton(start0, start1) for the five Newton steps in two lanes (each lane the reference's
// operations in its order); the reference form where x0 or x1 is not a normal number.
template <typename Newton>
static inline void InverseSqrtPairBy(double x0, double x1, double& y0, double& y1, Newton newton) {
  const int b0 = static_cast<int>((std::bit_cast<uint64_t>(x0) >> 52) & 0x7FFu);
  const int b1 = static_cast<int>((std::bit_cast<uint64_t>(x1) >> 52) & 0x7FFu);
  if (b0 == 0 || b0 == 0x7FF || b1 == 0 || b1 == 0x7FF) {
    reference::InverseSqrtPair(x0, x1, y0, y1);
    return;
  }
  newton(steps::InverseSqrtStart(b0), steps::InverseSqrtStart(b1));
}

// A tier's products of the network layer's rows i.. (MatrixVectorFn) in one block of registers.
using RowBlockFn = void(const float* w, const float* bias, const float* in, int32_t inputs,
                        int32_t i, double* sums);

// The rows from `from` on in blocks of sixteen while they last, then of eight, then of four, so
// that as many chains of additions are in flight; returns the first row not formed.
template <RowBlockFn* Rows16, RowBlockFn* Rows8, RowBlockFn* Rows4>
static inline int32_t MatrixVectorBlocks(const float* w, const float* bias, const float* in,
                                         int32_t inputs, int32_t rows, int32_t from, double* sums) {
  int32_t i = from;
  for (; i + 16 <= rows; i += 16) Rows16(w, bias, in, inputs, i, sums);
  for (; i + 8 <= rows; i += 8) Rows8(w, bias, in, inputs, i, sums);
  for (; i + 4 <= rows; i += 4) Rows4(w, bias, in, inputs, i, sums);
  return i;
}

// Rows i..i + 4 kGroups - 1 of the network layer's products in registers V, so that as many chains
// of additions are in flight: the bias widened by Widen (the register's floats as doubles), the
// inputs kInputs at a time by the tier's Step, the inputs left one at a time. Step{}(s, row, in, j)
// returns register s plus the products of inputs j..j + kInputs - 1 of the rows row[0..lanes-1];
// every lane adds its own row's products in ascending input order.
template <auto Widen, int32_t kInputs, typename Step, int32_t kGroups>
static void RowBlock(const float* w, const float* bias, const float* in, int32_t inputs, int32_t i,
                     double* sums) {
  using V = decltype(Widen(static_cast<const float*>(nullptr)));
  constexpr int32_t kLanes = sizeof(V) / sizeof(double);
  constexpr int32_t kRegs = 4 * kGroups / kLanes;
  V s[kRegs];
  const float* row[4 * kGroups];
  for (int32_t k = 0; k < 4 * kGroups; ++k) {
    row[k] = w + static_cast<std::ptrdiff_t>(i + k) * inputs;
  }
  for (int32_t h = 0; h < kRegs; ++h) s[h] = bias != nullptr ? Widen(bias + i + kLanes * h) : V{};
  int32_t j = 0;
  for (; j + kInputs <= inputs; j += kInputs) {
#pragma GCC unroll 8
    for (int32_t h = 0; h < kRegs; ++h) s[h] = Step{}(s[h], row + kLanes * h, in, j);
  }
  for (; j < inputs; ++j) {
    const double x = in[j];
    for (int32_t h = 0; h < kRegs; ++h) {
      V c = {};
      for (int32_t l = 0; l < kLanes; ++l) c[l] = row[kLanes * h + l][j];
      s[h] = s[h] + c * x;
    }
  }
  for (int32_t h = 0; h < kRegs; ++h) std::memcpy(sums + i + kLanes * h, &s[h], sizeof(V));
}

// MatrixVector by blocks of sixteen, eight and four rows (RowBlock, the tier's Step a lambda
// without captures), the rows left by a narrower tier's form.
template <auto Widen, int32_t kInputs, MatrixVectorFn* Narrower, typename Step>
static inline void MatrixVectorByRows(const float* w, const float* bias, const float* in,
                                      int32_t inputs, int32_t rows, int32_t from, double* sums,
                                      Step) {
  const int32_t i =
      MatrixVectorBlocks<RowBlock<Widen, kInputs, Step, 4>, RowBlock<Widen, kInputs, Step, 2>,
                         RowBlock<Widen, kInputs, Step, 1>>(w, bias, in, inputs, rows, from, sums);
  Narrower(w, bias, in, inputs, rows, i, sums);
}

// The synthesis that SynthesisBesidePoleZero (kernel_table.h) runs beside its pole-zero filter.
struct SynthesisBeside {
  const float* a;
  const float* x;
  float* y;
  float* mem;
  const float* sideIn;
  float* side;
  const float* taps;
  bool pairs;
};

// PoleZero10 (kernel_table.h), with the synthesis of SynthesisBesidePoleZero when kSynthesis is
// set: the numerators in blocks of one vector V (one output per lane, each adding its terms in
// ascending j), then the block's recurrence steps in turn on two-lane registers P (RoundPair: both
// lanes rounded to float and widened back; Fir20: the tier's FIR-20 side sum pair). Register p
// holds the filter in lane 0 and the impulse response in lane 1 (the same coefficients, each its
// own inputs and memory), register q the synthesis (in both lanes); every lane subtracts its terms
// in ascending order. The gain control step of the job's side and the synthesis's FIR-20 side sums
// go beside them. Outputs past the last whole block take the scalar numerator. WindowEnergyBlocks
// forms the windows' energies beside it.
template <typename V, V (*Widen)(const float*), typename P, P (*RoundPair)(P), Fir20PairFn* Fir20,
          bool kSynthesis>
static inline void PoleZero10Blocks(const PoleZeroJob& job, int32_t n, const SynthesisBeside& syn) {
  constexpr int32_t kLanes = sizeof(V) / sizeof(double);
  V c[kLpOrder];
#pragma GCC unroll 10
  for (int32_t k = 0; k < kLpOrder; ++k) c[k] = V{} + static_cast<double>(job.num[k + 1]);
  // d, e: the coefficients a[k + 1]; hp, hq: the outputs k + 1 steps back.
  P d[kLpOrder], hp[kLpOrder], e[kLpOrder], hq[kLpOrder];
#pragma GCC unroll 10
  for (int32_t k = 0; k < kLpOrder; ++k) {
    const double den = job.den[k + 1];
    d[k] = P{den, den};
    hp[k] = P{job.mem[kLpOrder - 1 - k], 0.0};
    if (kSynthesis) {
      const double a = syn.a[k + 1];
      const double m = syn.mem[kLpOrder - 1 - k];
      e[k] = P{a, a};
      hq[k] = P{m, m};
    }
  }
  double tapsD[20];
  const bool withFir = kSynthesis && syn.sideIn != nullptr;
  if (withFir) {
    for (int32_t k = 0; k < 20; ++k) tapsD[k] = syn.taps[k];
  }
  const bool withImpulse = job.impulse != nullptr;
  const bool withSide = job.side != nullptr;
  float idleGain = 0.0f;  // no side: a gain control that never steps
  steps::GainControlSteps gain(
      withSide ? *job.side : GainControlJob{job.x, job.y, &idleGain, 0, 0, 0, nullptr});
  // Inlined by force: as a call (Clang leaves it one in WebAssembly), every coefficient and
  // history value would be read from memory and the histories moved in memory at each step.
  auto step = [&](int32_t t, double numerator) __attribute__((always_inline)) {
    if (withFir) Fir20SideStep<Fir20>(syn.sideIn, syn.side, syn.taps, tapsD, syn.pairs, t);
    const double impulseIn = t <= kLpOrder && withImpulse ? static_cast<double>(job.num[t]) : 0.0;
    P p = P{numerator, impulseIn};
    const double input = kSynthesis ? static_cast<double>(syn.x[t]) : 0.0;
    P q = P{input, input};
#pragma GCC unroll 10
    for (int32_t k = 0; k < kLpOrder; ++k) {
      p = p - d[k] * hp[k];
      if (kSynthesis) q = q - e[k] * hq[k];
    }
    // The outputs rounded to float; as doubles again they are exact, the next history.
    const P po = RoundPair(p);
#pragma GCC unroll 10
    for (int32_t k = kLpOrder - 1; k > 0; --k) hp[k] = hp[k - 1];
    hp[0] = po;
    job.y[t] = static_cast<float>(po[0]);
    if (withImpulse && t < kPostfilterImpulseLength) job.impulse[t] = static_cast<float>(po[1]);
    if (kSynthesis) {
#pragma GCC unroll 10
      for (int32_t k = kLpOrder - 1; k > 0; --k) hq[k] = hq[k - 1];
      hq[0] = RoundPair(q);
      syn.y[t] = static_cast<float>(hq[0][0]);
    }
    if (withSide) gain.Step(t);
  };
  int32_t t = 0;
  for (; t + kLanes <= n; t += kLanes) {
    V s = Widen(job.x + t);
#pragma GCC unroll 10
    for (int32_t k = 0; k < kLpOrder; ++k) s = s + Widen(job.x + t - k - 1) * c[k];
    double lane[kLanes];
    std::memcpy(lane, &s, sizeof s);
#pragma GCC unroll 4
    for (int32_t l = 0; l < kLanes; ++l) step(t + l, lane[l]);
  }
  for (; t < n; ++t) step(t, steps::PoleZeroNumerator(job.x + t, job.num));
  // The histories hold floats as doubles, so narrowing them back is exact.
  for (int32_t k = 0; k < kLpOrder; ++k) {
    job.mem[kLpOrder - 1 - k] = static_cast<float>(hp[k][0]);
    if (kSynthesis) syn.mem[kLpOrder - 1 - k] = static_cast<float>(hq[k][0]);
  }
  if (withSide) gain.Finish(*job.side);
}

// WindowEnergies (kernel_table.h) for the windows from `from` on in blocks of one vector V while
// they last, one window per lane; returns the first window not formed.
template <typename V, V (*Widen)(const float*)>
static inline int32_t WindowEnergyBlocks(const float* s, int32_t length, int32_t from,
                                         int32_t count, double* e) {
  constexpr int32_t kLanes = sizeof(V) / sizeof(double);
  int32_t j = from;
  for (; j + kLanes <= count; j += kLanes) {
    V sum = {};
    for (int32_t n = 0; n < length; ++n) {
      const V v = Widen(s + j + n);
      sum = sum + v * v;
    }
    std::memcpy(e + j, &sum, sizeof sum);
  }
  return j;
}

}  // namespace lowvox::simd
