// The AVX tier of the pitch interpolation (kernel_table.h): four neighbouring outputs per
// register, each lane adding its terms in the reference order (no fused multiply-add). Compiled
// with -mavx (see avx.h).
#include <cstdint>

#include "kernel/x86/avx.h"

#if defined(LOWVOX_X86_KERNELS)

namespace lowvox::avx {

void Interpolate20(const float* x, float* out, const float* taps, int32_t from, int32_t n,
                   bool pairs) {
  // Four outputs are formed together only when none of them is an input of another: the outputs
  // lie at or before their inputs (each then reads inputs not yet overwritten, as in turn), or
  // more than 22 floats after them (out[j] is first read by out[j + 4]). Otherwise two at a time
  // as pairs allows, or one by one.
  const std::intptr_t gap =
      reinterpret_cast<std::intptr_t>(out) - reinterpret_cast<std::intptr_t>(x);
  int32_t j = from;
  if (pairs && (gap < static_cast<std::intptr_t>(sizeof(float)) ||
                gap > static_cast<std::intptr_t>(22 * sizeof(float)))) {
    double c[20];
    for (int32_t k = 0; k < 20; ++k) c[k] = taps[k];
    for (; j + 3 < n; j += 4) {
      __m256d s = _mm256_setzero_pd();
#pragma GCC unroll 20
      for (int32_t k = 0; k < 20; ++k) {
        s = _mm256_add_pd(s, _mm256_mul_pd(LoadQuad(x + j + k), _mm256_set1_pd(c[k])));
      }
      StoreQuad(out + j, s);
    }
  }
  sse2::Interpolate20(x, out, taps, j, n, pairs);
}

}  // namespace lowvox::avx

#endif  // LOWVOX_X86_KERNELS
