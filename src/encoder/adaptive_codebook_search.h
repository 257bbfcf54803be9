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
// fast (the fast encoder level): correlations are formed for two lags on either side of the
// range, not four, the interpolation reading the outermost ones again in place of the two lags
// beyond (its taps there are the smallest, 0.05 and less), and for none where subframe 0 codes
// whole lags only (tMin >= 85) and makes no fractional refinement; the correlations formed
// differ from the reference search's in their rounding only, as the filtered excitation starts
// at another lag.
int32_t AdaptiveCodebookSearch(const float* exc, const float* x, const float* h, int32_t tMin,
                               int32_t tMax, int32_t subframeStart, int32_t& frac,
                               bool fast = false);

}  // namespace lowvox
