// Perceptual weighting of one frame: W(z) = A(z/0.9) / A(z/0.6), built per subframe from the
// unquantized LP filters.
#pragma once

#include <cstdint>

#include "kernel/scratch_stack.h"

namespace lowvox {

inline constexpr float kWeightNumeratorGamma = 0.9f;
inline constexpr float kWeightDenominatorGamma = 0.6f;

// weighted (out, 144 floats) = speech (144 floats, with the 10 samples in front of it readable)
// filtered subframe by subframe through A_s(z/0.9) / A_s(z/0.6), where A_s is entry s of lp
// (3 x 11 floats, the interpolated unquantized LP vectors). memory (10 floats, oldest first) is
// the all-pole part's state, carried across subframes and frames. weighted must not overlap
// speech. Takes 58 floats of scratch inside the filter.
void WeightSpeech(ScratchStack& stack, const float* lp, const float* speech, float* weighted,
                  float memory[10]);

}  // namespace lowvox
