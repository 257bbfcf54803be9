// The AVX tier of the fixed-codebook search's table kernels (kernel_table.h): four pair sums per
// register (see FcbPairCorrelations in sse2_pairs.h); compiled with -mavx.
#include "kernel/x86/avx.h"

#if defined(LOWVOX_X86_KERNELS)

namespace lowvox::avx {

void PairCorrelations(const float* hp, const float* sign, float* pairCorr, float* pairSums) {
  simd::FcbPairCorrelations<__m256d, StoreQuad>(hp, sign, pairCorr, pairSums);
}

void SinglePulseEnergies(const float* pairSums, const float* halfEnergy, int32_t p, int32_t t,
                         float* out) {
  simd::FcbSinglePulseEnergies<__m256d, LoadQuad, StoreQuad>(pairSums, halfEnergy, p, t, out);
}

}  // namespace lowvox::avx

#endif  // LOWVOX_X86_KERNELS
