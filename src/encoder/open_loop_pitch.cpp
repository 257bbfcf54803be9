#include "encoder/open_loop_pitch.h"

#include <cfloat>

#include "kernel/kernel_table.h"
#include "kernel/lp_filters.h"

namespace lowvox {

namespace {

// Lag sections, searched longest first.
constexpr int32_t kSectionHigh[3] = {143, 79, 39};
constexpr int32_t kSectionLow[3] = {80, 40, 20};

// A shorter lag replaces a longer one when its normalized correlation reaches more than this
// fraction of the longer one's, so a period wins over its multiples.
constexpr double kShorterLagPreference = 0.85;

// Lags whose correlations are accumulated side by side (the longest section, 143 down to 80).
constexpr int32_t kLagBlock = 64;

}  // namespace

int32_t OpenLoopPitchSection(const float* sw, int32_t length, int32_t highLag, int32_t lowLag,
                             float& normCorr) {
  // The lags' correlations are formed a block at a time, each the plain dot product in ascending
  // n; lags are then compared from highLag down.
  float best = -FLT_MAX;
  int32_t lag = highLag;
  for (int32_t top = highLag; top >= lowLag; top -= kLagBlock) {
    const int32_t count = top - lowLag + 1 < kLagBlock ? top - lowLag + 1 : kLagBlock;
    double sums[kLagBlock] = {};  // sums[j] for lag top - j
    Kernels().correlateLags(sw, length, top, 0, count, sums);
    for (int32_t j = 0; j < count; ++j) {
      const float corr = static_cast<float>(sums[j]);
      if (corr > best) {
        best = corr;
        lag = top - j;
      }
    }
  }
  // Only the winner is normalized, by the energy of the delayed signal.
  double e = 0.01;
  for (int32_t n = 0; n < length; ++n) e += static_cast<double>(sw[n - lag]) * sw[n - lag];
  const float energy = static_cast<float>(e);
  normCorr = static_cast<float>(static_cast<double>(best) * InverseSqrt(energy));
  return lag;
}

int32_t OpenLoopPitch(const float* sw, int32_t length) {
  float norm[3];
  int32_t lag[3];
  for (int32_t s = 0; s < 3; ++s) {
    lag[s] = OpenLoopPitchSection(sw, length, kSectionHigh[s], kSectionLow[s], norm[s]);
  }
  int32_t best = lag[0];
  float bestNorm = norm[0];
  if (kShorterLagPreference * bestNorm < norm[1]) {
    best = lag[1];
    bestNorm = norm[1];
  }
  if (kShorterLagPreference * bestNorm < norm[2]) best = lag[2];
  return best;
}

}  // namespace lowvox
