// The largest file each output container can describe, so that an output that would pass it is
// refused instead of being written with a header whose sizes have wrapped around.
#pragma once

#include <sndfile.h>

#include <cstdint>

namespace lowvox::cli {

// Bytes of audio data a file of this libsndfile format (major | subtype) can hold, or 0 when
// its sizes are 64-bit or it has none (RF64, W64, CAF, FLAC, Ogg, MPEG, raw). The 32-bit
// containers keep 64 KiB below 4 GiB for their headers and chunks.
inline uint64_t OutputByteLimit(int sndfileFormat) {
  switch (sndfileFormat & SF_FORMAT_TYPEMASK) {
    case SF_FORMAT_RF64:
    case SF_FORMAT_W64:
    case SF_FORMAT_CAF:
    case SF_FORMAT_FLAC:
    case SF_FORMAT_OGG:
    case SF_FORMAT_RAW:
    case SF_FORMAT_MPEG:
      return 0;
    default:
      return (uint64_t{1} << 32) - (uint64_t{1} << 16);
  }
}

// True when `bytes` of data, 16-bit samples, still fit a file of this format.
inline bool OutputFits(int sndfileFormat, uint64_t bytes) {
  const uint64_t limit = OutputByteLimit(sndfileFormat);
  return limit == 0 || bytes <= limit;
}

}  // namespace lowvox::cli
