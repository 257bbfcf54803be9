// The encoder's frame driver.
#pragma once

#include <cstdint>

#include "bitstream/frame.h"
#include "encoder/encoder_state.h"
#include "kernel/scratch_stack.h"

namespace lowvox {

// Codes 144 new samples (the frame ending 120 samples before the newest one) into fields 1..20
// of params; params.mode (set by the caller) selects the fixed codebook.
void EncodeFrame(ScratchStack& stack, EncoderState& state, const int16_t* pcm, FrameParams& params);

// Closed-loop lag range [tMin, tMax] of a subframe.
struct LagRange {
  int32_t tMin;
  int32_t tMax;
};

// Subframe 0: 7 lags around the open-loop lag, kept inside 20..143.
LagRange FirstSubframeLagRange(int32_t openLoopLag);

// Subframes 1 and 2: 10 lags from 5 below subframe 0's integer lag, kept inside 20..143. This is
// the window the decoder derives from the decoded first delay.
LagRange LaterSubframeLagRange(int32_t firstLag);

// Pitch field of subframe s for the delay t0 + frac/3: absolute (8 bits) in subframe 0, relative
// to the window's tMin (5 bits) in subframes 1 and 2.
uint32_t EncodePitchIndex(int32_t subframe, int32_t t0, int32_t frac, int32_t tMin);

// The unquantized pitch gain limited to 0..1.2, and to 0.95 in a resonant frame.
float LimitPitchGain(float gp, int32_t resonance);

// The fixed-codebook step of a subframe, chosen by mode: the search of the mode (the six-pulse
// search first turns res, the LP residual, into the long-term prediction residual with the
// adaptive vector v and the limited pitch gain gp), then the code vector c from the prototype p
// and the filtered code vector z from the filtered prototype hp. d (in/out) is the target
// correlation; res is used as work space. All vectors 48 floats.
void SearchFixedCodebook(ScratchStack& stack, uint32_t mode, float gp, const float* v, float* res,
                         float* d, const float* p, const float* hp, uint32_t fcbIndex[3], float* c,
                         float* z);

}  // namespace lowvox
