// The SSE2 tier of the fixed-codebook search's table kernels (kernel_table.h): two pair sums per
// register (see FcbPairCorrelations in sse2_pairs.h).
#include "kernel/x86/sse2_pairs.h"

#if defined(LOWVOX_X86_KERNELS)

namespace lowvox::sse2 {

namespace {

// The two-lane counterpart of Quads in the AVX tier: the shared templates do the work and reach
// the registers through these members, so both must offer the same operations with the same
// meaning.
struct Pairs {
  using V = __m128d;
  static constexpr int32_t kLanes = 2;
  static V Load(const double* p) { return _mm_loadu_pd(p); }
  static V Widen(const float* p) { return simd::LoadPair(p); }
  static void StoreRounded(float* p, V v) { simd::StorePair(p, v); }
  static void Store(double* p, V v) { _mm_storeu_pd(p, v); }
  // Lanes outside first..end-1 become +0, which adds nothing to a sum; Keep(v, 0, 1) gives {v[0],
  // 0}.
  static V Keep(V v, int32_t first, int32_t end) {
    const __m128d lo = first == 0 && end > 0 ? v : _mm_setzero_pd();
    const __m128d hi = first <= 1 && end > 1 ? v : _mm_setzero_pd();
    return _mm_move_sd(hi, lo);
  }
  // Doubles outside the range are not written at all, so neighbouring data survives; an empty
  // range stores nothing.
  static void StoreLanes(double* p, V v, int32_t first, int32_t end) {
    if (first == 0 && end > 0) _mm_storel_pd(p, v);
    if (first <= 1 && end > 1) _mm_storeh_pd(p + 1, v);
  }
};

}  // namespace

void PairCorrelations(const float* hp, const float* sign, float* pairCorr, float* pairSums) {
  simd::FcbPairCorrelations<Pairs>(hp, sign, pairCorr, pairSums);
}

void SinglePulseEnergies(const float* pairSums, const float* halfEnergy, int32_t p, int32_t t,
                         float* out) {
  simd::FcbSinglePulseEnergies<Pairs>(pairSums, halfEnergy, p, t, out);
}

}  // namespace lowvox::sse2

#endif  // LOWVOX_X86_KERNELS
