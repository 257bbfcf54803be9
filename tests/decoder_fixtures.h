// The decoder's golden fixtures shared by the output-stage tests (postfilter, learned
// enhancement): the committed coded speech of tests/data, its decoded PCM files, the loss pattern
// of the lossy vectors, and the frame energy their checks compare.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <span>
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

// The lag in -maxLag..maxLag at which the cross-correlation of other with reference peaks (the
// first such lag), over the samples both cover at every lag.
inline int PeakCorrelationLag(const std::vector<int16_t>& reference,
                              const std::vector<int16_t>& other, int maxLag) {
  int bestLag = maxLag + 1;
  double best = -1e300;
  const std::size_t margin = static_cast<std::size_t>(maxLag);
  for (int lag = -maxLag; lag <= maxLag; ++lag) {
    double c = 0;
    for (std::size_t i = margin; i + margin < reference.size(); ++i) {
      c += static_cast<double>(reference[i]) *
           other[static_cast<std::size_t>(static_cast<int>(i) + lag)];
    }
    if (c > best) {
      best = c;
      bestLag = lag;
    }
  }
  return bestLag;
}

// The test name of a fixture parameter, e.g. speech_en_us_flavor0.
inline std::string FixtureTestName(const ::testing::TestParamInfo<Fixture>& info) {
  return std::string(info.param.speech) + "_flavor" +
         std::to_string(static_cast<int>(info.param.flavor));
}

// The committed coded blocks of a fixture decoded block by block through the C++ API with the
// given options, frame k lost when lost(k). The decoder first decodes a few good blocks and is
// reset: the choice of output stage survives the reset.
inline std::vector<int16_t> DecodeFixture(const Fixture& f, const DecoderOptions& options,
                                          bool (*lost)(std::size_t)) {
  const std::vector<uint8_t> coded = ReadFile(DataPath(Name(f, ".coded")));
  const std::size_t bytes = BlockBytes(f.flavor), frames = BlockSamples(f.flavor) / kFrame;
  Decoder decoder(f.flavor, options);
  std::vector<int16_t> pcm(coded.size() / bytes * BlockSamples(f.flavor) + 8 * kFrame);
  if (coded.size() >= 10 * bytes) decoder.Decode(std::span(coded).first(10 * bytes), ~0u, pcm);
  decoder.Reset();
  std::size_t written = 0;
  for (std::size_t block = 0; block * bytes + bytes <= coded.size(); ++block) {
    uint32_t mask = 0;
    for (std::size_t k = 0; k < frames; ++k) mask |= (lost(block * frames + k) ? 0u : 1u) << k;
    written += decoder.Decode(std::span(coded).subspan(block * bytes, bytes), mask,
                              std::span(pcm).subspan(written));
  }
  pcm.resize(written);
  return pcm;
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

// The committed speech_en_us blocks of a flavor decoded with an output stage on (stage(decoder)
// turns it on): `fresh` by a new decoder, `recovered` by one that first took FeedHostileCalls
// with seed, the lost frames those calls left pending dropped. hostileCall is what
// FeedHostileCalls returned (-1 when every memory stayed finite); blocks the coded blocks.
struct HostileRecovery {
  std::vector<int16_t> fresh, recovered;
  int hostileCall = -1;
  std::size_t blocks = 0;
};
template <typename Stage, typename FiniteCheck>
HostileRecovery DecodeAfterHostileCalls(uint16_t flavor, Stage stage, uint32_t seed,
                                        FiniteCheck finite) {
  const Fixture f{"speech_en_us", flavor == 0 ? Flavor::k6500 : Flavor::k8500};
  const std::vector<uint8_t> coded = ReadFile(DataPath(Name(f, ".coded")));
  const std::size_t bytes = BlockBytes(f.flavor);
  static ScratchArea area;
  ScratchStack stack;
  HostileRecovery r;
  r.blocks = coded.size() / bytes;
  PacketDecoder fresh;
  stage(fresh);
  StartDecoder(stack, area, fresh);
  r.fresh = DecodeBlockByBlock(stack, fresh, coded, bytes, flavor);

  PacketDecoder d;
  stage(d);
  StartDecoder(stack, area, d);
  r.hostileCall = FeedHostileCalls(stack, d, flavor, bytes, seed, finite);
  // The lost frames still pending would be rebuilt by the first speech block.
  d.pendingLostFrames = 0;
  r.recovered = DecodeBlockByBlock(stack, d, coded, bytes, flavor);
  return r;
}

}  // namespace lowvox::test::golden
