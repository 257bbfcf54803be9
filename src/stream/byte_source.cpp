#include "stream/byte_source.h"

#include <cstring>

namespace lowvox::stream {

long ByteSource::ReadSome(uint8_t* data, std::size_t bytes) {
  if (bytes == 0) return 0;
  if (backPos_ < backBytes_) {
    const std::size_t n = bytes < backBytes_ - backPos_ ? bytes : backBytes_ - backPos_;
    std::memcpy(data, back_ + backPos_, n);
    backPos_ += n;
    return static_cast<long>(n);
  }
  // Once a source reported its end, it is not asked again: a terminal or a pipe may block.
  if (ended_) return 0;
  const long n = read_(user_, data, bytes);
  if (n < 0 || static_cast<std::size_t>(n) > bytes) return LOWVOX_ERR_IO;
  if (n == 0) ended_ = true;
  return n;
}

long ByteSource::ReadFull(uint8_t* data, std::size_t bytes) {
  std::size_t got = 0;
  while (got < bytes) {
    const long n = ReadSome(data + got, bytes - got);
    if (n < 0) return n;
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return static_cast<long>(got);
}

void ByteSource::Unread(const uint8_t* data, std::size_t bytes) {
  std::memcpy(back_, data, bytes);
  backBytes_ = bytes;
  backPos_ = 0;
}

}  // namespace lowvox::stream
