// The AVX tier of the encoder's search kernels (kernel_table.h): four pair sums or four entries'
// values per register (see encoder_search_lanes.h); compiled with -mavx.
#include "kernel/encoder_search_lanes.h"
#include "kernel/x86/avx.h"

#if defined(LOWVOX_X86_KERNELS)

namespace lowvox::avx {

namespace {

// All-ones in lanes first..end-1 (0 <= first, end <= 4): the windows of 4 from 8 - end and from
// 4 - first, and-ed.
alignas(32) constexpr int64_t kLaneBits[12] = {0, 0, 0, 0, -1, -1, -1, -1, 0, 0, 0, 0};

__m256i LaneMask(int32_t first, int32_t end) {
  const __m256d upToEnd = _mm256_loadu_pd(reinterpret_cast<const double*>(kLaneBits + 4 - end + 4));
  const __m256d fromFirst = _mm256_loadu_pd(reinterpret_cast<const double*>(kLaneBits + 4 - first));
  return _mm256_castpd_si256(_mm256_and_pd(upToEnd, fromFirst));
}

struct Quads {
  using V = __m256d;
  static constexpr int32_t kLanes = 4;
  static V Load(const double* p) { return _mm256_loadu_pd(p); }
  static V Widen(const float* p) { return LoadQuad(p); }
  static void StoreRounded(float* p, V v) { StoreQuad(p, v); }
  static void Store(double* p, V v) { _mm256_storeu_pd(p, v); }
  static V Keep(V v, int32_t first, int32_t end) {
    return _mm256_and_pd(v, _mm256_castsi256_pd(LaneMask(first, end)));
  }
  static void StoreLanes(double* p, V v, int32_t first, int32_t end) {
    _mm256_maskstore_pd(p, LaneMask(first, end), v);
  }
  static bool AnyBelow(V v, float bound) {
    return _mm256_movemask_pd(_mm256_cmp_pd(v, _mm256_set1_pd(bound), _CMP_LT_OQ)) != 0;
  }
  static void Deinterleave(const float* p, V& first, V& second) {
    const __m128 lo = _mm_loadu_ps(p);
    const __m128 hi = _mm_loadu_ps(p + 4);
    first = _mm256_cvtps_pd(_mm_shuffle_ps(lo, hi, _MM_SHUFFLE(2, 0, 2, 0)));
    second = _mm256_cvtps_pd(_mm_shuffle_ps(lo, hi, _MM_SHUFFLE(3, 1, 3, 1)));
  }
  static V RoundToFloat(V v) { return _mm256_cvtps_pd(_mm256_cvtpd_ps(v)); }
  static V Splat(double x) { return _mm256_set1_pd(x); }
  static V Gather(const float* p, int32_t stride) {
    const __m128d lo = _mm_set_pd(simd::HeldDouble(p + stride), simd::HeldDouble(p));
    const __m128d hi =
        _mm_set_pd(simd::HeldDouble(p + 3 * stride), simd::HeldDouble(p + 2 * stride));
    return _mm256_insertf128_pd(_mm256_castpd128_pd256(lo), hi, 1);
  }
};

}  // namespace

LOWVOX_ENCODER_SEARCH_TIER(Quads)

}  // namespace lowvox::avx

#endif  // LOWVOX_X86_KERNELS
