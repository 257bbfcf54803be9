/* lowvox stream formats: the Ogg mapping (what `lowvox encode` writes, docs/ogg-mapping.md) and
 * the legacy version-1 .lvx file, read through one interface.
 *
 * Streams are read and written through callbacks, so files, pipes and memory buffers all work
 * the same way and nothing needs to seek. Readers and writers keep a bounded amount of memory
 * whatever the stream's length. This part of the library links libogg. C++ wrappers:
 * <lowvox/stream.hpp>. The format, and how damage is found: docs/ogg-mapping.md. PCM to a file
 * and back in one call each, with seeking: <lowvox/file.h>.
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

/* Errors of the stream formats (lowvox_strerror describes them too). */
#define LOWVOX_ERR_NOT_LOWVOX -5 /* the stream is not a lowvox stream (wrong magic) */
#define LOWVOX_ERR_BAD_HEADER -6 /* a stream header is damaged or inconsistent */
#define LOWVOX_ERR_VERSION -7    /* the stream's format version is not supported */
#define LOWVOX_ERR_TRUNCATED -8  /* the stream ends before its headers are complete */
#define LOWVOX_ERR_IO -9         /* the read or write callback reported an error */

/* Every function below catches what it could throw inside: a failed allocation is
 * LOWVOX_ERR_ALLOC_FAIL, never an exception crossing the C interface. */

/* Look-ahead of the encoder in samples: the pre-skip every lowvox stream declares. */
#define LOWVOX_PRESKIP LOWVOX_LOOKAHEAD

/* Writes bytes to the stream's sink; returns 0 on success, anything else on failure. */
typedef int (*lowvox_write_callback)(void* user, const uint8_t* data, size_t bytes);
/* Reads up to `bytes` bytes into data; returns the count read, 0 at the end, negative on error. */
typedef long (*lowvox_read_callback)(void* user, uint8_t* data, size_t bytes);

/* ---- Ogg writer ------------------------------------------------------------------------- */

typedef struct LowvoxOggWriter LowvoxOggWriter;

/* Creates a writer for a flavor. inputRate is the sample rate of the original input before any
 * conversion to 8 kHz (informational; 0 when unknown). serial is the Ogg stream serial number
 * (pick it at random, so that streams can be chained and multiplexed).
 * Nothing is written until the first block or lowvox_ogg_writer_finish.
 * Errors: LOWVOX_ERR_BAD_ARG (unknown flavor, null write), LOWVOX_ERR_ALLOC_FAIL. */
LOWVOX_EXPORT LowvoxOggWriter* lowvox_ogg_writer_create(int flavor, uint32_t inputRate,
                                                        uint32_t serial,
                                                        lowvox_write_callback write, void* user,
                                                        int* error);
/* Adds a "KEY=value" comment to the comment header; only before the first block.
 * Errors: LOWVOX_ERR_BAD_ARG for a null writer or text, a text without '=', a key that is empty
 * or not printable ASCII (0x20..0x7D without '='), a 1025th comment, a comment header that would
 * exceed 64 KiB, or a call after the first block or after finish; LOWVOX_ERR_IO when an earlier
 * write failed; LOWVOX_ERR_ALLOC_FAIL. */
LOWVOX_EXPORT int lowvox_ogg_writer_add_comment(LowvoxOggWriter* writer, const char* keyValue);
/* Writes one coded block (exactly lowvox_block_bytes(flavor) bytes) as one Ogg packet; the first
 * call writes the headers.
 * Errors: LOWVOX_ERR_BAD_ARG (null writer or block, another size, after finish), LOWVOX_ERR_IO
 * (the write callback failed, now or earlier: the writer then refuses everything but destroy),
 * LOWVOX_ERR_ALLOC_FAIL. */
LOWVOX_EXPORT int lowvox_ogg_writer_write_block(LowvoxOggWriter* writer, const uint8_t* block,
                                                int bytes);
/* Ends the stream: the last page carries the end-of-stream flag and the granule position
 * preSkip + inputSamples, which trims the decoded output to exactly inputSamples samples.
 * The rule: with B blocks written, inputSamples must be one that needs exactly those blocks,
 * B == ceil((inputSamples + preSkip) / blockSamples), or inputSamples == 0 when B == 0. So the
 * final granule lies after the previous page's (granules never go backwards) and within the
 * last block. Any other total is LOWVOX_ERR_BAD_ARG and changes nothing: nothing is written and
 * finish may be called again with the right total.
 * Errors: LOWVOX_ERR_BAD_ARG (null writer, a total against the rule, a second finish),
 * LOWVOX_ERR_IO (the write callback failed, now or earlier), LOWVOX_ERR_ALLOC_FAIL.
 * After it succeeds only lowvox_ogg_writer_destroy may be called. */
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

/* Damage found so far in the current link, counted as it is met. */
typedef struct LowvoxStreamDamage {
  int64_t lostBlocks;    /* blocks missing from the stream, delivered as lost */
  int64_t damagedPages;  /* Ogg pages skipped: a bad checksum, a header whose lengths run past
                            the end with good pages after it, a stretch of bytes that are no
                            page, a page of another stream or one from the past */
  int64_t gaps;          /* places where pages are missing (sequence or granule gaps),
                            discontinuities included */
  int truncated;         /* 1 when the stream ends early: an Ogg link before its last page
                            (EOS), a .lvx file inside a block or short of its declared length */
  int64_t discontinuities; /* gaps not filled: the gap alone is beyond 600 s, or the gaps so far
                              would exceed the concealment budget (120 s plus 4 times the audio
                              that arrived; docs/safety-limits.md) */
  int64_t droppedBlocks;   /* blocks those gaps claim, not delivered at all */
} LowvoxStreamDamage;

typedef struct LowvoxStreamReader LowvoxStreamReader;

/* Reads the headers. Errors: LOWVOX_ERR_BAD_ARG (null read), LOWVOX_ERR_NOT_LOWVOX (neither an
 * Ogg lowvox stream nor a .lvx file), LOWVOX_ERR_BAD_HEADER (an identification or comment header
 * that is damaged or inconsistent), LOWVOX_ERR_VERSION, LOWVOX_ERR_TRUNCATED (the stream ends
 * before its headers), LOWVOX_ERR_IO, LOWVOX_ERR_ALLOC_FAIL. */
LOWVOX_EXPORT LowvoxStreamReader* lowvox_stream_reader_open(lowvox_read_callback read,
                                                            void* user, int* error);
LOWVOX_EXPORT void lowvox_stream_reader_destroy(LowvoxStreamReader* reader);
/* The current link's format and coding; LOWVOX_ERR_BAD_ARG for null arguments. */
LOWVOX_EXPORT int lowvox_stream_reader_info(const LowvoxStreamReader* reader,
                                            LowvoxStreamInfo* info);
/* The current link's comment header: vendor string and "KEY=value" comments (empty for .lvx
 * files). The pointers stay valid until the next link is opened or the reader destroyed. */
LOWVOX_EXPORT const char* lowvox_stream_reader_vendor(const LowvoxStreamReader* reader);
LOWVOX_EXPORT int lowvox_stream_reader_comment_count(const LowvoxStreamReader* reader);
LOWVOX_EXPORT const char* lowvox_stream_reader_comment(const LowvoxStreamReader* reader,
                                                       int index);
/* The next block of the current link in stream order. Returns blockBytes with *lost = 0 for a
 * block that arrived, blockBytes with *lost = 1 (and the block zeroed) for a block known to be
 * missing, which the caller decodes with frame mask 0 so that the decoder's concealment runs;
 * 0 at the end of the link (its EOS page, the start of a following link, or the end of the
 * input). Damage never stops the reader: it skips what it cannot use, counts it, and goes on
 * with the next good page.
 * Errors: LOWVOX_ERR_BAD_ARG (null arguments), LOWVOX_ERR_BUFFER_TOO_SMALL (maxBytes below
 * blockBytes), LOWVOX_ERR_IO (the read callback failed), LOWVOX_ERR_ALLOC_FAIL; the last two
 * stop the reader: every later call returns them again. */
LOWVOX_EXPORT int lowvox_stream_reader_next_block(LowvoxStreamReader* reader, uint8_t* block,
                                                  int maxBytes, int* lost);
/* Chained streams (links back to back, as `cat a.ogg b.ogg` makes): moves to the next link. The
 * rest of the current link is skipped; then the reader looks for the next beginning-of-stream
 * page and reads that link's headers. Returns 1 when a new link is open: info, vendor, comments,
 * output_samples and damage now describe it (its counts start at 0) and next_block delivers its
 * blocks. Returns 0 at the real end of the input (always for a .lvx file); pages found after the
 * last link count as damaged pages of it. A link that cannot be read returns its error
 * (LOWVOX_ERR_NOT_LOWVOX for another codec's link, LOWVOX_ERR_BAD_HEADER, LOWVOX_ERR_VERSION,
 * LOWVOX_ERR_TRUNCATED): it has no blocks, and the next call looks for the link after it.
 * Other errors: LOWVOX_ERR_BAD_ARG, LOWVOX_ERR_IO and LOWVOX_ERR_ALLOC_FAIL (sticky, as above). */
LOWVOX_EXPORT int lowvox_stream_reader_next_link(LowvoxStreamReader* reader);
/* The decoded samples the current link declares after the pre-skip (the Ogg end granule minus
 * preSkip, or the .lvx header's sample count), or -1 while it is not known (before the last page,
 * or for a link that ends without one). The blocks delivered decode to that length plus the
 * pre-skip, less damage.droppedBlocks * blockSamples (a discontinuity shortens the audio). */
LOWVOX_EXPORT int64_t lowvox_stream_reader_output_samples(const LowvoxStreamReader* reader);
/* The current link's damage so far; LOWVOX_ERR_BAD_ARG for null arguments. */
LOWVOX_EXPORT int lowvox_stream_reader_damage(const LowvoxStreamReader* reader,
                                              LowvoxStreamDamage* damage);

#ifdef __cplusplus
}
#endif

#endif /* LOWVOX_STREAM_H */
