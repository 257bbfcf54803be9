/* lowvox over RTP (RFC 3550): the payload format of docs/rtp-payload.md.
 *
 * A payload is one or more whole coded blocks of one flavor back to back, nothing else: the
 * receiver finds the block count by dividing the payload length by lowvox_block_bytes(flavor).
 * The RTP clock runs at 8000 Hz; a packet's timestamp is that of the first sample of its first
 * block. The flavor is not in the packet: both sides learn it from the session description
 * (`a=fmtp:<pt> flavor=0` or `flavor=1`).
 *
 * The packetizer groups the encoder's blocks into packets of a packet time; the depacketizer
 * checks each received payload, tells how many blocks went missing before it (from the timestamp,
 * with the sequence number putting late and repeated packets aside) and gives the frame mask that
 * lowvox_decode takes. Neither touches the RTP header itself: they work with any RTP stack. Both
 * are plain objects of a few bytes; nothing allocates after creation.
 */
#ifndef LOWVOX_RTP_H
#define LOWVOX_RTP_H

#include <stdint.h>

#include "lowvox/lowvox.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The RTP clock rate of every lowvox payload (the codec's sample rate). */
#define LOWVOX_RTP_CLOCK_RATE 8000
/* Packet time a sender uses when the session does not set one: one flavor-0 block or two
 * flavor-1 blocks. */
#define LOWVOX_RTP_DEFAULT_PTIME_MS 36
/* At most this many frames in one packet, so that a packet's frame mask fits lowvox_decode's
 * 32-bit mask (576 ms: 16 flavor-0 blocks or 32 flavor-1 blocks). */
#define LOWVOX_RTP_MAX_FRAMES 32
/* A timestamp more than this many samples past the expected one (2 s), or one that is not a whole
 * number of blocks away, is not taken as loss: the receiver starts over from that packet. */
#define LOWVOX_RTP_MAX_GAP_SAMPLES 16000

/* Blocks per packet for a packet time in milliseconds: the whole blocks that fit it, at least one
 * and at most LOWVOX_RTP_MAX_FRAMES frames. LOWVOX_ERR_BAD_ARG for an unknown flavor or a packet
 * time below 1 ms. */
LOWVOX_EXPORT int lowvox_rtp_packet_blocks(int flavor, int ptimeMs);
/* Blocks in a received payload of `bytes` bytes; LOWVOX_ERR_BAD_ARG for an unknown flavor, an
 * empty payload, one that is not a whole number of blocks, or more than LOWVOX_RTP_MAX_FRAMES
 * frames. */
LOWVOX_EXPORT int lowvox_rtp_payload_blocks(int flavor, int bytes);

/* ---- Sender ----------------------------------------------------------------------------- */

typedef struct LowvoxRtpPacketizer LowvoxRtpPacketizer;

/* A packetizer for a flavor and packet time (see lowvox_rtp_packet_blocks); firstTimestamp is the
 * RTP timestamp of the stream's first sample (random, as RFC 3550 asks). */
LOWVOX_EXPORT LowvoxRtpPacketizer* lowvox_rtp_packetizer_create(int flavor, int ptimeMs,
                                                                uint32_t firstTimestamp,
                                                                int* error);
LOWVOX_EXPORT void lowvox_rtp_packetizer_destroy(LowvoxRtpPacketizer* packetizer);
/* Blocks the packetizer puts in each packet. */
LOWVOX_EXPORT int lowvox_rtp_packetizer_blocks(const LowvoxRtpPacketizer* packetizer);
/* Adds the encoder's next block (exactly lowvox_block_bytes(flavor) bytes). When it completes a
 * packet, the payload is written to `payload` with its RTP timestamp in *timestamp and its length
 * is returned; otherwise 0. LOWVOX_ERR_BAD_ARG for a block of the wrong size,
 * LOWVOX_ERR_BUFFER_TOO_SMALL when maxBytes cannot hold a packet (nothing is taken then). */
LOWVOX_EXPORT int lowvox_rtp_packetizer_add(LowvoxRtpPacketizer* packetizer, const uint8_t* block,
                                            int bytes, uint8_t* payload, int maxBytes,
                                            uint32_t* timestamp);
/* Writes the blocks collected so far as a shorter packet (at the end of a stream or a talk
 * spurt); returns its length, or 0 when nothing is collected. */
LOWVOX_EXPORT int lowvox_rtp_packetizer_flush(LowvoxRtpPacketizer* packetizer, uint8_t* payload,
                                              int maxBytes, uint32_t* timestamp);

/* ---- Receiver --------------------------------------------------------------------------- */

typedef struct LowvoxRtpDepacketizer LowvoxRtpDepacketizer;

/* What the receiver does with one accepted packet. */
typedef struct LowvoxRtpPacketInfo {
  int lostBlocks;     /* blocks missing just before this packet: decode each as lowvox_block_bytes
                         zero bytes with frame mask 0 (or call lowvox_decoder_drain at a deadline) */
  int blocks;         /* coded blocks in the payload */
  int frames;         /* frames in the payload */
  uint32_t frameMask; /* lowvox_decode's mask for the payload: every frame arrived */
  int resync;         /* 1: the timestamp jumped (a new sender, a gap beyond
                         LOWVOX_RTP_MAX_GAP_SAMPLES): no loss is counted; a receiver drains its
                         decoder and plays this packet from its own time on */
} LowvoxRtpPacketInfo;

LOWVOX_EXPORT LowvoxRtpDepacketizer* lowvox_rtp_depacketizer_create(int flavor, int* error);
LOWVOX_EXPORT void lowvox_rtp_depacketizer_destroy(LowvoxRtpDepacketizer* depacketizer);
/* Forgets the previous packets: the next one is taken as a stream's first. */
LOWVOX_EXPORT int lowvox_rtp_depacketizer_reset(LowvoxRtpDepacketizer* depacketizer);
/* Takes a received packet's sequence number, timestamp and payload. Returns the payload's block
 * count with *info filled in; 0 for a packet that comes too late (its sequence number is not
 * after the newest packet's: a duplicate, or one overtaken by a later packet whose gap has
 * already been counted as loss) and is to be dropped; LOWVOX_ERR_BAD_ARG for a payload that is
 * not a whole number of blocks (dropped, nothing changes). */
LOWVOX_EXPORT int lowvox_rtp_depacketizer_push(LowvoxRtpDepacketizer* depacketizer, uint16_t sequence,
                                               uint32_t timestamp, const uint8_t* payload, int bytes,
                                               LowvoxRtpPacketInfo* info);

#ifdef __cplusplus
}
#endif

#endif /* LOWVOX_RTP_H */
