// The AVX tier of the pitch interpolation (kernel_table.h): four neighbouring outputs per
// register, each lane adding its terms in the reference order (no fused multiply-add). Compiled
// with -mavx (see avx.h).
#include <cstdint>

#include "kernel/kernel_steps.h"
#include "kernel/x86/avx.h"

#if defined(LOWVOX_X86_KERNELS)

namespace lowvox::avx {

void Interpolate20(const float* x, float* out, const float* taps, int32_t from, int32_t n,
                   bool pairs) {
  // Four outputs together where none of them is an input of another; otherwise two at a time as
  // pairs allows, or one by one.
  int32_t j = from;
  if (pairs && steps::InterpolationQuadsKeepTheOrder(x, out)) {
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
