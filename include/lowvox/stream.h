/* lowvox stream formats: the Ogg mapping (what `lowvox encode` writes, docs/ogg-mapping.md) and
 * the legacy version-1 .lvx file, read through one interface.
 *
 * Streams are read and written through callbacks, so files, pipes and memory buffers all work
 * the same way and nothing needs to seek. Readers and writers keep a bounded amount of memory
 * whatever the stream's length. This part of the library links libogg. C++ wrappers:
 * <lowvox/stream.hpp>. The format, and how damage is found: docs/ogg-mapping.md.
 *
 * The coded blocks are those of <lowvox/lowvox.h>: lowvox_block_bytes(flavor) bytes coding
 * lowvox_block_samples(flavor) samples. A decoder's output is delayed by the encoder's look-ahead:
 * drop the first `preSkip` decoded samples; a stream that declares its length tells how many
 * samples follow (lowvox_stream_reader_output_samples).
 */
#ifndef LOWVOX_STREAM_H
#define LOWVOX_STREAM_H

#include <stddef.h>
#include <stdint.h>

#include "lowvox/lowvox.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Look-ahead of the encoder in samples: the pre-skip every lowvox stream declares. */
#define LOWVOX_PRESKIP LOWVOX_LOOKAHEAD

/* Writes bytes to the stream's sink; returns 0 on success, anything else on failure. */
typedef int (*lowvox_write_callback)(void* user, const uint8_t* data, size_t bytes);
/* Reads up to `bytes` bytes into data; returns the count read, 0 at the end, negative on error. */
typedef long (*lowvox_read_callback)(void* user, uint8_t* data, size_t bytes);

/* ---- Ogg writer ------------------------------------------------------------------------- */

typedef struct LowvoxOggWriter LowvoxOggWriter;

/* Creates a writer for a flavor. inputRate is the sample rate of the original input before any
 * conversion to 8 kHz (informational; 0 when unknown). serial is the Ogg stream serial number.
 * Nothing is written until the first block or lowvox_ogg_writer_finish. */
LOWVOX_EXPORT LowvoxOggWriter* lowvox_ogg_writer_create(int flavor, uint32_t inputRate,
                                                        uint32_t serial,
                                                        lowvox_write_callback write, void* user,
                                                        int* error);
/* Adds a "KEY=value" comment to the comment header; only before the first block.
 * LOWVOX_ERR_BAD_ARG for a text without '=' or a key that is empty or not printable ASCII
 * (0x20..0x7D without '='). */
LOWVOX_EXPORT int lowvox_ogg_writer_add_comment(LowvoxOggWriter* writer, const char* keyValue);
/* Writes one coded block (exactly lowvox_block_bytes(flavor) bytes) as one Ogg packet. */
LOWVOX_EXPORT int lowvox_ogg_writer_write_block(LowvoxOggWriter* writer, const uint8_t* block,
                                                int bytes);
/* Ends the stream: the last page carries the end-of-stream flag and the granule position
 * preSkip + inputSamples, which trims the decoded output to exactly inputSamples samples.
 * inputSamples must not exceed the blocks written times the block's samples minus preSkip.
 * Afterwards only lowvox_ogg_writer_destroy may be called. */
LOWVOX_EXPORT int lowvox_ogg_writer_finish(LowvoxOggWriter* writer, uint64_t inputSamples);
LOWVOX_EXPORT void lowvox_ogg_writer_destroy(LowvoxOggWriter* writer);

/* ---- Reader: Ogg streams and legacy .lvx files, told apart by their first bytes ---------- */

#define LOWVOX_STREAM_FORMAT_OGG 1
#define LOWVOX_STREAM_FORMAT_LVX 2

typedef struct LowvoxStreamInfo {
  int format;           /* LOWVOX_STREAM_FORMAT_OGG or _LVX */
  int version;          /* the format's version number */
  int flavor;           /* LOWVOX_FLAVOR_6500 or LOWVOX_FLAVOR_8500 */
  int blockSamples;     /* samples per coded block (288 or 144) */
  int blockBytes;       /* bytes per coded block (29 or 19) */
  int preSkip;          /* decoded samples to drop at the start */
  uint32_t inputRate;   /* sample rate of the original input, 0 when unknown */
} LowvoxStreamInfo;

/* Damage found so far, counted as it is met. */
typedef struct LowvoxStreamDamage {
  int64_t lostBlocks;    /* blocks missing from the stream, delivered as lost */
  int64_t damagedPages;  /* Ogg pages skipped: a bad checksum, a stretch of bytes that are no
                            page, or a page of another stream */
  int64_t gaps;          /* places where pages are missing (sequence or granule gaps) */
  int truncated;         /* 1 when the stream ends early: an Ogg stream before its last page
                            (EOS), a .lvx file inside a block or short of its declared length */
} LowvoxStreamDamage;

typedef struct LowvoxStreamReader LowvoxStreamReader;

/* Reads the headers. Errors: LOWVOX_ERR_NOT_LOWVOX (neither an Ogg lowvox stream nor a .lvx
 * file), LOWVOX_ERR_BAD_HEADER (an identification or comment header that is damaged or
 * inconsistent), LOWVOX_ERR_VERSION, LOWVOX_ERR_TRUNCATED (the stream ends before its headers),
 * LOWVOX_ERR_IO. */
LOWVOX_EXPORT LowvoxStreamReader* lowvox_stream_reader_open(lowvox_read_callback read,
                                                            void* user, int* error);
LOWVOX_EXPORT void lowvox_stream_reader_destroy(LowvoxStreamReader* reader);
LOWVOX_EXPORT int lowvox_stream_reader_info(const LowvoxStreamReader* reader,
                                            LowvoxStreamInfo* info);
/* The comment header's vendor string and "KEY=value" comments (empty for .lvx files). The
 * pointers stay valid until the reader is destroyed. */
LOWVOX_EXPORT const char* lowvox_stream_reader_vendor(const LowvoxStreamReader* reader);
LOWVOX_EXPORT int lowvox_stream_reader_comment_count(const LowvoxStreamReader* reader);
LOWVOX_EXPORT const char* lowvox_stream_reader_comment(const LowvoxStreamReader* reader,
                                                       int index);
/* The next block in stream order. Returns blockBytes with *lost = 0 for a block that arrived,
 * blockBytes with *lost = 1 (and the block zeroed) for a block known to be missing, which the
 * caller decodes with frame mask 0 so that the decoder's concealment runs; 0 at the end of the
 * stream; LOWVOX_ERR_IO when the read callback fails. Damage never stops the reader: it skips
 * what it cannot use, counts it, and goes on with the next good page. */
LOWVOX_EXPORT int lowvox_stream_reader_next_block(LowvoxStreamReader* reader, uint8_t* block,
                                                  int maxBytes, int* lost);
/* The decoded samples the stream declares after the pre-skip (the Ogg end granule minus preSkip,
 * or the .lvx header's sample count), or -1 while it is not known (before the last page, or for a
 * stream that ends without one). */
LOWVOX_EXPORT int64_t lowvox_stream_reader_output_samples(const LowvoxStreamReader* reader);
LOWVOX_EXPORT int lowvox_stream_reader_damage(const LowvoxStreamReader* reader,
                                              LowvoxStreamDamage* damage);

#ifdef __cplusplus
}
#endif

#endif /* LOWVOX_STREAM_H */
