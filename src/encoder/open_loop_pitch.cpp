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

// The normalized correlation of a section's winner: its raw correlation over the root of the
// energy of the delayed signal.
float NormalizeWinner(const float* sw, int32_t length, int32_t lag, float best) {
  double e = 0.01;
  for (int32_t n = 0; n < length; ++n) e += static_cast<double>(sw[n - lag]) * sw[n - lag];
  const float energy = static_cast<float>(e);
  return static_cast<float>(static_cast<double>(best) * InverseSqrt(energy));
}

// The sections' winners, longest first: a shorter one replaces the running choice when its
// normalized correlation passes the preference fraction of the choice's.
int32_t PreferShorterLag(const int32_t lag[3], const float norm[3]) {
  int32_t best = lag[0];
  float bestNorm = norm[0];
  if (kShorterLagPreference * bestNorm < norm[1]) {
    best = lag[1];
    bestNorm = norm[1];
  }
  if (kShorterLagPreference * bestNorm < norm[2]) best = lag[2];
  return best;
}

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
  normCorr = NormalizeWinner(sw, length, lag, best);
  return lag;
}

int32_t OpenLoopPitch(const float* sw, int32_t length) {
  float norm[3];
  int32_t lag[3];
  for (int32_t s = 0; s < 3; ++s) {
    lag[s] = OpenLoopPitchSection(sw, length, kSectionHigh[s], kSectionLow[s], norm[s]);
  }
  return PreferShorterLag(lag, norm);
}

int32_t OpenLoopPitchFast(const float* sw, int32_t length) {
  constexpr int32_t kRefinedLags = 8;
  // Every other sample, from the one the longest even lag reaches back to:
  // half[m] = sw[2 m], m = -kHalfReach .. length / 2 - 1.
  constexpr int32_t kHalfReach = kSectionHigh[0] / 2;  // lag 142
  constexpr int32_t kMaxHalfLength = kFrameLength / 2;
  float even[kHalfReach + kMaxHalfLength];
  const int32_t halfLength = length / 2 < kMaxHalfLength ? length / 2 : kMaxHalfLength;
  for (int32_t m = -kHalfReach; m < halfLength; ++m) even[kHalfReach + m] = sw[2 * m];
  const float* half = even + kHalfReach;

  float norm[3];
  int32_t lag[3];
  for (int32_t s = 0; s < 3; ++s) {
    // The section's even lags 2 (top - j) by their half sums, longest first.
    const int32_t top = kSectionHigh[s] / 2;
    const int32_t count = top - (kSectionLow[s] + 1) / 2 + 1;
    double sums[kLagBlock];  // each written before it is read
    Kernels().correlateLags(half, halfLength, top, 0, count, sums);
    int32_t centre = 2 * top;
    float best = -FLT_MAX;
    for (int32_t j = 0; j < count; ++j) {
      const float corr = static_cast<float>(sums[j]);
      if (corr > best) {
        best = corr;
        centre = 2 * (top - j);
      }
    }
    // Then the eight lags around it (kRefinedLags, one register block of the correlation
    // kernels), kept inside the section, by their full sums, longest first.
    int32_t high =
        centre + kRefinedLags / 2 < kSectionHigh[s] ? centre + kRefinedLags / 2 : kSectionHigh[s];
    if (high - (kRefinedLags - 1) < kSectionLow[s]) high = kSectionLow[s] + kRefinedLags - 1;
    Kernels().correlateLags(sw, length, high, 0, kRefinedLags, sums);
    lag[s] = high;
    best = -FLT_MAX;
    for (int32_t j = 0; j < kRefinedLags; ++j) {
      const float corr = static_cast<float>(sums[j]);
      if (corr > best) {
        best = corr;
        lag[s] = high - j;
      }
    }
    norm[s] = NormalizeWinner(sw, length, lag[s], best);
  }
  return PreferShorterLag(lag, norm);
}

}  // namespace lowvox
