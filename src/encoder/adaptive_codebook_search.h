// Closed-loop adaptive-codebook search with one-third-sample refinement.
#pragma once

#include <cstdint>

namespace lowvox {

extern const float kCorrelationInterpolationFilter[16];

// corr[k - lagLow] for k = lagLow..lagHigh: normalized correlation of x with the past excitation
// at delay k filtered by h.
void NormalizedCorrelation(const float* exc, const float* x, const float* h, int32_t lagLow,
                           int32_t lagHigh, float* corr);

// Returns T0 and writes frac (-1, 0, +1). exc points at the subframe in the excitation buffer.
// fast (the fast encoder level): a first-subframe range that codes whole lags only (tMin >= 85)
// gets no correlations beyond it for the fractional refinement it will not make, and its
// filtered excitation starts at tMin; the correlations differ from the reference search's in
// their rounding only.
int32_t AdaptiveCodebookSearch(const float* exc, const float* x, const float* h, int32_t tMin,
                               int32_t tMax, int32_t subframeStart, int32_t& frac,
                               bool fast = false);

}  // namespace lowvox
