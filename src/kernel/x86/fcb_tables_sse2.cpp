// The SSE2 tier of the fixed-codebook search's table kernels (kernel_table.h): two pair sums per
// register (see FcbPairCorrelations in sse2_pairs.h).
#include "kernel/x86/sse2_pairs.h"

#if defined(LOWVOX_X86_KERNELS)

namespace lowvox::sse2 {

void PairCorrelations(const float* hp, const float* sign, float* pairCorr, float* pairSums) {
  simd::FcbPairCorrelations<__m128d, simd::StorePair>(hp, sign, pairCorr, pairSums);
}

void SinglePulseEnergies(const float* pairSums, const float* halfEnergy, int32_t p, int32_t t,
                         float* out) {
  simd::FcbSinglePulseEnergies<__m128d, simd::LoadPair, simd::StorePair>(pairSums, halfEnergy, p, t,
                                                                        out);
}

}  // namespace lowvox::sse2

#endif  // LOWVOX_X86_KERNELS
