// Synthesis of one 144-sample frame from its parameter record.
#pragma once

#include <cstdint>

#include "bitstream/frame.h"
#include "decoder/decoder_state.h"
#include "kernel/codec_constants.h"
#include "kernel/scratch_stack.h"

namespace lowvox {

// One output sample: speech + 0.5 truncated toward zero (so positive values round half up and
// negative ones move up: -1.7 gives -1, -0.6 gives 0) and clipped to [-32768, 32767]. Infinite
// values clip, NaN gives 0.
int16_t RoundToPcm(float speech);

// Decodes params into 144 PCM samples. lostFlag = 1 rebuilds a lost frame from the parameters of
// the next good frame. Memories that overflow to infinity or NaN are cleared at the end of the
// frame (ClearNonFiniteMemories), so the output stays defined and the decoder recovers.
void DecodeFrame(ScratchStack& stack, DecoderState& state, const FrameParams& params, int16_t* pcm,
                 int32_t lostFlag);

}  // namespace lowvox
