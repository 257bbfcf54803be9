// The SSE2 tier of the postfilter's kernels (kernel_table.h): two outputs per register, each lane
// adding its terms in the reference order.
#include "kernel/x86/sse2_pairs.h"

#if defined(LOWVOX_X86_KERNELS)

namespace lowvox::sse2 {

void PoleZero10(const float* num, const float* den, const float* x, float* y, int32_t n,
                float* mem) {
  // The numerators of two outputs at a time; the recurrence runs in its registers beside them.
  steps::AllPole10 pole(den, mem);
  int32_t t = simd::PoleZero10Blocks<__m128d, simd::LoadPair>(num, pole, x, y, n);
  for (; t < n; ++t) y[t] = pole.Step(steps::PoleZeroNumerator(x + t, num));
  pole.Store(mem);
}

void WindowEnergies(const float* s, int32_t length, int32_t from, int32_t count, double* e) {
  const int32_t j = simd::WindowEnergyBlocks<__m128d, simd::LoadPair>(s, length, from, count, e);
  reference::WindowEnergies(s, length, j, count, e);
}

}  // namespace lowvox::sse2

#endif  // LOWVOX_X86_KERNELS
