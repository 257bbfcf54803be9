#include "encoder/encoder_state.h"

namespace lowvox {

// Placeholder until the frame driver lands.
void ResetEncoder(EncoderState& state) { state = EncoderState{}; }

}  // namespace lowvox
