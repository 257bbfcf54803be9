// Random packets of random lengths and validity words through the host entry point Decode: no
// fault (the sanitizer build checks), the reported size always what was written and never beyond
// the per-call bound, and afterwards a stream of good frames decodes exactly as on a fresh
// decoder after a few frames.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <iostream>
#include <vector>

#include "host/process_codec.h"
#include "lowvox/codec.h"
#include "test_support.h"

namespace {

constexpr int32_t kFrame = 144;
constexpr int32_t kCap = LOWVOX_MAX_FRAMES_PER_DECODE;
constexpr int32_t kBlockBytes[2] = {29, 19};
constexpr int32_t kFrameBits[2] = {116, 152};
constexpr int16_t kMarker = 0x7E7E;

struct Packet {
  std::vector<uint8_t> bytes;
  uint32_t mask;
};

// Mostly short packets, some of up to 40 blocks and a few of any length up to 65535 bytes, with
// validity words from all lost to all good.
Packet RandomPacket(lowvox::test::XorShift& rng, uint16_t flavor) {
  const uint32_t kind = rng.Next() % 100;
  size_t length;
  if (kind < 85) {
    length = rng.Next() % (6 * kBlockBytes[flavor] + 1);
  } else if (kind < 98) {
    length = rng.Next() % (40 * kBlockBytes[flavor] + 1);
  } else {
    length = rng.Next() % 65536;
  }
  Packet p;
  p.bytes.resize(length);
  for (uint8_t& b : p.bytes) b = static_cast<uint8_t>(rng.Next() >> 24);
  switch (rng.Next() % 5) {
    case 0:
      p.mask = rng.Next();
      break;
    case 1:
      p.mask = ~0u;
      break;
    case 2:
      p.mask = rng.Next() & rng.Next();
      break;
    case 3:
      p.mask = rng.Next() | rng.Next();
      break;
    default:
      p.mask = 0;
      break;
  }
  return p;
}

class DecodeRobustness : public ::testing::TestWithParam<uint16_t> {
 protected:
  void Start() {
    ASSERT_EQ(SetFlavor(GetParam()), 0u);
    const PcmFormat mono{8000, 16, 1};
    ASSERT_EQ(InitDecoder(&mono), 0);
    pending_ = 0;
    out_.assign((kCap + 2) * kFrame, kMarker);
  }

  // Frames the call must produce: each good frame among the first 32 brings the pending lost
  // frames before it, as many as fit; frames that find no room count as lost.
  int32_t ExpectedFrames(const Packet& p) {
    const int32_t frames = static_cast<int32_t>(8 * p.bytes.size()) / kFrameBits[GetParam()];
    int32_t produced = 0;
    for (int32_t k = 0; k < frames; ++k) {
      const bool good = k < 32 && ((p.mask >> k) & 1u) != 0;
      if (!good || produced >= kCap) {
        ++pending_;
        continue;
      }
      produced += std::min(pending_, kCap - produced - 1) + 1;
      pending_ = 0;
    }
    return produced;
  }

  // Decodes one packet and checks the output bound; returns the samples written.
  int32_t Call(const Packet& p) {
    uint16_t bytes = 0xFFFF;
    const uint32_t mask = p.mask;
    EXPECT_EQ(
        Decode(p.bytes.data(), static_cast<uint16_t>(p.bytes.size()), out_.data(), &bytes, mask),
        0);
    const int32_t samples = bytes / 2;
    EXPECT_EQ(bytes, 2 * samples);
    EXPECT_EQ(samples, kFrame * ExpectedFrames(p));
    EXPECT_LE(samples, kCap * kFrame);
    // Nothing written beyond the reported size, nor beyond the bound.
    for (int32_t i = samples; i < samples + kFrame; ++i) EXPECT_EQ(out_[i], kMarker) << i;
    for (int32_t i = kCap * kFrame; i < (kCap + 2) * kFrame; ++i) EXPECT_EQ(out_[i], kMarker);
    EXPECT_EQ(lowvox::ProcessScratchTop(),
              lowvox::ProcessScratchCeiling(lowvox::ScratchOwner::kDecoder));
    return samples;
  }

  // Decodes a stream of good single-block packets and returns all samples.
  std::vector<int16_t> DecodeStream(const std::vector<Packet>& stream) {
    std::vector<int16_t> pcm;
    for (const Packet& p : stream) {
      const int32_t n = Call(p);
      pcm.insert(pcm.end(), out_.begin(), out_.begin() + n);
      std::fill(out_.begin(), out_.begin() + n, kMarker);
    }
    return pcm;
  }

  int32_t pending_ = 0;
  std::vector<int16_t> out_;
};

TEST_P(DecodeRobustness, RandomPacketsThenGoodFramesConvergeToAFreshDecoder) {
  const uint16_t flavor = GetParam();
  lowvox::test::XorShift rng(1000 + flavor);

  // A stream of good frames with random fields, one block per call.
  std::vector<Packet> stream(400 / (flavor == 0 ? 2 : 1));
  for (Packet& p : stream) {
    p.bytes.resize(kBlockBytes[flavor]);
    for (uint8_t& b : p.bytes) b = static_cast<uint8_t>(rng.Next() >> 24);
    p.mask = ~0u;
  }
  Start();
  const std::vector<int16_t> fresh = DecodeStream(stream);
  ASSERT_EQ(fresh.size(), 400u * kFrame);

  Start();
  for (int call = 0; call < 10000; ++call) {
    const Packet p = RandomPacket(rng, flavor);
    const int32_t n = Call(p);
    std::fill(out_.begin(), out_.begin() + n, kMarker);
    if (HasFailure()) FAIL() << "call " << call;
  }
  // Flush what is pending, then the stream.
  Packet flush{std::vector<uint8_t>(kBlockBytes[flavor], 0x33), ~0u};
  const int32_t n = Call(flush);
  std::fill(out_.begin(), out_.begin() + n, kMarker);
  const std::vector<int16_t> after = DecodeStream(stream);
  ASSERT_EQ(after.size(), fresh.size());

  int32_t converged = 0;  // first frame from which on the output is identical
  for (int32_t f = 0; f < 400; ++f) {
    if (!std::equal(after.begin() + f * kFrame, after.begin() + (f + 1) * kFrame,
                    fresh.begin() + f * kFrame)) {
      converged = f + 1;
    }
  }
  std::cout << "flavor " << flavor << ": identical to a fresh decoder from frame " << converged
            << " on\n";
  RecordProperty("converged_after_frames", converged);
  EXPECT_LE(converged, 100);
}

INSTANTIATE_TEST_SUITE_P(BothFlavors, DecodeRobustness, ::testing::Values(0, 1));

}  // namespace
