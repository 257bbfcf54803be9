/*
 * Packs and parses the Ogg identification and comment headers and parses the .lvx header, with
 * multi-byte fields in little-endian order whatever the host's byte order. Packing and parsing of
 * one header share a layout that must change on both sides together. The parsers write their
 * output arguments only after the last check has passed, so a refused header leaves the caller's
 * values as they were.
 */
#include "stream/stream_headers.h"

#include <cstring>

#include "lowvox/stream.h"

namespace lowvox::stream {

uint32_t LoadU32(const uint8_t* p) {
  // Each byte is widened to unsigned 32 bits before its shift, since a top byte of 0x80 or more
  // shifted as an int would reach the sign bit. Bytes 40 1F 00 00 load as 8000.
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

uint16_t LoadU16(const uint8_t* p) {
  return static_cast<uint16_t>(p[0] | p[1] << 8);
}

void StoreU32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

void StoreU16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}

std::array<uint8_t, kIdHeaderBytes> PackIdHeader(const IdHeader& header) {
  std::array<uint8_t, kIdHeaderBytes> out{};
  std::memcpy(out.data(), kIdMagic, 8);
  out[8] = static_cast<uint8_t>(header.version);
  out[9] = static_cast<uint8_t>(header.flavor);
  // The casts keep the low 16 bits, so blockSamples and preSkip must lie in 0 to 65535 to survive
  // a round trip.
  StoreU16(&out[10], static_cast<uint16_t>(header.blockSamples));
  StoreU16(&out[12], static_cast<uint16_t>(header.preSkip));
  StoreU32(&out[14], header.inputRate);
  return out;
}

int ParseIdHeader(const uint8_t* packet, std::size_t bytes, IdHeader* header) {
  if (bytes < 8 || std::memcmp(packet, kIdMagic, 8) != 0) return LOWVOX_ERR_NOT_LOWVOX;
  if (bytes < 9) return LOWVOX_ERR_BAD_HEADER;
  // Tested before the exact length, so another version with a header of a different size is
  // reported as a version error, not as a bad header.
  if (packet[8] != kOggVersion) return LOWVOX_ERR_VERSION;
  if (bytes != kIdHeaderBytes) return LOWVOX_ERR_BAD_HEADER;
  const int flavor = packet[9];
  const int blockSamples = lowvox_block_samples(flavor);
  // The stored block size repeats what the flavor already implies; a packet where the two disagree
  // is refused.
  if (blockSamples < 0 || LoadU16(&packet[10]) != blockSamples) return LOWVOX_ERR_BAD_HEADER;
  header->version = packet[8];
  header->flavor = flavor;
  header->blockSamples = blockSamples;
  header->preSkip = LoadU16(&packet[12]);
  header->inputRate = LoadU32(&packet[14]);
  return LOWVOX_OK;
}

bool ValidComment(std::string_view keyValue) {
  const std::size_t equals = keyValue.find('=');
  // The position of the first '=' is also the key length, so 0 means an empty key.
  if (equals == std::string_view::npos || equals == 0) return false;
  for (std::size_t i = 0; i < equals; ++i) {
    const unsigned char c = static_cast<unsigned char>(keyValue[i]);
    if (c < 0x20 || c > 0x7D) return false;
  }
  // The value is free UTF-8 text, but a NUL would end the C string a reader hands out.
  return keyValue.find('\0') == std::string_view::npos;
}

std::size_t CommentHeaderBytes(std::string_view vendor, const std::vector<std::string>& comments) {
  // Magic, vendor length, vendor and comment count. A 6-byte vendor and the single comment "A=b"
  // take 8 + 4 + 6 + 4 + 4 + 3 = 29 bytes.
  std::size_t bytes = 8 + 4 + vendor.size() + 4;
  for (const std::string& c : comments) bytes += 4 + c.size();
  return bytes;
}

std::vector<uint8_t> PackCommentHeader(std::string_view vendor,
                                       const std::vector<std::string>& comments) {
  // The writes below have no bounds checks and rely on CommentHeaderBytes matching this layout
  // exactly.
  std::vector<uint8_t> out(CommentHeaderBytes(vendor, comments));
  uint8_t* p = out.data();
  std::memcpy(p, kCommentMagic, 8);
  p += 8;
  auto put_string = [&p](std::string_view s) {
    StoreU32(p, static_cast<uint32_t>(s.size()));
    std::memcpy(p + 4, s.data(), s.size());
    p += 4 + s.size();
  };
  put_string(vendor);
  StoreU32(p, static_cast<uint32_t>(comments.size()));
  p += 4;
  for (const std::string& c : comments) put_string(c);
  return out;
}

int ParseCommentHeader(const uint8_t* packet, std::size_t bytes, std::string* vendor,
                       std::vector<std::string>* comments) {
  // 16 bytes is the smallest header: magic, an empty vendor's length and a zero count.
  if (bytes > kMaxCommentHeaderBytes || bytes < 16 || std::memcmp(packet, kCommentMagic, 8) != 0) {
    return LOWVOX_ERR_BAD_HEADER;
  }
  std::size_t pos = 8;
  // Reads a length-prefixed string at pos; false when it runs past the packet or holds a NUL.
  auto get_string = [&](std::string* out) {
    if (bytes - pos < 4) return false;
    const uint32_t length = LoadU32(packet + pos);
    pos += 4;
    // Compared with the bytes left instead of adding length to pos, which could wrap; pos never
    // passes bytes, so the subtraction cannot.
    if (length > bytes - pos) return false;
    out->assign(reinterpret_cast<const char*>(packet + pos), length);
    pos += length;
    return out->find('\0') == std::string::npos;
  };
  std::string parsedVendor;
  if (!get_string(&parsedVendor) || bytes - pos < 4) return LOWVOX_ERR_BAD_HEADER;
  const uint32_t count = LoadU32(packet + pos);
  pos += 4;
  // Must come before the vector is sized, or a damaged count could ask for billions of strings.
  if (count > kMaxComments) return LOWVOX_ERR_BAD_HEADER;
  std::vector<std::string> parsed(count);
  for (std::string& c : parsed) {
    if (!get_string(&c)) return LOWVOX_ERR_BAD_HEADER;
  }
  if (pos != bytes) return LOWVOX_ERR_BAD_HEADER;
  *vendor = std::move(parsedVendor);
  *comments = std::move(parsed);
  return LOWVOX_OK;
}

// Takes no length, so the caller must supply all kLvxHeaderBytes bytes.
int ParseLvxHeader(const uint8_t* bytes, LvxHeader* header) {
  if (std::memcmp(bytes, kLvxMagic, 4) != 0) return LOWVOX_ERR_NOT_LOWVOX;
  if (bytes[4] != kLvxVersion) return LOWVOX_ERR_VERSION;
  if (bytes[5] > 1 || bytes[6] != 0 || bytes[7] != 0) return LOWVOX_ERR_BAD_HEADER;
  header->flavor = bytes[5];
  header->samples = LoadU32(bytes + 8);
  return LOWVOX_OK;
}

int64_t BlocksFor(int64_t samples, int blockSamples) {
  // Rounds up without adding to samples first, which could overflow near the top of the range.
  // With 320 samples a block, 641 samples give 2 + 1 = 3 blocks. blockSamples must not be zero.
  return samples / blockSamples + (samples % blockSamples != 0 ? 1 : 0);
}

}  // namespace lowvox::stream
