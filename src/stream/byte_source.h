// Bytes from the reader's callback, with the few bytes read to tell the formats apart put back
// in front. Reads never ask for more than the caller's buffer, so memory stays bounded.
#ifndef LOWVOX_STREAM_BYTE_SOURCE_H
#define LOWVOX_STREAM_BYTE_SOURCE_H

#include <cstddef>
#include <cstdint>

#include "lowvox/stream.h"

namespace lowvox::stream {

class ByteSource {
 public:
  ByteSource(lowvox_read_callback read, void* user) : read_(read), user_(user) {}

  // Up to `bytes` bytes: the count read, 0 at the end, LOWVOX_ERR_IO on a failed read.
  long ReadSome(uint8_t* data, std::size_t bytes);
  // Reads until `bytes` bytes arrived or the stream ended; the count read or LOWVOX_ERR_IO.
  long ReadFull(uint8_t* data, std::size_t bytes);
  // Puts bytes (at most 16) back to be read first.
  void Unread(const uint8_t* data, std::size_t bytes);

 private:
  lowvox_read_callback read_;
  void* user_;
  uint8_t back_[16] = {};
  std::size_t backBytes_ = 0;
  std::size_t backPos_ = 0;
  bool ended_ = false;
};

}  // namespace lowvox::stream

#endif  // LOWVOX_STREAM_BYTE_SOURCE_H
