#include "encoder/perceptual_weighting.h"

#include "kernel/lp_filters.h"

namespace lowvox {

void WeightSpeech(ScratchStack& stack, const float* lp, const float* speech, float* weighted,
                  float memory[10]) {
  constexpr int32_t kSubframe = 48;
  for (int32_t s = 0; s < 3; ++s) {
    float wN[kLpSize];
    float wD[kLpSize];
    WeightLpc(lp + kLpSize * s, wN, kWeightNumeratorGamma, kLpOrder);
    WeightLpc(lp + kLpSize * s, wD, kWeightDenominatorGamma, kLpOrder);
    float* out = weighted + kSubframe * s;
    AnalysisFilter(wN, kLpOrder, speech + kSubframe * s, out, kSubframe);
    SynthesisFilter(stack, wD, kLpOrder, out, out, kSubframe, memory, 1);
  }
}

}  // namespace lowvox
