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

// The correlation sums of the two tracks' positions only. Positions m of track tA and m + 1 of
// track tB neighbour each other, so a register holds two such pairs, (p, p + 1, p + 3, p + 4),
// read from a table of those quadruples of filteredSum; two registers (pairs six positions apart)
// keep two chains of additions in flight. Each sum runs over ascending k from +0 in its lane,
// the longer ones finishing alone; with tA = 2 the positions 0, 44, 45 and 47 left over are
// summed one by one.
void TwoTrackEnergies(const float* hp, const float* filteredSum, int32_t tA, int32_t tB,
                      const float* sign, const float* halfEnergy, float* outA, float* outB) {
  constexpr int32_t kQuadEntries = kFcbPositions + 8;
  alignas(32) double y[kFcbPositions + 8] = {}, h[kFcbPositions];
  for (int32_t k = 0; k < kFcbPositions; k += 4) {
    _mm256_storeu_pd(y + k, LoadQuad(filteredSum + k));
    _mm256_store_pd(h + k, LoadQuad(hp + k));
  }
  alignas(32) double quads[4 * kQuadEntries];
  for (int32_t x = 0; x < kFcbPositions; ++x) {
    _mm256_store_pd(quads + 4 * x, _mm256_insertf128_pd(_mm256_castpd128_pd256(_mm_loadu_pd(y + x)),
                                                        _mm_loadu_pd(y + x + 3), 1));
  }
  double corr[kFcbPositions + 2];
  // The sum of position m from term `from` on, lane holding the terms before.
  const auto finish = [&](int32_t m, int32_t from, double lane) {
    for (int32_t k = from; k < kFcbPositions - m; ++k) lane += y[m + k] * h[k];
    corr[m] = lane;
  };
  const auto finishQuad = [&](int32_t p, __m256d acc, int32_t from) {
    alignas(32) double lane[4];
    _mm256_store_pd(lane, acc);
    finish(p, from, lane[0]);
    finish(p + 1, from, lane[1]);
    finish(p + 3, from, lane[2]);
    finish(p + 4, from, lane[3]);
  };
  // Quadruples from p = tA while p + 4 <= 47: eight for tA = 0, 1, seven for tA = 2.
  const int32_t quadCount = tA == 2 ? 7 : 8;
  int32_t i = 0;
  for (; i + 1 < quadCount; i += 2) {
    const int32_t p = 6 * i + tA;
    const int32_t common = kFcbPositions - (p + 10);  // the second quadruple's common length
    __m256d acc0 = _mm256_setzero_pd(), acc1 = _mm256_setzero_pd();
    int32_t k = 0;
    for (; k < common; ++k) {
      const __m256d hk = _mm256_set1_pd(h[k]);
      acc0 = _mm256_add_pd(acc0, _mm256_mul_pd(_mm256_load_pd(quads + 4 * (p + k)), hk));
      acc1 = _mm256_add_pd(acc1, _mm256_mul_pd(_mm256_load_pd(quads + 4 * (p + 6 + k)), hk));
    }
    for (; k < common + 6; ++k) {
      acc0 = _mm256_add_pd(acc0, _mm256_mul_pd(_mm256_load_pd(quads + 4 * (p + k)),
                                               _mm256_set1_pd(h[k])));
    }
    finishQuad(p, acc0, common + 6);
    finishQuad(p + 6, acc1, common);
  }
  if (i < quadCount) {
    const int32_t p = 6 * i + tA;
    const int32_t common = kFcbPositions - (p + 4);
    __m256d acc = _mm256_setzero_pd();
    for (int32_t k = 0; k < common; ++k) {
      acc = _mm256_add_pd(acc, _mm256_mul_pd(_mm256_load_pd(quads + 4 * (p + k)),
                                             _mm256_set1_pd(h[k])));
    }
    finishQuad(p, acc, common);
  }
  if (tA == 2) {
    constexpr int32_t kLeftOver[4] = {0, 44, 45, 47};
    for (const int32_t m : kLeftOver) finish(m, 0, 0.0);
  }
  for (int32_t q = 0; q < kFcbTrackPositions; ++q) {
    const int32_t mA = kFcbTracks * q + tA;
    const int32_t mB = kFcbTracks * q + tB;
    outA[q] = static_cast<float>(halfEnergy[kFcbTrackPositions * tA + q] + sign[mA] * corr[mA]);
    outB[q] = static_cast<float>(halfEnergy[kFcbTrackPositions * tB + q] + sign[mB] * corr[mB]);
  }
}

}  // namespace lowvox::avx

#endif  // LOWVOX_X86_KERNELS
