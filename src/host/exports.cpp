// The host entry points. They own the one process-wide encoder, decoder, scratch stack and current
// flavor; everything below them takes its state explicitly.
#include "lowvox/codec.h"

#include <cstring>

#include "bitstream/frame.h"
#include "decoder/packet_decoder.h"
#include "encoder/frame_encoder.h"
#include "host/flavor_properties.h"
#include "host/process_codec.h"
#include "kernel/float_environment.h"
#include "kernel/scratch_stack.h"

namespace {

using lowvox::ScratchArea;
using lowvox::ScratchStack;

constexpr uint16_t kNoFlavor = 2;

// All of the process-wide state is initialized at compile time: loading the library runs no code
// for it.
constinit uint16_t g_flavor = kNoFlavor;  // 0 or 1 once SetFlavor has selected one
constinit ScratchArea g_encoderArea{};
constinit ScratchArea g_decoderArea{};
// Until an Init call selects an area, both directions run on the encoder's area.
constinit ScratchStack g_stack{&g_encoderArea.data[lowvox::kScratchAreaFloats - 1],
                               &g_encoderArea.data[0]};
constinit lowvox::EncoderState g_encoder{};
constinit lowvox::PacketDecoder g_decoder{};
// The coders' reset values include the mean LSF vector of the generated quantizer tables, which is
// not a constant expression in this file; so the records start zeroed (the decoder's random state
// aside) and are reset exactly as InitEncoder / InitDecoder reset them by the first Encode /
// Decode that finds them never reset. Coding before Init thus gives the same output as after it:
// a zeroed decoder would start from a pitch lag of 0 and rebuild lost frames with lags below the
// shortest one.
constinit bool g_encoderReset = false;
constinit bool g_decoderReset = false;

void ResetEncoderOnFirstUse() {
  if (g_encoderReset) return;
  lowvox::ResetEncoder(g_encoder);
  g_encoderReset = true;
}

void ResetDecoderOnFirstUse() {
  if (g_decoderReset) return;
  lowvox::ResetDecoder(g_decoder.state);
  g_decoder.pendingLostFrames = 0;
  g_decoderReset = true;
}

// Codes 144 samples with the given mode and places the frame's bits at bitOffset of out.
void EncodeOneFrame(const int16_t* pcm, uint32_t mode, uint8_t* out, int32_t bitOffset) {
  lowvox::FrameParams params{};
  params.mode = mode;
  lowvox::EncodeFrame(g_stack, g_encoder, pcm, params);
  uint8_t frame[lowvox::kFrameBufferBytes] = {};
  lowvox::PackFrame(params, frame);
  lowvox::CopyBits(out, frame, bitOffset, 0, lowvox::FrameBits(mode));
}

}  // namespace

extern "C" {

LOWVOX_HOST_EXPORT int32_t LOWVOX_CALL InitEncoder(uint32_t, uint32_t, uint32_t* samplesPerCall,
                                                   uint32_t* bytesPerCall) {
  lowvox::SelectScratchArea(g_stack, g_encoderArea);
  lowvox::ResetEncoder(g_encoder);
  g_encoderReset = true;
  if (g_flavor == 0) {
    *samplesPerCall = 288;
    *bytesPerCall = 29;
  } else if (g_flavor == 1) {
    *samplesPerCall = 144;
    *bytesPerCall = 19;
  }
  return 0;
}

LOWVOX_HOST_EXPORT int32_t LOWVOX_CALL Encode(const int16_t* pcm, uint8_t* out) {
  const lowvox::DefaultFloatEnvironment environment;
  ResetEncoderOnFirstUse();
  if (g_flavor == 0) {
    EncodeOneFrame(pcm, 1, out, 0);
    EncodeOneFrame(pcm + 144, 1, out, lowvox::kFrameBitsMode1);
  } else if (g_flavor == 1) {
    EncodeOneFrame(pcm, 0, out, 0);
  }
  return 0;
}

LOWVOX_HOST_EXPORT void LOWVOX_CALL FreeEncoder(void) {}

LOWVOX_HOST_EXPORT int32_t LOWVOX_CALL InitDecoder(const PcmFormat* format) {
  if (format->samplesPerSecond != 8000 || format->bitsPerSample != 16 || format->channels != 1) {
    return -1;
  }
  lowvox::StartDecoder(g_stack, g_decoderArea, g_decoder);
  g_decoderReset = true;
  return 0;
}

LOWVOX_HOST_EXPORT int32_t LOWVOX_CALL Decode(const uint8_t* packet, uint16_t packetBytes,
                                              int16_t* pcmOut, uint16_t* pcmOutBytes,
                                              uint32_t frameMask) {
  const lowvox::DefaultFloatEnvironment environment;
  ResetDecoderOnFirstUse();
  uint32_t valid = frameMask;  // the host's mask is never modified
  int32_t samples = 0;
  lowvox::DecodePacket(g_stack, g_decoder, packet, pcmOut, packetBytes, &valid, g_flavor, &samples,
                       LOWVOX_MAX_FRAMES_PER_DECODE);
  *pcmOutBytes = static_cast<uint16_t>(2 * samples);
  return 0;
}

LOWVOX_HOST_EXPORT void LOWVOX_CALL FreeDecoder(void) {}

LOWVOX_HOST_EXPORT uint32_t LOWVOX_CALL SetFlavor(uint16_t flavor) {
  if (flavor >= kNoFlavor) return 8;
  g_flavor = flavor;
  return 0;
}

LOWVOX_HOST_EXPORT uint16_t LOWVOX_CALL GetNumberOfFlavors(void) { return 0; }

LOWVOX_HOST_EXPORT uint16_t LOWVOX_CALL GetNumberOfKTFlavors(void) { return 2; }

LOWVOX_HOST_EXPORT const uint8_t* LOWVOX_CALL GetFlavorProperty(uint16_t flavor,
                                                                uint16_t propertyId,
                                                                uint16_t* size) {
  return lowvox::QueryFlavorProperty(flavor, propertyId, size);
}

}  // extern "C"

namespace lowvox {

const float* ProcessScratchTop() { return g_stack.top; }

const float* ProcessScratchCeiling(ScratchOwner owner) {
  ScratchArea& area = owner == ScratchOwner::kEncoder ? g_encoderArea : g_decoderArea;
  return &area.data[kScratchAreaFloats - 1];
}

void SaveProcessCodec(ProcessCodecState& state) {
  state.flavor = g_flavor;
  state.encoder = g_encoder;
  state.decoder = g_decoder;
  state.encoderReset = g_encoderReset;
  state.decoderReset = g_decoderReset;
  state.stack = g_stack;
}

void RestoreProcessCodec(const ProcessCodecState& state) {
  g_flavor = state.flavor;
  g_encoder = state.encoder;
  g_decoder = state.decoder;
  g_encoderReset = state.encoderReset;
  g_decoderReset = state.decoderReset;
  g_stack = state.stack;
}

void ScribbleProcessScratch(uint8_t value) {
  std::memset(&g_encoderArea, value, sizeof g_encoderArea);
  std::memset(&g_decoderArea, value, sizeof g_decoderArea);
}

}  // namespace lowvox
