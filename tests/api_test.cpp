// The reentrant C API and the C++ classes: argument checks, independence of objects, and
// agreement with the process-wide host entry points.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "lowvox/codec.h"
#include "lowvox/lowvox.h"
#include "lowvox/lowvox.hpp"
#include "test_support.h"

namespace {

std::vector<int16_t> SpeechOrTone(std::size_t n) {
  std::vector<int16_t> pcm = lowvox::test::ReadWavSamples(lowvox::test::DataPath("speech_en_us.wav"));
  pcm.resize(n, 0);
  return pcm;
}

TEST(ReentrantApi, SizesPerFlavor) {
  struct Case {
    int flavor, samples, bytes, bits;
  };
  for (const Case& c : {Case{0, 288, 29, 116}, Case{1, 144, 19, 152}, Case{2, -1, -1, -1},
                        Case{-1, -1, -1, -1}}) {
    EXPECT_EQ(lowvox_block_samples(c.flavor), c.samples) << c.flavor;
    EXPECT_EQ(lowvox_block_bytes(c.flavor), c.bytes) << c.flavor;
    EXPECT_EQ(lowvox_frame_bits(c.flavor), c.bits) << c.flavor;
  }
}

TEST(ReentrantApi, ArgumentErrors) {
  int error = 0;
  EXPECT_EQ(lowvox_encoder_create(2, &error), nullptr);
  EXPECT_EQ(error, LOWVOX_ERR_BAD_ARG);
  EXPECT_EQ(lowvox_decoder_create(-5, nullptr), nullptr);

  LowvoxEncoder* enc = lowvox_encoder_create(LOWVOX_FLAVOR_8500, &error);
  ASSERT_NE(enc, nullptr);
  EXPECT_EQ(error, LOWVOX_OK);
  std::vector<int16_t> pcm(288, 0);
  std::vector<uint8_t> out(40, 0xEE);
  EXPECT_EQ(lowvox_encode(enc, pcm.data(), 288, out.data(), 40), LOWVOX_ERR_BAD_ARG);
  EXPECT_EQ(lowvox_encode(enc, pcm.data(), 144, out.data(), 18), LOWVOX_ERR_BUFFER_TOO_SMALL);
  EXPECT_EQ(lowvox_encode(enc, nullptr, 144, out.data(), 40), LOWVOX_ERR_BAD_ARG);
  EXPECT_EQ(out[0], 0xEE);  // nothing written on error
  EXPECT_EQ(lowvox_encode(enc, pcm.data(), 144, out.data(), 19), 19);
  EXPECT_EQ(out[19], 0xEE);
  lowvox_encoder_destroy(enc);

  LowvoxDecoder* dec = lowvox_decoder_create(LOWVOX_FLAVOR_6500, &error);
  ASSERT_NE(dec, nullptr);
  std::vector<uint8_t> packet(70000, 0);
  std::vector<int16_t> decoded(288);
  EXPECT_EQ(lowvox_decode(dec, packet.data(), 70000, ~0u, decoded.data(), 288),
            LOWVOX_ERR_PACKET_TOO_LONG);
  EXPECT_EQ(lowvox_decode(dec, packet.data(), 29, ~0u, decoded.data(), 100),
            LOWVOX_ERR_BUFFER_TOO_SMALL);
  EXPECT_EQ(lowvox_decode(dec, nullptr, 29, ~0u, decoded.data(), 288), LOWVOX_ERR_BAD_ARG);
  EXPECT_EQ(lowvox_decode(dec, packet.data(), -1, ~0u, decoded.data(), 288), LOWVOX_ERR_BAD_ARG);
  EXPECT_EQ(lowvox_decode(dec, nullptr, 0, ~0u, nullptr, 0), 0);
  EXPECT_EQ(lowvox_decode(nullptr, packet.data(), 29, ~0u, decoded.data(), 288), LOWVOX_ERR_BAD_ARG);
  EXPECT_EQ(lowvox_decoder_pending_lost_frames(nullptr), LOWVOX_ERR_BAD_ARG);
  lowvox_decoder_destroy(dec);
  lowvox_encoder_destroy(nullptr);
  lowvox_decoder_destroy(nullptr);
  EXPECT_STREQ(lowvox_strerror(LOWVOX_ERR_BUFFER_TOO_SMALL), "output buffer too small");
  EXPECT_STREQ(lowvox_strerror(12345), "unknown error");
}

TEST(ReentrantApi, OptionsOutOfRangeAreRefused) {
  LowvoxEncoderOptions encoderOptions;
  lowvox_encoder_options_init(&encoderOptions);
  EXPECT_EQ(encoderOptions.complexity, 0);
  LowvoxDecoderOptions decoderOptions;
  lowvox_decoder_options_init(&decoderOptions);
  EXPECT_EQ(decoderOptions.postfilter, 0);
  for (int complexity : {LOWVOX_COMPLEXITY_MIN - 1, LOWVOX_COMPLEXITY_MAX + 1}) {
    encoderOptions.complexity = complexity;
    int error = 0;
    EXPECT_EQ(lowvox_encoder_create_with_options(0, &encoderOptions, &error), nullptr);
    EXPECT_EQ(error, LOWVOX_ERR_BAD_ARG);
  }
  for (int postfilter : {-1, 2}) {
    decoderOptions.postfilter = postfilter;
    int error = 0;
    EXPECT_EQ(lowvox_decoder_create_with_options(1, &decoderOptions, &error), nullptr);
    EXPECT_EQ(error, LOWVOX_ERR_BAD_ARG);
  }
  int error = -1;
  LowvoxDecoder* dec = lowvox_decoder_create_with_options(1, nullptr, &error);
  EXPECT_NE(dec, nullptr);
  EXPECT_EQ(error, LOWVOX_OK);
  lowvox_decoder_destroy(dec);
}

TEST(ReentrantApi, CppClassesThrowOnErrors) {
  EXPECT_THROW(lowvox::Encoder(static_cast<lowvox::Flavor>(7)), lowvox::Error);
  lowvox::Encoder enc(lowvox::Flavor::k6500);
  std::vector<int16_t> pcm(100);
  std::vector<uint8_t> out(29);
  try {
    enc.Encode(pcm, out);
    FAIL() << "a short block must be refused";
  } catch (const lowvox::Error& e) {
    EXPECT_EQ(e.code(), LOWVOX_ERR_BAD_ARG);
  }
}

// Two streams interleaved block by block code exactly as each does alone, and the process-wide
// entry points give the same bytes as an object of the same flavor.
TEST(ReentrantApi, StreamsAreIndependentAndMatchTheEntryPoints) {
  for (lowvox::Flavor flavor : {lowvox::Flavor::k6500, lowvox::Flavor::k8500}) {
    const std::size_t block = lowvox::BlockSamples(flavor), bytes = lowvox::BlockBytes(flavor);
    const std::size_t blocks = 20;
    const std::vector<int16_t> a = SpeechOrTone(block * blocks);
    std::vector<int16_t> b(block * blocks);
    for (std::size_t i = 0; i < b.size(); ++i) {
      b[i] = static_cast<int16_t>(8000 * std::sin(0.05 * static_cast<double>(i)));
    }
    auto alone = [&](const std::vector<int16_t>& pcm) {
      lowvox::Encoder enc(flavor);
      std::vector<uint8_t> out(blocks * bytes);
      for (std::size_t k = 0; k < blocks; ++k) {
        enc.Encode(std::span(pcm).subspan(k * block, block), std::span(out).subspan(k * bytes, bytes));
      }
      return out;
    };
    const std::vector<uint8_t> aAlone = alone(a), bAlone = alone(b);
    lowvox::Encoder ea(flavor), eb(flavor);
    std::vector<uint8_t> aMixed(blocks * bytes), bMixed(blocks * bytes);
    for (std::size_t k = 0; k < blocks; ++k) {
      ea.Encode(std::span(a).subspan(k * block, block), std::span(aMixed).subspan(k * bytes, bytes));
      eb.Encode(std::span(b).subspan(k * block, block), std::span(bMixed).subspan(k * bytes, bytes));
    }
    EXPECT_EQ(aMixed, aAlone);
    EXPECT_EQ(bMixed, bAlone);

    ASSERT_EQ(SetFlavor(static_cast<uint16_t>(flavor)), 0u);
    uint32_t s = 0, n = 0;
    InitEncoder(0, 0, &s, &n);
    std::vector<uint8_t> host(blocks * bytes);
    for (std::size_t k = 0; k < blocks; ++k) Encode(&a[k * block], &host[k * bytes]);
    EXPECT_EQ(host, aAlone);

    // Decoding: the object and the entry point give the same samples. Good frames only: a lost
    // frame draws its pulses from the process-wide random state, which runs on from library load
    // (it is never reset), so after an earlier loss in this process the two would differ.
    lowvox::Decoder dec(flavor);
    std::vector<int16_t> viaObject(blocks * block), viaHost(blocks * block);
    std::size_t written = 0;
    for (std::size_t k = 0; k < blocks; ++k) {
      written += dec.Decode(std::span(aAlone).subspan(k * bytes, bytes), ~0u,
                            std::span(viaObject).subspan(written));
    }
    const PcmFormat mono{8000, 16, 1};
    InitDecoder(&mono);
    std::size_t hostWritten = 0;
    for (std::size_t k = 0; k < blocks; ++k) {
      uint16_t outBytes = 0;
      Decode(&aAlone[k * bytes], static_cast<uint16_t>(bytes), &viaHost[hostWritten], &outBytes,
             ~0u);
      hostWritten += outBytes / 2;
    }
    EXPECT_EQ(written, hostWritten);
    EXPECT_EQ(viaObject, viaHost);
  }
}

}  // namespace

// Draining conceals pending lost frames at once: from the newest good frame when there is one,
// as silence before any; what does not fit stays pending, and the next good frame decodes alone.
TEST(ReentrantApi, DrainConcealsPendingLostFrames) {
  const std::vector<int16_t> speech = SpeechOrTone(144 * 40);
  lowvox::Encoder enc(lowvox::Flavor::k8500);
  lowvox::Decoder dec(lowvox::Flavor::k8500);
  std::vector<uint8_t> blocks(19 * 40);
  for (std::size_t b = 0; b < 40; ++b) {
    enc.Encode(std::span(speech).subspan(b * 144, 144), std::span(blocks).subspan(b * 19, 19));
  }
  std::vector<int16_t> out(144 * 8, 0x5555);

  // Lost frames before any good frame drain as silence.
  EXPECT_EQ(dec.Drain(out), 0u);
  EXPECT_EQ(dec.Decode(std::span(blocks).subspan(0, 19), 0, out), 0u);
  EXPECT_EQ(dec.Drain(out), 144u);
  for (std::size_t i = 0; i < 144; ++i) ASSERT_EQ(out[i], 0) << i;

  for (std::size_t b = 1; b < 30; ++b) {
    EXPECT_EQ(dec.Decode(std::span(blocks).subspan(b * 19, 19), 1, out), 144u);
  }
  for (std::size_t b = 30; b < 33; ++b) {
    EXPECT_EQ(dec.Decode(std::span(blocks).subspan(b * 19, 19), 0, out), 0u);
  }
  EXPECT_EQ(dec.pending_lost_frames(), 3);
  int16_t small[100];
  EXPECT_EQ(lowvox_decoder_drain(nullptr, out.data(), 144), LOWVOX_ERR_BAD_ARG);
  EXPECT_THROW(dec.Drain(std::span<int16_t>(small, 100)), lowvox::Error);
  // Room for two: the two oldest come out, the third stays pending.
  EXPECT_EQ(dec.Drain(std::span(out).subspan(0, 300)), 288u);
  EXPECT_EQ(dec.pending_lost_frames(), 1);
  EXPECT_EQ(dec.Drain(std::span(out).subspan(288)), 144u);
  EXPECT_EQ(dec.pending_lost_frames(), 0);
  double energy = 0;
  for (std::size_t i = 0; i < 432; ++i) energy += double(out[i]) * out[i];
  EXPECT_GT(energy, 0.0) << "the drained frames are concealed speech, not silence";

  EXPECT_EQ(dec.Decode(std::span(blocks).subspan(33 * 19, 19), 1, out), 144u)
      << "a drained loss is not rebuilt a second time";

  // The same drained decoder decodes the same as a twin fed the same calls: drain is deterministic.
  lowvox::Decoder twin(lowvox::Flavor::k8500);
  std::vector<int16_t> a(144 * 4), b(144 * 4);
  for (std::size_t i = 0; i < 10; ++i) {
    const auto block = std::span(blocks).subspan(i * 19, 19);
    dec.Reset();
    twin.Reset();
    dec.Decode(block, 1, a);
    twin.Decode(block, 1, b);
    dec.Decode(block, 0, a);
    twin.Decode(block, 0, b);
    ASSERT_EQ(dec.Drain(a), twin.Drain(b));
    ASSERT_EQ(a, b);
  }
}
