// Packet loop: cuts a packet into frames, defers lost frames and rebuilds them from the next good
// frame.
#pragma once

#include <cstdint>

#include "bitstream/frame.h"
#include "decoder/decoder_state.h"
#include "kernel/scratch_stack.h"

namespace lowvox {

struct PacketDecoder {
  DecoderState state;
  int32_t pendingLostFrames = 0;  // lost frames seen and not yet rebuilt
  FrameParams lastGoodFrame{};     // parameters of the newest good frame, for draining
  bool hasGoodFrame = false;       // a good frame was decoded since the last start
};

// Selects the area for the stack, clears the pending count and resets the decoder.
int32_t StartDecoder(ScratchStack& stack, ScratchArea& area, PacketDecoder& decoder);

// Decodes a packet of inBytes bytes; *valid is the frame-validity word, consumed in place.
// Writes 144 samples per produced frame to pcm, at most maxFrames frames, and the sample count
// to *outCount. Flavors other than 0 and 1 decode nothing. A good frame that finds no room left
// counts as lost; pending lost frames that cannot all be rebuilt in the room left are dropped,
// oldest first (all of them are rebuilt from the same good frame, so dropping the oldest leaves
// the newest, nearest that frame). The pending count saturates at INT32_MAX.
int32_t DecodePacket(ScratchStack& stack, PacketDecoder& decoder, const uint8_t* in, int16_t* pcm,
                     uint16_t inBytes, uint32_t* valid, uint16_t flavor, int32_t* outCount,
                     int32_t maxFrames);

// Rebuilds up to maxFrames pending lost frames without waiting for the next good frame: each is
// synthesized as a lost frame from the newest good frame's parameters, so the concealment
// extrapolates from the past instead of interpolating toward the future. Before any good frame
// there is nothing to rebuild from and the frames come out as silence. Frames that do not fit
// stay pending. Writes 144 samples per frame and the sample count to *outCount.
void DrainPacketDecoder(ScratchStack& stack, PacketDecoder& decoder, int16_t* pcm,
                        int32_t maxFrames, int32_t* outCount);

}  // namespace lowvox
