// The WebAssembly tier of the pitch searches' correlation kernels (kernel_table.h): the SSE2
// tier's forms on f64x2 registers, two lags per register, each lane adding its terms in the
// reference order.
#include "kernel/wasm/simd128_pairs.h"

#if defined(LOWVOX_WASM_KERNELS)

namespace lowvox::wasm {

using simd128::Pair;

namespace {

// {p[n], q[n]} and {p[n + 1], q[n + 1]} as doubles.
inline void LoadSamplePairs(const float* p, const float* q, int32_t n, Pair& first, Pair& second) {
  const v128_t both =
      wasm_i32x4_shuffle(wasm_v128_load64_zero(p + n), wasm_v128_load64_zero(q + n), 0, 4, 1, 5);
  first = reinterpret_cast<Pair>(wasm_f64x2_promote_low_f32x4(both));
  second = reinterpret_cast<Pair>(
      wasm_f64x2_promote_low_f32x4(wasm_i32x4_shuffle(both, both, 2, 3, 0, 1)));
}

// The correlations of lags k..k+3 (the AVX tier's block of four) in two registers of two lanes,
// y holding the filtered vector of lag k and y2..y4 those of the next three lags: numerators
// and energies each in their own ascending sum, four chains of additions in flight.
inline void CorrelateFourLags(const double* xd, const float* y, const float* y2, const float* y3,
                              const float* y4, float* corr) {
  Pair numLow = {}, numHigh = {};
  Pair denLow = simd128::Splat(0.01), denHigh = simd128::Splat(0.01);
  for (int32_t n = 0; n < kSubframeLength; n += 2) {
    Pair low0, low1, high0, high1;
    LoadSamplePairs(y, y2, n, low0, low1);
    LoadSamplePairs(y3, y4, n, high0, high1);
    numLow = numLow + xd[n] * low0;
    denLow = denLow + low0 * low0;
    numHigh = numHigh + xd[n] * high0;
    denHigh = denHigh + high0 * high0;
    numLow = numLow + xd[n + 1] * low1;
    denLow = denLow + low1 * low1;
    numHigh = numHigh + xd[n + 1] * high1;
    denHigh = denHigh + high1 * high1;
  }
  // Numerators and energies rounded to float, as in the reference.
  const Pair denLowF = simd128::RoundToFloat(denLow), denHighF = simd128::RoundToFloat(denHigh);
  double inv[4];
  simd128::InverseSqrtPair(denLowF[0], denLowF[1], inv[0], inv[1]);
  simd128::InverseSqrtPair(denHighF[0], denHighF[1], inv[2], inv[3]);
  simd128::StorePair(corr, simd128::RoundToFloat(numLow) * Pair{inv[0], inv[1]});
  simd128::StorePair(corr + 2, simd128::RoundToFloat(numHigh) * Pair{inv[2], inv[3]});
}

}  // namespace

void NormalizedCorrelation(const float* exc, const float* x, const float* h, int32_t lagLow,
                           int32_t from, int32_t lagHigh, float* y, float* corr) {
  // Lags k..k+3 four at a time (CorrelateFourLags), then k and k + 1 in lanes 0 and 1, with y
  // and y2 their filtered vectors; every numerator and energy adds its terms in ascending n.
  // Two samples of two vectors come in one register, {y[n], y2[n], y[n + 1], y2[n + 1]}, and x
  // is widened once.
  static_assert(kSubframeLength % 2 == 0);
  float y2[kSubframeLength], y3[kSubframeLength], y4[kSubframeLength];
  double xd[kSubframeLength];
  for (int32_t n = 0; n < kSubframeLength; ++n) xd[n] = x[n];
  int32_t k = from;
  for (; k + 3 <= lagHigh; k += 4) {
    simd128::DelayFiltered(y, y2, h, exc[-(k + 1)]);
    simd128::DelayFiltered(y2, y3, h, exc[-(k + 2)]);
    simd128::DelayFiltered(y3, y4, h, exc[-(k + 3)]);
    CorrelateFourLags(xd, y, y2, y3, y4, corr + k - lagLow);
    if (k + 4 <= lagHigh) simd128::DelayFiltered(y4, y, h, exc[-(k + 4)]);
  }
  for (; k + 1 <= lagHigh; k += 2) {
    simd128::DelayFiltered(y, y2, h, exc[-(k + 1)]);
    Pair num = {};
    Pair den = simd128::Splat(0.01);
    for (int32_t n = 0; n < kSubframeLength; n += 2) {
      Pair y0, y1;
      LoadSamplePairs(y, y2, n, y0, y1);
      num = num + xd[n] * y0;
      den = den + y0 * y0;
      num = num + xd[n + 1] * y1;
      den = den + y1 * y1;
    }
    // Numerators and energies rounded to float, as in the reference.
    const Pair numF = simd128::RoundToFloat(num);
    const Pair denF = simd128::RoundToFloat(den);
    double inv0 = 0.0, inv1 = 0.0;
    simd128::InverseSqrtPair(denF[0], denF[1], inv0, inv1);
    simd128::StorePair(corr + k - lagLow, numF * Pair{inv0, inv1});
    if (k + 2 <= lagHigh) simd128::DelayFiltered(y2, y, h, exc[-(k + 2)]);
  }
  reference::NormalizedCorrelation(exc, x, h, lagLow, k, lagHigh, y, corr);
}

namespace {

// The sums of kRegs registers of neighbouring lags over the widened signal xd, ascending n from
// +0: sums[j] = sum over n of xd[n] delayed[n + j], j = 0..2 kRegs - 1 (each lane one lag).
template <int32_t kRegs>
void LagRegisters(const double* xd, int32_t length, const double* delayed, double* sums) {
  Pair s[kRegs] = {};
  for (int32_t n = 0; n < length; ++n) {
    const double x = xd[n];
#pragma clang loop unroll(full)
    for (int32_t r = 0; r < kRegs; ++r) s[r] = s[r] + x * simd128::LoadDoubles(delayed + n + 2 * r);
  }
#pragma clang loop unroll(full)
  for (int32_t r = 0; r < kRegs; ++r) simd128::StoreDoubles(sums + 2 * r, s[r]);
}

}  // namespace

void CorrelateLags(const float* sw, int32_t length, int32_t top, int32_t from, int32_t count,
                   double* sums) {
  // Blocks of twelve lags in six registers (six chains of additions in flight; with more, V8
  // keeps a sum in memory), then the lags left in one block, each lane one lag's sum in ascending
  // n from +0. The signal and its delayed span are widened to double once for all the blocks (a
  // widening per term costs WebAssembly an instruction the loads of doubles do not need).
  constexpr int32_t kRoom = 512;
  if (count - from < 8 || length + count > kRoom) {
    const int32_t j =
        simd::CorrelateLagBlocks<Pair, simd128::LoadPair, 4, 1>(sw, length, top, from, count, sums);
    reference::CorrelateLags(sw, length, top, j, count, sums);
    return;
  }
  double xd[kRoom], delayed[kRoom];
  for (int32_t n = 0; n < length; ++n) xd[n] = sw[n];
  const int32_t span = length + count - from;
  const float* d = sw - top + from;
  for (int32_t i = 0; i < span; ++i) delayed[i] = d[i];
  int32_t j = from;
  for (; j + 12 <= count; j += 12) LagRegisters<6>(xd, length, delayed + (j - from), sums + j);
  // The lags left, fewer than twelve, in one block of as many registers as they fill.
  using LagBlock = void(const double*, int32_t, const double*, double*);
  constexpr LagBlock* kLastBlock[6] = {nullptr,         LagRegisters<1>, LagRegisters<2>,
                                       LagRegisters<3>, LagRegisters<4>, LagRegisters<5>};
  const int32_t regs = (count - j) / 2;
  if (regs > 0) kLastBlock[regs](xd, length, delayed + (j - from), sums + j);
  j += 2 * regs;
  reference::CorrelateLags(sw, length, top, j, count, sums);
}

}  // namespace lowvox::wasm

#endif  // LOWVOX_WASM_KERNELS
