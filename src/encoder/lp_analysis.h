// Pre-processing high-pass and LP analysis (window, autocorrelation, lag window, Levinson-Durbin).
#pragma once

#include <cstdint>

#include "kernel/scratch_stack.h"

namespace lowvox {

extern const float kPreprocessNumerator[3];    // b0, b1, b2
extern const float kPreprocessDenominator[3];  // 1, a1, a2 (negated, as SecondOrderFilter adds)
extern const float kAnalysisWindow[240];       // Hamming window
extern const float kLagWindow[11];

// r[0..order] of the windowed x (length floats); r[0] floored at 1.0. Takes length floats.
void WindowedAutocorrelation(ScratchStack& stack, const float* x, float* r, int32_t order,
                             int32_t length, const float* window);

void ApplyLagWindow(float* r, int32_t order);

// a[0..order] from r; returns the final prediction error. Takes order floats of scratch.
float LevinsonDurbin(ScratchStack& stack, float* a, const float* r, int32_t order);

}  // namespace lowvox
