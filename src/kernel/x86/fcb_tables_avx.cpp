// The AVX tier of the fixed-codebook search's table kernels (kernel_table.h): four pair sums per
// register (see FcbPairCorrelations in sse2_pairs.h); compiled with -mavx.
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
};

}  // namespace

void PairCorrelations(const float* hp, const float* sign, float* pairCorr, float* pairSums) {
  simd::FcbPairCorrelations<Quads>(hp, sign, pairCorr, pairSums);
}

void SinglePulseEnergies(const float* pairSums, const float* halfEnergy, int32_t p, int32_t t,
                         float* out) {
  simd::FcbSinglePulseEnergies<Quads>(pairSums, halfEnergy, p, t, out);
}

}  // namespace lowvox::avx

#endif  // LOWVOX_X86_KERNELS
