/* lowvox reentrant C API.
 *
 * Each encoder and decoder is an independent object with its own state and scratch memory, so
 * any number of streams can be coded at once in one process (one object per thread at a time).
 * Objects are allocated once at creation; coding never allocates.
 *
 * Flavors: LOWVOX_FLAVOR_6500 (0): 6.5 kbit/s, blocks of 288 samples -> 29 bytes (two frames);
 *          LOWVOX_FLAVOR_8500 (1): 8.5 kbit/s, blocks of 144 samples -> 19 bytes (one frame).
 * A frame is 144 samples (18 ms) at 8000 samples per second; PCM is signed 16-bit mono.
 * The encoder codes each frame 120 samples behind the newest input sample.
 *
 * Functions returning int give a non-negative count on success or a negative LOWVOX_ERR_* code.
 */
#ifndef LOWVOX_LOWVOX_H
#define LOWVOX_LOWVOX_H

#include <stddef.h>
#include <stdint.h>

#include "lowvox/export.h"
#include "lowvox/version.h"

#ifdef __cplusplus
extern "C" {
#endif

#define LOWVOX_FLAVOR_6500 0
#define LOWVOX_FLAVOR_8500 1
#define LOWVOX_FRAME_SAMPLES 144

/* The encoder codes each frame this many samples behind the newest input sample: decoded output
 * lags the encoder's input by this much (the pre-skip every lowvox stream declares). */
#define LOWVOX_LOOKAHEAD 120
/* Samples the decoder itself adds to a run of good frames: none, each frame's output is written
 * in the call that delivers it. */
#define LOWVOX_DECODER_DELAY 0
/* A lost frame is rebuilt when the next good frame arrives, so its samples come out one frame
 * later than they would have: a live host that plays out at least this many samples behind the
 * newest received frame always has the rebuilt frame in time. A host that cannot wait calls
 * lowvox_decoder_drain at its deadline instead. */
#define LOWVOX_CONCEALMENT_DELAY 144

#define LOWVOX_OK 0
#define LOWVOX_ERR_BAD_ARG -1          /* null pointer, unknown flavor, wrong sample count */
#define LOWVOX_ERR_BUFFER_TOO_SMALL -2 /* the output buffer cannot hold one block or frame */
#define LOWVOX_ERR_ALLOC_FAIL -3       /* the object could not be allocated */
#define LOWVOX_ERR_PACKET_TOO_LONG -4  /* more than 65535 bytes in one packet */
/* Codes -5..-9 belong to the stream formats: <lowvox/stream.h>. lowvox_strerror describes them. */

/* Encoder complexity levels, all coding the same bitstream for any decoder. Level 0 is the
 * reference search, the one the host entry points use and the default; higher levels search
 * deeper for a little less coding error; LOWVOX_COMPLEXITY_FAST (-1) searches less, for servers
 * and batch transcoding that trade a little coding error for encoding speed. */
#define LOWVOX_COMPLEXITY_FAST -1
#define LOWVOX_COMPLEXITY_REFERENCE 0
#define LOWVOX_COMPLEXITY_MIN LOWVOX_COMPLEXITY_FAST
#define LOWVOX_COMPLEXITY_MAX 1

typedef struct LowvoxEncoder LowvoxEncoder;
typedef struct LowvoxDecoder LowvoxDecoder;

/* Options records. Each begins with its own size, so that members can be added at their end
 * without breaking programs built against an older header:
 *
 *   LowvoxEncoderOptions options;
 *   lowvox_encoder_options_init(&options);   size = sizeof options, every member its default
 *   options.complexity = 1;
 *   enc = lowvox_encoder_create_with_options(LOWVOX_FLAVOR_8500, &options, &error);
 *
 * The create functions read only the first `size` bytes of the record: members beyond them (ones
 * a newer header added) take their defaults. A size of zero (a record never initialized), one
 * that ends inside a member, or one larger than the library knows (a program built against a
 * newer header) is LOWVOX_ERR_BAD_ARG. The records hold only 32-bit members, so they have no
 * padding, and each member added makes sizeof grow.
 *
 * The defaults are the reference coder: the reference search and no postfilter, so that every
 * program and host that does not ask otherwise gets the reference output, bit for bit (the golden
 * vectors, the host entry points and the Windows DLL give exactly these samples). The `lowvox`
 * CLI chooses differently for listening: complexity 1 and the postfilter on (--exact gives the
 * reference output). */
typedef struct LowvoxEncoderOptions {
  uint32_t size;  /* sizeof(LowvoxEncoderOptions) as the program was built; set by _init */
  int complexity; /* LOWVOX_COMPLEXITY_MIN..MAX; default 0, the reference search (1 searches
                     deeper, at more encoding time, -1 = LOWVOX_COMPLEXITY_FAST less, for less
                     time; the same bitstream format) */
} LowvoxEncoderOptions;

typedef struct LowvoxDecoderOptions {
  uint32_t size;  /* sizeof(LowvoxDecoderOptions) as the program was built; set by _init */
  int postfilter; /* 1: adaptive postfilter after synthesis, 2: learned enhancement instead;
                     default 0, the reference output (both sharpen the speech for listening,
                     and change every output sample) */
} LowvoxDecoderOptions;

/* Fills a record of `bytes` bytes (the caller's sizeof): sets size and the default of every
 * member that lies wholly inside those bytes, and writes nothing past them. A caller that does
 * not know the record's layout (a binding to another language) may pass more room than the
 * record needs: the library's whole record is filled then. Returns the size set, or
 * LOWVOX_ERR_BAD_ARG for a null record or bytes below sizeof(uint32_t). */
LOWVOX_EXPORT int lowvox_encoder_options_init_size(LowvoxEncoderOptions* options, size_t bytes);
LOWVOX_EXPORT int lowvox_decoder_options_init_size(LowvoxDecoderOptions* options, size_t bytes);

/* Default options with size set to this header's record: the reference coder, exactly what
 * lowvox_*_create gives. */
static inline void lowvox_encoder_options_init(LowvoxEncoderOptions* options) {
  (void)lowvox_encoder_options_init_size(options, sizeof *options);
}
static inline void lowvox_decoder_options_init(LowvoxDecoderOptions* options) {
  (void)lowvox_decoder_options_init_size(options, sizeof *options);
}

/* Samples per Encode block of a flavor (288 or 144), or LOWVOX_ERR_BAD_ARG. */
LOWVOX_EXPORT int lowvox_block_samples(int flavor);
/* Bytes per Encode block of a flavor (29 or 19), or LOWVOX_ERR_BAD_ARG. */
LOWVOX_EXPORT int lowvox_block_bytes(int flavor);
/* Bits per frame of a flavor (116 or 152), or LOWVOX_ERR_BAD_ARG. */
LOWVOX_EXPORT int lowvox_frame_bits(int flavor);

/* Creates an encoder in its reset state. Stores LOWVOX_OK or an error code into *error when
 * error is not null; returns null on failure. */
LOWVOX_EXPORT LowvoxEncoder* lowvox_encoder_create(int flavor, int* error);
/* The same with options; null options means the defaults. An option out of range, or a record
 * whose size is not one the library knows (see the options records above), is
 * LOWVOX_ERR_BAD_ARG. */
LOWVOX_EXPORT LowvoxEncoder* lowvox_encoder_create_with_options(int flavor,
                                                                const LowvoxEncoderOptions* options,
                                                                int* error);
LOWVOX_EXPORT void lowvox_encoder_destroy(LowvoxEncoder* encoder);
/* Back to the state after creation. */
LOWVOX_EXPORT int lowvox_encoder_reset(LowvoxEncoder* encoder);
/* Codes one block: samples must equal lowvox_block_samples(flavor). Returns the bytes written
 * (29 or 19) or an error; nothing is written on error. */
LOWVOX_EXPORT int lowvox_encode(LowvoxEncoder* encoder, const int16_t* pcm, int samples,
                                uint8_t* out, int maxBytes);

/* Creates a decoder in its reset state: the reference output, no postfilter. */
LOWVOX_EXPORT LowvoxDecoder* lowvox_decoder_create(int flavor, int* error);
/* The same with options; null options means the defaults. Errors as for the encoder. */
LOWVOX_EXPORT LowvoxDecoder* lowvox_decoder_create_with_options(int flavor,
                                                                const LowvoxDecoderOptions* options,
                                                                int* error);
LOWVOX_EXPORT void lowvox_decoder_destroy(LowvoxDecoder* decoder);
/* Back to the state after creation: a reset decoder decodes exactly as a new one. */
LOWVOX_EXPORT int lowvox_decoder_reset(LowvoxDecoder* decoder);
/* Decodes a packet of back-to-back frames (bits after the last whole frame are ignored). Bit i
 * of frameMask is 1 when frame i arrived intact; lost frames are rebuilt when the next good frame
 * arrives, possibly in a later call. Writes 144 samples per produced frame, at most
 * maxSamples / 144 frames: a good frame that finds no room is counted as lost, and pending lost
 * frames that cannot all be rebuilt in the room left are dropped, oldest first (a call is
 * unaffected while its packet's frames and the pending lost frames fit maxSamples / 144). The
 * pending count saturates at INT_MAX. Returns the samples written or an error; nothing is
 * written and the pending count is unchanged on error. See docs/safety-limits.md. */
LOWVOX_EXPORT int lowvox_decode(LowvoxDecoder* decoder, const uint8_t* packet, int packetBytes,
                                uint32_t frameMask, int16_t* pcm, int maxSamples);
/* Conceals the pending lost frames now, without waiting for a good frame: at the end of a stream
 * or of a talk spurt, or at a live host's playout deadline. Each is rebuilt from the newest good
 * frame's parameters (silence before any good frame) and written as 144 samples, oldest first;
 * frames beyond maxSamples / 144 stay pending (call again). The next good frame then decodes as
 * usual. Returns the samples written (0 when nothing is pending), LOWVOX_ERR_BAD_ARG, or
 * LOWVOX_ERR_BUFFER_TOO_SMALL when frames are pending and maxSamples < 144. */
LOWVOX_EXPORT int lowvox_decoder_drain(LowvoxDecoder* decoder, int16_t* pcm, int maxSamples);
/* Lost frames seen and not yet rebuilt. */
LOWVOX_EXPORT int lowvox_decoder_pending_lost_frames(const LowvoxDecoder* decoder);

/* A 64-bit digest of the predictor memories that encoder and decoder both keep (LSF predictor,
 * last quantized LSP vector, gain predictor, excitation history). After the same blocks have
 * passed through an encoder and a decoder, with every frame received, the two digests agree;
 * a difference means the two sides have drifted apart. Returns LOWVOX_OK or LOWVOX_ERR_BAD_ARG. */
LOWVOX_EXPORT int lowvox_encoder_memory_digest(const LowvoxEncoder* encoder, uint64_t* digest);
LOWVOX_EXPORT int lowvox_decoder_memory_digest(const LowvoxDecoder* decoder, uint64_t* digest);

/* A short English text for a LOWVOX_OK or LOWVOX_ERR_* code. */
LOWVOX_EXPORT const char* lowvox_strerror(int error);
/* "lowvox x.y.z". */
LOWVOX_EXPORT const char* lowvox_version_string(void);

#ifdef __cplusplus
}
#endif

#endif /* LOWVOX_LOWVOX_H */
