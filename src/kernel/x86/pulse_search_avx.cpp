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

namespace {

// The correlation sums of TwoTrackEnergies in quadruples of positions (p, p + 1, p + 3, p + 4),
// one sum per lane, read from a table of those quadruples of filteredSum (quads + 4 (x + 1) holds
// the quadruple from position x): the lanes have the terms k = 0..47-p, 47-p-1, 47-p-3 and
// 47-p-4, ascending from +0.
struct QuadSums {
  const double* quads;
  const double* h;

  const double* At(int32_t x) const { return quads + 4 * (x + 1); }

  // Term k of all four lanes.
  __m256d Term(__m256d acc, int32_t p, int32_t k, __m256d hk) const {
    return _mm256_add_pd(acc, _mm256_mul_pd(_mm256_load_pd(At(p + k)), hk));
  }
  // The last four terms, k = 44-p..47-p, each to the lanes that have it; the other lanes keep
  // their sums (a blend, not an added zero, so that no value of the inputs can change them).
  template <int kLanes>
  __m256d LastTerm(__m256d acc, int32_t p, int32_t k) const {
    return _mm256_blend_pd(acc, Term(acc, p, k, _mm256_set1_pd(h[k])), kLanes);
  }
  __m256d LastTerms(__m256d acc, int32_t p) const {
    acc = LastTerm<0b0111>(acc, p, 44 - p);
    acc = LastTerm<0b0011>(acc, p, 45 - p);
    acc = LastTerm<0b0011>(acc, p, 46 - p);
    return LastTerm<0b0001>(acc, p, 47 - p);
  }

  // The quadruples kP0 + 6 j, j = 0..kQuads-1, side by side from term k on: each takes its terms
  // while all its lanes have them, the one that runs out first (the last) then its last terms
  // alone, and the others go on.
  template <int32_t kP0, int32_t kQuads>
  void Run(__m256d* acc, int32_t k) const {
    constexpr int32_t p0 = kP0;
    constexpr int32_t kLast = kQuads - 1;
    constexpr int32_t end = 44 - (p0 + 6 * kLast);
    for (; k < end; ++k) {
      const __m256d hk = _mm256_set1_pd(h[k]);
#pragma GCC unroll 8
      for (int32_t j = 0; j < kQuads; ++j) acc[j] = Term(acc[j], p0 + 6 * j, k, hk);
    }
    acc[kLast] = LastTerms(acc[kLast], p0 + 6 * kLast);
    if constexpr (kQuads > 1) Run<kP0, kQuads - 1>(acc, k);
  }
};

}  // namespace

// The correlation sums of the two tracks' positions only. Positions m of track tA and m + 1 of
// track tB neighbour each other, so a register holds two such pairs, (p, p + 1, p + 3, p + 4):
// eight registers from p = tA (p = -1 for tA = 2, whose first lane is no position and is left
// out) cover every position but 47 of track 2, and run side by side, so that eight chains of
// additions are in flight. Each sum runs over ascending k from +0 in its lane.
void TwoTrackEnergies(const float* hp, const float* filteredSum, int32_t tA, int32_t tB,
                      const float* sign, const float* halfEnergy, float* outA, float* outB) {
  // y[x + 1] = filteredSum[x] for x = 0..47, zeros at x = -1 and from 48 on; h[48] = 0 (read by
  // the first lane of p = -1 only).
  alignas(32) double y[kFcbPositions + 8] = {}, h[kFcbPositions + 4] = {};
  for (int32_t k = 0; k < kFcbPositions; k += 4) {
    _mm256_storeu_pd(y + 1 + k, LoadQuad(filteredSum + k));
    _mm256_store_pd(h + k, LoadQuad(hp + k));
  }
  alignas(32) double quads[4 * (kFcbPositions + 1)];
  for (int32_t x = -1; x < kFcbPositions; ++x) {
    _mm256_store_pd(quads + 4 * (x + 1),
                    _mm256_insertf128_pd(_mm256_castpd128_pd256(_mm_loadu_pd(y + x + 1)),
                                         _mm_loadu_pd(y + x + 4), 1));
  }
  const QuadSums sums{quads, h};
  const int32_t p0 = tA == 2 ? -1 : tA;
  __m256d acc[8];
  for (__m256d& a : acc) a = _mm256_setzero_pd();
  // The first quadruple's position as a constant, so that every offset is one.
  if (tA == 0) {
    sums.Run<0, 8>(acc, 0);
  } else if (tA == 1) {
    sums.Run<1, 8>(acc, 0);
  } else {
    sums.Run<-1, 8>(acc, 0);
  }
  // corr[m + 1] = the sum of position m.
  double corr[kFcbPositions + 2];
  double* at = corr;
  for (int32_t j = 0; j < 8; ++j) {
    alignas(32) double lane[4];
    _mm256_store_pd(lane, acc[j]);
    const int32_t p = p0 + 6 * j;
    at[p + 1] = lane[0];
    at[p + 2] = lane[1];
    at[p + 4] = lane[2];
    at[p + 5] = lane[3];
  }
  if (tA == 2) at[kFcbPositions] = 0.0 + y[kFcbPositions] * h[0];
  for (int32_t q = 0; q < kFcbTrackPositions; ++q) {
    const int32_t mA = kFcbTracks * q + tA;
    const int32_t mB = kFcbTracks * q + tB;
    outA[q] = static_cast<float>(halfEnergy[kFcbTrackPositions * tA + q] + sign[mA] * at[mA + 1]);
    outB[q] = static_cast<float>(halfEnergy[kFcbTrackPositions * tB + q] + sign[mB] * at[mB + 1]);
  }
}

}  // namespace lowvox::avx

#endif  // LOWVOX_X86_KERNELS
