// Decoder: frame synthesis (output conversion, lost-frame mode, attenuation, recovery from
// overflowed memories) and the packet loop (validity word, frame splitting, deferred lost
// frames and the per-call output bound), the latter through the host entry point.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "bitstream/frame.h"
#include "decoder/decoder_state.h"
#include "decoder/frame_decoder.h"
#include "decoder/packet_decoder.h"
#include "host/process_codec.h"
#include "kernel/gain_table.h"
#include "lowvox/codec.h"
#include "test_support.h"

namespace {

using namespace lowvox;

constexpr int32_t kBlockBytes[2] = {29, 19};
constexpr int32_t kBlockFrames[2] = {2, 1};
constexpr int32_t kFrameBits[2] = {116, 152};
constexpr int32_t kCap = LOWVOX_MAX_FRAMES_PER_DECODE;

std::vector<uint8_t> RandomBytes(test::XorShift& rng, size_t n) {
  std::vector<uint8_t> b(n);
  for (uint8_t& x : b) x = static_cast<uint8_t>(rng.Next() >> 24);
  return b;
}

// A record with every field drawn at random within its width.
FrameParams RandomRecord(test::XorShift& rng, uint32_t mode) {
  uint8_t bits[kFrameBufferBytes];
  for (uint8_t& b : bits) b = static_cast<uint8_t>(rng.Next() >> 24);
  FrameParams p;
  UnpackFrame(p, bits, mode == 1 ? 0 : 1);
  return p;
}

bool StateIsFinite(const DecoderState& s) {
  auto finite = [](const float* x, int n) {
    for (int i = 0; i < n; ++i) {
      if (!std::isfinite(x[i])) return false;
    }
    return true;
  };
  return finite(s.excitationHistory, kExcitationHistory) && finite(s.synthesisMemory, 10) &&
         finite(s.outputFilterInput, 2) && finite(s.outputFilterOutput, 2) &&
         finite(s.gain.predictorMemory, 4) && std::isfinite(s.gain.lastGp) &&
         std::isfinite(s.gain.lastGc) && std::isfinite(s.attenuation);
}

// A decoder of its own with its own scratch area, its random state as at library load.
class OwnDecoder {
 public:
  OwnDecoder() { StartDecoder(stack_, area_, decoder_); }
  std::vector<int16_t> Frame(const FrameParams& p, int32_t lost = 0) {
    std::vector<int16_t> pcm(kFrameLength);
    DecodeFrame(stack_, decoder_.state, p, pcm.data(), lost);
    EXPECT_EQ(stack_.top, &area_.data[kScratchAreaFloats - 1]);
    return pcm;
  }
  std::vector<int16_t> Packet(const std::vector<uint8_t>& bytes, uint32_t mask, uint16_t flavor,
                              int32_t maxFrames = kCap) {
    std::vector<int16_t> pcm(static_cast<size_t>(maxFrames > 0 ? maxFrames : 0) * kFrameLength);
    int32_t count = -1;
    DecodePacket(stack_, decoder_, bytes.data(), pcm.data(), static_cast<uint16_t>(bytes.size()),
                 &mask, flavor, &count, maxFrames);
    pcm.resize(static_cast<size_t>(count));
    return pcm;
  }
  PacketDecoder& decoder() { return decoder_; }
  DecoderState& state() { return decoder_.state; }

 private:
  ScratchArea area_{};
  ScratchStack stack_;
  PacketDecoder decoder_;
};

TEST(RoundToPcm, RoundsHalfUpTruncatesNegativesAndClips) {
  constexpr float inf = std::numeric_limits<float>::infinity();
  struct Case {
    float in;
    int16_t out;
  };
  const Case cases[] = {
      {0.0f, 0},           {2.5f, 3},           {2.4999f, 2},
      {-2.5f, -2},         {-0.5f, 0},          {-0.6f, 0},
      {-1.0f, 0},          {-1.7f, -1},         {32766.4f, 32766},
      {32766.5f, 32767},   {32767.9f, 32767},   {40000.0f, 32767},
      {-32767.4f, -32766}, {-32768.4f, -32767}, {-32768.6f, -32768},
      {-40000.0f, -32768}, {1e30f, 32767},      {-1e30f, -32768},
      {inf, 32767},        {-inf, -32768},      {std::numeric_limits<float>::quiet_NaN(), 0},
  };
  for (const Case& c : cases) EXPECT_EQ(RoundToPcm(c.in), c.out) << c.in;
}

TEST(DecodeFrame, ZeroRecordAfterResetDecodesTheSameEveryTime) {
  FrameParams zero{};
  for (uint32_t mode : {0u, 1u}) {
    zero.mode = mode;
    OwnDecoder a, b;
    for (int frame = 0; frame < 5; ++frame) EXPECT_EQ(a.Frame(zero), b.Frame(zero)) << frame;
    EXPECT_EQ(a.state().lastMode, mode);
  }
}

// A lost frame keeps the mode of the last good frame (0 after a reset) whatever the record says.
TEST(DecodeFrame, LostFrameKeepsTheLastMode) {
  test::XorShift rng(4);
  FrameParams p = RandomRecord(rng, 1);
  FrameParams q = p;
  q.mode = 0;
  for (uint32_t lastMode : {0u, 1u}) {
    OwnDecoder a, b;
    if (lastMode == 1) {
      a.Frame(p);
      b.Frame(p);
    }
    EXPECT_EQ(a.Frame(p, 1), b.Frame(q, 1)) << lastMode;
    EXPECT_EQ(a.state().lastMode, lastMode);
    EXPECT_EQ(b.state().lastMode, lastMode);
  }
}

TEST(DecodeFrame, AttenuationFollowsThePitchGain) {
  FrameParams p{};
  OwnDecoder d;
  for (int s = 0; s < 3; ++s) p.subframe[s].gainIndex = 127;  // gp above 0.8944: S tends to 0.4
  for (int frame = 0; frame < 10; ++frame) d.Frame(p);
  EXPECT_NEAR(d.state().attenuation, 0.4f, 1e-5f);
  // A small pitch gain brings S down at once.
  for (int s = 0; s < 3; ++s) p.subframe[s].gainIndex = 0;
  d.Frame(p);
  const float gp = kGainCodebook[0][0];
  EXPECT_EQ(d.state().attenuation, static_cast<float>(0.5 * gp * gp));
}

// A run of the largest pitch gain on the shortest lag overflows the excitation after about a
// hundred frames. The overflowed memories are cleared, so every memory stays finite, the output
// keeps coming back from the clip limits, and afterwards an ordinary stream decodes exactly as
// on a fresh decoder.
TEST(DecodeFrame, RecoversFromAnOverflowingExcitation) {
  for (uint32_t mode : {0u, 1u}) {
    OwnDecoder d;
    FrameParams p{};
    p.mode = mode;
    for (int s = 0; s < 3; ++s) {
      p.subframe[s].pitchIndex = 0;
      p.subframe[s].gainIndex = 127;
      p.subframe[s].fcbIndex[0] = 3;
    }
    int clippedFrames = 0, recoveries = 0;
    bool wasClipped = false;
    for (int frame = 0; frame < 400; ++frame) {
      const std::vector<int16_t> pcm = d.Frame(p);
      ASSERT_TRUE(StateIsFinite(d.state())) << mode << " " << frame;
      bool clipped = true;
      for (int16_t x : pcm) clipped &= x == 32767 || x == -32768;
      clippedFrames += clipped;
      recoveries += wasClipped && !clipped;
      wasClipped = clipped;
    }
    EXPECT_GT(clippedFrames, 300) << mode;
    EXPECT_GE(recoveries, 2) << mode;

    test::XorShift rng(99);
    OwnDecoder fresh;
    int lastDifferent = -1;
    for (int frame = 0; frame < 200; ++frame) {
      const FrameParams q = RandomRecord(rng, mode);
      if (d.Frame(q) != fresh.Frame(q)) lastDifferent = frame;
    }
    EXPECT_LT(lastDifferent, 150) << mode;
  }
}

TEST(ClearNonFiniteMemories, ClearsOnlyTheMemoryThatOverflowed) {
  test::XorShift rng(12);
  OwnDecoder d;
  for (int frame = 0; frame < 3; ++frame) d.Frame(RandomRecord(rng, 0));
  const DecoderState clean = d.state();
  DecoderState copy = clean;
  EXPECT_FALSE(ClearNonFiniteMemories(copy));
  EXPECT_EQ(std::memcmp(&copy, &clean, sizeof copy), 0);

  struct Case {
    const char* name;
    float* (*member)(DecoderState&);
    int size;
  };
  const Case cases[] = {
      {"excitation", [](DecoderState& s) { return s.excitationHistory; }, kExcitationHistory},
      {"synthesis", [](DecoderState& s) { return s.synthesisMemory; }, 10},
      {"high-pass input", [](DecoderState& s) { return s.outputFilterInput; }, 2},
      {"high-pass output", [](DecoderState& s) { return s.outputFilterOutput; }, 2},
      {"last gc", [](DecoderState& s) { return &s.gain.lastGc; }, 1},
  };
  for (const Case& c : cases) {
    for (float bad :
         {std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity(),
          std::numeric_limits<float>::quiet_NaN()}) {
      DecoderState s = clean;
      c.member(s)[c.size - 1] = bad;
      EXPECT_TRUE(ClearNonFiniteMemories(s)) << c.name;
      EXPECT_TRUE(StateIsFinite(s)) << c.name;
      for (int i = 0; i < c.size; ++i) EXPECT_EQ(c.member(s)[i], 0.0f) << c.name;
      // Everything else is as it was.
      DecoderState expected = clean;
      for (int i = 0; i < c.size; ++i) c.member(expected)[i] = 0.0f;
      if (c.member(expected) == expected.outputFilterInput ||
          c.member(expected) == expected.outputFilterOutput) {
        for (int i = 0; i < 2; ++i)
          expected.outputFilterInput[i] = expected.outputFilterOutput[i] = 0;
      }
      EXPECT_EQ(std::memcmp(&s, &expected, sizeof s), 0) << c.name;
    }
  }
}

// ---- Packet loop through the host entry point ----

class HostDecoder : public ::testing::Test {
 protected:
  // Selects the flavor and starts the process-wide decoder afresh.
  void Start(uint16_t flavor) {
    ASSERT_EQ(SetFlavor(flavor), 0u);
    const PcmFormat mono{8000, 16, 1};
    ASSERT_EQ(InitDecoder(&mono), 0);
  }
  // Decodes through Decode into a buffer one frame larger than the bound, pre-filled with a
  // marker; checks that the reported size is what was written and stays within the bound.
  size_t Call(const std::vector<uint8_t>& packet, uint32_t mask) {
    constexpr int16_t kMarker = 0x5A5A;
    out_.assign((kCap + 1) * kFrameLength, kMarker);
    uint16_t bytes = 0xFFFF;
    EXPECT_EQ(
        Decode(packet.data(), static_cast<uint16_t>(packet.size()), out_.data(), &bytes, mask), 0);
    EXPECT_EQ(bytes % (2 * kFrameLength), 0);
    EXPECT_LE(bytes, 2 * kCap * kFrameLength);
    for (size_t i = bytes / 2; i < out_.size(); ++i) {
      if (out_[i] != kMarker) {
        ADD_FAILURE() << "sample " << i << " written beyond the reported " << bytes << " bytes";
        break;
      }
    }
    EXPECT_EQ(ProcessScratchTop(), ProcessScratchCeiling(ScratchOwner::kDecoder));
    return bytes / (2 * kFrameLength);  // frames
  }
  std::vector<int16_t> out_;
};

TEST_F(HostDecoder, ValidityWordAndPacketLengthCases) {
  struct Case {
    uint16_t flavor;
    size_t bytes;
    uint32_t mask;
    size_t frames, framesOfNextGoodBlock;  // this call, then a following good block
  };
  const Case cases[] = {
      {0, 29, 3, 2, 2},                  // two good frames
      {0, 29, 2, 2, 2},                  // frame 0 lost, rebuilt from frame 1
      {0, 29, 1, 1, 3},                  // frame 1 lost, rebuilt in the next call
      {0, 29, 0, 0, 4},                  // both pending
      {1, 19, 0, 0, 2},                  // one pending
      {1, 18, ~0u, 0, 1},                // less than a frame
      {0, 30, ~0u, 2, 2},                // the last 8 bits are ignored
      {1, 38, ~0u, 2, 1},                // two frames, the second at bit 152
      {1, 33 * 19, ~0u, 32, 2},          // the 33rd frame counts as lost
      {0, 17 * 29, 0xFFFF0000u, 32, 4},  // 16 lost then 16 good; frames 33, 34 pending
  };
  test::XorShift rng(6);
  for (const Case& c : cases) {
    Start(c.flavor);
    EXPECT_EQ(Call(RandomBytes(rng, c.bytes), c.mask), c.frames) << c.flavor << " " << c.bytes;
    EXPECT_EQ(Call(RandomBytes(rng, kBlockBytes[c.flavor]), ~0u), c.framesOfNextGoodBlock)
        << c.flavor << " " << c.bytes << " " << c.mask;
  }
}

// Bits after the last whole frame and the bits of lost frames never reach the output; a packet of
// two frames decodes as the two frames sent one by one.
TEST_F(HostDecoder, FramesAreCutAtTheirBitOffsets) {
  test::XorShift rng(14);
  for (uint16_t flavor : {uint16_t{0}, uint16_t{1}}) {
    const std::vector<uint8_t> two = RandomBytes(rng, 2 * kFrameBits[flavor] / 8 + 1);
    Start(flavor);
    Call(two, ~0u);
    const std::vector<int16_t> together = out_;
    // The same frames, each at bit 0 of a packet of its own, with different trailing bits.
    std::vector<int16_t> apart;
    Start(flavor);
    for (int k = 0; k < 2; ++k) {
      std::vector<uint8_t> one = RandomBytes(rng, 20);
      CopyBits(one.data(), two.data(), 0, k * kFrameBits[flavor], kFrameBits[flavor]);
      one.resize(flavor == 0 ? 15 : 19);
      ASSERT_EQ(Call(one, 1), 1u);
      apart.insert(apart.end(), out_.begin(), out_.begin() + kFrameLength);
    }
    EXPECT_TRUE(std::equal(apart.begin(), apart.end(), together.begin())) << flavor;
  }
}

TEST(PacketLoop, LostFramesAreRebuiltFromTheNextGoodFrame) {
  test::XorShift rng(15);
  for (uint16_t flavor : {uint16_t{0}, uint16_t{1}}) {
    const int32_t f = kFrameBits[flavor];
    std::vector<uint8_t> packet = RandomBytes(rng, (3 * f + 7) / 8);
    std::vector<uint8_t> other = packet;
    for (int b = 0; b < f; ++b) other[b / 8] ^= static_cast<uint8_t>(1u << (b % 8));  // frame 0
    OwnDecoder a, b;
    // Frame 0 lost: whatever its bits, it is rebuilt from frame 1.
    EXPECT_EQ(a.Packet(packet, 0b110, flavor), b.Packet(other, 0b110, flavor)) << flavor;
    // A trailing lost frame is rebuilt in the next call from that call's first good frame.
    OwnDecoder c, d;
    const std::vector<int16_t> first = c.Packet(packet, 0b011, flavor);
    EXPECT_EQ(first.size(), 2u * kFrameLength);
    EXPECT_EQ(c.decoder().pendingLostFrames, 1);
    std::vector<uint8_t> next = RandomBytes(rng, 20);
    const std::vector<int16_t> second = c.Packet(next, 1, flavor);
    EXPECT_EQ(second.size(), 2u * kFrameLength);
    // The same as receiving frames 0, 1, a loss and the next frame in one packet.
    std::vector<uint8_t> joined = packet;
    joined.resize((4 * f + 7) / 8);
    CopyBits(joined.data(), next.data(), 3 * f, 0, f);
    std::vector<int16_t> expected = first;
    expected.insert(expected.end(), second.begin(), second.end());
    EXPECT_EQ(d.Packet(joined, 0b1011, flavor), expected) << flavor;
  }
}

// The packet loop decodes each frame once the next one is known, forming the next frame's
// filters (and, without the postfilter, its pulse prototypes and first adaptive vector) beside
// it. Packets of one to four frames with losses give exactly what decoding the frames one by one
// gives, also through runs that overflow the excitation (whose clearing the next frame's
// adaptive vector must see), with the postfilter and without.
TEST(PacketLoop, FramesOfAPacketDecodeAsOneByOne) {
  for (const bool postfilter : {false, true}) {
    for (uint16_t flavor : {uint16_t{0}, uint16_t{1}}) {
      const uint32_t mode = flavor == 0 ? 1 : 0;
      const int32_t f = kFrameBits[flavor];
      test::XorShift rng(41 + flavor);
      OwnDecoder byPacket, byFrame;
      byPacket.state().postfilterOn = byFrame.state().postfilterOn = postfilter;
      int32_t pending = 0;  // lost frames byFrame has still to rebuild
      int recoveries = 0;   // unclipped frames after a clipped one: cleared memories
      bool wasClipped = false;
      for (int packet = 0; packet < 160; ++packet) {
        const int32_t count = 1 + packet % 4;
        std::vector<uint8_t> bytes((count * f + 7) / 8);
        uint32_t mask = 0;
        std::vector<FrameParams> records;
        for (int32_t i = 0; i < count; ++i) {
          // The largest pitch gain on the shortest lag for the first hundred packets (it
          // overflows within about a hundred frames), random records after.
          FrameParams p = RandomRecord(rng, mode);
          if (packet < 100) {
            for (int s = 0; s < 3; ++s) {
              p.subframe[s].pitchIndex = 0;
              p.subframe[s].gainIndex = 127;
            }
          }
          uint8_t frame[kFrameBufferBytes] = {};
          PackFrame(p, frame);
          CopyBits(bytes.data(), frame, i * f, 0, f);
          UnpackFrame(p, frame, flavor);
          records.push_back(p);
          if (rng.Next() % 5 != 0) mask |= 1u << i;
        }
        std::vector<int16_t> expected;
        for (int32_t i = 0; i < count; ++i) {
          if ((mask >> i & 1u) == 0) {
            ++pending;
            continue;
          }
          for (; pending > 0; --pending) {
            const std::vector<int16_t> lost = byFrame.Frame(records[i], 1);
            expected.insert(expected.end(), lost.begin(), lost.end());
          }
          const std::vector<int16_t> good = byFrame.Frame(records[i]);
          bool clipped = true;
          for (int16_t x : good) clipped &= x == 32767 || x == -32768;
          recoveries += wasClipped && !clipped;
          wasClipped = clipped;
          expected.insert(expected.end(), good.begin(), good.end());
        }
        ASSERT_EQ(byPacket.Packet(bytes, mask, flavor), expected)
            << postfilter << " " << flavor << " " << packet;
      }
      EXPECT_GE(recoveries, 2) << postfilter << " " << flavor;
    }
  }
}

TEST(PacketLoop, DecodesNothingWithoutAFlavor) {
  OwnDecoder d;
  d.decoder().pendingLostFrames = 3;
  test::XorShift rng(2);
  EXPECT_TRUE(d.Packet(RandomBytes(rng, 100), 0u, 2).empty());
  EXPECT_TRUE(d.Packet(RandomBytes(rng, 100), ~0u, 0xFFFF).empty());
  EXPECT_EQ(d.decoder().pendingLostFrames, 3);
}

// Lost frames pending beyond what one call can rebuild are dropped oldest first: a call after
// 256 losses gives exactly what it gives after 226.
TEST(PacketLoop, DropsTheOldestPendingFramesBeyondTheBound) {
  test::XorShift rng(31);
  const std::vector<uint8_t> good = RandomBytes(rng, 19);
  OwnDecoder many, fewer;
  many.decoder().pendingLostFrames = 256;
  fewer.decoder().pendingLostFrames = kCap - 1;
  const std::vector<int16_t> a = many.Packet(good, 1, 1);
  EXPECT_EQ(a.size(), static_cast<size_t>(kCap) * kFrameLength);
  EXPECT_EQ(a, fewer.Packet(good, 1, 1));
  EXPECT_EQ(many.decoder().pendingLostFrames, 0);
  // With room for 3 frames, a good frame after 5 pending rebuilds the newest 2.
  OwnDecoder small;
  small.decoder().pendingLostFrames = 5;
  EXPECT_EQ(small.Packet(good, 1, 1, 3).size(), 3u * kFrameLength);
  EXPECT_EQ(small.decoder().pendingLostFrames, 0);
  // The pending count saturates instead of wrapping.
  small.decoder().pendingLostFrames = std::numeric_limits<int32_t>::max();
  EXPECT_TRUE(small.Packet(RandomBytes(rng, 19 * 4), 0, 1).empty());
  EXPECT_EQ(small.decoder().pendingLostFrames, std::numeric_limits<int32_t>::max());
  EXPECT_EQ(small.Packet(good, 1, 1).size(), static_cast<size_t>(kCap) * kFrameLength);
}

TEST_F(HostDecoder, OneCallNeverWritesMoreThanTheBound) {
  test::XorShift rng(40);
  // Eight calls of 32 lost frames, then one good frame: 226 rebuilt plus the good frame; the
  // 30 oldest are gone, so the call after that only decodes its own frame.
  Start(1);
  for (int call = 0; call < 8; ++call) EXPECT_EQ(Call(RandomBytes(rng, 32 * 19), 0u), 0u);
  EXPECT_EQ(Call(RandomBytes(rng, 19), 1u), static_cast<size_t>(kCap));
  EXPECT_EQ(Call(RandomBytes(rng, 19), 1u), 1u);

  // 200 pending and a packet of 32 good frames: the first 27 good frames fill the call; the
  // five left are counted as lost and rebuilt by the next call.
  Start(0);
  for (int call = 0; call < 10; ++call) EXPECT_EQ(Call(RandomBytes(rng, 10 * 29), 0u), 0u);
  EXPECT_EQ(Call(RandomBytes(rng, 16 * 29), ~0u), static_cast<size_t>(kCap));
  EXPECT_EQ(Call(RandomBytes(rng, 29), 1u), 6u);  // 5 + its good frame; its second is pending

  // The longest packet: 4519 frames of 116 bits, of which only the first 32 can be good.
  Start(0);
  EXPECT_EQ(Call(RandomBytes(rng, 65535), ~0u), 32u);
  EXPECT_EQ(Call(RandomBytes(rng, 29), 1u), static_cast<size_t>(kCap));
  EXPECT_EQ(Call(RandomBytes(rng, 29), 3u), 3u);  // the one left pending, then two good
}

}  // namespace
