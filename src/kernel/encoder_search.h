// The steps of the encoder's quantizer scans (NearestSplitEntry and SearchGainWindow of
// kernel_table.h) that every tier shares, the value of one entry and the rule of the scan, and the
// root search's polynomial value at one point (ChebyshevPoints).
// Internal linkage (see kernel_steps.h).
#pragma once

#include <cfloat>
#include <cstdint>

#include "kernel/codec_constants.h"
#include "kernel/kernel_table.h"
#include "kernel/lp_filters.h"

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

// c[0] T_m(x) + ... + c[m-1] T_1(x) + c[m] / 2 by the Clenshaw recurrence, each step rounded to
// float (EvaluateChebyshev of lpc_to_lsp.h).
static inline float Chebyshev(float x, const float* c, int32_t m) {
  const float t = static_cast<float>(2.0 * x);
  float b2 = c[0];
  float b1 = static_cast<float>(static_cast<double>(t) * c[0] + c[1]);
  for (int32_t j = 2; j < m; ++j) {
    const float b0 = static_cast<float>(static_cast<double>(t) * b1 - b2 + c[j]);
    b2 = b1;
    b1 = b0;
  }
  return static_cast<float>(static_cast<double>(c[m]) / 2.0 + static_cast<double>(x) * b1 - b2);
}

// SubframeTarget (kernel_table.h) by a tier's two-lane recurrences and analysis filter: the
// target's and the impulse response's passes through each filter side by side, the memories
// copied so that the filters only read them; the third pass through Aq(z), when asked for, in a
// third lane of the first pass.
template <SynthesisLanesFn* kLanes, AnalysisFilter10Fn* kAnalysis>
static inline void SubframeTargetInTwoPasses(const SubframeTargetJob& job) {
  float errorMemory[kLpOrder], targetCopy[kLpOrder], rest1[kLpOrder] = {}, rest2[kLpOrder] = {};
  float rest3[kLpOrder] = {};
  for (int32_t k = 0; k < kLpOrder; ++k) {
    errorMemory[k] = job.e[k - kLpOrder];
    targetCopy[k] = job.targetMemory[k];
  }
  const FilterLane first[3] = {{job.aq, job.res, job.e, errorMemory},
                               {job.aq, job.h, job.h, rest1},
                               {job.aq, job.hAq, job.hAq, rest3}};
  kLanes(first, job.hAq != nullptr ? 3 : 2, kSubframeLength, 0, nullptr, nullptr, nullptr, false);
  kAnalysis(job.wN, job.e, job.x, 0, kSubframeLength);
  const FilterLane second[2] = {{job.wD, job.x, job.x, targetCopy}, {job.wD, job.h, job.h, rest2}};
  kLanes(second, 2, kSubframeLength, 0, nullptr, nullptr, nullptr, false);
}

}  // namespace lowvox::steps
