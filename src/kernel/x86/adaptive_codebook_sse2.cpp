// The SSE2 tier of the pitch interpolation (kernel_table.h).
#include "kernel/x86/sse2_pairs.h"

#if defined(LOWVOX_X86_KERNELS)

namespace lowvox::sse2 {

void Interpolate20(const float* x, float* out, const float* taps, int32_t from, int32_t n,
                   bool pairs) {
  // Two neighbouring outputs per register: lane 0 sums for out[j], lane 1 for out[j + 1], each in
  // its own ascending order, so both are the reference sums.
  const auto pair = [](const float* xj, const double* c, float* outj) {
    __m128d s = _mm_setzero_pd();
    for (int32_t k = 0; k < 20; ++k) {
      s = _mm_add_pd(s, _mm_mul_pd(simd::LoadPair(xj + k), _mm_set1_pd(c[k])));
    }
    simd::StorePair(outj, s);
  };
  simd::Interpolate20Pairs(x, out, taps, from, n, pairs, pair);
}

}  // namespace lowvox::sse2

#endif  // LOWVOX_X86_KERNELS
