// Golden decoder output: a committed sequence of packets (both flavors, with lost frames within
// and across calls) and the exact samples they decode to, compared bit for bit, so that any
// change of the decoder's output is seen. After a deliberate change, rewrite the files with
//   LOWVOX_REGENERATE_GOLDEN=1 build/tests/lowvox_tests --gtest_filter='*DecoderGolden*'
// and say in the commit why the output changed.
//
// File layout (little-endian): "LVDG", u32 version 1, u32 flavor, u32 call count; per call:
// u32 validity word, u32 packet bytes, u32 samples, the packet bytes, the samples as int16.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "decoder/packet_decoder.h"
#include "kernel/scratch_stack.h"
#include "test_support.h"

namespace {

using namespace lowvox;

constexpr int32_t kBlockBytes[2] = {29, 19};

struct Call {
  uint32_t mask;
  std::vector<uint8_t> packet;
  std::vector<int16_t> pcm;
};

// Packets of one to three blocks, a few with trailing bytes; about one frame in six lost, some
// calls entirely lost so that their frames are rebuilt by a later call.
std::vector<Call> MakeCalls(uint16_t flavor) {
  test::XorShift rng(2024 + flavor);
  std::vector<Call> calls(48);
  for (Call& c : calls) {
    const size_t blocks = 1 + rng.Next() % 3;
    c.packet.resize(blocks * kBlockBytes[flavor] + (rng.Next() % 4 == 0 ? rng.Next() % 3 : 0));
    for (uint8_t& b : c.packet) b = static_cast<uint8_t>(rng.Next() >> 24);
    c.mask = 0;
    for (int k = 0; k < 32; ++k) c.mask |= (rng.Next() % 6 != 0 ? 1u : 0u) << k;
    if (rng.Next() % 8 == 0) c.mask = 0;
  }
  return calls;
}

// Decodes the calls on a fresh decoder (random state as at library load) into c.pcm.
void DecodeCalls(std::vector<Call>& calls, uint16_t flavor) {
  static ScratchArea area;
  ScratchStack stack;
  PacketDecoder decoder;
  StartDecoder(stack, area, decoder);
  std::vector<int16_t> pcm(227 * 144);
  for (Call& c : calls) {
    uint32_t valid = c.mask;
    int32_t count = 0;
    DecodePacket(stack, decoder, c.packet.data(), pcm.data(),
                 static_cast<uint16_t>(c.packet.size()), &valid, flavor, &count, 227);
    c.pcm.assign(pcm.begin(), pcm.begin() + count);
  }
}

void Put32(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

uint32_t Get32(const std::vector<uint8_t>& in, size_t& pos) {
  if (pos + 4 > in.size()) {
    pos = in.size() + 1;
    return 0;
  }
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(in[pos + i]) << (8 * i);
  pos += 4;
  return v;
}

std::vector<uint8_t> Serialize(const std::vector<Call>& calls, uint16_t flavor) {
  std::vector<uint8_t> out = {'L', 'V', 'D', 'G'};
  Put32(out, 1);
  Put32(out, flavor);
  Put32(out, static_cast<uint32_t>(calls.size()));
  for (const Call& c : calls) {
    Put32(out, c.mask);
    Put32(out, static_cast<uint32_t>(c.packet.size()));
    Put32(out, static_cast<uint32_t>(c.pcm.size()));
    out.insert(out.end(), c.packet.begin(), c.packet.end());
    for (int16_t s : c.pcm) {
      out.push_back(static_cast<uint8_t>(s & 0xFF));
      out.push_back(static_cast<uint8_t>((s >> 8) & 0xFF));
    }
  }
  return out;
}

// False when the file is not a well-formed golden file of this flavor.
bool Parse(const std::vector<uint8_t>& in, uint16_t flavor, std::vector<Call>& calls) {
  if (in.size() < 16 || std::memcmp(in.data(), "LVDG", 4) != 0) return false;
  size_t pos = 4;
  if (Get32(in, pos) != 1 || Get32(in, pos) != flavor) return false;
  const uint32_t count = Get32(in, pos);
  calls.clear();
  for (uint32_t i = 0; i < count; ++i) {
    Call c;
    c.mask = Get32(in, pos);
    const uint32_t bytes = Get32(in, pos), samples = Get32(in, pos);
    if (pos > in.size() || bytes > 65535 || in.size() - pos < bytes + 2ull * samples) return false;
    c.packet.assign(in.begin() + pos, in.begin() + pos + bytes);
    pos += bytes;
    for (uint32_t s = 0; s < samples; ++s, pos += 2) {
      c.pcm.push_back(static_cast<int16_t>(in[pos] | in[pos + 1] << 8));
    }
    calls.push_back(std::move(c));
  }
  return pos == in.size();
}

class DecoderGolden : public ::testing::TestWithParam<uint16_t> {};

TEST_P(DecoderGolden, DecodesTheCommittedPacketsToTheCommittedSamples) {
  const uint16_t flavor = GetParam();
  const std::string path =
      test::DataPath("decoder_golden_flavor" + std::to_string(flavor) + ".bin");
  if (test::RegeneratingGolden()) {
    std::vector<Call> calls = MakeCalls(flavor);
    DecodeCalls(calls, flavor);
    const std::vector<uint8_t> bytes = Serialize(calls, flavor);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    ASSERT_TRUE(out.good()) << path;
    GTEST_SKIP() << "rewrote " << path;
  }

  std::vector<Call> golden;
  ASSERT_TRUE(Parse(test::ReadFile(path), flavor, golden))
      << path << " is missing or malformed; LOWVOX_REGENERATE_GOLDEN=1 writes it";
  std::vector<Call> decoded = golden;
  DecodeCalls(decoded, flavor);
  const size_t frameBits = flavor == 0 ? 116 : 152;
  size_t lostFrames = 0, samples = 0;
  for (size_t i = 0; i < golden.size(); ++i) {
    ASSERT_EQ(decoded[i].pcm.size(), golden[i].pcm.size()) << "call " << i;
    for (size_t s = 0; s < golden[i].pcm.size(); ++s) {
      ASSERT_EQ(decoded[i].pcm[s], golden[i].pcm[s]) << "call " << i << " sample " << s;
    }
    samples += golden[i].pcm.size();
    for (size_t k = 0; k < 8 * golden[i].packet.size() / frameBits; ++k) {
      lostFrames += ((golden[i].mask >> k) & 1u) == 0;
    }
  }
  // The committed sequence really exercises lost frames and produces sound.
  EXPECT_GT(lostFrames, 10u);
  EXPECT_GT(samples, 80u * 144u);
}

INSTANTIATE_TEST_SUITE_P(BothFlavors, DecoderGolden, ::testing::Values(0, 1));

}  // namespace
