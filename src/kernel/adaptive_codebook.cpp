#include "kernel/adaptive_codebook.h"

namespace lowvox {

// Placeholder until the adaptive codebook lands.
const float kPitchInterpolationFilter[40] = {};
void ResetPitchDecoder(PitchDecoderState& state) { state = PitchDecoderState{180, 20, 0.0f, 0.0f}; }
PitchLag DecodePitchLag(PitchDecoderState&, int32_t, uint32_t, int32_t) { return {60, 0}; }
void BuildAdaptiveVector(float* exc, int32_t, int32_t, int32_t n) {
  for (int32_t i = 0; i < n; ++i) exc[i] = 0.0f;
}
void FractionalInterpolate(const float*, float* out, const float*, int32_t, int32_t, int32_t n) {
  for (int32_t i = 0; i < n; ++i) out[i] = 0.0f;
}

}  // namespace lowvox
