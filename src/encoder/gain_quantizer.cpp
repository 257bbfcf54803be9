#include "encoder/gain_quantizer.h"

namespace lowvox {

// Placeholder until the gain quantizer lands.
float ComputePitchGain(const float*, const float*, float* G, int32_t) {
  G[0] = G[1] = 0.0f;
  return 0.0f;
}
void ComputeGainCorrelations(const float*, const float*, const float*, float* G, int32_t) {
  G[2] = G[3] = G[4] = 0.0f;
}
uint32_t QuantizeGains(const float*, int32_t, float& gp, float& gc, const float*, int32_t,
                       float*) {
  gp = 0.0f;
  gc = 0.0f;
  return 0;
}

}  // namespace lowvox
