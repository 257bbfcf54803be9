// Synthesis of one 144-sample frame from its parameter record.
#pragma once

#include <cstdint>

#include "bitstream/frame.h"
#include "decoder/decoder_state.h"
#include "kernel/scratch_stack.h"

namespace lowvox {

inline constexpr int32_t kFrameLength = 144;

// Decodes params into 144 PCM samples. lostFlag = 1 rebuilds a lost frame from the parameters of
// the next good frame.
void DecodeFrame(ScratchStack& stack, DecoderState& state, const FrameParams& params,
                 int16_t* pcm, int32_t lostFlag);

}  // namespace lowvox
