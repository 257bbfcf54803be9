// The WebAssembly tier of the postfilter's kernels (kernel_table.h): the AVX tier's forms on
// f64x2 registers, each lane adding its terms in the reference order (the instruction set has no
// fused multiply-add).
#include <type_traits>

#include "kernel/wasm/simd128_pairs.h"

#if defined(LOWVOX_WASM_KERNELS)

namespace lowvox::wasm {

namespace {

using simd128::Pair;

// The steps one call forms in a row, with their inputs and outputs in arrays on the stack.
constexpr int32_t kChunk = 64;

// Four neighbouring FIR-20 side sums out[0..3] of in[0..22] (steps::Fir20 in each lane) in two
// registers, wide holding in[0..22] widened to double, tapsD the taps widened to double.
inline void Fir20Quad(const double* wide, const double* tapsD, float* out) {
  Pair f0 = {}, f1 = {};
#pragma clang loop unroll(full)
  for (int32_t k = 0; k < 20; ++k) {
    const Pair tap = simd128::Splat(tapsD[k]);
    f0 = f0 + simd128::LoadDoubles(wide + k) * tap;
    f1 = f1 + simd128::LoadDoubles(wide + k + 2) * tap;
  }
  simd128::StorePair(out, f0);
  simd128::StorePair(out + 2, f1);
}

// {lo[0], hi[0]} and {lo[1], hi[1]}.
inline Pair LowLanes(Pair lo, Pair hi) {
  return reinterpret_cast<Pair>(
      wasm_i64x2_shuffle(reinterpret_cast<v128_t>(lo), reinterpret_cast<v128_t>(hi), 0, 2));
}
inline Pair HighLanes(Pair lo, Pair hi) {
  return reinterpret_cast<Pair>(
      wasm_i64x2_shuffle(reinterpret_cast<v128_t>(lo), reinterpret_cast<v128_t>(hi), 1, 3));
}

// PoleZero10 (kernel_table.h), with the synthesis of SynthesisBesidePoleZero when kSynthesis is
// set. The numerators are formed four at a time in two registers (each lane adding its terms in
// ascending j), a block of steps ahead of their use. The recurrence steps then go on one
// two-lane register: lane 0 the pole-zero filter, lane 1 the synthesis (kSynthesis) or the
// impulse response (the same coefficients, its own inputs and a zero memory); with the synthesis
// the impulse response goes beside them in a scalar recurrence of its own over its first samples.
// Every lane subtracts its terms in ascending order and is rounded to float; the history is kept
// as doubles in a linear array (exact), the newest output in a register. The gain control of the
// job's side and the synthesis's FIR-20 side sums (four at a time where no output of a block
// reads another one) go beside them.
template <bool kSynthesis>
void PoleZeroSteps(const PoleZeroJob& job, int32_t n, const simd::SynthesisBeside& syn) {
  const bool withImpulse = job.impulse != nullptr;
  const bool withSide = job.side != nullptr;
  const bool withFir = kSynthesis && syn.sideIn != nullptr;
  // The side sums: 0 one at a time, 2 in pairs, 4 in blocks of four.
  const int32_t firBlock = !withFir                                                      ? 0
                           : !syn.pairs                                                  ? 1
                           : n <= kChunk && OutputsMayBePaired(syn.side, syn.sideIn, 22) ? 4
                                                                                         : 2;

  double numD[kLpOrder];
  Pair c[kLpOrder];
#pragma clang loop unroll(full)
  for (int32_t k = 0; k < kLpOrder; ++k) {
    numD[k] = job.num[k + 1];
    c[k] = Pair{job.den[k + 1], kSynthesis ? syn.a[k + 1] : job.den[k + 1]};
  }
  double tapsD[20];
  // The side sums' inputs widened to double, in blocks of four as the side sums reach them.
  alignas(16) double wide[kChunk + 24];
  if (firBlock == 4) {
    for (int32_t i = 0; i < 20; ++i) wide[i] = syn.sideIn[i];
  }
  if (withFir) {
    for (int32_t k = 0; k < 20; ++k) tapsD[k] = syn.taps[k];
  }
  float idleGain = 0.0f;  // no side: a gain control that never steps
  steps::GainControlSteps gain(
      withSide ? *job.side : GainControlJob{job.x, job.y, &idleGain, 0, 0, 0, nullptr});

  // h[kLpOrder + t]: the outputs of step t of the chunk as doubles, h[0..9] the ten before it.
  alignas(16) Pair h[kLpOrder + kChunk];
#pragma clang loop unroll(full)
  for (int32_t k = 0; k < kLpOrder; ++k) {
    h[k] = Pair{job.mem[k], kSynthesis ? static_cast<double>(syn.mem[k]) : 0.0};
  }
  // The impulse response beside a synthesis: q[kLpOrder + t] its outputs, a zero memory.
  double q[kLpOrder + kPostfilterImpulseLength] = {};

  for (int32_t base = 0; base < n; base += kChunk) {
    const int32_t m = n - base < kChunk ? n - base : kChunk;
    const float* x = job.x + base;
    // in[t]: the numerator of step t in lane 0, lane 1's input in lane 1 (without the synthesis,
    // the impulse response's inputs num[0..10], then zeros).
    alignas(16) Pair in[kChunk];
    const bool impulseLane = !kSynthesis && withImpulse && base == 0;
    auto lane1 = [&](int32_t t) {
      return kSynthesis                     ? static_cast<double>(syn.x[base + t])
             : impulseLane && t <= kLpOrder ? static_cast<double>(job.num[t])
                                            : 0.0;
    };
    // The numerators of steps t..t + 3.
    auto block = [&](int32_t t) __attribute__((always_inline)) {
      Pair s0 = simd128::LoadPair(x + t), s1 = simd128::LoadPair(x + t + 2);
#pragma clang loop unroll(full)
      for (int32_t k = 0; k < kLpOrder; ++k) {
        const Pair coefficient = simd128::Splat(numD[k]);
        s0 = s0 + simd128::LoadPair(x + t - k - 1) * coefficient;
        s1 = s1 + simd128::LoadPair(x + t - k + 1) * coefficient;
      }
      Pair o0 = {}, o1 = {};
      if (kSynthesis) {
        o0 = simd128::LoadPair(syn.x + base + t);
        o1 = simd128::LoadPair(syn.x + base + t + 2);
      } else if (impulseLane && t <= kLpOrder) {
        o0 = Pair{lane1(t), lane1(t + 1)};
        o1 = Pair{lane1(t + 2), lane1(t + 3)};
      }
      in[t] = LowLanes(s0, o0);
      in[t + 1] = HighLanes(s0, o0);
      in[t + 2] = LowLanes(s1, o1);
      in[t + 3] = HighLanes(s1, o1);
    };
    // The first block now, each later one a block of steps ahead of its use (so that the
    // recurrence starts at once); the steps past the last whole block by the scalar numerator.
    const int32_t blocks = m - m % 4;
    if (blocks > 0) block(0);
    for (int32_t t = blocks; t < m; ++t) {
      in[t] = Pair{steps::PoleZeroNumerator(x + t, job.num), lane1(t)};
    }
    Pair y1 = h[kLpOrder - 1];
    // Step t of the chunk; withQ: with the scalar impulse response beside it.
    auto step = [&](int32_t t, auto withQ) __attribute__((always_inline)) {
      const int32_t u = base + t;
      if (t % 4 == 0 && t + 8 <= blocks) block(t + 4);
      if (firBlock == 4) {
        if (u % 4 == 3) {
          // The block's last inputs, widened now: they are outputs of earlier blocks, or no
          // output at all (when the inputs lie at or after the outputs).
          simd128::StoreDoubles(wide + u + 16, simd128::LoadPair(syn.sideIn + u + 16));
          simd128::StoreDoubles(wide + u + 18, simd128::LoadPair(syn.sideIn + u + 18));
          Fir20Quad(wide + u - 3, tapsD, syn.side + u - 3);
        }
      } else if (firBlock == 2) {
        if (u % 2 == 1) simd128::Fir20Pair(syn.sideIn + u - 1, tapsD, syn.side + u - 1);
      } else if (firBlock == 1) {
        syn.side[u] = steps::Fir20(syn.sideIn + u, syn.taps);
      }
      Pair p = in[t] - c[0] * y1;
#pragma clang loop unroll(full)
      for (int32_t k = 1; k < kLpOrder; ++k) p = p - c[k] * h[kLpOrder + t - 1 - k];
      const v128_t po = simd128::Narrow(p);
      y1 = reinterpret_cast<Pair>(wasm_f64x2_promote_low_f32x4(po));
      h[kLpOrder + t] = y1;
      job.y[u] = wasm_f32x4_extract_lane(po, 0);
      if (kSynthesis) syn.y[u] = wasm_f32x4_extract_lane(po, 1);
      if constexpr (decltype(withQ)::value) {
        double s = u <= kLpOrder ? static_cast<double>(job.num[u]) : 0.0;
#pragma clang loop unroll(full)
        for (int32_t k = 0; k < kLpOrder; ++k) s = s - c[k][0] * q[kLpOrder + u - 1 - k];
        const float out = static_cast<float>(s);
        q[kLpOrder + u] = out;
        job.impulse[u] = out;
      } else if (!kSynthesis) {
        if (withImpulse && u < kPostfilterImpulseLength)
          job.impulse[u] = wasm_f32x4_extract_lane(po, 1);
      }
      if (withSide) gain.Step(u);
    };
    int32_t t = 0;
    if (kSynthesis && withImpulse && base == 0) {
      const int32_t impulseSteps = m < kPostfilterImpulseLength ? m : kPostfilterImpulseLength;
      for (; t < impulseSteps; ++t) step(t, std::true_type{});
    }
    for (; t < m; ++t) step(t, std::false_type{});
#pragma clang loop unroll(full)
    for (int32_t k = 0; k < kLpOrder; ++k) h[k] = h[m + k];
  }
  // The side sums left after the last whole block, one at a time.
  if (firBlock > 1) {
    for (int32_t u = n - n % firBlock; u < n; ++u)
      syn.side[u] = steps::Fir20(syn.sideIn + u, syn.taps);
  }
  // The histories hold floats as doubles, so narrowing them back is exact.
  for (int32_t k = 0; k < kLpOrder; ++k) {
    job.mem[k] = static_cast<float>(h[k][0]);
    if (kSynthesis) syn.mem[k] = static_cast<float>(h[k][1]);
  }
  if (withSide) gain.Finish(*job.side);
}

}  // namespace

void PoleZero10(const PoleZeroJob& job, int32_t n) {
  PoleZeroSteps<false>(job, n, simd::SynthesisBeside{});
}

void SynthesisBesidePoleZero(const float* a, const float* x, float* y, int32_t n, float* mem,
                             const float* sideIn, float* side, const float* taps, bool pairs,
                             const PoleZeroJob& job) {
  PoleZeroSteps<true>(job, n, simd::SynthesisBeside{a, x, y, mem, sideIn, side, taps, pairs});
}

void WindowEnergies(const float* s, int32_t length, int32_t from, int32_t count, double* e) {
  const int32_t j =
      simd::WindowEnergyBlocks<simd128::Pair, simd128::LoadPair>(s, length, from, count, e);
  reference::WindowEnergies(s, length, j, count, e);
}

}  // namespace lowvox::wasm

#endif  // LOWVOX_WASM_KERNELS
