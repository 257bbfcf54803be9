// The WebAssembly tier of the pitch searches' correlation kernels (kernel_table.h): the SSE2
// tier's forms on f64x2 registers, two lags per register, each lane adding its terms in the
// reference order.
#include "kernel/wasm/simd128_pairs.h"

#if defined(LOWVOX_WASM_KERNELS)

namespace lowvox::wasm {

using simd128::Pair;

void NormalizedCorrelation(const float* exc, const float* x, const float* h, int32_t lagLow,
                           int32_t from, int32_t lagHigh, float* y, float* corr) {
  // Lags k and k + 1 in lanes 0 and 1, with y and y2 their filtered vectors; every numerator and
  // energy adds its terms in ascending n.
  // Two samples of both vectors come in one register, {y[n], y2[n], y[n + 1], y2[n + 1]}, and x
  // is widened once.
  static_assert(kSubframeLength % 2 == 0);
  float y2[kSubframeLength];
  double xd[kSubframeLength];
  for (int32_t n = 0; n < kSubframeLength; ++n) xd[n] = x[n];
  int32_t k = from;
  for (; k + 1 <= lagHigh; k += 2) {
    simd128::DelayFiltered(y, y2, h, exc[-(k + 1)]);
    Pair num = {};
    Pair den = simd128::Splat(0.01);
    for (int32_t n = 0; n < kSubframeLength; n += 2) {
      const v128_t both =
          wasm_i32x4_shuffle(wasm_v128_load64_zero(y + n), wasm_v128_load64_zero(y2 + n), 0, 4, 1, 5);
      const Pair y0 = reinterpret_cast<Pair>(wasm_f64x2_promote_low_f32x4(both));
      const Pair y1 = reinterpret_cast<Pair>(
          wasm_f64x2_promote_low_f32x4(wasm_i32x4_shuffle(both, both, 2, 3, 0, 1)));
      num = num + xd[n] * y0;
      den = den + y0 * y0;
      num = num + xd[n + 1] * y1;
      den = den + y1 * y1;
    }
    // Numerators and energies rounded to float, as in the reference.
    const Pair numF = simd128::RoundToFloat(num);
    const Pair denF = simd128::RoundToFloat(den);
    double inv0 = 0.0, inv1 = 0.0;
    InverseSqrtPair(denF[0], denF[1], inv0, inv1);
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
