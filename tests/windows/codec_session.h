// One fixed run of the host entry points over a PCM signal, shared by the native reference program
// and the Windows host, so the two builds of the library make exactly the same calls and their
// outputs can be compared byte for byte.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "host_support.h"
#include "lowvox/codec.h"

namespace lowvox::hosttest {

// The ten entry points, resolved by the caller: linked directly, or found by name in the DLL.
struct CodecEntryPoints {
  decltype(&::InitEncoder) initEncoder = nullptr;
  decltype(&::Encode) encode = nullptr;
  decltype(&::FreeEncoder) freeEncoder = nullptr;
  decltype(&::InitDecoder) initDecoder = nullptr;
  decltype(&::Decode) decode = nullptr;
  decltype(&::FreeDecoder) freeDecoder = nullptr;
  decltype(&::SetFlavor) setFlavor = nullptr;
  decltype(&::GetNumberOfFlavors) getNumberOfFlavors = nullptr;
  decltype(&::GetNumberOfKTFlavors) getNumberOfKTFlavors = nullptr;
  decltype(&::GetFlavorProperty) getFlavorProperty = nullptr;
};

struct SessionOutput {
  std::vector<uint8_t> coded;          // every Encode block, back to back
  std::vector<int16_t> decoded;        // the coded stream decoded one block per call, nothing lost
  std::vector<int16_t> decodedLossy;   // the same stream in packets of 1 to 4 blocks, frames lost
  std::vector<int16_t> decodedRandom;  // RandomStream decoded one block per call
};

inline int32_t SamplesPerBlock(uint16_t flavor) {
  return flavor == 0 ? 288 : 144;
}
inline int32_t BytesPerBlock(uint16_t flavor) {
  return flavor == 0 ? 29 : 19;
}
inline int32_t FramesPerBlock(uint16_t flavor) {
  return flavor == 0 ? 2 : 1;
}

// A fixed-seed stream of random bits, 200 blocks long: every field of every frame takes values the
// encoder may never choose, so the decoder's arithmetic is exercised far beyond real speech.
inline std::vector<uint8_t> RandomStream(uint16_t flavor) {
  XorShift rng(0xC0DE0000u + flavor);
  std::vector<uint8_t> stream(static_cast<size_t>(200 * BytesPerBlock(flavor)));
  for (uint8_t& b : stream) b = static_cast<uint8_t>(rng.Next() >> 24);
  return stream;
}

// Decodes a coded stream. Intact: one block per Decode call, every frame valid. Lossy: packets of
// 1 to 4 blocks with a fixed-seed mask that loses about one frame in five, runs of losses across
// packet boundaries included.
inline std::vector<int16_t> DecodeStream(const CodecEntryPoints& api, uint16_t flavor,
                                         const std::vector<uint8_t>& coded, bool lossy) {
  api.setFlavor(flavor);
  const PcmFormat format{8000, 16, 1};
  api.initDecoder(&format);
  const int32_t blockBytes = BytesPerBlock(flavor);
  const int32_t blocks = static_cast<int32_t>(coded.size()) / blockBytes;
  std::vector<int16_t> out;
  // Lost frames wait for the next good one, so one call can rebuild frames of earlier packets.
  std::vector<int16_t> pcm(static_cast<size_t>(LOWVOX_MAX_FRAMES_PER_DECODE) * 144);
  XorShift rng(0x5eed0000u + flavor);
  for (int32_t b = 0; b < blocks;) {
    const int32_t count = lossy ? std::min(rng.Range(1, 4), blocks - b) : 1;
    const int32_t frames = count * FramesPerBlock(flavor);
    uint32_t mask = frames >= 32 ? ~0u : (1u << frames) - 1;
    if (lossy) {
      for (int32_t f = 0; f < frames; ++f) {
        if (rng.Range(0, 4) == 0) mask &= ~(1u << f);
      }
    }
    uint16_t outBytes = 0;
    api.decode(&coded[static_cast<size_t>(b * blockBytes)],
               static_cast<uint16_t>(count * blockBytes), pcm.data(), &outBytes, mask);
    out.insert(out.end(), pcm.begin(), pcm.begin() + std::min<size_t>(outBytes / 2, pcm.size()));
    b += count;
  }
  api.freeDecoder();
  return out;
}

// Encodes every whole block of the signal with one flavor, then decodes the result both ways.
inline SessionOutput RunSession(const CodecEntryPoints& api, uint16_t flavor,
                                const std::vector<int16_t>& signal) {
  SessionOutput result;
  api.setFlavor(flavor);
  uint32_t samplesPerCall = 0, bytesPerCall = 0;
  api.initEncoder(0, 0, &samplesPerCall, &bytesPerCall);
  const size_t blockSamples = static_cast<size_t>(SamplesPerBlock(flavor));
  std::vector<uint8_t> block(static_cast<size_t>(BytesPerBlock(flavor)));
  for (size_t start = 0; start + blockSamples <= signal.size(); start += blockSamples) {
    api.encode(&signal[start], block.data());
    result.coded.insert(result.coded.end(), block.begin(), block.end());
  }
  api.freeEncoder();
  result.decoded = DecodeStream(api, flavor, result.coded, false);
  result.decodedLossy = DecodeStream(api, flavor, result.coded, true);
  result.decodedRandom = DecodeStream(api, flavor, RandomStream(flavor), false);
  return result;
}

}  // namespace lowvox::hosttest
