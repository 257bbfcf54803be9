// The WebAssembly tier of the postfilter's kernels (kernel_table.h): the SSE2 tier's forms on
// f64x2 registers, two outputs per register, each lane adding its terms in the reference order.
#include "kernel/wasm/simd128_pairs.h"

#if defined(LOWVOX_WASM_KERNELS)

namespace lowvox::wasm {

namespace {

using simd128::Pair;

// The longest run of PoleZeroLines, whose lines are on the stack.
constexpr int32_t kLineSteps = 64;

// simd::PoleZero10Blocks on pairs with the recurrences' outputs in lines (AllPole10PairLine):
// its register p (lane 0 the filter, lane 1 the impulse response) and q (the synthesis, in both
// lanes) held ten outputs each and their coefficients, more than V8 keeps in registers, and it
// moved the spilled ones from slot to slot at every step. The numerators two at a time, the side
// steps (the synthesis's FIR-20 side sums, the gain control) beside them, every lane's
// operations the template's in its order. n at most kLineSteps.
template <bool kSynthesis>
void PoleZeroLines(const PoleZeroJob& job, int32_t n, const simd::SynthesisBeside& syn) {
  Pair c[kLpOrder];
#pragma clang loop unroll(full)
  for (int32_t k = 0; k < kLpOrder; ++k) c[k] = Pair{} + static_cast<double>(job.num[k + 1]);
  const float rest[kLpOrder] = {};
  Pair pLine[kLpOrder + kLineSteps], qLine[kLpOrder + kLineSteps];
  simd128::AllPole10PairLine p(job.den, job.mem, job.den, rest, pLine);
  // Without the synthesis its pair runs on zeros (a, mem: rest), not stored.
  const float* synA = kSynthesis ? syn.a : job.den;
  const float* synMem = kSynthesis ? syn.mem : rest;
  simd128::AllPole10PairLine q(synA, synMem, synA, synMem, qLine);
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
  const auto step = [&](int32_t t, double numerator) __attribute__((always_inline)) {
    if (withFir) {
      simd::Fir20SideStep<simd128::Fir20Pair>(syn.sideIn, syn.side, syn.taps, tapsD, syn.pairs, t);
    }
    const double impulseIn = t <= kLpOrder && withImpulse ? static_cast<double>(job.num[t]) : 0.0;
    const v128_t po = p.Step(Pair{numerator, impulseIn}, t);
    job.y[t] = wasm_f32x4_extract_lane(po, 0);
    if (withImpulse && t < kPostfilterImpulseLength)
      job.impulse[t] = wasm_f32x4_extract_lane(po, 1);
    if (kSynthesis) {
      const double input = syn.x[t];
      syn.y[t] = wasm_f32x4_extract_lane(q.Step(Pair{input, input}, t), 0);
    }
    if (withSide) gain.Step(t);
  };
  int32_t t = 0;
  for (; t + 2 <= n; t += 2) {
    Pair s = simd128::LoadPair(job.x + t);
#pragma clang loop unroll(full)
    for (int32_t k = 0; k < kLpOrder; ++k) s = s + simd128::LoadPair(job.x + t - k - 1) * c[k];
    step(t, s[0]);
    step(t + 1, s[1]);
  }
  for (; t < n; ++t) step(t, steps::PoleZeroNumerator(job.x + t, job.num));
  float impulseMemory[kLpOrder];  // lane 1's, not kept
  p.Store(n, job.mem, impulseMemory);
  if (kSynthesis) q.Store(n, syn.mem, syn.mem);
  if (withSide) gain.Finish(*job.side);
}

// The numerators of two outputs at a time, the recurrence's two lanes in one register.
template <bool kSynthesis>
void PoleZeroPairs(const PoleZeroJob& job, int32_t n, const simd::SynthesisBeside& syn) {
  if (n <= kLineSteps) {
    PoleZeroLines<kSynthesis>(job, n, syn);
    return;
  }
  simd::PoleZero10Blocks<Pair, simd128::LoadPair, Pair, simd128::RoundToFloat, simd128::Fir20Pair,
                         kSynthesis>(job, n, syn);
}

}  // namespace

void PoleZero10(const PoleZeroJob& job, int32_t n) {
  PoleZeroPairs<false>(job, n, simd::SynthesisBeside{});
}

void SynthesisBesidePoleZero(const float* a, const float* x, float* y, int32_t n, float* mem,
                             const float* sideIn, float* side, const float* taps, bool pairs,
                             const PoleZeroJob& job) {
  PoleZeroPairs<true>(job, n, simd::SynthesisBeside{a, x, y, mem, sideIn, side, taps, pairs});
}

void WindowEnergies(const float* s, int32_t length, int32_t from, int32_t count, double* e) {
  const int32_t j = simd::WindowEnergyBlocks<Pair, simd128::LoadPair>(s, length, from, count, e);
  reference::WindowEnergies(s, length, j, count, e);
}

}  // namespace lowvox::wasm

#endif  // LOWVOX_WASM_KERNELS
