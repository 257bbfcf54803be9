#include "encoder/open_loop_pitch.h"

#include <cfloat>

#include "kernel/lp_filters.h"

namespace lowvox {

namespace {

// Lag sections, searched longest first.
constexpr int32_t kSectionHigh[3] = {143, 79, 39};
constexpr int32_t kSectionLow[3] = {80, 40, 20};

// A shorter lag replaces a longer one when its normalized correlation reaches more than this
// fraction of the longer one's, so a period wins over its multiples.
constexpr double kShorterLagPreference = 0.85;

}  // namespace

int32_t OpenLoopPitchSection(const float* sw, int32_t length, int32_t highLag, int32_t lowLag,
                             float& normCorr) {
  float best = -FLT_MAX;
  int32_t lag = highLag;
  for (int32_t k = highLag; k >= lowLag; --k) {
    double c = 0.0;
    for (int32_t n = 0; n < length; ++n) c += static_cast<double>(sw[n]) * sw[n - k];
    const float corr = static_cast<float>(c);
    if (corr > best) {
      best = corr;
      lag = k;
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
