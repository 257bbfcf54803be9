#include "kernel/gain_decoder.h"

namespace lowvox {

// Placeholder until the gain decoder lands.
void ResetGainDecoder(GainDecoderState& state) { state = GainDecoderState{}; }
float PredictCodeGain(const float*, int32_t, const float*) { return 0.0f; }
void UpdateGainPredictor(float memory[4], float value) {
  memory[3] = memory[2];
  memory[2] = memory[1];
  memory[1] = memory[0];
  memory[0] = value;
}
void DecodeGains(GainDecoderState&, uint32_t, const float*, int32_t, float& gp, float& gc, int32_t,
                 int32_t) {
  gp = 0.0f;
  gc = 0.0f;
}

}  // namespace lowvox
