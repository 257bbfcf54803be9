#include "decoder/packet_decoder.h"

namespace lowvox {

// Placeholder until the packet loop lands.
int32_t StartDecoder(ScratchStack& stack, ScratchArea& area, PacketDecoder& decoder) {
  SelectScratchArea(stack, area);
  decoder.pendingLostFrames = 0;
  ResetDecoder(decoder.state);
  return 0;
}
int32_t DecodePacket(ScratchStack&, PacketDecoder&, const uint8_t*, int16_t*, uint16_t, uint32_t*,
                     uint16_t, int32_t* outCount, int32_t) {
  *outCount = 0;
  return 0;
}

}  // namespace lowvox
