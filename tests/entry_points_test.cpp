// The host entry points: flavor selection, per-call sizes, format checks, scratch selection and
// the untouched-output rules.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cfenv>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "host/process_codec.h"
#include "lowvox/codec.h"
#include "test_support.h"

namespace {

using lowvox::ProcessScratchCeiling;
using lowvox::ProcessScratchTop;
using lowvox::ScratchOwner;

// The flavor is process-wide; each test starts from a known one by selecting it.
TEST(EntryPoints, FlavorCountsAreConstant) {
  EXPECT_EQ(GetNumberOfFlavors(), 0);
  EXPECT_EQ(GetNumberOfKTFlavors(), 2);
  SetFlavor(1);
  EXPECT_EQ(GetNumberOfFlavors(), 0);
  EXPECT_EQ(GetNumberOfKTFlavors(), 2);
}

TEST(EntryPoints, SetFlavorRefusesTwoAndAboveAndKeepsTheFlavor) {
  ASSERT_EQ(SetFlavor(1), 0u);
  for (uint16_t bad : {uint16_t{2}, uint16_t{3}, uint16_t{0x8000}, uint16_t{65535}}) {
    EXPECT_EQ(SetFlavor(bad), 8u) << bad;
  }
  uint32_t samples = 0, bytes = 0;
  InitEncoder(0, 0, &samples, &bytes);
  EXPECT_EQ(samples, 144u);
  EXPECT_EQ(bytes, 19u);
}

TEST(EntryPoints, InitEncoderReportsSizesPerFlavor) {
  struct Case {
    uint16_t flavor;
    uint32_t samples, bytes;
  };
  for (const Case& c : {Case{0, 288, 29}, Case{1, 144, 19}}) {
    ASSERT_EQ(SetFlavor(c.flavor), 0u);
    uint32_t samples = 7, bytes = 7;
    EXPECT_EQ(InitEncoder(123, 456, &samples, &bytes), 0);
    EXPECT_EQ(samples, c.samples);
    EXPECT_EQ(bytes, c.bytes);
  }
}

TEST(EntryPoints, InitDecoderChecksTheFormatOnly) {
  struct Case {
    uint32_t rate;
    uint16_t bits, channels;
    int32_t result;
  };
  const Case cases[] = {{8000, 16, 1, 0},  {8000, 16, 2, -1}, {16000, 16, 1, -1},
                        {8000, 8, 1, -1},  {0, 0, 0, -1},     {8000, 16, 0, -1},
                        {44100, 16, 1, -1}};
  for (uint16_t flavor : {uint16_t{0}, uint16_t{1}}) {
    SetFlavor(flavor);
    for (const Case& c : cases) {
      const PcmFormat format{c.rate, c.bits, c.channels};
      EXPECT_EQ(InitDecoder(&format), c.result) << c.rate << " " << c.bits << " " << c.channels;
    }
  }
}

TEST(EntryPoints, PcmFormatRecordIsEightPackedBytes) {
  EXPECT_EQ(sizeof(PcmFormat), 8u);
  const uint8_t raw[8] = {0x40, 0x1F, 0x00, 0x00, 0x10, 0x00, 0x01, 0x00};
  PcmFormat format;
  std::memcpy(&format, raw, sizeof format);
  EXPECT_EQ(InitDecoder(&format), 0);
}

TEST(EntryPoints, RefusedFormatDoesNotSelectTheDecoderArea) {
  SetFlavor(0);
  uint32_t samples, bytes;
  InitEncoder(0, 0, &samples, &bytes);
  const PcmFormat stereo{8000, 16, 2};
  EXPECT_EQ(InitDecoder(&stereo), -1);
  EXPECT_EQ(ProcessScratchTop(), ProcessScratchCeiling(ScratchOwner::kEncoder));
  const PcmFormat mono{8000, 16, 1};
  EXPECT_EQ(InitDecoder(&mono), 0);
  EXPECT_EQ(ProcessScratchTop(), ProcessScratchCeiling(ScratchOwner::kDecoder));
}

TEST(EntryPoints, EncodeWritesEveryOutputByteWhateverTheBufferHeld) {
  std::vector<int16_t> pcm(288);
  for (size_t i = 0; i < pcm.size(); ++i) pcm[i] = static_cast<int16_t>((i * 7919) % 20000 - 10000);
  for (uint16_t flavor : {uint16_t{0}, uint16_t{1}}) {
    SetFlavor(flavor);
    std::array<uint8_t, 40> ones, zeros;
    uint32_t samples, bytes;
    ones.fill(0xFF);
    zeros.fill(0x00);
    InitEncoder(0, 0, &samples, &bytes);
    EXPECT_EQ(Encode(pcm.data(), ones.data()), 0);
    InitEncoder(0, 0, &samples, &bytes);
    EXPECT_EQ(Encode(pcm.data(), zeros.data()), 0);
    EXPECT_EQ(std::memcmp(ones.data(), zeros.data(), bytes), 0) << "flavor " << flavor;
    // Nothing beyond the block is written.
    EXPECT_EQ(ones[bytes], 0xFF);
    EXPECT_EQ(zeros[bytes], 0x00);
  }
}

TEST(EntryPoints, ScratchTopIsRestoredByEveryCall) {
  std::vector<int16_t> pcm(288, 1000);
  std::vector<int16_t> out(288 * 4);
  const PcmFormat mono{8000, 16, 1};
  for (uint16_t flavor : {uint16_t{0}, uint16_t{1}}) {
    SetFlavor(flavor);
    uint32_t samples, bytes;
    InitEncoder(0, 0, &samples, &bytes);
    InitDecoder(&mono);  // both directions now draw from the decoder's area
    const float* top = ProcessScratchTop();
    EXPECT_EQ(top, ProcessScratchCeiling(ScratchOwner::kDecoder));
    uint8_t block[29];
    Encode(pcm.data(), block);
    EXPECT_EQ(ProcessScratchTop(), top);
    uint16_t outBytes = 0;
    Decode(block, static_cast<uint16_t>(bytes), out.data(), &outBytes, 0xFFFFFFFFu);
    EXPECT_EQ(ProcessScratchTop(), top);
  }
}

TEST(EntryPoints, DecodeOfLessThanOneFrameProducesNothing) {
  const PcmFormat mono{8000, 16, 1};
  struct Case {
    uint16_t flavor;
    uint16_t bytes;
  };
  for (const Case& c : {Case{0, 14}, Case{1, 18}, Case{0, 0}, Case{1, 0}}) {
    SetFlavor(c.flavor);
    InitDecoder(&mono);
    std::vector<uint8_t> packet(c.bytes + 1, 0x5A);
    std::vector<int16_t> out(144, 0x1234);
    uint16_t outBytes = 999;
    EXPECT_EQ(Decode(packet.data(), c.bytes, out.data(), &outBytes, 0xFFFFFFFFu), 0);
    EXPECT_EQ(outBytes, 0);
    EXPECT_EQ(out[0], 0x1234);
  }
}

TEST(EntryPoints, DecodeNeverModifiesTheHostMaskVariable) {
  SetFlavor(0);
  const PcmFormat mono{8000, 16, 1};
  InitDecoder(&mono);
  uint8_t packet[29] = {};
  std::vector<int16_t> out(288);
  uint16_t outBytes = 0;
  uint32_t mask = 3;
  Decode(packet, 29, out.data(), &outBytes, mask);
  EXPECT_EQ(mask, 3u);
}

// The current flavor starts unselected in a fresh process; the checks run in a re-executed copy
// of this test binary so that no earlier test has selected a flavor.
void CheckNothingHappensWithoutFlavor() {
  uint32_t samples = 0xAAAA5555u, bytes = 0x5555AAAAu;
  if (InitEncoder(0, 0, &samples, &bytes) != 0) std::exit(1);
  if (samples != 0xAAAA5555u || bytes != 0x5555AAAAu) std::exit(2);
  std::vector<int16_t> pcm(288, 1234);
  std::array<uint8_t, 29> out;
  out.fill(0xC3);
  if (Encode(pcm.data(), out.data()) != 0) std::exit(3);
  for (uint8_t b : out) {
    if (b != 0xC3) std::exit(4);
  }
  const PcmFormat mono{8000, 16, 1};
  if (InitDecoder(&mono) != 0) std::exit(5);
  std::vector<int16_t> decoded(288, 77);
  uint16_t outBytes = 99;
  const uint8_t packet[38] = {};
  if (Decode(packet, 38, decoded.data(), &outBytes, 0xFFFFFFFFu) != 0) std::exit(6);
  if (outBytes != 0 || decoded[0] != 77) std::exit(7);
  if (GetNumberOfFlavors() != 0 || GetNumberOfKTFlavors() != 2) std::exit(8);
  std::exit(0);
}

// Before any Init call both directions run on the encoder's scratch area, from the start state
// the library starts with; coding works and leaves the stack where it was.
void CheckCodingBeforeAnyInit() {
  if (ProcessScratchTop() != ProcessScratchCeiling(ScratchOwner::kEncoder)) std::exit(1);
  if (SetFlavor(1) != 0) std::exit(2);
  std::vector<int16_t> pcm(144, 3000);
  uint8_t block[19];
  Encode(pcm.data(), block);
  std::vector<int16_t> out(144 * 2);
  uint16_t outBytes = 0;
  Decode(block, 19, out.data(), &outBytes, ~0u);
  if (outBytes != 288) std::exit(3);
  if (ProcessScratchTop() != ProcessScratchCeiling(ScratchOwner::kEncoder)) std::exit(4);
  std::exit(0);
}

// Encodes a few blocks and decodes a fixed run of packets, lost frames first, with the entry points
// (flavor 1); returns the coded bytes and every decoded sample. With initFirst, InitEncoder and
// InitDecoder are called first.
std::vector<int16_t> CodeLostFramesFirst(bool initFirst) {
  SetFlavor(1);
  if (initFirst) {
    uint32_t samples = 0, bytes = 0;
    InitEncoder(0, 0, &samples, &bytes);
    const PcmFormat mono{8000, 16, 1};
    InitDecoder(&mono);
  }
  std::vector<int16_t> all;
  std::vector<int16_t> pcm(144);
  for (int block = 0; block < 4; ++block) {
    for (size_t i = 0; i < pcm.size(); ++i) {
      pcm[i] = static_cast<int16_t>(((i + 144 * block) * 7919) % 12000 - 6000);
    }
    uint8_t coded[19];
    Encode(pcm.data(), coded);
    all.insert(all.end(), coded, coded + 19);
  }
  std::vector<uint8_t> packet(19 * 4);
  uint32_t x = 0x2545F491u;  // xorshift32: the same packets in every run
  for (uint8_t& b : packet) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<uint8_t>(x);
  }
  // Masks: all four lost, then lost-lost-good-good, then all good.
  for (const uint32_t mask : {0x0u, 0xCu, 0xFu}) {
    std::vector<int16_t> out(144 * 16);
    uint16_t outBytes = 0;
    Decode(packet.data(), static_cast<uint16_t>(packet.size()), out.data(), &outBytes, mask);
    all.insert(all.end(), out.begin(), out.begin() + outBytes / 2);
  }
  return all;
}

// What CodeLostFramesFirst gives in a forked copy of this (fresh) process.
std::vector<int16_t> CodeInFreshChild(bool initFirst) {
  int fds[2];
  if (pipe(fds) != 0) std::exit(10);
  const pid_t child = fork();
  if (child == 0) {
    close(fds[0]);
    const std::vector<int16_t> samples = CodeLostFramesFirst(initFirst);
    const size_t bytes = samples.size() * sizeof(int16_t);
    _exit(write(fds[1], samples.data(), bytes) == static_cast<ssize_t>(bytes) ? 0 : 1);
  }
  close(fds[1]);
  std::vector<int16_t> samples(144 * 30);
  size_t got = 0;
  for (ssize_t n; (n = read(fds[0], reinterpret_cast<char*>(samples.data()) + got,
                            samples.size() * sizeof(int16_t) - got)) > 0;) {
    got += static_cast<size_t>(n);
  }
  close(fds[0]);
  int status = 0;
  if (waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::exit(11);
  }
  samples.resize(got / sizeof(int16_t));
  return samples;
}

// Both runs start from a fresh process (the decoder's random state is never reset, so the two
// cannot share one): Encode and Decode before any Init call must give exactly the bytes and
// samples of the same calls after InitEncoder and InitDecoder.
void CheckCodingBeforeInitMatchesCodingAfterInit() {
  const std::vector<int16_t> withoutInit = CodeInFreshChild(false);
  const std::vector<int16_t> withInit = CodeInFreshChild(true);
  // 4 blocks of 19 bytes; 0 frames, then 6 rebuilt + 2 good, then 4 good
  if (withInit.size() != 4 * 19 + 144 * 12) std::exit(2);
  if (withoutInit != withInit) std::exit(3);
  std::exit(0);
}

TEST(EntryPointsDeathTest, CodingBeforeInitMatchesCodingAfterIt) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(CheckCodingBeforeInitMatchesCodingAfterInit(), testing::ExitedWithCode(0), "");
}

TEST(EntryPointsDeathTest, CodingBeforeAnyInitUsesTheEncoderArea) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(CheckCodingBeforeAnyInit(), testing::ExitedWithCode(0), "");
}

TEST(EntryPointsDeathTest, NoFlavorSelectedLeavesOutputsUntouched) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(CheckNothingHappensWithoutFlavor(), testing::ExitedWithCode(0), "");
}

}  // namespace

namespace {

// Coded bytes and decoded samples of the bundled speech through the entry points.
std::pair<std::vector<uint8_t>, std::vector<int16_t>> CodeSpeech(uint16_t flavor) {
  std::vector<int16_t> pcm = lowvox::test::ReadWavSamples(lowvox::test::DataPath("speech_en_us.wav"));
  pcm.resize(288 * 30);
  SetFlavor(flavor);
  uint32_t samples = 0, bytes = 0;
  InitEncoder(0, 0, &samples, &bytes);
  std::vector<uint8_t> coded(pcm.size() / samples * bytes);
  for (size_t k = 0; k * samples < pcm.size(); ++k) Encode(&pcm[k * samples], &coded[k * bytes]);
  const PcmFormat mono{8000, 16, 1};
  InitDecoder(&mono);
  std::vector<int16_t> decoded(pcm.size());
  uint16_t outBytes = 0;
  for (size_t k = 0, at = 0; k * bytes < coded.size(); ++k, at += outBytes / 2) {
    Decode(&coded[k * bytes], static_cast<uint16_t>(bytes), &decoded[at], &outBytes, ~0u);
  }
  return {coded, decoded};
}

// A host that changes the rounding mode gets the same bits, and its own mode back.
TEST(EntryPoints, CodingIgnoresTheHostRoundingModeAndRestoresIt) {
  for (uint16_t flavor : {uint16_t{0}, uint16_t{1}}) {
    const auto reference = CodeSpeech(flavor);
    for (int mode : {FE_TOWARDZERO, FE_UPWARD, FE_DOWNWARD}) {
      ASSERT_EQ(std::fesetround(mode), 0);
      const auto result = CodeSpeech(flavor);
      const int after = std::fegetround();
      std::fesetround(FE_TONEAREST);
      EXPECT_EQ(after, mode);
      EXPECT_EQ(result.first, reference.first) << "flavor " << flavor << " mode " << mode;
      EXPECT_EQ(result.second, reference.second) << "flavor " << flavor << " mode " << mode;
    }
  }
}

}  // namespace
