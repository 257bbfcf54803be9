// The WebAssembly tier of the fixed-codebook search kernels (kernel_table.h): the SSE2 tier's
// forms on f64x2 and f32x4 registers.
#include "kernel/wasm/simd128_pairs.h"

#if defined(LOWVOX_WASM_KERNELS)

#include "kernel/pulse_search.h"

namespace lowvox::wasm {

using simd128::Pair;

// The AVX tier's form in two lanes: the candidates of track tA gathered in increasing order
// without a branch per position, then the criterion of two second pulses at a time tested
// against the best so far. While neither wins the best stays, so each would have lost in turn as
// well; from the first winner on, the two go through the sequential rule one by one. The loop
// over a row's eight pairs is unrolled (no loop for V8 to check at every pair). The sums and
// products are those of the sequential loop, lane by lane.
void SearchPulsePair(int32_t tA, float& corr, float& ener, int32_t& iOut, int32_t& jOut,
                     const float* dPrime, const float* est, const float* energyA,
                     const float* energyB, const float* pairCorr) {
  const int32_t tB = (tA + 1) % kFcbTracks;
  const float* matrix = pairCorr + kFcbTrackPositions * kFcbTrackPositions * tA;
  double dB[kFcbTrackPositions], eB[kFcbTrackPositions];
  for (int32_t v = 0; v < kFcbTrackPositions; ++v) {
    dB[v] = dPrime[kFcbTracks * v + tB];
    eB[v] = energyB[v];
  }
  int32_t rows[kFcbTrackPositions];
  int32_t count = 0;
  for (int32_t u = 0; u < kFcbTrackPositions; ++u) {
    rows[count] = u;
    count += est[kFcbTracks * u + tA] < 0.0f ? 1 : 0;
  }
  // The running winner as OfferPair keeps it, its pair in one code 256 i + j (-1 while none has
  // won), so that fewer values stay live through the loops.
  double bestCorr2 = -1.0, bestEner = 1.0, bestCorr = 0.0;
  int32_t bestCode = -1;
  for (int32_t r = 0; r < count; ++r) {
    const int32_t u = rows[r];
    const int32_t i = kFcbTracks * u + tA;
    const double corrI = static_cast<double>(corr) + dPrime[i];
    const double enerI = static_cast<double>(ener) + energyA[u];
    const float* row = matrix + kFcbTrackPositions * u;
#pragma clang loop unroll(full)
    for (int32_t v = 0; v < kFcbTrackPositions; v += 2) {
      const Pair c = corrI + simd128::LoadDoubles(dB + v);
      const Pair e = (enerI + simd128::LoadDoubles(eB + v)) + simd128::LoadPair(row + v);
      const Pair test = c * c * bestEner - e * bestCorr2;
      const uint32_t wins =
          wasm_i64x2_bitmask(wasm_f64x2_gt(reinterpret_cast<v128_t>(test), wasm_f64x2_splat(0.0)));
      if (wins == 0) continue;
      for (int32_t l = (wins & 1u) != 0 ? 0 : 1; l < 2; ++l) {
        CriterionBest criterion{bestCorr2, bestEner};
        if (OfferCandidate(criterion, c[l], e[l])) {
          bestCorr2 = criterion.corr2;
          bestEner = criterion.ener;
          bestCorr = c[l];
          bestCode = 256 * i + kFcbTracks * (v + l) + tB;
        }
      }
    }
  }
  // FinishPairSearch: the winner, or (tA, tB) and the sums as they were when none won.
  if (bestCode >= 0) {
    iOut = bestCode >> 8;
    jOut = bestCode & 255;
    corr = static_cast<float>(bestCorr);
    ener = static_cast<float>(bestEner);
  } else {
    iOut = tA;
    jOut = tB;
  }
}

void TwoTrackEnergies(const float* hp, const float* filteredSum, int32_t tA, int32_t tB,
                      const float* sign, const float* halfEnergy, float* outA, float* outB) {
  // As the SSE2 tier: the sums of tracks tA and tB for one q in the two lanes of a register,
  // two q at a time; the sums of q + 1 are 3 terms shorter than those of q. Each lane's longer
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
  for (int32_t q = 0; q < kFcbTrackPositions; q += 2) {
    const int32_t mA = 3 * q + tA;
    const int32_t mB = 3 * q + tB;
    const int32_t common = kFcbPositions - (mA > mB ? mA : mB);
    const int32_t commonNext = common - 3;
    const Pair* y = ys + 3 * q;
    Pair acc = {};
    Pair accNext = {};
    int32_t k = 0;
    for (; k < commonNext; ++k) {
      const double h = hd[k];
      acc = acc + y[k] * h;
      accNext = accNext + y[k + 3] * h;
    }
    for (; k < common; ++k) acc = acc + y[k] * hd[k];
    finish(acc, q, common);
    finish(accNext, q + 1, commonNext);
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
