// Introspection of the process-wide codec the host entry points own (for tests, tools and the
// fuzzers).
#pragma once

#include <cstdint>

#include "decoder/packet_decoder.h"
#include "encoder/encoder_state.h"
#include "kernel/scratch_stack.h"

namespace lowvox {

enum class ScratchOwner { kEncoder, kDecoder };

// Current top of the process-wide scratch stack.
const float* ProcessScratchTop();

// The ceiling (element 8191) of one direction's area.
const float* ProcessScratchCeiling(ScratchOwner owner);

// Everything of the process-wide codec that carries from one entry-point call to the next: the
// flavor, both coder states, the pending lost frames, the scratch-area selection. The contents of
// the scratch areas are not part of it: no call may depend on what they held before it.
struct ProcessCodecState {
  uint16_t flavor;
  EncoderState encoder;
  PacketDecoder decoder;
  bool encoderReset;  // the encoder has been reset (by InitEncoder or a first Encode)
  bool decoderReset;  // the decoder has been reset (by InitDecoder or a first Decode)
  ScratchStack stack;
};

void SaveProcessCodec(ProcessCodecState& state);
void RestoreProcessCodec(const ProcessCodecState& state);

// Overwrites both scratch areas with the byte value (0xFF gives NaNs), as stale work would.
void ScribbleProcessScratch(uint8_t value);

}  // namespace lowvox
