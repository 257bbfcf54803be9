// What the stream reader reads blocks from: an Ogg demultiplexer or a legacy .lvx file.
#ifndef LOWVOX_STREAM_BLOCK_SOURCE_H
#define LOWVOX_STREAM_BLOCK_SOURCE_H

#include <cstdint>
#include <string>
#include <vector>

#include "lowvox/stream.h"

namespace lowvox::stream {

class BlockSource {
 public:
  virtual ~BlockSource() = default;
  // Reads the headers: LOWVOX_OK or an error code.
  virtual int Open() = 0;
  // The next block into `block` (room for info.blockBytes): 1 with *lost set, 0 at the end, or
  // LOWVOX_ERR_IO.
  virtual int Next(uint8_t* block, int* lost) = 0;
  // Skips the rest of the current link and reads the next link's headers: 1 with info, vendor,
  // comments, damage and outputSamples now those of the new link, 0 when no link follows, or an
  // error (the new link cannot be read; the next call looks further).
  virtual int NextLink() { return 0; }

  LowvoxStreamInfo info{};
  std::string vendor;
  std::vector<std::string> comments;
  LowvoxStreamDamage damage{};
  int64_t outputSamples = -1;
};

}  // namespace lowvox::stream

#endif  // LOWVOX_STREAM_BLOCK_SOURCE_H
