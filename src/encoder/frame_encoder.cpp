#include "encoder/frame_encoder.h"

namespace lowvox {

// Placeholder until the frame driver lands.
void EncodeFrame(ScratchStack&, EncoderState&, const int16_t*, FrameParams& params) {
  for (int32_t w = 1; w < kFrameWords; ++w) FrameWord(params, w) = 0;
}

}  // namespace lowvox
