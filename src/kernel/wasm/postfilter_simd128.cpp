// The WebAssembly tier of the postfilter's kernels (kernel_table.h): the SSE2 tier's forms on
// f64x2 registers, two outputs per register, each lane adding its terms in the reference order.
#include "kernel/wasm/simd128_pairs.h"

#if defined(LOWVOX_WASM_KERNELS)

namespace lowvox::wasm {

namespace {

// The numerators of two outputs at a time, the recurrence's two lanes in one register.
template <bool kSynthesis>
void PoleZeroPairs(const PoleZeroJob& job, int32_t n, const simd::SynthesisBeside& syn) {
  using simd128::Pair;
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
  const int32_t j =
      simd::WindowEnergyBlocks<simd128::Pair, simd128::LoadPair>(s, length, from, count, e);
  reference::WindowEnergies(s, length, j, count, e);
}

}  // namespace lowvox::wasm

#endif  // LOWVOX_WASM_KERNELS
