// The RTP payload format: whole blocks back to back, timestamps on the 8 kHz sample clock, loss
// found from the timestamp of the next packet that arrives.
#include "lowvox/rtp.h"

#include <cstring>
#include <new>

namespace {

// The longest payload: 32 flavor-1 frames (608 bytes) against 16 flavor-0 blocks (464 bytes).
constexpr int kMaxPayloadBytes = LOWVOX_RTP_MAX_FRAMES * 19;

bool ValidFlavor(int flavor) { return flavor == LOWVOX_FLAVOR_6500 || flavor == LOWVOX_FLAVOR_8500; }

// Needs a valid flavor, so callers check ValidFlavor first. A flavor-0 block holds two frames and
// a flavor-1 block one, which makes MaxBlocks 16 and 32.
int FramesPerBlock(int flavor) { return lowvox_block_samples(flavor) / LOWVOX_FRAME_SAMPLES; }

int MaxBlocks(int flavor) { return LOWVOX_RTP_MAX_FRAMES / FramesPerBlock(flavor); }

void SetError(int* error, int code) {
  if (error != nullptr) *error = code;
}

}  // namespace

// Between calls, collected stays below blocksPerPacket, and only the first collected * blockBytes
// bytes of blocks hold data.
struct LowvoxRtpPacketizer {
  int flavor;
  int blockBytes;
  int blockSamples;
  int blocksPerPacket;
  int collected;
  uint32_t nextTimestamp;  // of the first sample of the next block added
  uint8_t blocks[kMaxPayloadBytes];
};

// lastSequence and expectedTimestamp mean something only once started is true.
struct LowvoxRtpDepacketizer {
  int flavor;
  int blockBytes;
  int blockSamples;
  bool started;
  uint16_t lastSequence;
  uint32_t expectedTimestamp;  // of the block after the newest packet's last block
};

static_assert(LOWVOX_RTP_MAX_FRAMES / 2 * 29 <= kMaxPayloadBytes, "room for 16 flavor-0 blocks");

extern "C" {

LOWVOX_EXPORT int lowvox_rtp_packet_blocks(int flavor, int ptimeMs) {
  if (!ValidFlavor(flavor) || ptimeMs < 1) return LOWVOX_ERR_BAD_ARG;
  // 20 ms gives 160 samples. The product is taken in 64 bits because a large ptimeMs would
  // overflow an int.
  const long long samples = static_cast<long long>(ptimeMs) * (LOWVOX_RTP_CLOCK_RATE / 1000);
  // Rounds down to whole blocks, so a packet does not exceed the requested time unless that time
  // is shorter than one block, which still yields one.
  long long blocks = samples / lowvox_block_samples(flavor);
  if (blocks < 1) blocks = 1;
  if (blocks > MaxBlocks(flavor)) blocks = MaxBlocks(flavor);
  return static_cast<int>(blocks);
}

LOWVOX_EXPORT int lowvox_rtp_payload_blocks(int flavor, int bytes) {
  if (!ValidFlavor(flavor) || bytes <= 0) return LOWVOX_ERR_BAD_ARG;
  const int blockBytes = lowvox_block_bytes(flavor);
  // For flavor 0, with blocks of 29 bytes, 58 bytes are 2 blocks, 60 are refused as a partial
  // block, and 493 are refused below as 17 blocks.
  if (bytes % blockBytes != 0) return LOWVOX_ERR_BAD_ARG;
  const int blocks = bytes / blockBytes;
  return blocks <= MaxBlocks(flavor) ? blocks : LOWVOX_ERR_BAD_ARG;
}

LOWVOX_EXPORT LowvoxRtpPacketizer* lowvox_rtp_packetizer_create(int flavor, int ptimeMs,
                                                                uint32_t firstTimestamp,
                                                                int* error) {
  const int blocks = lowvox_rtp_packet_blocks(flavor, ptimeMs);
  // A negative count is itself the error code, so it is passed on unchanged.
  if (blocks < 0) {
    SetError(error, blocks);
    return nullptr;
  }
  auto* p = new (std::nothrow) LowvoxRtpPacketizer;
  if (p == nullptr) {
    SetError(error, LOWVOX_ERR_ALLOC_FAIL);
    return nullptr;
  }
  p->flavor = flavor;
  p->blockBytes = lowvox_block_bytes(flavor);
  p->blockSamples = lowvox_block_samples(flavor);
  p->blocksPerPacket = blocks;
  p->collected = 0;
  p->nextTimestamp = firstTimestamp;
  SetError(error, LOWVOX_OK);
  return p;
}

LOWVOX_EXPORT void lowvox_rtp_packetizer_destroy(LowvoxRtpPacketizer* packetizer) {
  delete packetizer;
}

LOWVOX_EXPORT int lowvox_rtp_packetizer_blocks(const LowvoxRtpPacketizer* packetizer) {
  return packetizer != nullptr ? packetizer->blocksPerPacket : LOWVOX_ERR_BAD_ARG;
}

// Sends whatever has been collected, so it also serves for a short last packet. Returns 0 when
// nothing is waiting.
LOWVOX_EXPORT int lowvox_rtp_packetizer_flush(LowvoxRtpPacketizer* p, uint8_t* payload,
                                              int maxBytes, uint32_t* timestamp) {
  if (p == nullptr || payload == nullptr || timestamp == nullptr) return LOWVOX_ERR_BAD_ARG;
  if (p->collected == 0) return 0;
  const int bytes = p->collected * p->blockBytes;
  // Nothing has changed yet, so the caller can retry with a larger buffer without losing blocks.
  if (maxBytes < bytes) return LOWVOX_ERR_BUFFER_TOO_SMALL;
  std::memcpy(payload, p->blocks, static_cast<std::size_t>(bytes));
  // Unsigned arithmetic: the RTP timestamp wraps around modulo 2^32.
  *timestamp = p->nextTimestamp - static_cast<uint32_t>(p->collected * p->blockSamples);
  // nextTimestamp is left alone: it already points at the first sample after this packet, where
  // the next one starts.
  p->collected = 0;
  return bytes;
}

LOWVOX_EXPORT int lowvox_rtp_packetizer_add(LowvoxRtpPacketizer* p, const uint8_t* block,
                                            int bytes, uint8_t* payload, int maxBytes,
                                            uint32_t* timestamp) {
  if (p == nullptr || block == nullptr || payload == nullptr || timestamp == nullptr ||
      bytes != p->blockBytes)
    return LOWVOX_ERR_BAD_ARG;
  // Room for a full packet is demanded on each call, even when this block will not complete one.
  // The flush below therefore cannot fail for lack of space after the block has been stored.
  if (maxBytes < p->blocksPerPacket * p->blockBytes) return LOWVOX_ERR_BUFFER_TOO_SMALL;
  std::memcpy(p->blocks + p->collected * p->blockBytes, block, static_cast<std::size_t>(bytes));
  ++p->collected;
  p->nextTimestamp += static_cast<uint32_t>(p->blockSamples);
  // 0 means the block was kept and no payload is due yet; payload and *timestamp are untouched.
  if (p->collected < p->blocksPerPacket) return 0;
  return lowvox_rtp_packetizer_flush(p, payload, maxBytes, timestamp);
}

LOWVOX_EXPORT LowvoxRtpDepacketizer* lowvox_rtp_depacketizer_create(int flavor, int* error) {
  if (!ValidFlavor(flavor)) {
    SetError(error, LOWVOX_ERR_BAD_ARG);
    return nullptr;
  }
  auto* d = new (std::nothrow) LowvoxRtpDepacketizer;
  if (d == nullptr) {
    SetError(error, LOWVOX_ERR_ALLOC_FAIL);
    return nullptr;
  }
  d->flavor = flavor;
  d->blockBytes = lowvox_block_bytes(flavor);
  d->blockSamples = lowvox_block_samples(flavor);
  // Sets the three fields not filled above, which new leaves uninitialized.
  lowvox_rtp_depacketizer_reset(d);
  SetError(error, LOWVOX_OK);
  return d;
}

LOWVOX_EXPORT void lowvox_rtp_depacketizer_destroy(LowvoxRtpDepacketizer* depacketizer) {
  delete depacketizer;
}

// Forgets the position in the stream but keeps the flavor, so the next packet is accepted whatever
// its sequence number and reports no loss.
LOWVOX_EXPORT int lowvox_rtp_depacketizer_reset(LowvoxRtpDepacketizer* d) {
  if (d == nullptr) return LOWVOX_ERR_BAD_ARG;
  d->started = false;
  d->lastSequence = 0;
  d->expectedTimestamp = 0;
  return LOWVOX_OK;
}

// Returns the number of blocks to decode, 0 for a packet to discard, or an error code. Only a
// positive result fills *info and moves the state forward.
LOWVOX_EXPORT int lowvox_rtp_depacketizer_push(LowvoxRtpDepacketizer* d, uint16_t sequence,
                                               uint32_t timestamp, const uint8_t* payload,
                                               int bytes, LowvoxRtpPacketInfo* info) {
  if (d == nullptr || payload == nullptr || info == nullptr) return LOWVOX_ERR_BAD_ARG;
  const int blocks = lowvox_rtp_payload_blocks(d->flavor, bytes);
  if (blocks < 0) return blocks;
  int lost = 0;
  int resync = 0;
  if (d->started) {
    // Sequence numbers wrap modulo 2^16: a packet is newer when it is less than half the number
    // space ahead.
    const auto ahead = static_cast<int16_t>(static_cast<uint16_t>(sequence - d->lastSequence));
    // After 65535, sequence 2 is 3 ahead and accepted. A repeat gives 0 and a late packet a
    // negative number; both are dropped, since their place has already been passed or counted as
    // lost.
    if (ahead <= 0) return 0;
    // The signed difference stays right across the timestamp wrap: expected 4294967290 and
    // received 10 give a gap of 16.
    const auto gap = static_cast<int32_t>(timestamp - d->expectedTimestamp);
    if (gap == 0) {
      lost = 0;
    } else if (gap > 0 && gap <= LOWVOX_RTP_MAX_GAP_SAMPLES && gap % d->blockSamples == 0) {
      // A gap three blocks long reports 3 lost blocks. Skipped sequence numbers alone report none,
      // as only the timestamp counts.
      lost = gap / d->blockSamples;
    } else {
      // A timestamp that went back, jumped too far or is off the block grid cannot be turned into
      // a loss count. lost stays 0 and the expected timestamp is set anew from this packet.
      resync = 1;
    }
  }
  d->started = true;
  d->lastSequence = sequence;
  d->expectedTimestamp = timestamp + static_cast<uint32_t>(blocks * d->blockSamples);
  info->lostBlocks = lost;
  info->blocks = blocks;
  info->frames = blocks * FramesPerBlock(d->flavor);
  // One bit per frame, lowest first: 3 frames give 7. The case of 32 is separate because shifting
  // a 32-bit value by 32 is undefined.
  info->frameMask = info->frames >= 32 ? 0xFFFFFFFFu : (1u << info->frames) - 1u;
  info->resync = resync;
  return blocks;
}

}  // extern "C"
