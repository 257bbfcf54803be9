#include "codebook/pulse_codebook.h"

namespace lowvox {

// Placeholder until the algebraic codebook lands.
void BuildPulsePrototype(ScratchStack&, const float*, int32_t, float* proto) {
  for (int i = 0; i < kSubframeLength; ++i) proto[i] = i == 0 ? 1.0f : 0.0f;
}
void BuildCodeVector3Pulse(const uint32_t*, const float*, float* out) {
  for (int i = 0; i < kSubframeLength; ++i) out[i] = 0.0f;
}
void BuildCodeVector6Pulse(const uint32_t*, const float*, float* out) {
  for (int i = 0; i < kSubframeLength; ++i) out[i] = 0.0f;
}

}  // namespace lowvox
