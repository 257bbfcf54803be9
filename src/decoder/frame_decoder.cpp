#include "decoder/frame_decoder.h"

namespace lowvox {

// Placeholder until frame synthesis lands.
void DecodeFrame(ScratchStack&, DecoderState&, const FrameParams&, int16_t* pcm, int32_t) {
  for (int32_t i = 0; i < kFrameLength; ++i) pcm[i] = 0;
}

}  // namespace lowvox
