// The encoder's frame driver.
#pragma once

#include <cstdint>

#include "bitstream/frame.h"
#include "encoder/encoder_state.h"
#include "kernel/scratch_stack.h"

namespace lowvox {

// Codes 144 new samples (the frame ending 120 samples before the newest one) into fields 1..20
// of params; params.mode (set by the caller) selects the fixed codebook.
void EncodeFrame(ScratchStack& stack, EncoderState& state, const int16_t* pcm,
                 FrameParams& params);

}  // namespace lowvox
