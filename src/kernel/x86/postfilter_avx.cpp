// The AVX tier of the postfilter's kernels (kernel_table.h): four outputs per register, each lane
// adding its terms in the reference order (no fused multiply-add). Compiled with -mavx (see
// avx.h).
#include "kernel/x86/avx.h"

#if defined(LOWVOX_X86_KERNELS)

namespace lowvox::avx {

void PoleZero10(const float* num, const float* den, const float* x, float* y, int32_t n,
                float* mem) {
  // The numerators of four outputs at a time; the last outputs, fewer than four, by the SSE2
  // form from the memory this one leaves.
  steps::AllPole10 pole(den, mem);
  const int32_t t = simd::PoleZero10Blocks<__m256d, LoadQuad>(num, pole, x, y, n);
  pole.Store(mem);
  if (t < n) sse2::PoleZero10(num, den, x + t, y + t, n - t, mem);
}

void WindowEnergies(const float* s, int32_t length, int32_t from, int32_t count, double* e) {
  const int32_t j = simd::WindowEnergyBlocks<__m256d, LoadQuad>(s, length, from, count, e);
  sse2::WindowEnergies(s, length, j, count, e);
}

}  // namespace lowvox::avx

#endif  // LOWVOX_X86_KERNELS
