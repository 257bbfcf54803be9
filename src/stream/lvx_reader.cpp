#include "stream/lvx_reader.h"

#include <cstring>

#include "stream/stream_headers.h"

namespace lowvox::stream {

int LvxReader::Open() {
  uint8_t header[kLvxHeaderBytes];
  const long n = source_->ReadFull(header, sizeof header);
  if (n < 0) return static_cast<int>(n);
  if (static_cast<std::size_t>(n) < sizeof header) return LOWVOX_ERR_TRUNCATED;
  LvxHeader parsed;
  if (const int status = ParseLvxHeader(header, &parsed); status != LOWVOX_OK) return status;
  info.format = LOWVOX_STREAM_FORMAT_LVX;
  info.version = kLvxVersion;
  info.flavor = parsed.flavor;
  info.blockSamples = lowvox_block_samples(parsed.flavor);
  info.blockBytes = lowvox_block_bytes(parsed.flavor);
  info.preSkip = LOWVOX_PRESKIP;
  info.inputRate = 0;
  outputSamples = parsed.samples;
  blocksDeclared_ =
      BlocksFor(static_cast<int64_t>(parsed.samples) + LOWVOX_PRESKIP, info.blockSamples);
  return LOWVOX_OK;
}

int LvxReader::Next(uint8_t* block, int* lost) {
  if (ended_) return 0;
  const long n = source_->ReadFull(block, static_cast<std::size_t>(info.blockBytes));
  if (n < 0) return static_cast<int>(n);
  if (n == info.blockBytes) {
    ++blocksRead_;
    *lost = 0;
    return 1;
  }
  ended_ = true;
  if (n == 0) {
    // A file that holds fewer blocks than its sample count needs was cut at a block boundary.
    if (blocksRead_ < blocksDeclared_) damage.truncated = 1;
    return 0;
  }
  // A file cut inside a block: the partial block is lost.
  damage.truncated = 1;
  ++damage.lostBlocks;
  std::memset(block, 0, static_cast<std::size_t>(info.blockBytes));
  *lost = 1;
  return 1;
}

}  // namespace lowvox::stream
