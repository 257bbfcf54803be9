// Predictive gain decoding: the fixed-codebook gain is gamma times a gain predicted from the code
// vector's energy and the corrections of the four previous subframes, all in dB.
#pragma once

#include <cstdint>

namespace lowvox {

struct GainDecoderState {
  float predictorMemory[4];  // 20 log10(gamma) of the last four subframes, newest first (dB)
  float lastGp;              // pitch gain of the last subframe, not limited after a loss
  float lastGc;              // fixed-codebook gain of the last subframe
  float gpStep;              // per-subframe pitch-gain step of the current lost frame
};

void ResetGainDecoder(GainDecoderState& state);  // gpStep untouched

// g' = 10^((P - Ec) / 20): P = 34 + sum b[i] U[i], Ec = 10 log10((0.01 + sum code^2) / n).
float PredictCodeGain(const float* code, int32_t n, const float memory[4]);

// 20 log10(gamma) of a codebook entry as a float (the predictor memory a decoded subframe
// leaves), index taken modulo the codebook size.
float GainCodebookDb(uint32_t index);

// U[3] = U[2], U[2] = U[1], U[1] = U[0], U[0] = value.
void UpdateGainPredictor(float memory[4], float value);

void DecodeGains(GainDecoderState& state, uint32_t index, const float* code, int32_t n,
                 float& gp, float& gc, int32_t lostFlag, int32_t subframeOffset);

}  // namespace lowvox
