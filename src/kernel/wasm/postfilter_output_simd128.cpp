// The WebAssembly tier of the postfilter's long-term sums and of the decoder's output conversion
// (kernel_table.h): the SSE2 tier's forms on f64x2 registers, each lane adding its terms in the
// reference order. (The gain control is a serial recurrence and keeps the reference form in
// every tier.)
#include "kernel/wasm/simd128_pairs.h"

#if defined(LOWVOX_WASM_KERNELS)

namespace lowvox::wasm {

void LongTermSums(const float* x, int32_t length, int32_t top, int32_t count, double* corr,
                  double* delayed, double* energy) {
  if (count != 3) {
    reference::LongTermSums(x, length, top, count, corr, delayed, energy);
    return;
  }
  using simd128::Pair;
  // Lanes {lag top, top - 1} and {lag top - 2, x itself}: the products with x[n] give the three
  // correlations and x's energy, the squares of the delayed samples the three delayed energies
  // (the fourth square, x's again, is not used).
  const float* d = x - top;
  Pair corrA = {}, corrB = {}, delayedA = {}, delayedB = {};
  for (int32_t n = 0; n < length; ++n) {
    const Pair a = simd128::LoadPair(d + n);
    const Pair b = {d[n + 2], x[n]};
    const Pair xn = simd128::Splat(x[n]);
    corrA = corrA + a * xn;
    corrB = corrB + b * xn;
    delayedA = delayedA + a * a;
    delayedB = delayedB + b * b;
  }
  simd128::StoreDoubles(corr, corrA);
  corr[2] = corrB[0];
  *energy = corrB[1];
  simd128::StoreDoubles(delayed, delayedA);
  delayed[2] = delayedB[0];
}

void ToPcm(const float* x, int16_t* pcm, int32_t n) {
  // Eight samples at a time, x + 0.5 in double as in the sample definition. The saturating
  // conversion to 32 bits truncates toward zero, gives 0 for a NaN and its limits beyond them;
  // the saturating narrowing to 16 bits then clips to -32768..32767, which is the definition's
  // limiting (every r >= 32767 truncates to 32767 or more, every r <= -32768 to -32768 or less).
  const v128_t half = wasm_f64x2_splat(0.5);
  auto pair = [&](const float* p) {
    return wasm_i32x4_trunc_sat_f64x2_zero(
        wasm_f64x2_add(wasm_f64x2_promote_low_f32x4(wasm_v128_load64_zero(p)), half));
  };
  auto four = [&](const float* p) {
    return wasm_i32x4_shuffle(pair(p), pair(p + 2), 0, 1, 4, 5);
  };
  int32_t i = 0;
  for (; i + 8 <= n; i += 8) {
    wasm_v128_store(pcm + i, wasm_i16x8_narrow_i32x4(four(x + i), four(x + i + 4)));
  }
  for (; i + 4 <= n; i += 4) {
    wasm_v128_store64_lane(pcm + i, wasm_i16x8_narrow_i32x4(four(x + i), wasm_i32x4_splat(0)), 0);
  }
  reference::ToPcm(x + i, pcm + i, n - i);
}

}  // namespace lowvox::wasm

#endif  // LOWVOX_WASM_KERNELS
