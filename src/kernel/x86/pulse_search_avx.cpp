// The AVX tier of the fixed-codebook search kernels (kernel_table.h): four sums or criteria per
// register, each lane doing the reference's operations in its order (no fused multiply-add).
// Compiled with -mavx (see avx.h).
#include "kernel/pulse_search.h"
#include "kernel/x86/avx.h"

#if defined(LOWVOX_X86_KERNELS)

namespace lowvox::avx {

namespace {

// The running winner of a pair search (PairSearchBest) in the low lanes of SSE registers, so that
// a candidate is offered without a branch: the comparison rule's products and difference as
// OfferCandidate forms them, and the winner's values taken over by blends. pair holds
// 256 i + j of the winner, -1 while none has won.
struct BlendedPairBest {
  __m128d corr2 = _mm_set_sd(-1.0);
  __m128d ener = _mm_set_sd(1.0);
  __m128d corr = _mm_setzero_pd();
  __m128d pair = _mm_set_sd(-1.0);

  void Offer(__m128d c, __m128d e, __m128d pairCode) {
    const __m128d c2 = _mm_mul_sd(c, c);
    const __m128d test = _mm_sub_sd(_mm_mul_sd(c2, ener), _mm_mul_sd(e, corr2));
    const __m128d win = _mm_cmpgt_sd(test, _mm_setzero_pd());
    corr2 = _mm_blendv_pd(corr2, c2, win);
    ener = _mm_blendv_pd(ener, e, win);
    corr = _mm_blendv_pd(corr, c, win);
    pair = _mm_blendv_pd(pair, pairCode, win);
  }
  // The four lanes of c, e and pairCode offered in lane order.
  void OfferLanes(__m256d c, __m256d e, __m256d pairCode) {
    const __m128d cLow = _mm256_castpd256_pd128(c), cHigh = _mm256_extractf128_pd(c, 1);
    const __m128d eLow = _mm256_castpd256_pd128(e), eHigh = _mm256_extractf128_pd(e, 1);
    const __m128d pLow = _mm256_castpd256_pd128(pairCode);
    const __m128d pHigh = _mm256_extractf128_pd(pairCode, 1);
    Offer(cLow, eLow, pLow);
    Offer(_mm_unpackhi_pd(cLow, cLow), _mm_unpackhi_pd(eLow, eLow), _mm_unpackhi_pd(pLow, pLow));
    Offer(cHigh, eHigh, pHigh);
    Offer(_mm_unpackhi_pd(cHigh, cHigh), _mm_unpackhi_pd(eHigh, eHigh),
          _mm_unpackhi_pd(pHigh, pHigh));
  }
};

// Bit m set for the positions m of track t.
constexpr uint64_t TrackBits(int32_t t) {
  uint64_t bits = 0;
  for (int32_t m = t; m < kFcbPositions; m += kFcbTracks) bits |= uint64_t{1} << m;
  return bits;
}
constexpr uint64_t kTrackBits[kFcbTracks] = {TrackBits(0), TrackBits(1), TrackBits(2)};

}  // namespace

// SearchPulsePair with the criterion of four second pulses at a time tested against the best so
// far: while none of the four wins, the best stays, so each would have lost in turn as well.
// When one wins, the four go through the sequential rule one by one (those before the first
// winner lose again), without branches. The sums and products are those of the sequential loop,
// lane by lane.
void SearchPulsePair(int32_t tA, float& corr, float& ener, int32_t& iOut, int32_t& jOut,
                     const float* dPrime, const float* est, const float* energyA,
                     const float* energyB, const float* pairCorr) {
  const int32_t tB = (tA + 1) % kFcbTracks;
  const float* matrix = pairCorr + kFcbTrackPositions * kFcbTrackPositions * tA;
  alignas(32) double dB[kFcbTrackPositions], eB[kFcbTrackPositions], jB[kFcbTrackPositions];
  for (int32_t v = 0; v < kFcbTrackPositions; ++v) {
    dB[v] = dPrime[3 * v + tB];
    eB[v] = energyB[v];
    jB[v] = 3 * v + tB;
  }
  // The candidates (est < 0) of track tA as bits, visited in increasing order.
  uint64_t candidates = 0;
  for (int32_t m = 0; m < kFcbPositions; m += 8) {
    const __m256 marked = _mm256_cmp_ps(_mm256_loadu_ps(est + m), _mm256_setzero_ps(), _CMP_LT_OQ);
    candidates |= static_cast<uint64_t>(static_cast<uint32_t>(_mm256_movemask_ps(marked))) << m;
  }
  candidates &= kTrackBits[tA];
  BlendedPairBest best;
  __m256d bestEner = _mm256_set1_pd(1.0), bestCorr2 = _mm256_set1_pd(-1.0);
  const __m256d zero = _mm256_setzero_pd();
  for (; candidates != 0; candidates &= candidates - 1) {
    const int32_t i = __builtin_ctzll(candidates);
    const int32_t u = i / kFcbTracks;
    const __m256d corrI = _mm256_set1_pd(static_cast<double>(corr) + dPrime[i]);
    const __m256d enerI = _mm256_set1_pd(static_cast<double>(ener) + energyA[u]);
    const __m256d rowCode = _mm256_set1_pd(256.0 * i);
    const float* row = matrix + kFcbTrackPositions * u;
    for (int32_t v0 = 0; v0 < kFcbTrackPositions; v0 += 4) {
      const __m256d c = _mm256_add_pd(corrI, _mm256_load_pd(dB + v0));
      const __m256d e = _mm256_add_pd(_mm256_add_pd(enerI, _mm256_load_pd(eB + v0)),
                                      _mm256_cvtps_pd(_mm_loadu_ps(row + v0)));
      const __m256d test = _mm256_sub_pd(_mm256_mul_pd(_mm256_mul_pd(c, c), bestEner),
                                         _mm256_mul_pd(e, bestCorr2));
      if (_mm256_movemask_pd(_mm256_cmp_pd(test, zero, _CMP_GT_OQ)) == 0) continue;
      best.OfferLanes(c, e, _mm256_add_pd(rowCode, _mm256_load_pd(jB + v0)));
      bestEner = _mm256_set1_pd(_mm_cvtsd_f64(best.ener));
      bestCorr2 = _mm256_set1_pd(_mm_cvtsd_f64(best.corr2));
    }
  }
  // FinishPairSearch: the winner, or (tA, tB) and the sums as they were when none won.
  const double pair = _mm_cvtsd_f64(best.pair);
  if (pair >= 0.0) {
    const int32_t code = static_cast<int32_t>(pair);
    iOut = code >> 8;
    jOut = code & 255;
    corr = static_cast<float>(_mm_cvtsd_f64(best.corr));
    ener = static_cast<float>(_mm_cvtsd_f64(best.ener));
  } else {
    iOut = tA;
    jOut = tB;
  }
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
                    _mm256_insertf128_pd(_mm256_castpd128_pd256(_mm_loadu_pd(y + (x + 1))),
                                         _mm_loadu_pd(y + (x + 4)), 1));
  }
  const QuadSums sums{quads, h};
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
  // Two neighbouring registers hold four sums of each track in order: (A0 B0 A1 B1) and
  // (A2 B2 A3 B3) give (A0 A1 A2 A3) and (B0 B1 B2 B3). For tA = 2 the first track's sums start
  // one position index early (the unused lane of p = -1), so corrA[q + 1] holds index q.
  alignas(32) double corrA[kFcbTrackPositions + 4], corrB[kFcbTrackPositions];
  double* sumsA = tA == 2 ? corrA : corrA + 1;
  for (int32_t j = 0; j < 8; j += 2) {
    const __m256d low = _mm256_permute2f128_pd(acc[j], acc[j + 1], 0x20);
    const __m256d high = _mm256_permute2f128_pd(acc[j], acc[j + 1], 0x31);
    _mm256_storeu_pd(sumsA + 2 * j, _mm256_unpacklo_pd(low, high));
    _mm256_store_pd(corrB + 2 * j, _mm256_unpackhi_pd(low, high));
  }
  if (tA == 2) corrA[kFcbTrackPositions] = 0.0 + y[kFcbPositions] * h[0];
  const auto finish = [&](int32_t t, const double* sums, float* out) {
    const float* half = halfEnergy + kFcbTrackPositions * t;
    for (int32_t q = 0; q < kFcbTrackPositions; q += 4) {
      const float* sg = sign + kFcbTracks * q + t;
      const __m256d signs = _mm256_cvtps_pd(_mm_set_ps(sg[9], sg[6], sg[3], sg[0]));
      StoreQuad(out + q, _mm256_add_pd(LoadQuad(half + q),
                                       _mm256_mul_pd(signs, _mm256_loadu_pd(sums + q))));
    }
  };
  finish(tA, corrA + 1, outA);
  finish(tB, corrB, outB);
}

}  // namespace lowvox::avx

#endif  // LOWVOX_X86_KERNELS
