// The steps of the encoder's quantizer scans (NearestSplitEntry and SearchGainWindow of
// kernel_table.h) that every tier shares: the value of one entry and the rule of the scan.
// Internal linkage (see kernel_steps.h).
#pragma once

#include <cfloat>
#include <cstdint>

namespace lowvox::steps {

// The squared distance of a split codebook entry c (2 floats) from (r0, r1).
static inline double SplitDistance(const float* c, float r0, float r1) {
  const double d0 = static_cast<double>(r0) - c[0];
  const double d1 = static_cast<double>(r1) - c[1];
  return d0 * d0 + d1 * d1;
}

// The coding error of gain entry g (pitch gain, code gain correction) for the predicted code
// gain and the correlations G.
static inline double GainError(const float* g, float predicted, const float* G) {
  const double gp = g[0];
  const double gc = static_cast<float>(static_cast<double>(g[1]) * predicted);
  return gp * (G[0] * gp + G[4] * gc + G[1]) + gc * (G[2] * gc + G[3]);
}

// The scan of both searches: a value below best wins, and best becomes it rounded to float.
struct FirstMinimum {
  float best = FLT_MAX;
  int32_t index;
};

static inline void OfferMinimum(FirstMinimum& m, double value, int32_t index) {
  if (value < m.best) {
    m.best = static_cast<float>(value);
    m.index = index;
  }
}

}  // namespace lowvox::steps
