// Fuzzes the reentrant C API (lowvox.h) and the C++ API (lowvox.hpp) as one arbitrary call
// sequence over a few encoder and decoder slots: create with any flavor and options (complexity,
// postfilter), reset, destroy, encode with any sample count and output size, decode with any
// packet length, mask and output room, and the informational calls with any argument.
//
// Checks: every result and error code as documented; nothing written on error; guard bytes after
// every output buffer; the decoder's output size and pending lost frames against the documented
// frame accounting. Determinism: every object has a twin created with the same flavor and options
// and then run on other input and reset, so that its scratch memory holds different stale data;
// every call is made on both, and results, outputs and pending counts must be identical. The twin
// check also holds reset to its word: back to the state after creation.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "fuzz_support.h"
#include "lowvox/lowvox.h"
#include "lowvox/lowvox.hpp"

namespace {

using lowvox::fuzz::Check;
using lowvox::fuzz::ExpectedFrames;
using lowvox::fuzz::FuzzInput;
using lowvox::fuzz::Guarded;

constexpr int kSlots = 3;

// A flavor argument: mostly 0, 1 or 2, sometimes any value.
int AnyFlavor(FuzzInput& in) {
  return (in.U8() % 4 == 0) ? static_cast<int>(in.U32()) : in.U8() % 3;
}

// An option value: mostly -1..2, sometimes any value.
int AnyOption(FuzzInput& in) {
  return (in.U8() % 4 == 0) ? static_cast<int>(in.U32()) : in.U8() % 4 - 1;
}

bool ValidFlavor(int flavor) {
  return flavor == 0 || flavor == 1;
}

struct EncoderPair {
  bool cpp = false;
  int flavor = 0;
  LowvoxEncoder* c[2] = {nullptr, nullptr};
  std::unique_ptr<lowvox::Encoder> object[2];
  bool Live() const { return cpp ? object[0] != nullptr : c[0] != nullptr; }
  void Destroy() {
    for (int i = 0; i < 2; ++i) {
      lowvox_encoder_destroy(c[i]);
      c[i] = nullptr;
      object[i].reset();
    }
  }
};

struct DecoderPair {
  bool cpp = false;
  int flavor = 0;
  LowvoxDecoder* c[2] = {nullptr, nullptr};
  std::unique_ptr<lowvox::Decoder> object[2];
  bool Live() const { return cpp ? object[0] != nullptr : c[0] != nullptr; }
  void Destroy() {
    for (int i = 0; i < 2; ++i) {
      lowvox_decoder_destroy(c[i]);
      c[i] = nullptr;
      object[i].reset();
    }
  }
};

// Encodes with one of the pair: the bytes written or the error code.
int EncodeWith(EncoderPair& pair, int i, const int16_t* pcm, int samples, uint8_t* out,
               int maxBytes) {
  if (!pair.cpp) return lowvox_encode(pair.c[i], pcm, samples, out, maxBytes);
  try {
    return static_cast<int>(
        pair.object[i]->Encode(std::span<const int16_t>(pcm, static_cast<size_t>(samples)),
                               std::span<uint8_t>(out, static_cast<size_t>(maxBytes))));
  } catch (const lowvox::Error& error) {
    return error.code();
  }
}

int DecodeWith(DecoderPair& pair, int i, const uint8_t* packet, int packetBytes, uint32_t mask,
               int16_t* pcm, int maxSamples) {
  if (!pair.cpp) return lowvox_decode(pair.c[i], packet, packetBytes, mask, pcm, maxSamples);
  try {
    return static_cast<int>(
        pair.object[i]->Decode(std::span<const uint8_t>(packet, static_cast<size_t>(packetBytes)),
                               mask, std::span<int16_t>(pcm, static_cast<size_t>(maxSamples))));
  } catch (const lowvox::Error& error) {
    return error.code();
  }
}

int PendingOf(const DecoderPair& pair, int i) {
  return pair.cpp ? pair.object[i]->pending_lost_frames()
                  : lowvox_decoder_pending_lost_frames(pair.c[i]);
}

// Runs the twin on other input and resets it, leaving stale data in its scratch memory.
void WarmEncoderTwin(EncoderPair& pair) {
  std::vector<int16_t> pcm(static_cast<size_t>(lowvox_block_samples(pair.flavor)));
  for (size_t j = 0; j < pcm.size(); ++j) pcm[j] = static_cast<int16_t>(j * 2654435761u >> 16);
  uint8_t out[29];
  for (int k = 0; k < 2; ++k) {
    Check(EncodeWith(pair, 1, pcm.data(), static_cast<int>(pcm.size()), out, 29) ==
              lowvox_block_bytes(pair.flavor),
          "twin warm-up encode");
  }
  if (pair.cpp) {
    pair.object[1]->Reset();
  } else {
    Check(lowvox_encoder_reset(pair.c[1]) == LOWVOX_OK, "encoder reset");
  }
}

void WarmDecoderTwin(DecoderPair& pair) {
  uint8_t packet[76];
  for (size_t j = 0; j < sizeof packet; ++j) packet[j] = static_cast<uint8_t>(j * 97 + 13);
  std::vector<int16_t> pcm(144 * 8);
  // All frames good: lost frames would advance the random state, which reset leaves alone.
  Check(
      DecodeWith(pair, 1, packet, sizeof packet, ~0u, pcm.data(), static_cast<int>(pcm.size())) > 0,
      "twin warm-up decode");
  if (pair.cpp) {
    pair.object[1]->Reset();
  } else {
    Check(lowvox_decoder_reset(pair.c[1]) == LOWVOX_OK, "decoder reset");
  }
}

void CreateEncoder(FuzzInput& in, EncoderPair& pair) {
  pair.Destroy();
  pair.cpp = in.U8() & 1;
  pair.flavor = AnyFlavor(in);
  const uint8_t how = in.U8() % 3;  // no options, null options, given options
  const int complexity = how == 2 ? AnyOption(in) : 0;
  const bool valid = ValidFlavor(pair.flavor) && complexity >= LOWVOX_COMPLEXITY_MIN &&
                     complexity <= LOWVOX_COMPLEXITY_MAX;
  for (int i = 0; i < 2; ++i) {
    if (pair.cpp) {
      try {
        lowvox::EncoderOptions options;
        options.complexity = complexity;
        pair.object[i] =
            std::make_unique<lowvox::Encoder>(static_cast<lowvox::Flavor>(pair.flavor), options);
        Check(valid, "C++ encoder refuses bad arguments");
      } catch (const lowvox::Error& error) {
        Check(!valid && error.code() == LOWVOX_ERR_BAD_ARG, "C++ encoder error");
      }
    } else {
      int error = 12345;
      LowvoxEncoderOptions options;
      lowvox_encoder_options_init(&options);
      Check(options.complexity == 0, "default complexity");
      options.complexity = complexity;
      pair.c[i] = how == 0   ? lowvox_encoder_create(pair.flavor, &error)
                  : how == 1 ? lowvox_encoder_create_with_options(pair.flavor, nullptr, &error)
                             : lowvox_encoder_create_with_options(pair.flavor, &options, &error);
      Check((pair.c[i] != nullptr) == valid, "encoder create refuses bad arguments");
      Check(error == (valid ? LOWVOX_OK : LOWVOX_ERR_BAD_ARG), "encoder create error");
    }
  }
  if (pair.Live()) WarmEncoderTwin(pair);
}

void CreateDecoder(FuzzInput& in, DecoderPair& pair) {
  pair.Destroy();
  pair.cpp = in.U8() & 1;
  pair.flavor = AnyFlavor(in);
  const uint8_t how = in.U8() % 3;
  const int postfilter = how == 2 ? (pair.cpp ? in.U8() & 1 : AnyOption(in)) : 0;
  // 0 off, 1 the classical postfilter, 2 the learned enhancement.
  const bool valid = ValidFlavor(pair.flavor) && postfilter >= 0 && postfilter <= 2;
  for (int i = 0; i < 2; ++i) {
    if (pair.cpp) {
      try {
        lowvox::DecoderOptions options;
        options.postfilter = postfilter != 0;
        pair.object[i] =
            std::make_unique<lowvox::Decoder>(static_cast<lowvox::Flavor>(pair.flavor), options);
        Check(valid, "C++ decoder refuses bad arguments");
      } catch (const lowvox::Error& error) {
        Check(!valid && error.code() == LOWVOX_ERR_BAD_ARG, "C++ decoder error");
      }
    } else {
      int error = 12345;
      LowvoxDecoderOptions options;
      lowvox_decoder_options_init(&options);
      Check(options.postfilter == 0, "default postfilter");
      options.postfilter = postfilter;
      pair.c[i] = how == 0   ? lowvox_decoder_create(pair.flavor, &error)
                  : how == 1 ? lowvox_decoder_create_with_options(pair.flavor, nullptr, &error)
                             : lowvox_decoder_create_with_options(pair.flavor, &options, &error);
      Check((pair.c[i] != nullptr) == valid, "decoder create refuses bad arguments");
      Check(error == (valid ? LOWVOX_OK : LOWVOX_ERR_BAD_ARG), "decoder create error");
    }
  }
  if (pair.Live()) WarmDecoderTwin(pair);
}

void FuzzEncode(FuzzInput& in, EncoderPair& pair) {
  const int block = lowvox_block_samples(pair.flavor);
  const int blockBytes = lowvox_block_bytes(pair.flavor);
  int samples = block;
  if (in.U8() % 4 == 0) samples = in.U8() % 2 ? static_cast<int>(in.U16() % 600) : block ^ 1;
  int maxBytes = blockBytes;
  switch (in.U8() % 4) {
    case 0:
      maxBytes = in.U8() % 64;
      break;
    case 1:
      maxBytes = blockBytes - 1;
      break;
    default:
      break;
  }
  std::vector<int16_t> pcm(static_cast<size_t>(samples));  // exactly the samples it may read
  in.Fill(reinterpret_cast<uint8_t*>(pcm.data()), pcm.size() * sizeof(int16_t));
  const int expected = samples != block        ? LOWVOX_ERR_BAD_ARG
                       : maxBytes < blockBytes ? LOWVOX_ERR_BUFFER_TOO_SMALL
                                               : blockBytes;
  Guarded<uint8_t> out[2] = {Guarded<uint8_t>(static_cast<size_t>(maxBytes)),
                             Guarded<uint8_t>(static_cast<size_t>(maxBytes))};
  for (int i = 0; i < 2; ++i) {
    const int16_t* input = pcm.empty() ? reinterpret_cast<const int16_t*>(&expected) : pcm.data();
    const int result = EncodeWith(pair, i, input, samples, out[i].data(), maxBytes);
    Check(result == expected, "encode result");
    Check(out[i].GuardIntact(), "encode guard bytes");
    Check(out[i].UntouchedFrom(expected > 0 ? static_cast<size_t>(expected) : 0),
          "encode writes only its block");
  }
  Check(std::memcmp(out[0].Bytes(), out[1].Bytes(), static_cast<size_t>(maxBytes)) == 0,
        "encoder twins agree");
}

void FuzzDecode(FuzzInput& in, DecoderPair& pair) {
  const int frameBits = lowvox_frame_bits(pair.flavor);
  // Shape: the low 3 bits choose the length; bit 7 set: the contents are a fixed pattern (else
  // they come from the input).
  const uint8_t shape = in.U8();
  int packetBytes;
  switch (shape % 8) {
    case 0:
      packetBytes = in.U16();
      break;
    case 1:
      packetBytes = pair.cpp ? 65536 : static_cast<int>(in.U32());
      break;  // too long / negative
    default:
      packetBytes = in.U8() % 80;
      break;
  }
  const uint32_t mask = lowvox::fuzz::FrameMask(in);
  int maxSamples;
  switch (in.U8() % 4) {
    case 0:
      maxSamples = in.U16();
      break;
    case 1:
      maxSamples = pair.cpp ? 0 : -1 - static_cast<int>(in.U16());
      break;
    default:
      maxSamples = 144 * (in.U8() % 48);
      break;
  }
  // The packet buffer holds exactly what the call may read; a length the call must refuse comes
  // with a small buffer that it must not read past.
  const bool readable = packetBytes >= 0 && packetBytes <= 65536;
  std::vector<uint8_t> packet(readable ? static_cast<size_t>(packetBytes) : 16);
  if (shape & 0x80) {
    lowvox::fuzz::FillPattern(packet.data(), packet.size(), shape);
  } else {
    in.Fill(packet.data(), packet.size());
  }
  const size_t room = maxSamples > 0 ? static_cast<size_t>(maxSamples) : 0;
  const int pendingBefore = PendingOf(pair, 0);
  int64_t pending = pendingBefore;
  int expected;
  if (packetBytes < 0 || maxSamples < 0) {
    expected = LOWVOX_ERR_BAD_ARG;
  } else if (packetBytes > 65535) {
    expected = LOWVOX_ERR_PACKET_TOO_LONG;
  } else if (packetBytes >= (frameBits + 7) / 8 && maxSamples < 144) {
    expected = LOWVOX_ERR_BUFFER_TOO_SMALL;
  } else {
    expected = 144 * static_cast<int>(
                         ExpectedFrames(frameBits, packetBytes, mask, maxSamples / 144, &pending));
  }
  auto out0 = std::make_unique<Guarded<int16_t>>(room);
  auto out1 = std::make_unique<Guarded<int16_t>>(room);
  Guarded<int16_t>* out[2] = {out0.get(), out1.get()};
  for (int i = 0; i < 2; ++i) {
    Check(PendingOf(pair, i) == pendingBefore, "decoder twins pend alike");
    const uint8_t* data = packet.empty() ? nullptr : packet.data();
    const int result = DecodeWith(pair, i, data, packetBytes, mask, out[i]->data(), maxSamples);
    Check(result == expected, "decode result");
    Check(PendingOf(pair, i) == (expected >= 0 ? pending : pendingBefore),
          "pending lost frames as documented");
    Check(out[i]->GuardIntact(), "decode guard bytes");
    Check(out[i]->UntouchedFrom(expected > 0 ? static_cast<size_t>(expected) : 0),
          "decode writes only its output");
  }
  Check(std::memcmp(out[0]->Bytes(), out[1]->Bytes(), room * sizeof(int16_t)) == 0,
        "decoder twins agree");
}

void Informational(FuzzInput& in) {
  const int value = (in.U8() & 1) ? static_cast<int>(in.U32()) : in.U8() % 14 - 11;
  const char* text = lowvox_strerror(value);
  Check(text != nullptr && text[0] != '\0', "strerror gives a text");
  Check(std::strncmp(lowvox_version_string(), "lowvox ", 7) == 0, "version string");
  const bool valid = ValidFlavor(value);
  Check(lowvox_block_samples(value) == (valid ? (value == 0 ? 288 : 144) : LOWVOX_ERR_BAD_ARG),
        "block samples");
  Check(lowvox_block_bytes(value) == (valid ? (value == 0 ? 29 : 19) : LOWVOX_ERR_BAD_ARG),
        "block bytes");
  Check(lowvox_frame_bits(value) == (valid ? (value == 0 ? 116 : 152) : LOWVOX_ERR_BAD_ARG),
        "frame bits");
  // Null objects are refused, never dereferenced.
  Check(lowvox_encoder_reset(nullptr) == LOWVOX_ERR_BAD_ARG, "null encoder reset");
  Check(lowvox_decoder_reset(nullptr) == LOWVOX_ERR_BAD_ARG, "null decoder reset");
  Check(lowvox_decoder_pending_lost_frames(nullptr) == LOWVOX_ERR_BAD_ARG, "null pending");
  int16_t pcm[288] = {};
  uint8_t out[29];
  Check(lowvox_encode(nullptr, pcm, 288, out, 29) == LOWVOX_ERR_BAD_ARG, "null encoder");
  Check(lowvox_decode(nullptr, out, 29, ~0u, pcm, 288) == LOWVOX_ERR_BAD_ARG, "null decoder");
  lowvox_encoder_options_init(nullptr);
  lowvox_decoder_options_init(nullptr);
  lowvox_encoder_destroy(nullptr);
  lowvox_decoder_destroy(nullptr);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzInput in(data, size);
  EncoderPair encoders[kSlots];
  DecoderPair decoders[kSlots];
  for (int calls = 0; calls < 64 && !in.Empty(); ++calls) {
    const uint8_t op = in.U8();
    EncoderPair& encoder = encoders[(op >> 4) % kSlots];
    DecoderPair& decoder = decoders[(op >> 4) % kSlots];
    switch (op % 8) {
      case 0:
        CreateEncoder(in, encoder);
        break;
      case 1:
        encoder.Destroy();
        break;
      case 2:
        if (encoder.Live()) {
          for (int i = 0; i < 2; ++i) {
            if (encoder.cpp) {
              encoder.object[i]->Reset();
            } else {
              Check(lowvox_encoder_reset(encoder.c[i]) == LOWVOX_OK, "encoder reset");
            }
          }
        }
        break;
      case 3:
        if (encoder.Live()) FuzzEncode(in, encoder);
        break;
      case 4:
        CreateDecoder(in, decoder);
        break;
      case 5:
        if (decoder.Live()) {
          if (in.U8() & 1) {
            decoder.Destroy();
          } else {
            for (int i = 0; i < 2; ++i) {
              if (decoder.cpp) {
                decoder.object[i]->Reset();
              } else {
                Check(lowvox_decoder_reset(decoder.c[i]) == LOWVOX_OK, "decoder reset");
              }
              Check(PendingOf(decoder, i) == 0, "reset clears the pending frames");
            }
          }
        }
        break;
      case 6:
        if (decoder.Live()) FuzzDecode(in, decoder);
        break;
      default:
        Informational(in);
        break;
    }
  }
  for (int k = 0; k < kSlots; ++k) {
    encoders[k].Destroy();
    decoders[k].Destroy();
  }
  return 0;
}
