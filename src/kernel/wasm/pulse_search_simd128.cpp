// The WebAssembly tier of the fixed-codebook search kernels (kernel_table.h): the SSE2 tier's
// forms on f64x2 and f32x4 registers.
#include "kernel/wasm/simd128_pairs.h"

#if defined(LOWVOX_WASM_KERNELS)

#include "kernel/pulse_search.h"

namespace lowvox::wasm {

using simd128::Pair;

namespace {

// The sums of every pair a search offers, in offering order: pair k (k = 16 r + v) has the r-th
// candidate first pulse and the second pulse of position index v, its correlation sum c[k],
// energy sum e[k], c2[k] = c[k] c[k] (OfferCandidate's corr2) and ratio[k], the criterion
// c2 / e in float (only a guide to where the winner is).
struct OfferedPairs {
  static constexpr int32_t kMax = kFcbTrackPositions * kFcbTrackPositions;
  alignas(16) double c[kMax], e[kMax], c2[kMax];
  alignas(16) float ratio[kMax];
  int32_t first[kFcbTrackPositions];
};

// c2 e' - e c2' > 0 in each lane (the series' test of (c2, e) against the best (c2', e')), as
// the lanes' bits.
static inline uint32_t Beats(v128_t c2, v128_t e, v128_t bestCorr2, v128_t bestEner) {
  const v128_t test = wasm_f64x2_sub(wasm_f64x2_mul(c2, bestEner), wasm_f64x2_mul(e, bestCorr2));
  return wasm_i64x2_bitmask(wasm_f64x2_gt(test, wasm_f64x2_splat(0.0)));
}

// The winner of the comparison series over the first `count` pairs in order, from (-1, 1), as
// the AVX tier's: each pair of pairs is tested against the best so far at once; while neither
// wins, the best stays, so each would have lost in turn as well. When the first wins, the second
// is then tested against it. Returns the winner's index, -1 when none won (inputs that are not
// numbers).
int32_t SequentialWinner(const OfferedPairs& pairs, int32_t count) {
  v128_t bestEner = wasm_f64x2_splat(1.0), bestCorr2 = wasm_f64x2_splat(-1.0);
  int32_t winner = -1;
  for (int32_t k = 0; k < count; k += 2) {
    const v128_t c2 = wasm_v128_load(pairs.c2 + k);
    const v128_t e = wasm_v128_load(pairs.e + k);
    const uint32_t wins = Beats(c2, e, bestCorr2, bestEner);
    if (wins == 0) continue;
    int32_t lane = (wins & 1u) != 0 ? 0 : 1;
    if (lane == 0) {
      const v128_t c2First = wasm_f64x2_splat(pairs.c2[k]), eFirst = wasm_f64x2_splat(pairs.e[k]);
      lane = (Beats(c2, e, c2First, eFirst) & 2u) != 0 ? 1 : 0;
    }
    bestCorr2 = wasm_f64x2_splat(pairs.c2[k + lane]);
    bestEner = wasm_f64x2_splat(pairs.e[k + lane]);
    winner = k + lane;
  }
  return winner;
}

// The first pair of the largest ratio, -1 when none equals the largest (not numbers).
int32_t LargestRatio(const OfferedPairs& pairs, int32_t count) {
  v128_t top = wasm_v128_load(pairs.ratio);
  for (int32_t k = 4; k < count; k += 4) top = wasm_f32x4_pmax(wasm_v128_load(pairs.ratio + k), top);
  top = wasm_f32x4_pmax(wasm_i32x4_shuffle(top, top, 2, 3, 0, 1), top);
  top = wasm_f32x4_pmax(wasm_i32x4_shuffle(top, top, 1, 0, 3, 2), top);
  for (int32_t k = 0; k < count; k += 4) {
    const uint32_t at = wasm_i32x4_bitmask(wasm_f32x4_eq(wasm_v128_load(pairs.ratio + k), top));
    if (at != 0) return k + __builtin_ctz(at);
  }
  return -1;
}

// Whether pair g is the series' winner for certain (see the AVX tier): it beats the starting
// best and every pair before it, whichever of them is the best when g comes, and no pair after it
// beats g. One difference D[k] = fl(fl(c2[k] e[g]) - fl(e[k] c2[g])) per pair tells both: the
// series' test of g against k is -D[k] > 0 and of k against g D[k] > 0, so g must have D[k] < 0
// before it and may not have D[k] > 0 after it.
bool CertainWinner(const OfferedPairs& pairs, int32_t count, int32_t g) {
  const double c2G = pairs.c2[g], eG = pairs.e[g];
  if (!(c2G * 1.0 - eG * -1.0 > 0.0)) return false;
  const v128_t c2g = wasm_f64x2_splat(c2G), eg = wasm_f64x2_splat(eG), zero = wasm_f64x2_splat(0.0);
  const auto difference = [&](int32_t k) {
    return wasm_f64x2_sub(wasm_f64x2_mul(wasm_v128_load(pairs.c2 + k), eg),
                          wasm_f64x2_mul(wasm_v128_load(pairs.e + k), c2g));
  };
  // The pairs of pairs before g's, g's own (the other lane), and those after it.
  const int32_t own = g & ~1;
  v128_t bad = wasm_i64x2_splat(0);
  for (int32_t k = 0; k < own; k += 2) {
    bad = wasm_v128_or(bad, wasm_v128_not(wasm_f64x2_lt(difference(k), zero)));
  }
  for (int32_t k = own + 2; k < count; k += 2) {
    bad = wasm_v128_or(bad, wasm_f64x2_gt(difference(k), zero));
  }
  const v128_t d = difference(own);
  const double other = g == own ? wasm_f64x2_extract_lane(d, 1) : wasm_f64x2_extract_lane(d, 0);
  const bool ownBad = g == own ? other > 0.0 : !(other < 0.0);
  return !ownBad && !wasm_v128_any_true(bad);
}

}  // namespace

// SearchPulsePair in two passes, as the AVX tier's: the sums of every pair first (two at a time,
// each lane the sequential loop's operations), then the winner of the comparison series. The
// pair of the largest criterion, found without the series, is the series' winner when
// CertainWinner shows it; only when it cannot (criteria equal or too close to tell apart in
// float) the series runs.
void SearchPulsePair(int32_t tA, float& corr, float& ener, int32_t& iOut, int32_t& jOut,
                     const float* dPrime, const float* est, const float* energyA,
                     const float* energyB, const float* pairCorr) {
  const int32_t tB = (tA + 1) % kFcbTracks;
  const float* matrix = pairCorr + kFcbTrackPositions * kFcbTrackPositions * tA;
  alignas(16) double dB[kFcbTrackPositions], eB[kFcbTrackPositions];
  for (int32_t v = 0; v < kFcbTrackPositions; ++v) {
    dB[v] = dPrime[kFcbTracks * v + tB];
    eB[v] = energyB[v];
  }
  OfferedPairs pairs;
  int32_t rows = 0;
  for (int32_t u = 0; u < kFcbTrackPositions; ++u) {
    pairs.first[rows] = kFcbTracks * u + tA;
    rows += est[kFcbTracks * u + tA] < 0.0f ? 1 : 0;
  }
  if (rows == 0) {
    iOut = tA;
    jOut = tB;
    return;
  }
  int32_t count = 0;
  for (int32_t r = 0; r < rows; ++r) {
    const int32_t i = pairs.first[r];
    const int32_t u = i / kFcbTracks;
    const double corrI = static_cast<double>(corr) + dPrime[i];
    const double enerI = static_cast<double>(ener) + energyA[u];
    const float* row = matrix + kFcbTrackPositions * u;
#pragma clang loop unroll(full)
    for (int32_t v = 0; v < kFcbTrackPositions; v += 4, count += 4) {
      v128_t c2f[2], ef[2];
      for (int32_t h = 0; h < 2; ++h) {
        const Pair c = corrI + simd128::LoadDoubles(dB + v + 2 * h);
        const Pair e = (enerI + simd128::LoadDoubles(eB + v + 2 * h)) +
                       simd128::LoadPair(row + v + 2 * h);
        const Pair c2 = c * c;
        simd128::StoreDoubles(pairs.c + count + 2 * h, c);
        simd128::StoreDoubles(pairs.e + count + 2 * h, e);
        simd128::StoreDoubles(pairs.c2 + count + 2 * h, c2);
        c2f[h] = wasm_f32x4_demote_f64x2_zero(reinterpret_cast<v128_t>(c2));
        ef[h] = wasm_f32x4_demote_f64x2_zero(reinterpret_cast<v128_t>(e));
      }
      const v128_t num = wasm_i32x4_shuffle(c2f[0], c2f[1], 0, 1, 4, 5);
      const v128_t den = wasm_i32x4_shuffle(ef[0], ef[1], 0, 1, 4, 5);
      wasm_v128_store(pairs.ratio + count, wasm_f32x4_div(num, den));
    }
  }
  int32_t winner = LargestRatio(pairs, count);
  if (winner < 0 || !CertainWinner(pairs, count, winner)) winner = SequentialWinner(pairs, count);
  FinishOfferedPairs(pairs, winner, tA, tB, corr, ener, iOut, jOut);
}

namespace {

constexpr int32_t kTrackPairRegs = 8;

// The two tracks' sums of q = q0..q0 + kRegs - 1 side by side, one register each ({track tA,
// track tB} from ys, as TwoTrackEnergies lays it out), from term k on: each takes its terms
// while both its lanes have them (common0 - 3 j for q0 + j), the one that runs out first (the
// last) is then finished (its longer lane's last terms alone) and the others go on.
struct TrackPairSums {
  const Pair* ys;
  const double* hd;
  template <int32_t kRegs, typename Finish>
  void Run(Pair* acc, int32_t q0, int32_t common0, int32_t k, const Finish& finish) const {
    constexpr int32_t kLast = kRegs - 1;
    const int32_t end = common0 - 3 * kLast;
    const Pair* y = ys + 3 * q0;
    for (; k < end; ++k) {
      const double h = hd[k];
#pragma clang loop unroll(full)
      for (int32_t j = 0; j < kRegs; ++j) acc[j] = acc[j] + y[3 * j + k] * h;
    }
    finish(acc[kLast], q0 + kLast, end);
    if constexpr (kRegs > 1) Run<kRegs - 1>(acc, q0, common0, k, finish);
  }
};

}  // namespace

void TwoTrackEnergies(const float* hp, const float* filteredSum, int32_t tA, int32_t tB,
                      const float* sign, const float* halfEnergy, float* outA, float* outB) {
  // The sums of tracks tA and tB for one q in the two lanes of a register, eight q at a time
  // (TrackPairSums); the sums of q + 1 are 3 terms shorter than those of q. Each lane's longer
  // sum then adds its last terms alone, in the scalar order, and ends as the reference's. The
  // lanes' terms come from a table of both tracks' values widened once: ys[x] = {filteredSum[x +
  // tA], filteredSum[x + tB]} (x up to the last where both exist), hd the widened hp.
  const int32_t track[2] = {tA, tB};
  float* const out[2] = {outA, outB};
  const int32_t reach = kFcbPositions - (tA > tB ? tA : tB);
  Pair ys[kFcbPositions];
  double hd[kFcbPositions];
  for (int32_t x = 0; x < reach; ++x) ys[x] = Pair{filteredSum[x + tA], filteredSum[x + tB]};
  for (int32_t k = 0; k < kFcbPositions; ++k) hd[k] = hp[k];
  const auto finish = [&](Pair acc, int32_t q, int32_t from) {
    for (int32_t lane = 0; lane < 2; ++lane) {
      const int32_t m = 3 * q + track[lane];
      double corr = acc[lane];
      for (int32_t k = from; k < kFcbPositions - m; ++k) {
        corr += static_cast<double>(filteredSum[m + k]) * hd[k];
      }
      out[lane][q] =
          static_cast<float>(halfEnergy[kFcbTrackPositions * track[lane] + q] + sign[m] * corr);
    }
  };
  // Eight chains of additions in flight, from the common terms of q0 (reach - 3 q0) down.
  const TrackPairSums sums{ys, hd};
  for (int32_t q0 = 0; q0 < kFcbTrackPositions; q0 += kTrackPairRegs) {
    Pair acc[kTrackPairRegs] = {};
    sums.Run<kTrackPairRegs>(acc, q0, reach - 3 * q0, 0, finish);
  }
}

// Four floats at a time: float(double(a) +- b) is the float sum rounded once (see the reference),
// which is what the float additions give.
void PlacePulse(float* out, const float* shape, int32_t m, bool negative, int32_t from) {
  using simd128::LoadQuad;
  int32_t n = from;
  if (negative) {
    for (; n + 3 < kSubframeLength; n += 4) {
      simd128::StoreQuad(out + n, LoadQuad(out + n) - LoadQuad(shape + n - m));
    }
  } else {
    for (; n + 3 < kSubframeLength; n += 4) {
      simd128::StoreQuad(out + n, LoadQuad(out + n) + LoadQuad(shape + n - m));
    }
  }
  reference::PlacePulse(out, shape, m, negative, n);
}

}  // namespace lowvox::wasm

#endif  // LOWVOX_WASM_KERNELS
