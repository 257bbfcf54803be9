// The legacy .lvx file: a 12-byte header ("LVOX", version 1, flavor, two zero bytes, the input
// sample count as LE32) followed by whole blocks.
#ifndef LOWVOX_STREAM_LVX_READER_H
#define LOWVOX_STREAM_LVX_READER_H

#include "stream/block_source.h"
#include "stream/byte_source.h"

namespace lowvox::stream {

class LvxReader : public BlockSource {
 public:
  explicit LvxReader(ByteSource* source) : source_(source) {}
  int Open() override;
  int Next(uint8_t* block, int* lost) override;

 private:
  ByteSource* source_;
  int64_t blocksRead_ = 0;
  int64_t blocksDeclared_ = 0;
  bool ended_ = false;
};

}  // namespace lowvox::stream

#endif  // LOWVOX_STREAM_LVX_READER_H
