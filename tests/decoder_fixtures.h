// The decoder's golden fixtures shared by the output-stage tests (postfilter, learned
// enhancement): the committed coded speech of tests/data, its decoded PCM files, the loss pattern
// of the lossy vectors, and the frame energy their checks compare.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "bitstream/frame.h"
#include "decoder/decoder_state.h"
#include "decoder/frame_decoder.h"
#include "decoder/packet_decoder.h"
#include "kernel/scratch_stack.h"
#include "lowvox/codec.h"
#include "lowvox/lowvox.hpp"
#include "test_support.h"

namespace lowvox::test::golden {

inline constexpr std::size_t kFrame = 144;

struct Fixture {
  const char* speech;
  Flavor flavor;
};
inline constexpr Fixture kFixtures[] = {
    {"speech_en_us", Flavor::k6500},
    {"speech_en_us", Flavor::k8500},
    {"speech_it_it", Flavor::k6500},
    {"speech_it_it", Flavor::k8500},
};

// The file of tests/data holding a fixture's data, e.g. speech_en_us.flavor0.decoded.pcm.
inline std::string Name(const Fixture& f, const std::string& suffix) {
  return std::string(f.speech) + ".flavor" + std::to_string(static_cast<int>(f.flavor)) + suffix;
}

// Headerless 16-bit little-endian PCM.
inline std::vector<int16_t> ReadPcm(const std::string& path) {
  const std::vector<uint8_t> bytes = ReadFile(path);
  std::vector<int16_t> pcm(bytes.size() / 2);
  for (std::size_t i = 0; i < pcm.size(); ++i) {
    pcm[i] = static_cast<int16_t>(bytes[2 * i] | bytes[2 * i + 1] << 8);
  }
  return pcm;
}

inline void WritePcm(const std::string& path, const std::vector<int16_t>& pcm) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  for (int16_t s : pcm) {
    const char b[2] = {static_cast<char>(s & 0xFF), static_cast<char>((s >> 8) & 0xFF)};
    out.write(b, 2);
  }
  ASSERT_TRUE(out.good()) << path;
}

// Frame k of the stream is lost when lost(k); the lossy golden vectors use SomeLoss.
inline bool NoLoss(std::size_t) {
  return false;
}
inline bool SomeLoss(std::size_t k) {
  return k % 11 == 5 || (k >= 40 && k < 44);
}

inline double Energy(const int16_t* x, std::size_t n) {
  double e = 0;
  for (std::size_t i = 0; i < n; ++i) e += static_cast<double>(x[i]) * x[i];
  return e;
}

// The committed coded blocks, one packet per block through the packet loop, every frame intact.
inline std::vector<int16_t> DecodeBlockByBlock(ScratchStack& stack, PacketDecoder& decoder,
                                               const std::vector<uint8_t>& coded,
                                               std::size_t blockBytes, uint16_t flavor) {
  std::vector<int16_t> pcm(LOWVOX_MAX_FRAMES_PER_DECODE * kFrame), all;
  for (std::size_t block = 0; block + 1 <= coded.size() / blockBytes; ++block) {
    uint32_t valid = ~0u;
    int32_t count = 0;
    DecodePacket(stack, decoder, &coded[block * blockBytes], pcm.data(),
                 static_cast<uint16_t>(blockBytes), &valid, flavor, &count,
                 LOWVOX_MAX_FRAMES_PER_DECODE);
    all.insert(all.end(), pcm.begin(), pcm.begin() + count);
  }
  return all;
}

// 600 hostile calls into a decoder, 150 of each kind: random bytes with random validity,
// all-ones packets, long runs of lost frames rebuilt from random frames, and the largest pitch
// gain at the shortest lag, which overflows the excitation. finite(state) is asked after every
// call; returns the first call after which it was false, or -1.
template <typename FiniteCheck>
int FeedHostileCalls(ScratchStack& stack, PacketDecoder& decoder, uint16_t flavor,
                     std::size_t blockBytes, uint32_t seed, FiniteCheck finite) {
  XorShift rng(seed);
  std::vector<int16_t> pcm(LOWVOX_MAX_FRAMES_PER_DECODE * kFrame);
  for (int call = 0; call < 600; ++call) {
    std::vector<uint8_t> packet(blockBytes * (1 + rng.Next() % 4));
    uint32_t valid = ~0u;
    switch (call / 150) {
      case 0:
        for (uint8_t& b : packet) b = static_cast<uint8_t>(rng.Next() >> 24);
        valid = rng.Next();
        break;
      case 1:
        std::fill(packet.begin(), packet.end(), 0xFF);
        break;
      case 2:
        for (uint8_t& b : packet) b = static_cast<uint8_t>(rng.Next() >> 24);
        valid = call % 10 == 9 ? ~0u : 0u;
        break;
      default: {
        FrameParams p{};
        p.mode = flavor == 0 ? 1 : 0;
        for (SubframeParams& s : p.subframe) {
          s.pitchIndex = 0;
          s.gainIndex = 127;
        }
        DecodeFrame(stack, decoder.state, p, pcm.data(), 0);
        if (!finite(decoder.state)) return call;
        continue;
      }
    }
    int32_t count = 0;
    DecodePacket(stack, decoder, packet.data(), pcm.data(), static_cast<uint16_t>(packet.size()),
                 &valid, flavor, &count, LOWVOX_MAX_FRAMES_PER_DECODE);
    if (!finite(decoder.state)) return call;
  }
  return -1;
}

}  // namespace lowvox::test::golden
