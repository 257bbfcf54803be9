/* lowvox file API: PCM in, an Ogg lowvox file out, and back, one call each.
 *
 * Beside the block API of <lowvox/stream.h>, in the manner of libopusenc and opusfile:
 *
 * - LowvoxOggEncoder takes 16-bit PCM of any length (8000 samples per second, mono) and handles
 *   the look-ahead, the zero padding of the last block, the comments and the final trim. It
 *   writes to a path (through a temporary file in the same directory, renamed into place when
 *   the encoder is drained: a path never holds half a file) or to a write callback.
 * - LowvoxOggFile opens a path or callbacks and returns PCM with the pre-skip dropped and the end
 *   trimmed, link after link of a chained file. On seekable input it knows the total length
 *   before reading (pcm_total) and seeks to any sample by bisection over the pages. At the end of
 *   each link the decoder is drained, so lost blocks pending there come out concealed.
 *
 * This library does not resample: the encoder takes 8 kHz mono only (resample and downmix
 * before, as the lowvox CLI does with libsoxr); inputRate is recorded in the stream for a player
 * that wants to resample back. Every function catches what it could throw inside: a failed
 * allocation is LOWVOX_ERR_ALLOC_FAIL.
 */
#ifndef LOWVOX_FILE_H
#define LOWVOX_FILE_H

#include <stddef.h>
#include <stdint.h>

#include "lowvox/lowvox.h"
#include "lowvox/stream.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Encoder ----------------------------------------------------------------------------- */

typedef struct LowvoxOggEncoder LowvoxOggEncoder;

/* Creates an encoder writing to a new file at path (replaced when the encoder is drained; left
 * alone if it never is). options may be null for the defaults. The Ogg serial number is drawn
 * from the system's random source. Errors: LOWVOX_ERR_BAD_ARG (null path, unknown flavor, an
 * option out of range), LOWVOX_ERR_IO (the temporary file cannot be created),
 * LOWVOX_ERR_ALLOC_FAIL. */
LOWVOX_EXPORT LowvoxOggEncoder* lowvox_ogg_encoder_create_file(const char* path, int flavor,
                                                               const LowvoxEncoderOptions* options,
                                                               int* error);
/* The same writing through a callback (see lowvox_write_callback). */
LOWVOX_EXPORT LowvoxOggEncoder* lowvox_ogg_encoder_create_callbacks(
    lowvox_write_callback write, void* user, int flavor, const LowvoxEncoderOptions* options,
    int* error);
/* Before the first samples: the sample rate of the original input (informational, 0 = unknown;
 * default 8000) and the Ogg serial number. LOWVOX_ERR_BAD_ARG afterwards or for a null
 * encoder. */
LOWVOX_EXPORT int lowvox_ogg_encoder_set_input_rate(LowvoxOggEncoder* encoder, uint32_t rate);
LOWVOX_EXPORT int lowvox_ogg_encoder_set_serial(LowvoxOggEncoder* encoder, uint32_t serial);
/* Adds a "KEY=value" comment; before the first samples. Errors as lowvox_ogg_writer_add_comment
 * (LOWVOX_ERR_BAD_ARG also after the first samples). */
LOWVOX_EXPORT int lowvox_ogg_encoder_add_comment(LowvoxOggEncoder* encoder, const char* keyValue);
/* Codes `samples` samples of 8 kHz mono PCM (any count, 0 included). Errors: LOWVOX_ERR_BAD_ARG
 * (null encoder, null pcm with samples > 0, after drain), LOWVOX_ERR_IO (a write failed, now or
 * earlier), LOWVOX_ERR_ALLOC_FAIL. */
LOWVOX_EXPORT int lowvox_ogg_encoder_write(LowvoxOggEncoder* encoder, const int16_t* pcm,
                                           size_t samples);
/* Ends the stream: pads the last block, writes the final page whose granule trims the decoded
 * output to exactly the samples written, and for a path closes the file and renames it into
 * place. Errors: LOWVOX_ERR_BAD_ARG (null encoder, a second drain), LOWVOX_ERR_IO,
 * LOWVOX_ERR_ALLOC_FAIL; after an error a path output is removed. */
LOWVOX_EXPORT int lowvox_ogg_encoder_drain(LowvoxOggEncoder* encoder);
/* Frees the encoder; a path output not drained is removed. */
LOWVOX_EXPORT void lowvox_ogg_encoder_destroy(LowvoxOggEncoder* encoder);

/* ---- Reader ------------------------------------------------------------------------------ */

/* Input through callbacks. read is required. seek and tell make the input seekable: seek moves
 * to a byte offset counted from the start of the input (0 on success, anything else on failure)
 * and tell returns the current offset (negative on failure). With either null, or tell failing
 * at open, the input is read forward only. */
typedef struct LowvoxFileCallbacks {
  lowvox_read_callback read;
  int (*seek)(void* user, int64_t offset);
  int64_t (*tell)(void* user);
} LowvoxFileCallbacks;

typedef struct LowvoxOggFile LowvoxOggFile;

/* Opens a file (seekable) or callbacks. options chooses the decoder (postfilter; null: the
 * reference decoder). Seekable input is read through once at open (demultiplexed, not decoded;
 * about 3 MB per hour of audio) to find its links, their lengths and their damage.
 * Errors: those of lowvox_stream_reader_open for the first link, LOWVOX_ERR_BAD_ARG (null
 * arguments, an option out of range), LOWVOX_ERR_IO (the path cannot be opened, a read or seek
 * failed). */
LOWVOX_EXPORT LowvoxOggFile* lowvox_ogg_file_open_path(const char* path,
                                                       const LowvoxDecoderOptions* options,
                                                       int* error);
LOWVOX_EXPORT LowvoxOggFile* lowvox_ogg_file_open_callbacks(const LowvoxFileCallbacks* callbacks,
                                                            void* user,
                                                            const LowvoxDecoderOptions* options,
                                                            int* error);
LOWVOX_EXPORT void lowvox_ogg_file_destroy(LowvoxOggFile* file);

/* 1 when the input is seekable (pcm_total, seek and the per-link queries of later links work). */
LOWVOX_EXPORT int lowvox_ogg_file_seekable(const LowvoxOggFile* file);
/* Links: on seekable input all of them, known at open; otherwise those met so far. Links that
 * cannot be read (another codec's, a damaged header) are passed over and not counted. */
LOWVOX_EXPORT int lowvox_ogg_file_link_count(const LowvoxOggFile* file);
/* The link the next sample read belongs to. */
LOWVOX_EXPORT int lowvox_ogg_file_current_link(const LowvoxOggFile* file);
/* Unreadable links passed over so far (seekable input: all, counted at open). */
LOWVOX_EXPORT int lowvox_ogg_file_skipped_links(const LowvoxOggFile* file);

/* PCM samples that reading returns: of one link, or of the whole file for link -1. They are the
 * samples a linear read gives: the declared length, less the blocks dropped at discontinuities,
 * or for a link cut short all that its blocks decode to. Seekable input only:
 * LOWVOX_ERR_BAD_ARG otherwise, or for a link that does not exist. */
LOWVOX_EXPORT int64_t lowvox_ogg_file_pcm_total(const LowvoxOggFile* file, int link);
/* Info, vendor and comments of a link (-1: the current one); null / LOWVOX_ERR_BAD_ARG for a
 * link not known. Strings stay valid until the file is destroyed. */
LOWVOX_EXPORT int lowvox_ogg_file_info(const LowvoxOggFile* file, int link, LowvoxStreamInfo* info);
LOWVOX_EXPORT const char* lowvox_ogg_file_vendor(const LowvoxOggFile* file, int link);
LOWVOX_EXPORT int lowvox_ogg_file_comment_count(const LowvoxOggFile* file, int link);
LOWVOX_EXPORT const char* lowvox_ogg_file_comment(const LowvoxOggFile* file, int link, int index);
/* The first comment with this key (compared without regard to case), its value after '=', or
 * null. */
LOWVOX_EXPORT const char* lowvox_ogg_file_tag(const LowvoxOggFile* file, int link,
                                              const char* key);
/* The damage of a link (-1: summed over all links known). On seekable input it is what the read
 * at open found in the whole link; otherwise what was met so far. */
LOWVOX_EXPORT int lowvox_ogg_file_damage(const LowvoxOggFile* file, int link,
                                         LowvoxStreamDamage* damage);

/* Reads up to maxSamples samples of 8 kHz mono PCM. Returns the count (> 0), 0 at the end of the
 * last link, or an error: LOWVOX_ERR_BAD_ARG, LOWVOX_ERR_IO, LOWVOX_ERR_ALLOC_FAIL (these two
 * stop the reader). *link (when not null) is set to the link the samples belong to; one call
 * never returns samples of two links. */
LOWVOX_EXPORT int lowvox_ogg_file_read(LowvoxOggFile* file, int16_t* pcm, int maxSamples,
                                       int* link);
/* Moves to a sample position of the whole file (0 .. pcm_total(-1)); seekable input only.
 * The decoder starts at a page found by bisection, 4 s before the target (or at the link's start,
 * and then the samples are exactly those of a linear read), and the samples before the target
 * are decoded and dropped; the decoder's memories forget where it started well within that time
 * (speech measured: the output is bit-identical to a linear read's after at most 1.4 s). A link
 * with discontinuities is decoded from its start. Errors: LOWVOX_ERR_BAD_ARG (not seekable,
 * position out of range), LOWVOX_ERR_IO, LOWVOX_ERR_ALLOC_FAIL. */
LOWVOX_EXPORT int lowvox_ogg_file_seek(LowvoxOggFile* file, int64_t sample);
/* The position of the next sample read, in samples of the whole file. */
LOWVOX_EXPORT int64_t lowvox_ogg_file_tell(const LowvoxOggFile* file);

#ifdef __cplusplus
}
#endif

#endif /* LOWVOX_FILE_H */
