// The AVX tier of the fixed-codebook search kernels (kernel_table.h): four sums or criteria per
// register, each lane doing the reference's operations in its order (no fused multiply-add).
// Compiled with -mavx (see avx.h).
#include "kernel/pulse_search.h"
#include "kernel/x86/avx.h"

#if defined(LOWVOX_X86_KERNELS)

namespace lowvox::avx {

namespace {

// Bit m set for the positions m of track t.
constexpr uint64_t TrackBits(int32_t t) {
  uint64_t bits = 0;
  for (int32_t m = t; m < kFcbPositions; m += kFcbTracks) bits |= uint64_t{1} << m;
  return bits;
}
constexpr uint64_t kTrackBits[kFcbTracks] = {TrackBits(0), TrackBits(1), TrackBits(2)};

// The sums of every pair a search offers, in offering order: pair k (k = 16 r + v) has the r-th
// candidate first pulse and the second pulse of position index v, its correlation sum c[k],
// energy sum e[k], c2[k] = c[k] c[k] (OfferCandidate's corr2) and ratio[k], the criterion
// c2 / e in float (only a guide to where the winner is).
struct OfferedPairs {
  static constexpr int32_t kMax = kFcbTrackPositions * kFcbTrackPositions;
  alignas(32) double c[kMax], e[kMax], c2[kMax];
  alignas(32) float ratio[kMax];
  int32_t first[kFcbTrackPositions];
  int32_t rows = 0;
};

// The winner of the comparison series over the first `count` pairs in order, from (-1, 1):
// each group of four is tested against the best so far at once; while none wins, the best
// stays, so each would have lost in turn as well. When some win, the first of them (lane l) is
// the one the series takes first, the lanes before it losing as they did; the lanes after l are
// then tested against lane l, all at once again, and so on until none after the last winner
// beats it. Returns the winner's index, -1 when none won (inputs that are not numbers).
int32_t SequentialWinner(const OfferedPairs& pairs, int32_t count) {
  __m256d bestEner = _mm256_set1_pd(1.0), bestCorr2 = _mm256_set1_pd(-1.0);
  const __m256d zero = _mm256_setzero_pd();
  int32_t winner = -1;
  for (int32_t k = 0; k < count; k += 4) {
    const __m256d c2 = _mm256_load_pd(pairs.c2 + k);
    const __m256d e = _mm256_load_pd(pairs.e + k);
    const __m256d test = _mm256_sub_pd(_mm256_mul_pd(c2, bestEner), _mm256_mul_pd(e, bestCorr2));
    uint32_t wins =
        static_cast<uint32_t>(_mm256_movemask_pd(_mm256_cmp_pd(test, zero, _CMP_GT_OQ)));
    if (wins == 0) continue;
    int32_t lane;
    do {
      lane = __builtin_ctz(wins);
      bestCorr2 = _mm256_broadcast_sd(pairs.c2 + k + lane);
      bestEner = _mm256_broadcast_sd(pairs.e + k + lane);
      const __m256d next = _mm256_sub_pd(_mm256_mul_pd(c2, bestEner), _mm256_mul_pd(e, bestCorr2));
      wins = static_cast<uint32_t>(_mm256_movemask_pd(_mm256_cmp_pd(next, zero, _CMP_GT_OQ))) &
             (0xEu << lane);
    } while (wins != 0);
    winner = k + lane;
  }
  return winner;
}

// The first pair of the largest ratio, -1 when none equals the largest (not numbers).
int32_t LargestRatio(const OfferedPairs& pairs, int32_t count) {
  __m256 top = _mm256_load_ps(pairs.ratio);
  for (int32_t k = 8; k < count; k += 8) top = _mm256_max_ps(top, _mm256_load_ps(pairs.ratio + k));
  top = _mm256_max_ps(top, _mm256_permute2f128_ps(top, top, 1));
  top = _mm256_max_ps(top, _mm256_shuffle_ps(top, top, 0x4E));
  top = _mm256_max_ps(top, _mm256_shuffle_ps(top, top, 0xB1));
  for (int32_t k = 0; k < count; k += 8) {
    const int32_t at =
        _mm256_movemask_ps(_mm256_cmp_ps(_mm256_load_ps(pairs.ratio + k), top, _CMP_EQ_OQ));
    if (at != 0) return k + __builtin_ctz(static_cast<uint32_t>(at));
  }
  return -1;
}

// Whether pair g is the series' winner for certain: it beats the starting best and every pair
// before it, whichever of them is the best when g comes (so g takes over), and no pair after it
// beats g (so g stays). The tests are the series' own, g against pair k being
// fl(fl(c2[g] e[k]) - fl(e[g] c2[k])) > 0 and pair k against g the same difference negated (in
// the default rounding the negated operands give the negated result), so one difference D[k]
// per pair tells both: g must have D[k] < 0 before it and may not have D[k] > 0 after it.
bool CertainWinner(const OfferedPairs& pairs, int32_t count, int32_t g) {
  const double c2G = pairs.c2[g], eG = pairs.e[g];
  if (!(c2G * 1.0 - eG * -1.0 > 0.0)) return false;
  const __m256d c2g = _mm256_set1_pd(c2G), eg = _mm256_set1_pd(eG), zero = _mm256_setzero_pd();
  const auto difference = [&](int32_t k) {
    return _mm256_sub_pd(_mm256_mul_pd(_mm256_load_pd(pairs.c2 + k), eg),
                         _mm256_mul_pd(_mm256_load_pd(pairs.e + k), c2g));
  };
  // The groups of four before g's, g's own (lanes before and after g), and those after it.
  const int32_t own = g & ~3;
  __m256d bad = _mm256_setzero_pd();
  for (int32_t k = 0; k < own; k += 4) {
    bad = _mm256_or_pd(bad, _mm256_cmp_pd(difference(k), zero, _CMP_NLT_UQ));
  }
  const __m256d index = _mm256_set_pd(3.0, 2.0, 1.0, 0.0), at = _mm256_set1_pd(g - own);
  const __m256d d = difference(own);
  bad = _mm256_or_pd(bad, _mm256_andnot_pd(_mm256_cmp_pd(d, zero, _CMP_LT_OQ),
                                           _mm256_cmp_pd(index, at, _CMP_LT_OQ)));
  bad = _mm256_or_pd(bad, _mm256_and_pd(_mm256_cmp_pd(d, zero, _CMP_GT_OQ),
                                        _mm256_cmp_pd(index, at, _CMP_GT_OQ)));
  for (int32_t k = own + 4; k < count; k += 4) {
    bad = _mm256_or_pd(bad, _mm256_cmp_pd(difference(k), zero, _CMP_GT_OQ));
  }
  return _mm256_movemask_pd(bad) == 0;
}

}  // namespace

// SearchPulsePair in two passes: the sums of every pair first (four at a time, each lane the
// sequential loop's operations), then the winner of the comparison series. The pair of the
// largest criterion, found without the series, is the series' winner when CertainWinner shows
// it; only when it cannot (criteria equal or too close to tell apart in float) the series runs.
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
  // The candidates (est < 0) of track tA as bits, visited in increasing order.
  uint64_t candidates = 0;
  for (int32_t m = 0; m < kFcbPositions; m += 8) {
    const __m256 marked = _mm256_cmp_ps(_mm256_loadu_ps(est + m), _mm256_setzero_ps(), _CMP_LT_OQ);
    candidates |= static_cast<uint64_t>(static_cast<uint32_t>(_mm256_movemask_ps(marked))) << m;
  }
  candidates &= kTrackBits[tA];
  if (candidates == 0) {
    iOut = tA;
    jOut = tB;
    return;
  }
  OfferedPairs pairs;
  int32_t count = 0;
  for (; candidates != 0; candidates &= candidates - 1) {
    const int32_t i = __builtin_ctzll(candidates);
    const int32_t u = i / kFcbTracks;
    pairs.first[pairs.rows++] = i;
    const __m256d corrI = _mm256_set1_pd(static_cast<double>(corr) + dPrime[i]);
    const __m256d enerI = _mm256_set1_pd(static_cast<double>(ener) + energyA[u]);
    const float* row = matrix + kFcbTrackPositions * u;
    for (int32_t v0 = 0; v0 < kFcbTrackPositions; v0 += 8, count += 8) {
      __m128 c2f[2], ef[2];
      for (int32_t h = 0; h < 2; ++h) {
        const int32_t v = v0 + 4 * h;
        const __m256d c = _mm256_add_pd(corrI, _mm256_load_pd(dB + v));
        const __m256d e = _mm256_add_pd(_mm256_add_pd(enerI, _mm256_load_pd(eB + v)),
                                        _mm256_cvtps_pd(_mm_loadu_ps(row + v)));
        const __m256d c2 = _mm256_mul_pd(c, c);
        _mm256_store_pd(pairs.c + count + 4 * h, c);
        _mm256_store_pd(pairs.e + count + 4 * h, e);
        _mm256_store_pd(pairs.c2 + count + 4 * h, c2);
        c2f[h] = _mm256_cvtpd_ps(c2);
        ef[h] = _mm256_cvtpd_ps(e);
      }
      const __m256 num = _mm256_insertf128_ps(_mm256_castps128_ps256(c2f[0]), c2f[1], 1);
      const __m256 den = _mm256_insertf128_ps(_mm256_castps128_ps256(ef[0]), ef[1], 1);
      _mm256_store_ps(pairs.ratio + count, _mm256_div_ps(num, den));
    }
  }
  int32_t winner = LargestRatio(pairs, count);
  if (winner < 0 || !CertainWinner(pairs, count, winner)) winner = SequentialWinner(pairs, count);
  FinishOfferedPairs(pairs, winner, tA, tB, corr, ener, iOut, jOut);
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

  // The quadruples p0 + 6 j, j = 0..kQuads-1, side by side from term k on: each takes its terms
  // while all its lanes have them, the one that runs out first (the last) then its last terms
  // alone, and the others go on. The terms go round a loop (p0 is a value, not a constant), so
  // that the code stays small enough to stay in the processor's caches beside the search's.
  template <int32_t kQuads>
  void Run(__m256d* acc, int32_t p0, int32_t k) const {
    constexpr int32_t kLast = kQuads - 1;
    const int32_t end = 44 - (p0 + 6 * kLast);
    const double* first = At(p0);
#pragma GCC unroll 1
    for (; k < end; ++k) {
      const __m256d hk = _mm256_set1_pd(h[k]);
#pragma GCC unroll 8
      for (int32_t j = 0; j < kQuads; ++j) {
        acc[j] = _mm256_add_pd(acc[j], _mm256_mul_pd(_mm256_load_pd(first + 4 * (6 * j + k)), hk));
      }
    }
    acc[kLast] = LastTerms(acc[kLast], p0 + 6 * kLast);
    if constexpr (kQuads > 1) Run<kQuads - 1>(acc, p0, k);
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
  // h[48] = 0 (read by the first lane of p = -1 only).
  alignas(32) double h[kFcbPositions + 4];
  for (int32_t k = 0; k < kFcbPositions; k += 4) _mm256_store_pd(h + k, LoadQuad(hp + k));
  _mm256_store_pd(h + kFcbPositions, _mm256_setzero_pd());
  // quads + 4 (x + 1) = (f[x], f[x + 1], f[x + 3], f[x + 4]) for x = -1..47, f the filtered sum
  // widened, zero outside 0..47: for x = k..k+3 shuffled from the floats k..k+7 in registers,
  // so that every quadruple goes to memory in one aligned store and comes back in one load.
  alignas(32) double quads[4 * (kFcbPositions + 1)];
  const __m128 none = _mm_setzero_ps();
  __m128 lo = _mm_loadu_ps(filteredSum);
  // (lo3 of the previous block (zero before 0), lo0, lo1, lo2) for x = -1.
  const __m128 first =
      _mm_castsi128_ps(_mm_alignr_epi8(_mm_castps_si128(lo), _mm_castps_si128(none), 12));
  _mm256_store_pd(quads, _mm256_cvtps_pd(_mm_shuffle_ps(first, lo, _MM_SHUFFLE(3, 2, 1, 0))));
  for (int32_t k = 0; k < kFcbPositions; k += 4) {
    const __m128 hi = k + 4 < kFcbPositions ? _mm_loadu_ps(filteredSum + k + 4) : none;
    // (lo3, hi0, hi1, hi2)
    const __m128 mid =
        _mm_castsi128_ps(_mm_alignr_epi8(_mm_castps_si128(hi), _mm_castps_si128(lo), 12));
    double* q = quads + 4 * (k + 1);
    _mm256_store_pd(q, _mm256_cvtps_pd(_mm_shuffle_ps(lo, mid, _MM_SHUFFLE(1, 0, 1, 0))));
    _mm256_store_pd(q + 4, _mm256_cvtps_pd(_mm_shuffle_ps(lo, hi, _MM_SHUFFLE(1, 0, 2, 1))));
    _mm256_store_pd(q + 8, _mm256_cvtps_pd(_mm_shuffle_ps(lo, hi, _MM_SHUFFLE(2, 1, 3, 2))));
    _mm256_store_pd(q + 12, _mm256_cvtps_pd(_mm_shuffle_ps(mid, hi, _MM_SHUFFLE(3, 2, 1, 0))));
    lo = hi;
  }
  const QuadSums sums{quads, h};
  __m256d acc[8];
  for (__m256d& a : acc) a = _mm256_setzero_pd();
  // The first quadruple's position: tA, or -1 for tA = 2.
  sums.Run<8>(acc, tA == 2 ? -1 : tA, 0);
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
  if (tA == 2)
    corrA[kFcbTrackPositions] = 0.0 + static_cast<double>(filteredSum[kFcbPositions - 1]) * h[0];
  const auto finish = [&](int32_t t, const double* sums, float* out) {
    const float* half = halfEnergy + kFcbTrackPositions * t;
    for (int32_t q = 0; q < kFcbTrackPositions; q += 4) {
      const float* sg = sign + kFcbTracks * q + t;
      const __m256d signs = _mm256_cvtps_pd(_mm_set_ps(sg[9], sg[6], sg[3], sg[0]));
      StoreQuad(out + q,
                _mm256_add_pd(LoadQuad(half + q), _mm256_mul_pd(signs, _mm256_loadu_pd(sums + q))));
    }
  };
  finish(tA, corrA + 1, outA);
  finish(tB, corrB, outB);
}

}  // namespace lowvox::avx

#endif  // LOWVOX_X86_KERNELS
