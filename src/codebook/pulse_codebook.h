// Algebraic codebook structure: a code vector is a sum of signed pulses, each carrying one common
// 48-sample shape (the formant- and pitch-shaped pulse prototype) from its position to the end of
// the subframe. Track t holds positions t, t+3, ..., t+45.
#pragma once

#include <cstdint>

#include "kernel/codec_constants.h"
#include "kernel/lp_filters.h"
#include "kernel/scratch_stack.h"

namespace lowvox {

// proto (48 floats) = impulse response of A(z/0.55)/A(z/0.7), sharpened by 1/(1 - 0.8 z^-T0)
// when pitchLag < 48. Takes 22 floats of scratch.
void BuildPulsePrototype(ScratchStack& stack, const float* lpc, int32_t pitchLag, float* proto);

// The same prototype in two steps, for several subframes at once: the impulse responses of
// A(z/0.55)/A(z/0.7) of count (1..3) LP vectors (11 floats each) into count 48-float blocks of
// proto, their filters run side by side; then the sharpening of one of them by its pitch lag.
// FilterPulsePrototypes then SharpenPulsePrototype gives exactly BuildPulsePrototype's output.
// With side set, the filters' loop also forms the 48 side sums of SynthesisFilterWithFir20 from
// sideIn and taps (independent work in the shadow of the recurrences).
void FilterPulsePrototypes(const float* lpc, int32_t count, float* proto,
                           const float* sideIn = nullptr, float* side = nullptr,
                           const float* taps = nullptr);
void SharpenPulsePrototype(float* proto, int32_t pitchLag);

// FilterPulsePrototypes (count at most 3) with one more 48-sample synthesis beside the
// prototypes' filters, in a lane of their loop: extra is filtered as SynthesisFilterLanes with
// update on filters it, its memory rewritten, and when section is given its outputs pass that
// section in the same loop (SynthesisFilterLanesThenSection). It must not read or write the
// prototypes or the side sums.
void FilterPulsePrototypesBeside(const float* lpc, int32_t count, float* proto, const float* sideIn,
                                 float* side, const float* taps, const FilterLane& extra,
                                 const SecondOrderSection* section = nullptr);

// 5-bit indices (one pulse per track): bits 3..0 position index, bit 4 sign.
void BuildCodeVector3Pulse(const uint32_t indices[3], const float* shape, float* out);

// 9-bit indices (two pulses per track): bits 3..0 q2, bits 7..4 q1, bit 8 sign of the first
// pulse; the second has the same sign when q2 >= q1, the opposite sign otherwise.
void BuildCodeVector6Pulse(const uint32_t indices[3], const float* shape, float* out);

}  // namespace lowvox
