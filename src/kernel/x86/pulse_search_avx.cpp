// The AVX tier of the fixed-codebook search kernels (kernel_table.h): four sums or criteria per
// register, each lane doing the reference's operations in its order (no fused multiply-add).
// Compiled with -mavx (see avx.h).
#include "kernel/pulse_search.h"
#include "kernel/x86/avx.h"

#if defined(LOWVOX_X86_KERNELS)

namespace lowvox::avx {

// SearchPulsePair with the criterion of four second pulses at a time tested against the best so
// far: while none of the four wins, the best stays, so each would have lost in turn as well;
// from the first winner on the four go through the sequential rule one by one. The sums and
// products are those of the sequential loop, lane by lane.
void SearchPulsePair(int32_t tA, float& corr, float& ener, int32_t& iOut, int32_t& jOut,
                     const float* dPrime, const float* est, const float* energyA,
                     const float* energyB, const float* pairCorr) {
  const int32_t tB = (tA + 1) % kFcbTracks;
  const float* matrix = pairCorr + kFcbTrackPositions * kFcbTrackPositions * tA;
  alignas(32) double dB[kFcbTrackPositions], eB[kFcbTrackPositions];
  for (int32_t v = 0; v < kFcbTrackPositions; ++v) {
    dB[v] = dPrime[3 * v + tB];
    eB[v] = energyB[v];
  }
  PairSearchBest best = StartPairSearch(tA, tB);
  // The candidates of track tA in increasing order, gathered without a branch per position.
  int32_t rows[kFcbTrackPositions];
  int32_t count = 0;
  for (int32_t u = 0; u < kFcbTrackPositions; ++u) {
    rows[count] = u;
    count += est[3 * u + tA] < 0.0f ? 1 : 0;
  }
  const __m256d zero = _mm256_setzero_pd();
  for (int32_t r = 0; r < count; ++r) {
    const int32_t u = rows[r];
    const int32_t i = 3 * u + tA;
    const __m256d corrI = _mm256_set1_pd(static_cast<double>(corr) + dPrime[i]);
    const __m256d enerI = _mm256_set1_pd(static_cast<double>(ener) + energyA[u]);
    const float* row = matrix + kFcbTrackPositions * u;
    for (int32_t v0 = 0; v0 < kFcbTrackPositions; v0 += 4) {
      const __m256d c = _mm256_add_pd(corrI, _mm256_load_pd(dB + v0));
      const __m256d e = _mm256_add_pd(_mm256_add_pd(enerI, _mm256_load_pd(eB + v0)),
                                      _mm256_cvtps_pd(_mm_loadu_ps(row + v0)));
      const __m256d test =
          _mm256_sub_pd(_mm256_mul_pd(_mm256_mul_pd(c, c), _mm256_set1_pd(best.criterion.ener)),
                        _mm256_mul_pd(e, _mm256_set1_pd(best.criterion.corr2)));
      const int mask = _mm256_movemask_pd(_mm256_cmp_pd(test, zero, _CMP_GT_OQ));
      if (mask == 0) continue;
      alignas(32) double cl[4], el[4];
      _mm256_store_pd(cl, c);
      _mm256_store_pd(el, e);
      for (int32_t l = __builtin_ctz(static_cast<unsigned>(mask)); l < 4; ++l) {
        OfferPair(best, cl[l], el[l], i, 3 * (v0 + l) + tB);
      }
    }
  }
  FinishPairSearch(best, corr, ener, iOut, jOut);
}

// The correlation sums of all 48 positions with BackwardCorrelate's blocks (four neighbouring
// positions per register, three registers in flight, each sum ascending from +0); the two
// tracks' energies are read from them.
void TwoTrackEnergies(const float* hp, const float* filteredSum, int32_t tA, int32_t tB,
                      const float* sign, const float* halfEnergy, float* outA, float* outB) {
  alignas(32) double y[kFcbPositions], h[kFcbPositions], corr[kFcbPositions];
  for (int32_t k = 0; k < kFcbPositions; k += 4) {
    _mm256_store_pd(y + k, _mm256_cvtps_pd(_mm_loadu_ps(filteredSum + k)));
    _mm256_store_pd(h + k, _mm256_cvtps_pd(_mm_loadu_ps(hp + k)));
  }
  // 48 positions are whole blocks: every sum is formed.
  BackwardCorrelateBlocks(y, h, corr, 0, kFcbPositions);
  for (int32_t q = 0; q < kFcbTrackPositions; ++q) {
    const int32_t mA = kFcbTracks * q + tA;
    const int32_t mB = kFcbTracks * q + tB;
    outA[q] = static_cast<float>(halfEnergy[kFcbTrackPositions * tA + q] + sign[mA] * corr[mA]);
    outB[q] = static_cast<float>(halfEnergy[kFcbTrackPositions * tB + q] + sign[mB] * corr[mB]);
  }
}

}  // namespace lowvox::avx

#endif  // LOWVOX_X86_KERNELS
