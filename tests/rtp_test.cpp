// The RTP payload format: block counts per packet time and per payload, timestamps across the
// 32-bit wrap, and a receiver that turns lost, reordered and repeated packets into the decoder's
// frame masks with the same output as a decoder told the loss directly.
#include <gtest/gtest.h>

#include <vector>

#include "lowvox/lowvox.h"
#include "lowvox/rtp.h"
#include "test_support.h"

namespace {

TEST(RtpPayload, BlocksPerPacketTime) {
  struct Case {
    int flavor, ptime, blocks;
  };
  for (const Case& c : {Case{0, 36, 1}, Case{1, 36, 2}, Case{0, 20, 1}, Case{1, 20, 1},
                        Case{0, 72, 2}, Case{1, 54, 3}, Case{0, 1000, 16}, Case{1, 1000, 32},
                        Case{0, 0, LOWVOX_ERR_BAD_ARG}, Case{2, 36, LOWVOX_ERR_BAD_ARG}}) {
    EXPECT_EQ(lowvox_rtp_packet_blocks(c.flavor, c.ptime), c.blocks) << c.flavor << " " << c.ptime;
  }
}

TEST(RtpPayload, BlocksInPayload) {
  struct Case {
    int flavor, bytes, blocks;
  };
  for (const Case& c : {Case{0, 29, 1}, Case{0, 58, 2}, Case{1, 19, 1}, Case{1, 19 * 32, 32},
                        Case{0, 29 * 16, 16}, Case{0, 29 * 17, LOWVOX_ERR_BAD_ARG},
                        Case{1, 19 * 33, LOWVOX_ERR_BAD_ARG}, Case{0, 30, LOWVOX_ERR_BAD_ARG},
                        Case{1, 0, LOWVOX_ERR_BAD_ARG}, Case{0, -29, LOWVOX_ERR_BAD_ARG},
                        Case{3, 29, LOWVOX_ERR_BAD_ARG}}) {
    EXPECT_EQ(lowvox_rtp_payload_blocks(c.flavor, c.bytes), c.blocks) << c.flavor << " " << c.bytes;
  }
}

TEST(RtpPayload, PacketizerGroupsBlocksAndStampsTheFirstSample) {
  int error = 1;
  // Three flavor-1 blocks per packet, starting just before the timestamp wraps.
  LowvoxRtpPacketizer* p = lowvox_rtp_packetizer_create(LOWVOX_FLAVOR_8500, 60, 0xFFFFFE00u, &error);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(error, LOWVOX_OK);
  EXPECT_EQ(lowvox_rtp_packetizer_blocks(p), 3);
  uint8_t payload[19 * 3];
  uint32_t ts = 0;
  std::vector<uint32_t> stamps;
  std::vector<int> lengths;
  for (int i = 0; i < 7; ++i) {
    uint8_t block[19];
    for (uint8_t& b : block) b = static_cast<uint8_t>(i);
    const int n = lowvox_rtp_packetizer_add(p, block, 19, payload, sizeof payload, &ts);
    ASSERT_GE(n, 0);
    if (n > 0) {
      stamps.push_back(ts);
      lengths.push_back(n);
      EXPECT_EQ(payload[0], i - 2);  // blocks in order, oldest first
      EXPECT_EQ(payload[19 * 2], i);
    }
  }
  const int n = lowvox_rtp_packetizer_flush(p, payload, sizeof payload, &ts);
  stamps.push_back(ts);
  lengths.push_back(n);
  EXPECT_EQ(payload[0], 6);
  EXPECT_EQ(lengths, (std::vector<int>{57, 57, 19}));
  EXPECT_EQ(stamps, (std::vector<uint32_t>{0xFFFFFE00u, 0xFFFFFE00u + 432u, 0x00000160u}));
  EXPECT_EQ(lowvox_rtp_packetizer_flush(p, payload, sizeof payload, &ts), 0);

  uint8_t block[29] = {};
  EXPECT_EQ(lowvox_rtp_packetizer_add(p, block, 29, payload, sizeof payload, &ts), LOWVOX_ERR_BAD_ARG);
  EXPECT_EQ(lowvox_rtp_packetizer_add(p, block, 19, payload, 40, &ts), LOWVOX_ERR_BUFFER_TOO_SMALL);
  lowvox_rtp_packetizer_destroy(p);
  EXPECT_EQ(lowvox_rtp_packetizer_create(LOWVOX_FLAVOR_6500, 0, 0, &error), nullptr);
  EXPECT_EQ(error, LOWVOX_ERR_BAD_ARG);
}

struct Arrival {
  uint16_t sequence;
  uint32_t timestamp;
  int blocks;        // payload length in blocks (0: a payload that is no whole block)
  int accepted;      // expected return
  int lostBlocks;    // expected loss before it
  int resync;
};

TEST(RtpPayload, DepacketizerFindsLossFromTheTimestamp) {
  // Flavor 0, two blocks (576 samples) per packet, sequence numbers across their wrap.
  const std::vector<Arrival> arrivals = {
      {65534, 1000, 2, 2, 0, 0},
      {65535, 1576, 2, 2, 0, 0},
      {1, 2728, 2, 2, 2, 0},            // packet 0 lost: two blocks
      {0, 2152, 2, 0, 0, 0},            // it comes after all: too late
      {1, 2728, 2, 0, 0, 0},            // a repeat
      {2, 3304, 1, 1, 0, 0},            // a shorter packet
      {4, 3592 + 288 * 3, 2, 2, 3, 0},  // one packet of three blocks lost
      {5, 4456 + 576, 0, LOWVOX_ERR_BAD_ARG, 0, 0},
      {5, 4456 + 576, 2, 2, 0, 0},
      {6, 5032 + 576 + 16000, 2, 2, 0, 1},  // beyond the longest gap: start over
      {7, 5032 + 576 + 16000 + 100, 2, 2, 0, 1},  // not a whole number of blocks away
      {8, 5032 + 576 + 16000 + 100 + 576, 2, 2, 0, 0},
  };
  int error = 1;
  LowvoxRtpDepacketizer* d = lowvox_rtp_depacketizer_create(LOWVOX_FLAVOR_6500, &error);
  ASSERT_NE(d, nullptr);
  std::vector<uint8_t> payload(29 * 2 + 1);
  for (std::size_t i = 0; i < arrivals.size(); ++i) {
    const Arrival& a = arrivals[i];
    LowvoxRtpPacketInfo info{-1, -1, -1, 0, -1};
    const int bytes = a.blocks > 0 ? a.blocks * 29 : 30;
    EXPECT_EQ(lowvox_rtp_depacketizer_push(d, a.sequence, a.timestamp, payload.data(), bytes, &info),
              a.accepted)
        << "packet " << i;
    if (a.accepted <= 0) continue;
    EXPECT_EQ(info.lostBlocks, a.lostBlocks) << "packet " << i;
    EXPECT_EQ(info.resync, a.resync) << "packet " << i;
    EXPECT_EQ(info.blocks, a.blocks);
    EXPECT_EQ(info.frames, 2 * a.blocks);
    EXPECT_EQ(info.frameMask, (1u << (2 * a.blocks)) - 1u);
  }
  // After a reset any packet is a first packet again.
  EXPECT_EQ(lowvox_rtp_depacketizer_reset(d), LOWVOX_OK);
  LowvoxRtpPacketInfo info{};
  EXPECT_EQ(lowvox_rtp_depacketizer_push(d, 3, 7, payload.data(), 29, &info), 1);
  EXPECT_EQ(info.lostBlocks, 0);
  lowvox_rtp_depacketizer_destroy(d);

  // A full flavor-1 packet has a 32-bit mask of ones.
  d = lowvox_rtp_depacketizer_create(LOWVOX_FLAVOR_8500, nullptr);
  std::vector<uint8_t> big(19 * 32);
  EXPECT_EQ(lowvox_rtp_depacketizer_push(d, 0, 0, big.data(), 19 * 32, &info), 32);
  EXPECT_EQ(info.frameMask, 0xFFFFFFFFu);
  lowvox_rtp_depacketizer_destroy(d);
  EXPECT_EQ(lowvox_rtp_depacketizer_create(5, &error), nullptr);
  EXPECT_EQ(error, LOWVOX_ERR_BAD_ARG);
}

// Sender and receiver around a network that loses and reorders packets: the receiver's output is
// the decoder's output for the same blocks with the lost ones flagged directly.
TEST(RtpPayload, ReceiverOutputMatchesDirectlyFlaggedLoss) {
  for (int flavor : {LOWVOX_FLAVOR_6500, LOWVOX_FLAVOR_8500}) {
    const int blockSamples = lowvox_block_samples(flavor);
    const int blockBytes = lowvox_block_bytes(flavor);
    std::vector<int16_t> speech =
        lowvox::test::ReadWavSamples(lowvox::test::DataPath("speech_en_us.wav"));
    speech.resize(static_cast<std::size_t>(blockSamples) * 60);
    LowvoxEncoder* enc = lowvox_encoder_create(flavor, nullptr);
    LowvoxRtpPacketizer* pay = lowvox_rtp_packetizer_create(flavor, 36, 12345u, nullptr);
    struct Packet {
      uint16_t sequence;
      uint32_t timestamp;
      std::vector<uint8_t> payload;
    };
    std::vector<Packet> sent;
    std::vector<std::vector<uint8_t>> blocks;
    uint8_t buffer[29 * 16];
    for (int b = 0; b < 60; ++b) {
      uint8_t block[29];
      ASSERT_EQ(lowvox_encode(enc, &speech[static_cast<std::size_t>(b * blockSamples)],
                              blockSamples, block, sizeof block),
                blockBytes);
      blocks.emplace_back(block, block + blockBytes);
      uint32_t ts = 0;
      const int n = lowvox_rtp_packetizer_add(pay, block, blockBytes, buffer, sizeof buffer, &ts);
      if (n > 0)
        sent.push_back({static_cast<uint16_t>(sent.size() + 40000), ts,
                        std::vector<uint8_t>(buffer, buffer + n)});
    }
    const int perPacket = lowvox_rtp_packetizer_blocks(pay);
    // The network: packets 3, 4 and 11 lost, 7 and 8 swapped (8 first, so 7 comes too late and
    // counts as lost), packet 9 delivered twice.
    std::vector<std::size_t> order;
    for (std::size_t i = 0; i < sent.size(); ++i) {
      if (i == 3 || i == 4 || i == 11 || i == 7) continue;
      order.push_back(i);
      if (i == 8) order.push_back(7);
      if (i == 9) order.push_back(9);
    }
    std::vector<bool> lostPacket(sent.size(), false);
    for (std::size_t i : {3, 4, 11, 7}) lostPacket[i] = true;

    // Reference: block by block with the loss told directly.
    LowvoxDecoder* ref = lowvox_decoder_create(flavor, nullptr);
    std::vector<int16_t> expected;
    const uint32_t full = blockSamples == 288 ? 3u : 1u;
    for (std::size_t b = 0; b < blocks.size(); ++b) {
      const bool lost = lostPacket[b / static_cast<std::size_t>(perPacket)];
      std::vector<uint8_t> data = lost ? std::vector<uint8_t>(blockBytes, 0) : blocks[b];
      int16_t pcm[LOWVOX_FRAME_SAMPLES * 40];
      const int n = lowvox_decode(ref, data.data(), blockBytes, lost ? 0u : full, pcm,
                                  static_cast<int>(std::size(pcm)));
      ASSERT_GE(n, 0);
      expected.insert(expected.end(), pcm, pcm + n);
    }

    // Receiver: the depacketizer's counts and masks, whole payloads per decoder call.
    LowvoxDecoder* dec = lowvox_decoder_create(flavor, nullptr);
    LowvoxRtpDepacketizer* depay = lowvox_rtp_depacketizer_create(flavor, nullptr);
    std::vector<int16_t> received;
    const std::vector<uint8_t> zeros(static_cast<std::size_t>(blockBytes), 0);
    for (std::size_t i : order) {
      const Packet& p = sent[i];
      LowvoxRtpPacketInfo info{};
      const int blocksIn = lowvox_rtp_depacketizer_push(
          depay, p.sequence, p.timestamp, p.payload.data(), static_cast<int>(p.payload.size()), &info);
      ASSERT_GE(blocksIn, 0);
      if (blocksIn == 0) continue;
      int16_t pcm[LOWVOX_FRAME_SAMPLES * 40];
      for (int k = 0; k < info.lostBlocks; ++k)
        ASSERT_EQ(lowvox_decode(dec, zeros.data(), blockBytes, 0u, pcm,
                                 static_cast<int>(std::size(pcm))),
                  0);
      const int n = lowvox_decode(dec, p.payload.data(), static_cast<int>(p.payload.size()),
                                  info.frameMask, pcm, static_cast<int>(std::size(pcm)));
      ASSERT_GE(n, 0);
      received.insert(received.end(), pcm, pcm + n);
    }
    EXPECT_EQ(received.size(), expected.size()) << "flavor " << flavor;
    EXPECT_TRUE(received == expected) << "flavor " << flavor;
    lowvox_decoder_destroy(dec);
    lowvox_decoder_destroy(ref);
    lowvox_rtp_depacketizer_destroy(depay);
    lowvox_rtp_packetizer_destroy(pay);
    lowvox_encoder_destroy(enc);
  }
}

}  // namespace
