// Pitch gain, gain correlations and the joint 7-bit gain quantizer.
#pragma once

#include <cstdint>

namespace lowvox {

// G[0..4]: the weighted error of gains (gp, gc) is, up to a constant,
// G0 gp^2 + G1 gp + G2 gc^2 + G3 gc + G4 gp gc.
inline constexpr int32_t kGainCorrelations = 5;

// <x, y1> / (0.01 + <y1, y1>), unclamped; writes G[0], G[1].
float ComputePitchGain(const float* x, const float* y1, float* G, int32_t length);

// Writes G[2], G[3], G[4].
void ComputeGainCorrelations(const float* x, const float* y1, const float* z, float* G,
                             int32_t length);

// Searches the 64-entry window of the gain codebook around the incoming gp (in: clamped pitch
// gain, out: quantized), sets gc, updates predictorMemory and returns the index. codebook (128
// entries {gp, gamma}, ascending gp) is the built-in table when null; predictedGain, when given,
// receives the predicted fixed-codebook gain g' the entries' gamma scale.
uint32_t QuantizeGains(const float* c, int32_t length, float& gp, float& gc, const float* G,
                       int32_t resonance, float predictorMemory[4],
                       const float (*codebook)[2] = nullptr, float* predictedGain = nullptr);

}  // namespace lowvox
