#include "encoder/adaptive_codebook_search.h"

#include <cassert>

#include "kernel/adaptive_codebook.h"
#include "kernel/kernel_table.h"
#include "kernel/lp_filters.h"

namespace lowvox {

namespace {

// Lags read on either side of the search range by the fractional refinement.
constexpr int32_t kInterpolationReach = 4;
constexpr int32_t kFastInterpolationReach = 2;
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

void NormalizedCorrelation(const float* exc, const float* x, const float* h, int32_t lagLow,
                           int32_t lagHigh, float* corr) {
  // y: the past excitation at the current delay through the weighted synthesis filter.
  float y[kSubframeLength];
  Kernels().convolve(exc - lagLow, h, y, 0, kSubframeLength);
  Kernels().normalizedCorrelation(exc, x, h, lagLow, lagLow, lagHigh, y, corr);
}

int32_t AdaptiveCodebookSearch(const float* exc, const float* x, const float* h, int32_t tMin,
                               int32_t tMax, int32_t subframeStart, int32_t& frac, bool fast) {
  assert(tMax >= tMin && tMax - tMin + 1 + 2 * kInterpolationReach <= kMaxLags);
  const bool wholeLagsOnly = subframeStart == 0 && tMin >= kFirstSubframeFractionLimit;
  const int32_t reach = fast ? (wholeLagsOnly ? 0 : kFastInterpolationReach) : kInterpolationReach;
  const int32_t lagLow = tMin - kInterpolationReach;
  float corrStore[kMaxLags];
  float* formed = corrStore + (kInterpolationReach - reach);
  NormalizedCorrelation(exc, x, h, tMin - reach, tMax + reach, formed);
  // The normalized correlation at lag k (lagLow <= k <= tMax + 4); addresses stay inside the
  // array. At the fast level the lags not formed repeat the outermost ones that are.
  auto corr = [&](int32_t k) -> float& { return corrStore[k - lagLow]; };
  for (int32_t k = 1; k <= kInterpolationReach - reach; ++k) {
    corr(tMin - reach - k) = corr(tMin - reach);
    corr(tMax + reach + k) = corr(tMax + reach);
  }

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
