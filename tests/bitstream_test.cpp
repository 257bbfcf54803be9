// Frame layout: field widths, bit order, and pack/unpack round trips.
#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "bitstream/frame.h"
#include "test_support.h"

namespace {

using lowvox::CopyBits;
using lowvox::FrameParams;
using lowvox::FrameWord;
using lowvox::kFieldWidthsMode0;
using lowvox::kFieldWidthsMode1;
using lowvox::PackFrame;
using lowvox::UnpackFrame;

// Starts at word 1 because word 0 is the mode, which takes no bits in the frame: field 1 is packed
// at bit 0.
uint32_t SumWidths(const uint32_t* widths) {
  uint32_t sum = 0;
  for (int w = 1; w < lowvox::kFrameWords; ++w) sum += widths[w];
  return sum;
}

// Bits count from the least significant end of each byte, so k = 12 reads mask 0x10 of byte 1.
bool Bit(const uint8_t* bytes, int k) { return (bytes[k / 8] >> (k % 8)) & 1; }

TEST(Bitstream, WidthTablesTotalTheFrameSizes) {
  // 152 bits fill 19 whole bytes, while 116 bits are 14.5 bytes, so two such frames fit exactly in
  // 29.
  EXPECT_EQ(SumWidths(kFieldWidthsMode0), 152u);
  EXPECT_EQ(SumWidths(kFieldWidthsMode1), 116u);
  EXPECT_EQ(kFieldWidthsMode0[0], 1u);
  EXPECT_EQ(kFieldWidthsMode1[0], 1u);
}

TEST(Bitstream, FieldStartBitsMatchTheLayout) {
  // Start bits of fields 1..20 in both modes, as the bit layout fixes them.
  const int start1[] = {0, 6, 13, 20, 27, 32, 40, 45, 50, 55, 62, 67, 72, 77, 82, 89, 94, 99, 104, 109};
  // The gap between neighbours is a field's width: field 7 runs from 40 to 49 here, nine bits, but
  // from 40 to 45 in mode 1, five bits.
  const int start0[] = {0,  6,  13, 20,  27,  32,  40,  49,  58,  67,
                        74, 79, 88, 97, 106, 113, 118, 127, 136, 145};
  for (uint32_t mode : {0u, 1u}) {
    for (int field = 1; field <= 20; ++field) {
      FrameParams p{};
      p.mode = mode;
      // A value of 1 sets just the field's lowest bit, so the one bit found in the zeroed frame
      // marks where the field starts.
      FrameWord(p, field) = 1;
      std::array<uint8_t, 20> frame{};
      PackFrame(p, frame.data());
      const int expected = (mode == 0 ? start0 : start1)[field - 1];
      for (int k = 0; k < 160; ++k) {
        ASSERT_EQ(Bit(frame.data(), k), k == expected) << "mode " << mode << " field " << field;
      }
    }
  }
}

TEST(Bitstream, TrackIndexIsCutToItsWidth) {
  struct Case {
    uint32_t mode;
    int first, last;
  };
  // All nine ones of 0x1FF fit in mode 0 (bits 40 to 48). Mode 1 keeps the low five (40 to 44);
  // without the cut, the rest would spill into the next field.
  for (const Case& c : {Case{0, 40, 48}, Case{1, 40, 44}}) {
    FrameParams p{};
    p.mode = c.mode;
    p.subframe[0].fcbIndex[0] = 0x1FF;
    std::array<uint8_t, 20> frame{};
    PackFrame(p, frame.data());
    for (int k = 0; k < 160; ++k) {
      EXPECT_EQ(Bit(frame.data(), k), k >= c.first && k <= c.last) << "mode " << c.mode << " bit " << k;
    }
  }
}

TEST(Bitstream, SingleFieldBytes) {
  for (uint32_t mode : {0u, 1u}) {
    FrameParams p{};
    p.mode = mode;
    p.lsfIndex[0] = 1;
    std::array<uint8_t, 20> frame{};
    PackFrame(p, frame.data());
    EXPECT_EQ(frame[0], 0x01);
    for (size_t i = 1; i < frame.size(); ++i) EXPECT_EQ(frame[i], 0) << i;

    FrameParams q{};
    q.mode = mode;
    // The field starts at bit 32 and is eight bits wide, so its top bit lands on bit 39, the 0x80
    // of byte 4.
    q.subframe[0].pitchIndex = 0x80;
    frame.fill(0);
    PackFrame(q, frame.data());
    for (size_t i = 0; i < frame.size(); ++i) EXPECT_EQ(frame[i], i == 4 ? 0x80 : 0) << i;
  }
}

TEST(Bitstream, AllOnesUnpackToFieldMaxima) {
  std::array<uint8_t, 20> ones;
  ones.fill(0xFF);
  for (uint16_t flavor : {uint16_t{0}, uint16_t{1}}) {
    FrameParams p{};
    UnpackFrame(p, ones.data(), flavor);
    // Flavor and mode number run opposite ways: flavor 0 is mode 1, and flavor 1 is mode 0.
    EXPECT_EQ(p.mode, flavor == 0 ? 1u : 0u);
    const uint32_t* widths = flavor == 0 ? kFieldWidthsMode1 : kFieldWidthsMode0;
    for (int w = 1; w < lowvox::kFrameWords; ++w) {
      EXPECT_EQ(FrameWord(p, w), (1u << widths[w]) - 1) << w;
    }
  }
  // Literal maxima check the widths independently of the tables used above; flavor 1 selects the
  // wider mode 0 layout.
  FrameParams p{};
  UnpackFrame(p, ones.data(), 1);
  EXPECT_EQ(p.lsfIndex[0], 63u);
  EXPECT_EQ(p.lsfIndex[4], 31u);
  EXPECT_EQ(p.subframe[0].pitchIndex, 255u);
  EXPECT_EQ(p.subframe[0].fcbIndex[2], 511u);
  EXPECT_EQ(p.subframe[2].gainIndex, 127u);
}

TEST(Bitstream, PackUnpackRoundTripOfRandomRecords) {
  lowvox::test::XorShift rng(2024);
  for (int trial = 0; trial < 2000; ++trial) {
    const uint16_t flavor = static_cast<uint16_t>(trial & 1);
    FrameParams in{};
    in.mode = flavor == 0 ? 1 : 0;
    // Full random words usually exceed their fields, so packing has to mask them, and the final
    // comparison masks the input likewise.
    for (int w = 1; w < lowvox::kFrameWords; ++w) FrameWord(in, w) = rng.Next();
    std::array<uint8_t, 20> frame;
    // Starting from noise shows that packing overwrites old bits instead of OR-ing into them, and
    // that bits past the frame's end survive.
    frame.fill(static_cast<uint8_t>(rng.Next()));
    const std::array<uint8_t, 20> before = frame;
    PackFrame(in, frame.data());
    const int bits = lowvox::FrameBits(in.mode);
    for (int k = bits; k < 160; ++k) ASSERT_EQ(Bit(frame.data(), k), Bit(before.data(), k));
    FrameParams out{};
    // 77 is neither mode, so the check below passes only if unpacking sets the mode itself.
    out.mode = 77;
    UnpackFrame(out, frame.data(), flavor);
    ASSERT_EQ(out.mode, in.mode);
    const uint32_t* widths = in.mode == 0 ? kFieldWidthsMode0 : kFieldWidthsMode1;
    for (int w = 1; w < lowvox::kFrameWords; ++w) {
      ASSERT_EQ(FrameWord(out, w), FrameWord(in, w) & ((1u << widths[w]) - 1)) << w;
    }
  }
}

TEST(Bitstream, SecondFlavorZeroFrameStartsAtBitFourOfByteFourteen) {
  FrameParams second{};
  second.mode = 1;
  second.lsfIndex[0] = 0x3F;
  uint8_t frame[20] = {};
  PackFrame(second, frame);
  std::array<uint8_t, 29> out{};
  // Bit 116 is bit 4 of byte 14. The six ones of 0x3F therefore split into four in the high half
  // of byte 14 (0xF0) and two at the bottom of byte 15 (0x03).
  CopyBits(out.data(), frame, 116, 0, 116);
  for (size_t i = 0; i < out.size(); ++i) {
    const uint8_t expected = i == 14 ? 0xF0 : i == 15 ? 0x03 : 0x00;
    EXPECT_EQ(out[i], expected) << i;
  }
}

TEST(Bitstream, CopyBitsKeepsTheUntouchedBitsOfPartialBytes) {
  lowvox::test::XorShift rng(7);
  for (int trial = 0; trial < 500; ++trial) {
    std::array<uint8_t, 8> src, dst;
    for (auto& b : src) b = static_cast<uint8_t>(rng.Next());
    for (auto& b : dst) b = static_cast<uint8_t>(rng.Next());
    const std::array<uint8_t, 8> before = dst;
    // Zero and negative counts must leave the destination unchanged. The largest start plus the
    // largest count, 20 + 40, still stays within the 64 bits of each array.
    const int srcBit = rng.Range(0, 20), dstBit = rng.Range(0, 20), count = rng.Range(-2, 40);
    CopyBits(dst.data(), src.data(), dstBit, srcBit, count);
    for (int k = 0; k < 64; ++k) {
      const bool inside = k >= dstBit && k < dstBit + count;
      ASSERT_EQ(Bit(dst.data(), k), inside ? Bit(src.data(), srcBit + k - dstBit) : Bit(before.data(), k));
    }
  }
}

}  // namespace
