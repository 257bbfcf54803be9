// The AVX tier of the pitch searches' correlation kernels (kernel_table.h): four lags per
// register, each lane adding its terms in the reference order (no fused multiply-add). Compiled
// with -mavx (see avx.h).
#include "kernel/x86/avx.h"

#if defined(LOWVOX_X86_KERNELS)

namespace lowvox::avx {

namespace {

// simd::DelayFiltered into another array: out[n] = in[n - 1] + e h[n], four samples per register,
// then out[0] = e.
void DelayFilteredApart(const float* in, float* out, const float* h, float e) {
  const __m256d ev = _mm256_set1_pd(e);
  int32_t n = 1;
  for (; n + 3 < kSubframeLength; n += 4) {
    StoreQuad(out + n, _mm256_add_pd(LoadQuad(in + n - 1), _mm256_mul_pd(ev, LoadQuad(h + n))));
  }
  for (; n < kSubframeLength; ++n) {
    out[n] = static_cast<float>(in[n - 1] + static_cast<double>(e) * h[n]);
  }
  out[0] = e;
}

}  // namespace

void NormalizedCorrelation(const float* exc, const float* x, const float* h, int32_t lagLow,
                           int32_t from, int32_t lagHigh, float* y, float* corr) {
  // y: the past excitation at the current delay through the weighted synthesis filter; y2..y4
  // the same one, two and three samples later.
  float y2[kSubframeLength], y3[kSubframeLength], y4[kSubframeLength];
  // Four lags k..k+3 at a time in the lanes of two registers (numerators, energies), each sum in
  // its own ascending order.
  int32_t k = from;
  for (; k + 3 <= lagHigh; k += 4) {
    DelayFilteredApart(y, y2, h, exc[-(k + 1)]);
    DelayFilteredApart(y2, y3, h, exc[-(k + 2)]);
    DelayFilteredApart(y3, y4, h, exc[-(k + 3)]);
    __m256d num = _mm256_setzero_pd();
    __m256d den = _mm256_set1_pd(0.01);
    // Four samples of the four vectors at a time, transposed so that each register holds one
    // sample of the four lags.
    static_assert(kSubframeLength % 4 == 0);
    for (int32_t n = 0; n < kSubframeLength; n += 4) {
      __m128 r0 = _mm_loadu_ps(y + n), r1 = _mm_loadu_ps(y2 + n), r2 = _mm_loadu_ps(y3 + n),
             r3 = _mm_loadu_ps(y4 + n);
      _MM_TRANSPOSE4_PS(r0, r1, r2, r3);
      const __m128 samples[4] = {r0, r1, r2, r3};
#pragma GCC unroll 4
      for (int32_t i = 0; i < 4; ++i) {
        const __m256d yn = _mm256_cvtps_pd(samples[i]);
        num = _mm256_add_pd(num, _mm256_mul_pd(_mm256_set1_pd(x[n + i]), yn));
        den = _mm256_add_pd(den, _mm256_mul_pd(yn, yn));
      }
    }
    alignas(32) double nums[4], dens[4];
    _mm256_store_pd(nums, num);
    _mm256_store_pd(dens, den);
    double inv[4];
    sse2::InverseSqrtPair(static_cast<float>(dens[0]), static_cast<float>(dens[1]), inv[0], inv[1]);
    sse2::InverseSqrtPair(static_cast<float>(dens[2]), static_cast<float>(dens[3]), inv[2], inv[3]);
    for (int32_t l = 0; l < 4; ++l) {
      corr[k + l - lagLow] = static_cast<float>(static_cast<float>(nums[l]) * inv[l]);
    }
    if (k + 4 <= lagHigh) DelayFilteredApart(y4, y, h, exc[-(k + 4)]);
  }
  sse2::NormalizedCorrelation(exc, x, h, lagLow, k, lagHigh, y, corr);
}

namespace {

// The signal from its longest lag's reach on, widened to double once for all lags.
constexpr int32_t kMaxWidenedLags = 2 * kFrameLength + 32;

// The sums of kRegs registers of neighbouring lags (CorrelateLagRegisters on the widened signal):
// sums[j] = sum over n of x[n] delayed[n + j] in ascending n, each lane its own lag.
template <int32_t kRegs>
void CorrelateWidenedLags(const double* x, int32_t length, const double* delayed, double* sums) {
  __m256d s[kRegs];
#pragma GCC unroll 8
  for (int32_t r = 0; r < kRegs; ++r) s[r] = _mm256_setzero_pd();
  for (int32_t n = 0; n < length; ++n) {
    const __m256d xn = _mm256_broadcast_sd(x + n);
#pragma GCC unroll 8
    for (int32_t r = 0; r < kRegs; ++r) {
      s[r] = _mm256_add_pd(s[r], _mm256_mul_pd(xn, _mm256_loadu_pd(delayed + n + 4 * r)));
    }
  }
#pragma GCC unroll 8
  for (int32_t r = 0; r < kRegs; ++r) _mm256_storeu_pd(sums + 4 * r, s[r]);
}

}  // namespace

void CorrelateLags(const float* sw, int32_t length, int32_t top, int32_t from, int32_t count,
                   double* sums) {
  int32_t j = from;
  if (count - from >= 16 && top + length <= kMaxWidenedLags) {
    // wide[i] = sw[i - top]: each float is widened once, not once per block of lags. Then
    // thirty-two lags in eight registers while they last, so that eight chains of additions are
    // in flight (enough for the adders' latency), then sixteen, then eight.
    alignas(32) double wide[kMaxWidenedLags];
    const float* start = sw - top;
    int32_t i = 0;
    for (; i + 4 <= top + length; i += 4) _mm256_store_pd(wide + i, LoadQuad(start + i));
    for (; i < top + length; ++i) wide[i] = start[i];
    const double* x = wide + top;
    for (; j + 32 <= count; j += 32) CorrelateWidenedLags<8>(x, length, wide + j, sums + j);
    for (; j + 16 <= count; j += 16) CorrelateWidenedLags<4>(x, length, wide + j, sums + j);
    for (; j + 8 <= count; j += 8) CorrelateWidenedLags<2>(x, length, wide + j, sums + j);
  } else {
    // Sixteen lags in four registers while they last, so that four chains of additions are in
    // flight, then eight.
    j = simd::CorrelateLagBlocks<__m256d, LoadQuad, 4, 2>(sw, length, top, from, count, sums);
  }
  sse2::CorrelateLags(sw, length, top, j, count, sums);
}

}  // namespace lowvox::avx

#endif  // LOWVOX_X86_KERNELS
