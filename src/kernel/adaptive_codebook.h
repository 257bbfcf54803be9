// Adaptive (pitch) codebook: pitch index -> lag in thirds, lost-frame lags, and the fractional
// interpolation of the past excitation.
#pragma once

#include <cstdint>

namespace lowvox {

// 40 taps: even entries the whole-sample phase, odd entries the one-third phase.
extern const float kPitchInterpolationFilter[40];

struct PitchLag {
  int32_t t0;    // integer part of the delay
  int32_t frac;  // -1, 0 or +1 thirds
};

struct PitchDecoderState {
  int32_t lastLagThirds;  // 3 T0 + frac of the last decoded subframe, 180 after reset
  int32_t lagWindowLow;   // T0min of the current frame, from subframe 0
  float lostStep;         // per-subframe lag step of the current lost frame (thirds)
  float lostLag;          // running lag of the current lost frame (thirds)
};

void ResetPitchDecoder(PitchDecoderState& state);

// Lag of subframe s (0..2) from its pitch index; a lost frame steps toward the index of the next
// good frame's subframe 0.
PitchLag DecodePitchLag(PitchDecoderState& state, int32_t subframe, uint32_t index,
                        int32_t lostFlag);

// exc[0..n-1] = the past excitation at delay t0 + frac/3 (at least 154 samples in front of exc).
void BuildAdaptiveVector(float* exc, int32_t t0, int32_t frac, int32_t n);

// The 20 taps BuildAdaptiveVector applies for a delay and where its inputs start: exc[j] becomes
// the sum over k = 0..19, ascending from +0, of exc[offset + j + k] taps[k], offset the return
// value.
int32_t AdaptiveVectorTaps(int32_t t0, int32_t frac, float taps[20]);

// out[j], j = 0..n-1, from x0 with the interpolation table c (4 nh floats) at phase -1, 0, +1.
void FractionalInterpolate(const float* x0, float* out, const float* c, int32_t nh,
                           int32_t phase, int32_t n);

}  // namespace lowvox
