#include "decoder/packet_decoder.h"

#include <cstdint>
#include <limits>

#include "bitstream/frame.h"
#include "decoder/frame_decoder.h"

namespace lowvox {

namespace {

constexpr int32_t kFlavorFrameBits[2] = {kFrameBitsMode1, kFrameBitsMode0};  // by flavor

void CountLost(PacketDecoder& decoder) {
  // Saturates instead of wrapping; far more lost frames than one call can rebuild are dropped
  // in any case.
  if (decoder.pendingLostFrames < std::numeric_limits<int32_t>::max()) {
    ++decoder.pendingLostFrames;
  }
}

// The frames of one call, each decoded when the next one is known, so that the next frame's
// filters and pulse prototypes are formed while it is decoded (DecodeFrameBeforeNext): the
// outputs and states are those of decoding them one by one.
struct FrameRun {
  struct Entry {
    FrameParams params;
    int32_t lostFlag;
    int16_t* pcm;
    FrameAhead ahead;
  };
  FrameRun(ScratchStack& scratch, DecoderState& decoderState)
      : stack(scratch), state(decoderState) {}
  ScratchStack& stack;
  DecoderState& state;
  // Two entries: a frame's speech, which the next frame completes, is not overwritten before
  // the frame after that is decoded.
  Entry entries[2];
  FrameRunWork work;
  int32_t pending = -1;  // the entry waiting for its successor, or -1
};

void DecodePending(FrameRun& run, const NextFrame* next) {
  FrameRun::Entry& e = run.entries[run.pending];
  DecodeFrameBeforeNext(run.stack, run.state, e.params, e.pcm, e.lostFlag, e.ahead, next, run.work);
}

void AddFrame(FrameRun& run, const FrameParams& params, int32_t lostFlag, int16_t* pcm) {
  const int32_t slot = run.pending == 0 ? 1 : 0;
  FrameRun::Entry& e = run.entries[slot];
  e.params = params;
  e.lostFlag = lostFlag;
  e.pcm = pcm;
  e.ahead.filtersDecoded = false;
  e.ahead.prototypesFormed = false;
  e.ahead.postfilterContinues = false;
  if (run.pending >= 0) {
    const NextFrame next{&e.params, lostFlag, &e.ahead};
    DecodePending(run, &next);
  }
  run.pending = slot;
}

void FinishFrames(FrameRun& run) {
  if (run.pending >= 0) DecodePending(run, nullptr);
  run.pending = -1;
}

}  // namespace

int32_t StartDecoder(ScratchStack& stack, ScratchArea& area, PacketDecoder& decoder) {
  SelectScratchArea(stack, area);
  decoder.pendingLostFrames = 0;
  decoder.lastGoodFrame = FrameParams{};
  decoder.hasGoodFrame = false;
  ResetDecoder(decoder.state);
  return 0;
}

int32_t DecodePacket(ScratchStack& stack, PacketDecoder& decoder, const uint8_t* in, int16_t* pcm,
                     uint16_t inBytes, uint32_t* valid, uint16_t flavor, int32_t* outCount,
                     int32_t maxFrames) {
  *outCount = 0;
  if (flavor > 1) return 0;  // no flavor selected: no frame size
  const int32_t frameBits = kFlavorFrameBits[flavor];
  int32_t remaining = 8 * static_cast<int32_t>(inBytes);
  int32_t bitPosition = 0;
  int32_t produced = 0;  // frames written in this call
  FrameRun run{stack, decoder.state};
  while (remaining >= frameBits) {
    remaining -= frameBits;
    // Every frame consumes its bits, lost or not.
    uint8_t frame[kFrameBufferBytes] = {};
    CopyBits(frame, in, 0, bitPosition, frameBits);
    bitPosition += frameBits;
    const bool good = (*valid & 1u) != 0;
    *valid >>= 1;

    // A good frame that finds no room left is treated as lost: the next call rebuilds it.
    if (!good || produced >= maxFrames) {
      CountLost(decoder);
      continue;
    }
    FrameParams params;
    UnpackFrame(params, frame, flavor);
    decoder.lastGoodFrame = params;
    decoder.hasGoodFrame = true;
    // Room for the good frame itself and room - 1 rebuilt frames before it; older pending
    // frames are dropped.
    const int32_t room = maxFrames - produced;
    if (decoder.pendingLostFrames > room - 1) decoder.pendingLostFrames = room - 1;
    while (decoder.pendingLostFrames > 0) {
      AddFrame(run, params, 1, pcm);
      pcm += kFrameLength;
      ++produced;
      --decoder.pendingLostFrames;
    }
    AddFrame(run, params, 0, pcm);
    pcm += kFrameLength;
    ++produced;
  }
  FinishFrames(run);
  *outCount = produced * kFrameLength;
  return 0;
}

void DrainPacketDecoder(ScratchStack& stack, PacketDecoder& decoder, int16_t* pcm,
                        int32_t maxFrames, int32_t* outCount) {
  const int32_t frames = decoder.pendingLostFrames < maxFrames ? decoder.pendingLostFrames
                                                               : (maxFrames > 0 ? maxFrames : 0);
  FrameRun run{stack, decoder.state};
  for (int32_t i = 0; i < frames; ++i) {
    if (decoder.hasGoodFrame) {
      AddFrame(run, decoder.lastGoodFrame, 1, pcm);
    } else {
      for (int32_t n = 0; n < kFrameLength; ++n) pcm[n] = 0;
    }
    pcm += kFrameLength;
  }
  FinishFrames(run);
  decoder.pendingLostFrames -= frames;
  *outCount = frames * kFrameLength;
}

}  // namespace lowvox
