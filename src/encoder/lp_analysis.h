// Pre-processing high-pass and LP analysis (window, autocorrelation, lag window, Levinson-Durbin).
#pragma once

#include <cstdint>

#include "kernel/scratch_stack.h"

namespace lowvox {

inline constexpr int32_t kAnalysisWindowLength = 240;  // newest 240 pre-processed samples

extern const float kPreprocessNumerator[3];    // b0, b1, b2
extern const float kPreprocessDenominator[3];  // 1, a1, a2 (negated, as SecondOrderFilter adds)
extern const float kAnalysisWindow[kAnalysisWindowLength];  // Hamming window
extern const float kLagWindow[11];

// Runs the pre-processing high-pass in place over x[0..n-1] (raw PCM values as floats).
// inputMemory = {x[-1], x[-2]} of the raw input, updated; the output memory is read from the two
// already filtered samples x[-1], x[-2] in front of x, which must be readable.
void PreprocessSpeech(float* x, int32_t n, float inputMemory[2]);

// r[0..order] of the windowed x (length floats); r[0] floored at 1.0. Takes length floats.
void WindowedAutocorrelation(ScratchStack& stack, const float* x, float* r, int32_t order,
                             int32_t length, const float* window);

// r[k] *= kLagWindow[k] for k = 0..order (order at most 10).
void ApplyLagWindow(float* r, int32_t order);

// a[0..order] from r; returns the final prediction error. Takes order floats of scratch.
float LevinsonDurbin(ScratchStack& stack, float* a, const float* r, int32_t order);

}  // namespace lowvox
