/*
 * Filters a frame's speech one subframe at a time, first through zeros and then through poles
 * built from that subframe's LP vector.
 */
#include "encoder/perceptual_weighting.h"

#include "kernel/lp_filters.h"

namespace lowvox {

void WeightSpeech(ScratchStack& stack, const float* lp, const float* speech, float* weighted,
                  float memory[10]) {
  for (int32_t s = 0; s < kSubframesPerFrame; ++s) {
    float wN[kLpSize];
    float wD[kLpSize];
    WeightLpc(lp + kLpSize * s, wN, kWeightNumeratorGamma, kLpOrder);
    WeightLpc(lp + kLpSize * s, wD, kWeightDenominatorGamma, kLpOrder);
    float* out = weighted + kSubframeLength * s;
    AnalysisFilter(wN, kLpOrder, speech + kSubframeLength * s, out, kSubframeLength);
    // Filters in place; the final 1 updates memory, from which the next subframe continues.
    SynthesisFilter(stack, wD, kLpOrder, out, out, kSubframeLength, memory, 1);
  }
}

}  // namespace lowvox
