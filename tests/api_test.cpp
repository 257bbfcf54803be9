// The reentrant C API and the C++ classes: argument checks, independence of objects, and
// agreement with the process-wide host entry points.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <functional>
#include <set>
#include <tuple>
#include <vector>

#include "lowvox/codec.h"
#include "lowvox/lowvox.h"
#include "lowvox/loss.h"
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
  EXPECT_EQ(LOWVOX_COMPLEXITY_MIN, LOWVOX_COMPLEXITY_FAST);
  for (int complexity : {LOWVOX_COMPLEXITY_MIN - 1, LOWVOX_COMPLEXITY_MAX + 1, -1000, 1000}) {
    encoderOptions.complexity = complexity;
    int error = 0;
    EXPECT_EQ(lowvox_encoder_create_with_options(0, &encoderOptions, &error), nullptr);
    EXPECT_EQ(error, LOWVOX_ERR_BAD_ARG);
  }
  for (int complexity = LOWVOX_COMPLEXITY_MIN; complexity <= LOWVOX_COMPLEXITY_MAX; ++complexity) {
    encoderOptions.complexity = complexity;
    int error = -1;
    LowvoxEncoder* enc = lowvox_encoder_create_with_options(0, &encoderOptions, &error);
    EXPECT_NE(enc, nullptr) << complexity;
    EXPECT_EQ(error, LOWVOX_OK);
    lowvox_encoder_destroy(enc);
  }
  for (int postfilter : {-1, 3}) {  // 0 off, 1 classical, 2 learned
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

// A record of `size` bytes as some program's header declared it, followed by bytes the library
// must not read: the member after the size holds `member` when the record reaches it, and every
// byte past the record holds a value that would be refused as an option.
struct RecordCase {
  const char* name;
  uint32_t size;
  int member;   // complexity or postfilter, when the record holds it
  bool accepted;
};

std::array<uint8_t, 64> Record(const RecordCase& c) {
  std::array<uint8_t, 64> bytes;
  bytes.fill(0x7F);  // past the record: member values of 0x7F7F7F7F, out of range
  std::memcpy(bytes.data(), &c.size, sizeof c.size);
  if (c.size >= 8) std::memcpy(bytes.data() + 4, &c.member, sizeof c.member);
  return bytes;
}

const RecordCase kRecords[] = {
    {"a program from before any member (size only)", 4, 0, true},
    {"this header's record", sizeof(LowvoxEncoderOptions), 1, true},
    {"never initialized (size 0)", 0, 0, false},
    {"shorter than its size field", 2, 0, false},
    {"ends inside a member", 6, 0, false},
    {"a newer header's record", sizeof(LowvoxEncoderOptions) + 4, 1, false},
    {"garbage size", 0x7F7F7F7F, 1, false},
};

// Options records read as far as their size goes: an older program's smaller record gets the
// defaults for what it lacks, without the library reading past it; sizes that name no known
// layout are refused.
TEST(ReentrantApi, OptionsRecordsAreReadAsFarAsTheirSize) {
  static_assert(sizeof(LowvoxEncoderOptions) == 8 && sizeof(LowvoxDecoderOptions) == 8);
  const std::vector<int16_t> pcm = SpeechOrTone(144 * 30);
  // Reference and postfiltered output of the same blocks.
  std::vector<uint8_t> coded(19 * 30);
  {
    lowvox::Encoder enc(lowvox::Flavor::k8500);
    for (int k = 0; k < 30; ++k) {
      enc.Encode(std::span(pcm).subspan(k * 144, 144), std::span(coded).subspan(k * 19, 19));
    }
  }
  const auto decodeWith = [&](LowvoxDecoder* dec) {
    std::vector<int16_t> out(pcm.size());
    for (int k = 0; k < 30; ++k) {
      EXPECT_EQ(lowvox_decode(dec, &coded[k * 19], 19, 1, &out[k * 144], 144), 144);
    }
    lowvox_decoder_destroy(dec);
    return out;
  };
  const std::vector<int16_t> reference = decodeWith(lowvox_decoder_create(1, nullptr));
  LowvoxDecoderOptions on;
  lowvox_decoder_options_init(&on);
  on.postfilter = 1;
  const std::vector<int16_t> postfiltered =
      decodeWith(lowvox_decoder_create_with_options(1, &on, nullptr));
  ASSERT_NE(reference, postfiltered);

  for (const RecordCase& c : kRecords) {
    SCOPED_TRACE(c.name);
    std::array<uint8_t, 64> record = Record(c);
    int error = 1;
    LowvoxEncoder* enc = lowvox_encoder_create_with_options(
        1, reinterpret_cast<const LowvoxEncoderOptions*>(record.data()), &error);
    EXPECT_EQ(enc != nullptr, c.accepted);
    EXPECT_EQ(error, c.accepted ? LOWVOX_OK : LOWVOX_ERR_BAD_ARG);
    lowvox_encoder_destroy(enc);
    error = 1;
    LowvoxDecoder* dec = lowvox_decoder_create_with_options(
        1, reinterpret_cast<const LowvoxDecoderOptions*>(record.data()), &error);
    ASSERT_EQ(dec != nullptr, c.accepted);
    EXPECT_EQ(error, c.accepted ? LOWVOX_OK : LOWVOX_ERR_BAD_ARG);
    if (dec != nullptr) {
      // The member is read when the record holds it, and defaults otherwise.
      EXPECT_EQ(decodeWith(dec), c.size >= 8 && c.member == 1 ? postfiltered : reference);
    }
    EXPECT_EQ(record, Record(c));  // never written
  }
}

// _init_size fills members that lie wholly in the caller's room and writes nothing past it; with
// more room than the record (a binding that does not know the layout) it fills the whole record.
TEST(ReentrantApi, OptionsInitWritesOnlyTheCallersRecord) {
  struct Case {
    std::size_t bytes;
    int size;  // returned and stored
  };
  for (const Case& c : {Case{4, 4}, Case{7, 4}, Case{8, 8}, Case{256, 8}, Case{3, -1}, Case{0, -1}}) {
    SCOPED_TRACE(c.bytes);
    std::array<uint8_t, 256> room;
    room.fill(0xA5);
    auto* encoderRecord = reinterpret_cast<LowvoxEncoderOptions*>(room.data());
    EXPECT_EQ(lowvox_encoder_options_init_size(encoderRecord, c.bytes),
              c.size < 0 ? LOWVOX_ERR_BAD_ARG : c.size);
    std::array<uint8_t, 256> decoderRoom = room;
    EXPECT_EQ(lowvox_decoder_options_init_size(
                  reinterpret_cast<LowvoxDecoderOptions*>(decoderRoom.data()), c.bytes),
              c.size < 0 ? LOWVOX_ERR_BAD_ARG : c.size);
    EXPECT_EQ(decoderRoom, room);  // the two records' defaults are the same bytes
    const std::size_t written = c.size < 0 ? 0 : static_cast<std::size_t>(c.size);
    for (std::size_t i = written; i < room.size(); ++i) ASSERT_EQ(room[i], 0xA5) << i;
    if (c.size >= 4) {
      uint32_t size = 0;
      std::memcpy(&size, room.data(), 4);
      EXPECT_EQ(size, static_cast<uint32_t>(c.size));
      LowvoxEncoder* enc = lowvox_encoder_create_with_options(1, encoderRecord, nullptr);
      EXPECT_NE(enc, nullptr);
      lowvox_encoder_destroy(enc);
    }
    if (c.size == 8) {
      EXPECT_EQ(encoderRecord->complexity, 0);
    }
  }
  EXPECT_EQ(lowvox_encoder_options_init_size(nullptr, 8), LOWVOX_ERR_BAD_ARG);
  EXPECT_EQ(lowvox_decoder_options_init_size(nullptr, 8), LOWVOX_ERR_BAD_ARG);
  LowvoxEncoderOptions options;
  lowvox_encoder_options_init(&options);
  EXPECT_EQ(options.size, sizeof options);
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

// Every failure of the C++ classes is a lowvox::Error carrying the library's code, with the
// library's text for it.
TEST(ReentrantApi, CppErrorsCarryTheLibrarysCode) {
  std::vector<int16_t> pcm(144);
  std::vector<uint8_t> packet(19), small(10), huge(70000);
  std::vector<int16_t> room(144), tiny(100);
  lowvox::Encoder enc(lowvox::Flavor::k8500);
  lowvox::Decoder pending(lowvox::Flavor::k8500);
  pending.Decode(packet, 0u, room);  // one lost frame pending
  struct Case {
    const char* what;
    std::function<void()> call;
    int code;
  };
  const Case cases[] = {
      {"unknown flavor", [] { lowvox::Encoder(static_cast<lowvox::Flavor>(2)); },
       LOWVOX_ERR_BAD_ARG},
      {"complexity above the deepest",
       [] { lowvox::Encoder(lowvox::Flavor::k6500, {.complexity = lowvox::kComplexityMax + 1}); },
       LOWVOX_ERR_BAD_ARG},
      {"decoder of an unknown flavor", [] { lowvox::Decoder(static_cast<lowvox::Flavor>(-1)); },
       LOWVOX_ERR_BAD_ARG},
      {"block too short", [&] { enc.Encode(std::span(pcm).first(100), packet); },
       LOWVOX_ERR_BAD_ARG},
      {"no room for the block", [&] { enc.Encode(pcm, small); }, LOWVOX_ERR_BUFFER_TOO_SMALL},
      {"packet over 65535 bytes", [&] { pending.Decode(huge, ~0u, room); },
       LOWVOX_ERR_PACKET_TOO_LONG},
      {"no room to drain a frame", [&] { pending.Drain(tiny); }, LOWVOX_ERR_BUFFER_TOO_SMALL},
      {"loss above 100 %", [] { lowvox::LossModel(100.5, 1.0, 1); }, LOWVOX_ERR_BAD_ARG},
      {"bursts shorter than a block", [] { lowvox::LossModel(10.0, 0.5, 1); }, LOWVOX_ERR_BAD_ARG},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    try {
      c.call();
      ADD_FAILURE() << "no error";
    } catch (const lowvox::Error& e) {
      EXPECT_EQ(e.code(), c.code);
      EXPECT_STREQ(e.what(), lowvox_strerror(c.code));
    }
  }
  EXPECT_EQ(pending.pending_lost_frames(), 1);  // failed calls change nothing
}

// The memory digests agree between an encoder and a decoder fed the same blocks, whatever the
// encoder's search and the decoder's output stage (neither touches the memories both sides
// keep), and they differ as soon as the two sides part: a lost frame, a damaged block, a reset
// on one side only.
TEST(ReentrantApi, CppMemoryDigestsFollowTheLockstep) {
  for (lowvox::Flavor flavor : {lowvox::Flavor::k6500, lowvox::Flavor::k8500}) {
    const std::size_t samples = lowvox::BlockSamples(flavor), bytes = lowvox::BlockBytes(flavor);
    const uint32_t all = flavor == lowvox::Flavor::k6500 ? 3u : 1u;
    const std::size_t blocks = 6000 / samples;
    const std::vector<int16_t> speech = SpeechOrTone(samples * blocks);
    std::vector<int16_t> out(samples);
    for (int complexity : {lowvox::kComplexityFast, 0, lowvox::kComplexityMax}) {
      SCOPED_TRACE(testing::Message() << "flavor " << static_cast<int>(flavor) << ", complexity "
                                      << complexity);
      lowvox::Encoder enc(flavor, {.complexity = complexity});
      lowvox::Decoder plain(flavor), filtered(flavor, {.postfilter = true}),
          learned(flavor, {.learned = true}), lossy(flavor), damaged(flavor), reset(flavor);
      std::vector<uint8_t> block(bytes);
      std::set<uint64_t> seen;
      for (std::size_t k = 0; k < blocks; ++k) {
        enc.Encode(std::span(speech).subspan(k * samples, samples), block);
        for (lowvox::Decoder* d : {&plain, &filtered, &learned, &reset}) d->Decode(block, all, out);
        lossy.Decode(block, k == blocks / 2 ? 0u : all, out);
        std::vector<uint8_t> flipped = block;
        if (k == blocks / 2) flipped[bytes / 2] ^= 0x10;
        damaged.Decode(flipped, all, out);
        if (k == blocks / 3) reset.Reset();

        const uint64_t digest = enc.memory_digest();
        seen.insert(digest);
        EXPECT_EQ(plain.memory_digest(), digest) << k;
        EXPECT_EQ(filtered.memory_digest(), digest) << k;
        EXPECT_EQ(learned.memory_digest(), digest) << k;
        // Until the two sides part they agree; from there they differ (for a while: the
        // memories forget, so the digests may meet again later).
        const auto parted = [&](const lowvox::Decoder& d, std::size_t at) {
          if (k <= at + 1) {
            EXPECT_EQ(d.memory_digest() == digest, k < at) << k;
          }
        };
        parted(lossy, blocks / 2);
        parted(damaged, blocks / 2);
        parted(reset, blocks / 3);
      }
      EXPECT_EQ(seen.size(), blocks) << "the digest follows the memories block by block";
      // Both sides reset: in step again, with the digest of new objects.
      enc.Reset();
      lossy.Reset();
      EXPECT_EQ(enc.memory_digest(), lossy.memory_digest());
      EXPECT_EQ(enc.memory_digest(), lowvox::Encoder(flavor).memory_digest());
    }
  }
}

// The C++ loss model loses exactly the blocks the C model loses from the same settings.
TEST(ReentrantApi, CppLossModelIsTheCModel) {
  for (const auto& [percent, burst, seed] :
       {std::tuple{15.0, 2.0, uint64_t{5}}, std::tuple{60.0, 1.0, uint64_t{0}},
        std::tuple{3.0, 7.5, ~uint64_t{0}}}) {
    lowvox::LossModel model(percent, burst, seed);
    LowvoxLossModel c;
    ASSERT_EQ(lowvox_loss_init(&c, percent, burst, seed), LOWVOX_OK);
    int lost = 0;
    for (int i = 0; i < 2000; ++i) {
      const int expected = lowvox_loss_next(&c);
      ASSERT_EQ(model.NextLost(), expected == 1) << i;
      lost += expected;
    }
    EXPECT_GT(lost, 0);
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
