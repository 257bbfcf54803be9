#include "encoder/adaptive_codebook_search.h"

#include <cassert>

#include "kernel/adaptive_codebook.h"
#include "kernel/lp_filters.h"
#include "kernel/simd.h"

namespace lowvox {

namespace {

constexpr int32_t kSubframe = 48;
// Lags read on either side of the search range by the fractional refinement.
constexpr int32_t kInterpolationReach = 4;
// The widest range searched (subframes 1 and 2) has 10 lags.
constexpr int32_t kMaxLags = 10 + 2 * kInterpolationReach;
// Above this lag the first subframe codes whole-sample delays only.
constexpr int32_t kFirstSubframeFractionLimit = 85;

}  // namespace

// Interpolation of normalized correlations between whole lags: even entries are the whole-lag
// phase, odd entries the one-third phase (read backwards for two thirds).
const float kCorrelationInterpolationFilter[16] = {
    0.015738f, 0.0f,      -0.047624f, 0.016285f, 0.084078f, -0.10557f, 0.900839f, 0.760084f,
    0.084078f, 0.424082f, -0.047624f, -0.12112f, 0.015738f, 0.031217f, 0.0f,      -0.005925f};

namespace {

// y at one more sample of delay: the filtered vector moves one step later and the sample e that
// enters at its start brings its own impulse response (h[0] = 1). in and out may be the same.
void DelayFiltered(const float* in, float* out, const float* h, float e) {
  int32_t n = kSubframe - 1;
#if defined(__SSE2__)
  // Two samples per step, top down, each pair read before it is overwritten.
  const __m128d ev = _mm_set1_pd(e);
  for (; n >= 2; n -= 2) {
    simd::StorePair(&out[n - 1], _mm_add_pd(simd::LoadPair(&in[n - 2]),
                                            _mm_mul_pd(ev, simd::LoadPair(&h[n - 1]))));
  }
#endif
  for (; n >= 1; --n) out[n] = static_cast<float>(in[n - 1] + static_cast<double>(e) * h[n]);
  out[0] = e;
}

}  // namespace

#if defined(LOWVOX_X86_DISPATCH)
namespace {

// Four lags k..k+3 at a time in the lanes of two AVX registers (numerators, energies), each sum
// in its own ascending order; y holds lag k's filtered vector on entry and lag k + 4's on return
// when that lag is still wanted. Returns the first lag not done.
__attribute__((target("avx"))) int32_t NormalizedCorrelationAvx(const float* exc, const float* x,
                                                                const float* h, int32_t lagLow,
                                                                int32_t lagHigh, float* y,
                                                                float* corr) {
  int32_t k = lagLow;
  float y2[kSubframe], y3[kSubframe], y4[kSubframe];
  for (; k + 3 <= lagHigh; k += 4) {
    DelayFiltered(y, y2, h, exc[-(k + 1)]);
    DelayFiltered(y2, y3, h, exc[-(k + 2)]);
    DelayFiltered(y3, y4, h, exc[-(k + 3)]);
    __m256d num = _mm256_setzero_pd();
    __m256d den = _mm256_set1_pd(0.01);
    for (int32_t n = 0; n < kSubframe; ++n) {
      const __m256d yn = _mm256_set_pd(y4[n], y3[n], y2[n], y[n]);
      num = _mm256_add_pd(num, _mm256_mul_pd(_mm256_set1_pd(x[n]), yn));
      den = _mm256_add_pd(den, _mm256_mul_pd(yn, yn));
    }
    alignas(32) double nums[4], dens[4];
    _mm256_store_pd(nums, num);
    _mm256_store_pd(dens, den);
    double inv[4];
    InverseSqrtPair(static_cast<float>(dens[0]), static_cast<float>(dens[1]), inv[0], inv[1]);
    InverseSqrtPair(static_cast<float>(dens[2]), static_cast<float>(dens[3]), inv[2], inv[3]);
    for (int32_t l = 0; l < 4; ++l) {
      corr[k + l - lagLow] = static_cast<float>(static_cast<float>(nums[l]) * inv[l]);
    }
    if (k + 4 <= lagHigh) DelayFiltered(y4, y, h, exc[-(k + 4)]);
  }
  return k;
}

}  // namespace
#endif

void NormalizedCorrelation(const float* exc, const float* x, const float* h, int32_t lagLow,
                           int32_t lagHigh, float* corr) {
  // y: the past excitation at the current delay through the weighted synthesis filter; y2 the
  // same one sample later.
  float y[kSubframe];
  Convolve(exc - lagLow, h, y, kSubframe);
  int32_t k = lagLow;
#if defined(LOWVOX_X86_DISPATCH)
  if (simd::UseAvx()) k = NormalizedCorrelationAvx(exc, x, h, lagLow, lagHigh, y, corr);
#endif
#if defined(__SSE2__)
  float y2[kSubframe];
  // Two lags at a time: lane 0 sums for lag k, lane 1 for lag k + 1, each numerator and energy
  // in its own ascending order.
  for (; k + 1 <= lagHigh; k += 2) {
    DelayFiltered(y, y2, h, exc[-(k + 1)]);
    __m128d num = _mm_setzero_pd();
    __m128d den = _mm_set1_pd(0.01);
    for (int32_t n = 0; n < kSubframe; ++n) {
      const __m128d yn = _mm_set_pd(y2[n], y[n]);
      num = _mm_add_pd(num, _mm_mul_pd(_mm_set1_pd(x[n]), yn));
      den = _mm_add_pd(den, _mm_mul_pd(yn, yn));
    }
    const float num0 = static_cast<float>(simd::Low(num));
    const float num1 = static_cast<float>(simd::High(num));
    double inv0 = 0.0, inv1 = 0.0;
    InverseSqrtPair(static_cast<float>(simd::Low(den)), static_cast<float>(simd::High(den)), inv0,
                    inv1);
    corr[k - lagLow] = static_cast<float>(num0 * inv0);
    corr[k + 1 - lagLow] = static_cast<float>(num1 * inv1);
    if (k + 2 <= lagHigh) DelayFiltered(y2, y, h, exc[-(k + 2)]);
  }
#endif
  for (; k <= lagHigh; ++k) {
    double num = 0.0;
    double den = 0.01;
    for (int32_t n = 0; n < kSubframe; ++n) {
      num += static_cast<double>(x[n]) * y[n];
      den += static_cast<double>(y[n]) * y[n];
    }
    const float numF = static_cast<float>(num);
    const float denF = static_cast<float>(den);
    corr[k - lagLow] = static_cast<float>(numF * InverseSqrt(denF));
    if (k < lagHigh) DelayFiltered(y, y, h, exc[-(k + 1)]);
  }
}

int32_t AdaptiveCodebookSearch(const float* exc, const float* x, const float* h, int32_t tMin,
                               int32_t tMax, int32_t subframeStart, int32_t& frac) {
  assert(tMax >= tMin && tMax - tMin + 1 + 2 * kInterpolationReach <= kMaxLags);
  const int32_t lagLow = tMin - kInterpolationReach;
  float corrStore[kMaxLags];
  NormalizedCorrelation(exc, x, h, lagLow, tMax + kInterpolationReach, corrStore);
  // The normalized correlation at lag k (lagLow <= k <= tMax + reach); addresses stay inside the
  // array.
  auto corr = [&](int32_t k) -> const float& { return corrStore[k - lagLow]; };

  int32_t t0 = tMin;
  float best = corr(tMin);
  for (int32_t k = tMin + 1; k <= tMax; ++k) {
    if (corr(k) > best) {
      t0 = k;
      best = corr(k);
    }
  }

  frac = 0;
  if (subframeStart == 0 && t0 >= kFirstSubframeFractionLimit) return t0;

  // Delays T0 + f/3, f = -2..2, as (lag, phase) of the interpolator: -2/3 is lag T0 - 1 plus a
  // third, +2/3 is lag T0 + 1 minus a third.
  struct Candidate {
    int32_t f;
    int32_t lag;
    int32_t phase;
  };
  constexpr Candidate kCandidates[4] = {{-2, -1, 1}, {-1, 0, -1}, {1, 0, 1}, {2, 1, -1}};
  float bestValue = 0.0f;
  FractionalInterpolate(&corr(t0), &bestValue, kCorrelationInterpolationFilter, kInterpolationReach,
                        0, 1);
  int32_t bestF = 0;
  for (const Candidate& c : kCandidates) {
    float value = 0.0f;
    FractionalInterpolate(&corr(t0 + c.lag), &value, kCorrelationInterpolationFilter,
                          kInterpolationReach, c.phase, 1);
    if (value > bestValue) {
      bestValue = value;
      bestF = c.f;
    }
  }

  if (bestF == -2) {
    frac = 1;
    return t0 - 1;
  }
  if (bestF == 2) {
    frac = -1;
    return t0 + 1;
  }
  frac = bestF;
  return t0;
}

}  // namespace lowvox
