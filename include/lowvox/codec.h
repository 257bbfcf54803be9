/* lowvox host entry points.
 *
 * These are the functions a host application finds by name in the export table of the host
 * module: liblowvox-host.so (loaded with dlopen) or lowvox.dll on 32-bit Windows; liblowvox itself
 * does not export them. They drive one process-wide encoder and one process-wide decoder, share
 * one current flavor, and must be called from one thread at a time. For many independent streams in
 * one process use the reentrant API in <lowvox/lowvox.h> or the C++ classes in <lowvox/lowvox.hpp>
 * instead.
 *
 * Flavors:   0 = 6.5 kbit/s, 288 samples -> 29 bytes per Encode call (two 116-bit frames)
 *            1 = 8.5 kbit/s, 144 samples -> 19 bytes per Encode call (one 152-bit frame)
 * PCM:       signed 16-bit, 8000 samples per second, mono, host byte order.
 *
 * Calling order: SetFlavor, then InitEncoder before Encode and InitDecoder before Decode.
 * Before any Init call the behaviour is defined all the same: the first Encode (Decode) resets
 * its direction exactly as InitEncoder (InitDecoder) would, so it gives the output of the same
 * calls after Init, and both directions run on the encoder's scratch area until an Init call
 * selects one, so no call ever touches memory outside the library's own areas.
 *
 * Decode output bound: one Decode call writes at most LOWVOX_MAX_FRAMES_PER_DECODE frames
 * (227 frames, 65,376 bytes: the largest whole number of frames whose byte count fits the 16-bit
 * size), and *pcmOutBytes always equals what was written. A good frame that arrives after the
 * cap is reached is counted as lost, so the next call rebuilds it from the next good frame; lost
 * frames pending beyond what one call can rebuild before a good frame (226 in an empty call) are
 * dropped, oldest first. A call is unaffected while its packet's frames and the lost frames
 * pending from earlier calls number at most 227: a packet of up to 32 frames is unaffected as
 * long as at most 195 lost frames are pending.
 *
 * These limits, the clearing of non-finite decoder memories, the band limit of the spectral
 * frequencies and the floating-point environment of every coding call are described, with their
 * reasons, in docs/safety-limits.md.
 */
#ifndef LOWVOX_CODEC_H
#define LOWVOX_CODEC_H

#include <stdint.h>

#include "lowvox/export.h"

#ifdef __cplusplus
extern "C" {
#endif

#define LOWVOX_MAX_FRAMES_PER_DECODE 227

/* The 8-byte PCM format record InitDecoder checks: little-endian, no padding. */
#pragma pack(push, 1)
typedef struct PcmFormat {
  uint32_t samplesPerSecond; /* must be 8000 */
  uint16_t bitsPerSample;    /* must be 16 */
  uint16_t channels;         /* must be 1 */
} PcmFormat;
#pragma pack(pop)

/* Resets the encoder and selects its scratch area; stores 288/29 (flavor 0) or 144/19 (flavor 1)
 * into the outputs, nothing when no flavor is selected. The two first arguments are ignored.
 * Always returns 0. */
LOWVOX_HOST_EXPORT int32_t LOWVOX_CALL InitEncoder(uint32_t ignored1, uint32_t ignored2,
                                                   uint32_t* samplesPerCall,
                                                   uint32_t* bytesPerCall);

/* Codes 288 (flavor 0) or 144 (flavor 1) samples into 29 or 19 bytes; every output byte is
 * written. Reads and writes nothing when no flavor is selected. Always returns 0. */
LOWVOX_HOST_EXPORT int32_t LOWVOX_CALL Encode(const int16_t* pcm, uint8_t* out);

/* Does nothing: all state is static. */
LOWVOX_HOST_EXPORT void LOWVOX_CALL FreeEncoder(void);

/* Returns -1 (and changes nothing) unless the format is 8000 Hz, 16 bits, 1 channel; otherwise
 * resets the decoder, clears the pending lost-frame count, selects the decoder's scratch area and
 * returns 0. */
LOWVOX_HOST_EXPORT int32_t LOWVOX_CALL InitDecoder(const PcmFormat* format);

/* Decodes a packet of back-to-back frames. Bit i of frameMask says whether frame i arrived intact
 * (frames from the 33rd on count as lost). Lost frames are rebuilt when the next good frame comes,
 * possibly in a later call. Writes 144 samples per produced frame (see the output bound above)
 * and stores twice the sample count into *pcmOutBytes. Produces nothing when no flavor is
 * selected. Always returns 0. */
LOWVOX_HOST_EXPORT int32_t LOWVOX_CALL Decode(const uint8_t* packet, uint16_t packetBytes,
                                              int16_t* pcmOut, uint16_t* pcmOutBytes,
                                              uint32_t frameMask);

/* Does nothing: all state is static. */
LOWVOX_HOST_EXPORT void LOWVOX_CALL FreeDecoder(void);

/* Selects flavor 0 or 1 and returns 0; returns 8 for any other value and keeps the flavor. */
LOWVOX_HOST_EXPORT uint32_t LOWVOX_CALL SetFlavor(uint16_t flavor);

/* Always 0. */
LOWVOX_HOST_EXPORT uint16_t LOWVOX_CALL GetNumberOfFlavors(void);

/* Always 2. */
LOWVOX_HOST_EXPORT uint16_t LOWVOX_CALL GetNumberOfKTFlavors(void);

/* Returns a buffer describing a property of a flavor and stores its size, or returns null with
 * size 0. The buffer stays owned by the library and valid until the next query for flavor 0 or 1.
 * Properties: 1 bit rate (uint32), 2 and 3 PCM format record (10 bytes), 5 (uint16 value 4),
 * 6 bytes per Encode call (uint32), 8 and 10 display name, 9 description (zero-terminated). */
LOWVOX_HOST_EXPORT const uint8_t* LOWVOX_CALL GetFlavorProperty(uint16_t flavor,
                                                                uint16_t propertyId,
                                                                uint16_t* size);

#ifdef __cplusplus
}
#endif

#endif /* LOWVOX_CODEC_H */
