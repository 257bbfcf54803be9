// Reentrant API: every object carries its own codec state, scratch area and flavor.
#include "lowvox/lowvox.h"
#include "lowvox/stream.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <new>

#include "bitstream/frame.h"
#include "decoder/packet_decoder.h"
#include "encoder/frame_encoder.h"
#include "kernel/float_environment.h"
#include "kernel/scratch_stack.h"

// Implements the C entry points that create, run, reset and destroy encoder and decoder objects.
// Creation checks the flavor and lays the caller's options over defaults, then a reset brings the
// new object to its starting state. Encoding takes one block, codes it frame by frame and joins
// the frames' bits without gaps; decoding passes a whole packet on, and lost frames still pending
// can be fetched by a drain call. Every call works on state inside the object and nothing here
// locks, so calls on one object must not overlap. The digest functions hash matching memories of
// both sides for comparison.
struct LowvoxEncoder {
  lowvox::EncoderState state;
  lowvox::ScratchArea area;
  lowvox::ScratchStack stack;
  uint16_t flavor;
  int complexity;  // LOWVOX_COMPLEXITY_MIN..MAX, fixed at creation
};

// The scratch area lives in the object beside the stack that is set up over it in
// lowvox_decoder_reset, so decoding shares no work memory with other objects.
struct LowvoxDecoder {
  lowvox::PacketDecoder decoder;
  lowvox::ScratchArea area;
  lowvox::ScratchStack stack;
  uint16_t flavor;
  bool postfilter;  // fixed at creation
};

namespace {

// The packet length is later narrowed to uint16_t, which this limit keeps exact: 65536 would
// become 0.
constexpr int kMaxPacketBytes = 65535;

// Takes the full int so that the check comes before any narrowing to uint16_t; 65537 is refused
// here, while narrowed first it would pass as 1.
bool ValidFlavor(int flavor) { return flavor == LOWVOX_FLAVOR_6500 || flavor == LOWVOX_FLAVOR_8500; }

// Callers may pass a null error pointer when they need no reason for a failure.
void SetError(int* error, int code) {
  if (error != nullptr) *error = code;
}

// The frame mode word of a flavor: 1 for 6.5 kbit/s, 0 for 8.5 kbit/s.
uint32_t ModeOf(uint16_t flavor) { return flavor == LOWVOX_FLAVOR_6500 ? 1u : 0u; }

// FNV-1a over the bytes of float arrays.
class MemoryDigest {
 public:
  // The hash carries on from call to call, so the order of the Add calls matters. It covers the
  // stored bytes, not the numeric values: 0.0f and -0.0f compare equal but hash differently.
  void Add(const float* values, std::size_t count) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(values);
    for (std::size_t i = 0; i < count * sizeof(float); ++i) hash_ = (hash_ ^ bytes[i]) * 1099511628211ull;
  }
  uint64_t value() const { return hash_; }

 private:
  uint64_t hash_ = 1469598103934665603ull;
};

// The two digest functions can agree only if they cover equally many floats, and the history
// length is the one count that comes from separate constants.
static_assert(lowvox::kEncoderExcitationHistory == lowvox::kExcitationHistory,
              "both sides keep the same excitation history");

// Options records begin with their size and hold 32-bit members only: no padding, every member
// added makes sizeof grow by four, and a size names a layout when it is a multiple of four.
constexpr uint32_t kOptionsMemberBytes = 4;
// InitOptions and ReadOptions copy a record as a prefix of its bytes, so each member must stay at
// its offset. Adding a member stops the build here until the expected size, now 2 * 4 = 8 bytes,
// is updated.
static_assert(sizeof(LowvoxEncoderOptions) == 2 * kOptionsMemberBytes &&
              offsetof(LowvoxEncoderOptions, complexity) == kOptionsMemberBytes);
static_assert(sizeof(LowvoxDecoderOptions) == 2 * kOptionsMemberBytes &&
              offsetof(LowvoxDecoderOptions, postfilter) == kOptionsMemberBytes);

// These values also stand in for the members that a caller's shorter record does not reach.
LowvoxEncoderOptions DefaultEncoderOptions() {
  LowvoxEncoderOptions options{};
  options.size = sizeof options;
  options.complexity = LOWVOX_COMPLEXITY_MIN;
  return options;
}

LowvoxDecoderOptions DefaultDecoderOptions() {
  LowvoxDecoderOptions options{};
  options.size = sizeof options;
  options.postfilter = 0;
  return options;
}

// Fills the members of defaults that lie wholly in a caller's record of `bytes` bytes (all of them
// when the caller has more room), and its size.
template <typename Options>
int InitOptions(Options* options, size_t bytes, const Options& defaults) {
  // Fewer than four bytes cannot hold even the size member, so nothing is written.
  if (options == nullptr || bytes < kOptionsMemberBytes) return LOWVOX_ERR_BAD_ARG;
  Options filled = defaults;
  // Rounds down to whole members: with 8-byte options, a 7-byte record gets min(7, 8) / 4 * 4 = 4
  // bytes, the size member alone, and a 100-byte record gets 8.
  filled.size = static_cast<uint32_t>(std::min(bytes, sizeof(Options)) / kOptionsMemberBytes *
                                      kOptionsMemberBytes);
  // Bytes of the caller's record beyond this size keep their contents; the size is also the return
  // value.
  std::memcpy(options, &filled, filled.size);
  return static_cast<int>(filled.size);
}

// The options a caller gave, read as far as its record's size goes, over the defaults. False for
// a size that is no layout this library knows: zero (never initialized), one that ends inside a
// member, or one larger than this library's record (a newer header).
template <typename Options>
bool ReadOptions(const Options* given, Options* chosen) {
  // Without a record, chosen keeps the defaults that the create function put there.
  if (given == nullptr) return true;
  uint32_t size = 0;
  // Only the size is read at first, because the caller's record may be shorter than Options and
  // the rest may not be its memory.
  std::memcpy(&size, given, sizeof size);
  if (size < kOptionsMemberBytes || size > sizeof(Options) || size % kOptionsMemberBytes != 0) {
    return false;
  }
  // Members past the given size keep their defaults: a 4-byte encoder record leaves complexity at
  // LOWVOX_COMPLEXITY_MIN.
  std::memcpy(chosen, given, size);
  // The copy brought in the caller's size, but chosen is now complete, so it gets the full one.
  chosen->size = sizeof(Options);
  return true;
}

}  // namespace

extern "C" {

LOWVOX_EXPORT int lowvox_block_samples(int flavor) {
  if (!ValidFlavor(flavor)) return LOWVOX_ERR_BAD_ARG;
  return flavor == LOWVOX_FLAVOR_6500 ? 288 : 144;
}

LOWVOX_EXPORT int lowvox_block_bytes(int flavor) {
  if (!ValidFlavor(flavor)) return LOWVOX_ERR_BAD_ARG;
  // A block is a whole number of bytes: two 116-bit frames make 232 bits or 29 bytes, and one
  // 152-bit frame makes 19. A single 116-bit frame would end in the middle of a byte.
  return flavor == LOWVOX_FLAVOR_6500 ? 29 : 19;
}

LOWVOX_EXPORT int lowvox_frame_bits(int flavor) {
  if (!ValidFlavor(flavor)) return LOWVOX_ERR_BAD_ARG;
  return lowvox::FrameBits(ModeOf(static_cast<uint16_t>(flavor)));
}

LOWVOX_EXPORT int lowvox_encoder_options_init_size(LowvoxEncoderOptions* options, size_t bytes) {
  return InitOptions(options, bytes, DefaultEncoderOptions());
}

LOWVOX_EXPORT int lowvox_decoder_options_init_size(LowvoxDecoderOptions* options, size_t bytes) {
  return InitOptions(options, bytes, DefaultDecoderOptions());
}

LOWVOX_EXPORT LowvoxEncoder* lowvox_encoder_create(int flavor, int* error) {
  return lowvox_encoder_create_with_options(flavor, nullptr, error);
}

LOWVOX_EXPORT LowvoxEncoder* lowvox_encoder_create_with_options(int flavor,
                                                                const LowvoxEncoderOptions* options,
                                                                int* error) {
  LowvoxEncoderOptions chosen = DefaultEncoderOptions();
  // The order matters: complexity is range-checked only after ReadOptions has accepted the record
  // and filled it in.
  if (!ValidFlavor(flavor) || !ReadOptions(options, &chosen) ||
      chosen.complexity < LOWVOX_COMPLEXITY_MIN ||
      chosen.complexity > LOWVOX_COMPLEXITY_MAX) {
    SetError(error, LOWVOX_ERR_BAD_ARG);
    return nullptr;
  }
  // The nothrow form reports exhausted memory as null, so that it becomes an error code and no
  // exception leaves a C function. The new object's plain members start indeterminate, so flavor
  // and complexity are set below and the reset does the rest.
  auto* encoder = new (std::nothrow) LowvoxEncoder;
  if (encoder == nullptr) {
    SetError(error, LOWVOX_ERR_ALLOC_FAIL);
    return nullptr;
  }
  encoder->flavor = static_cast<uint16_t>(flavor);
  encoder->complexity = chosen.complexity;
  lowvox_encoder_reset(encoder);
  SetError(error, LOWVOX_OK);
  return encoder;
}

// Null is accepted and does nothing.
LOWVOX_EXPORT void lowvox_encoder_destroy(LowvoxEncoder* encoder) { delete encoder; }

// Flavor and complexity are left alone, so the object can go straight on to a new signal with the
// same settings.
LOWVOX_EXPORT int lowvox_encoder_reset(LowvoxEncoder* encoder) {
  if (encoder == nullptr) return LOWVOX_ERR_BAD_ARG;
  lowvox::SelectScratchArea(encoder->stack, encoder->area);
  lowvox::ResetEncoder(encoder->state);
  return LOWVOX_OK;
}

LOWVOX_EXPORT int lowvox_encode(LowvoxEncoder* encoder, const int16_t* pcm, int samples,
                                uint8_t* out, int maxBytes) {
  if (encoder == nullptr || pcm == nullptr || out == nullptr) return LOWVOX_ERR_BAD_ARG;
  // A block must be complete; shorter or longer input is refused, not padded or split.
  if (samples != lowvox_block_samples(encoder->flavor)) return LOWVOX_ERR_BAD_ARG;
  const int bytes = lowvox_block_bytes(encoder->flavor);
  // All checks come before the first frame is coded, so a refused call leaves the encoder state as
  // it was and can be repeated with a larger buffer.
  if (maxBytes < bytes) return LOWVOX_ERR_BUFFER_TOO_SMALL;
  // A named object, so that it lasts until the function returns and covers every frame.
  const lowvox::DefaultFloatEnvironment environment;
  const uint32_t mode = ModeOf(encoder->flavor);
  const int32_t frameBits = lowvox::FrameBits(mode);
  for (int frame = 0; frame * LOWVOX_FRAME_SAMPLES < samples; ++frame) {
    lowvox::FrameParams params{};
    // PackFrame picks its field widths by the mode, which is not itself transmitted; the decoder
    // gets it from the flavor.
    params.mode = mode;
    // The reference level takes the plain path; deeper levels say so in a frame config.
    lowvox::EncodeFrameConfig config;
    config.complexity = encoder->complexity;
    lowvox::EncodeFrame(encoder->stack, encoder->state, pcm + frame * LOWVOX_FRAME_SAMPLES, params,
                        encoder->complexity == 0 ? nullptr : &config);
    uint8_t packed[lowvox::kFrameBufferBytes] = {};
    lowvox::PackFrame(params, packed);
    // Frames follow each other bit by bit. The second 6.5 kbit/s frame starts at bit 116, which is
    // bit 4 of byte 14, and CopyBits preserves the first frame's four bits there. Together the
    // frames cover every bit of the block, so out need not be cleared beforehand.
    lowvox::CopyBits(out, packed, frame * frameBits, 0, frameBits);
  }
  return bytes;
}

LOWVOX_EXPORT LowvoxDecoder* lowvox_decoder_create(int flavor, int* error) {
  return lowvox_decoder_create_with_options(flavor, nullptr, error);
}

LOWVOX_EXPORT LowvoxDecoder* lowvox_decoder_create_with_options(int flavor,
                                                                const LowvoxDecoderOptions* options,
                                                                int* error) {
  LowvoxDecoderOptions chosen = DefaultDecoderOptions();
  // Only 0 and 1 are accepted for the postfilter; other values are refused, not taken as on.
  if (!ValidFlavor(flavor) || !ReadOptions(options, &chosen) ||
      (chosen.postfilter != 0 && chosen.postfilter != 1)) {
    SetError(error, LOWVOX_ERR_BAD_ARG);
    return nullptr;
  }
  auto* decoder = new (std::nothrow) LowvoxDecoder;
  if (decoder == nullptr) {
    SetError(error, LOWVOX_ERR_ALLOC_FAIL);
    return nullptr;
  }
  decoder->flavor = static_cast<uint16_t>(flavor);
  decoder->postfilter = chosen.postfilter == 1;
  decoder->decoder.state.randomState = lowvox::kRandomSeed;
  decoder->decoder.state.postfilterOn = decoder->postfilter;  // kept through every reset
  lowvox_decoder_reset(decoder);
  SetError(error, LOWVOX_OK);
  return decoder;
}

LOWVOX_EXPORT void lowvox_decoder_destroy(LowvoxDecoder* decoder) { delete decoder; }

LOWVOX_EXPORT int lowvox_decoder_reset(LowvoxDecoder* decoder) {
  if (decoder == nullptr) return LOWVOX_ERR_BAD_ARG;
  // The random seed must be written after this call, so that it holds whatever StartDecoder leaves
  // in that field.
  lowvox::StartDecoder(decoder->stack, decoder->area, decoder->decoder);
  // A reset object decodes exactly as a new one, lost frames included: the random pulses of
  // concealment start again from the seed.
  decoder->decoder.state.randomState = lowvox::kRandomSeed;
  return LOWVOX_OK;
}

LOWVOX_EXPORT int lowvox_decode(LowvoxDecoder* decoder, const uint8_t* packet, int packetBytes,
                                uint32_t frameMask, int16_t* pcm, int maxSamples) {
  if (decoder == nullptr || packetBytes < 0 || maxSamples < 0) return LOWVOX_ERR_BAD_ARG;
  if (packetBytes > 0 && packet == nullptr) return LOWVOX_ERR_BAD_ARG;
  if (maxSamples > 0 && pcm == nullptr) return LOWVOX_ERR_BAD_ARG;
  if (packetBytes > kMaxPacketBytes) return LOWVOX_ERR_PACKET_TOO_LONG;
  // The bytes that one frame takes, rounded up: (116 + 7) / 8 = 15 or (152 + 7) / 8 = 19.
  const int frameBytesNeeded = (lowvox_frame_bits(decoder->flavor) + 7) / 8;
  // A packet long enough for a frame needs room for at least one. Shorter packets, empty ones
  // included, go on to DecodePacket even when maxSamples is 0.
  if (packetBytes >= frameBytesNeeded && maxSamples < LOWVOX_FRAME_SAMPLES) {
    return LOWVOX_ERR_BUFFER_TOO_SMALL;
  }
  const lowvox::DefaultFloatEnvironment environment;
  // Gives DecodePacket a valid address when the packet is empty, since packet may then be null.
  const uint8_t empty = 0;
  // DecodePacket takes the mask by pointer; it works on this copy, whose final value is not
  // returned to the caller.
  uint32_t valid = frameMask;
  int32_t written = 0;
  // The last argument limits the output to whole frames: room for 300 samples counts as two frames
  // of 144.
  lowvox::DecodePacket(decoder->stack, decoder->decoder, packetBytes > 0 ? packet : &empty, pcm,
                       static_cast<uint16_t>(packetBytes), &valid, decoder->flavor, &written,
                       maxSamples / LOWVOX_FRAME_SAMPLES);
  return written;
}

LOWVOX_EXPORT int lowvox_decoder_drain(LowvoxDecoder* decoder, int16_t* pcm, int maxSamples) {
  if (decoder == nullptr || maxSamples < 0) return LOWVOX_ERR_BAD_ARG;
  if (maxSamples > 0 && pcm == nullptr) return LOWVOX_ERR_BAD_ARG;
  // Room for a frame is demanded only while lost frames are pending; otherwise a null pcm with
  // maxSamples 0 is accepted.
  if (decoder->decoder.pendingLostFrames > 0 && maxSamples < LOWVOX_FRAME_SAMPLES) {
    return LOWVOX_ERR_BUFFER_TOO_SMALL;
  }
  const lowvox::DefaultFloatEnvironment environment;
  int32_t written = 0;
  lowvox::DrainPacketDecoder(decoder->stack, decoder->decoder, pcm,
                             maxSamples / LOWVOX_FRAME_SAMPLES, &written);
  return written;
}

// While this is above zero, lowvox_decoder_drain needs room for at least one frame.
LOWVOX_EXPORT int lowvox_decoder_pending_lost_frames(const LowvoxDecoder* decoder) {
  if (decoder == nullptr) return LOWVOX_ERR_BAD_ARG;
  return decoder->decoder.pendingLostFrames;
}

LOWVOX_EXPORT int lowvox_encoder_memory_digest(const LowvoxEncoder* encoder, uint64_t* digest) {
  if (encoder == nullptr || digest == nullptr) return LOWVOX_ERR_BAD_ARG;
  const lowvox::EncoderState& s = encoder->state;
  MemoryDigest d;
  // The arrays must be added in the same order and with the same counts as in
  // lowvox_decoder_memory_digest, or equal memories would give different digests.
  d.Add(s.lsfPredictorMemory, 10);
  d.Add(s.previousQuantizedLsp, 10);
  d.Add(s.gainPredictorMemory, 4);
  d.Add(s.excitationHistory, lowvox::kEncoderExcitationHistory);
  *digest = d.value();
  return LOWVOX_OK;
}

LOWVOX_EXPORT int lowvox_decoder_memory_digest(const LowvoxDecoder* decoder, uint64_t* digest) {
  if (decoder == nullptr || digest == nullptr) return LOWVOX_ERR_BAD_ARG;
  const lowvox::DecoderState& s = decoder->decoder.state;
  MemoryDigest d;
  d.Add(s.lsf.predictorMemory, 10);
  d.Add(s.previousLsp, 10);
  d.Add(s.gain.predictorMemory, 4);
  d.Add(s.excitationHistory, lowvox::kExcitationHistory);
  *digest = d.value();
  return LOWVOX_OK;
}

// The strings are literals, so the caller must not free or change them. An unlisted code gets a
// text too, never null.
LOWVOX_EXPORT const char* lowvox_strerror(int error) {
  switch (error) {
    case LOWVOX_OK:
      return "success";
    case LOWVOX_ERR_BAD_ARG:
      return "invalid argument";
    case LOWVOX_ERR_BUFFER_TOO_SMALL:
      return "output buffer too small";
    case LOWVOX_ERR_ALLOC_FAIL:
      return "memory allocation failed";
    case LOWVOX_ERR_PACKET_TOO_LONG:
      // The number repeats kMaxPacketBytes and has to change along with it.
      return "packet longer than 65535 bytes";
    case LOWVOX_ERR_NOT_LOWVOX:
      return "not a lowvox stream";
    case LOWVOX_ERR_BAD_HEADER:
      return "damaged stream header";
    case LOWVOX_ERR_VERSION:
      return "unsupported stream version";
    case LOWVOX_ERR_TRUNCATED:
      return "stream ends before its headers are complete";
    case LOWVOX_ERR_IO:
      return "read or write error";
    default:
      return "unknown error";
  }
}

// The two parts are joined at compile time, so LOWVOX_VERSION must expand to a string literal.
LOWVOX_EXPORT const char* lowvox_version_string(void) { return "lowvox " LOWVOX_VERSION; }

}  // extern "C"
