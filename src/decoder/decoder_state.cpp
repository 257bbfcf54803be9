#include "decoder/decoder_state.h"

namespace lowvox {

// Placeholder until the decoder lands.
void ResetDecoder(DecoderState& state) {
  const uint16_t random = state.randomState;
  state = DecoderState{};
  state.randomState = random;
}
int16_t NextRandom(uint16_t& randomState) {
  randomState = static_cast<uint16_t>(randomState * 31821u + 13849u);
  return static_cast<int16_t>(randomState);
}

}  // namespace lowvox
