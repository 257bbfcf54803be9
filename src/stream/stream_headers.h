// The two header packets of a lowvox Ogg stream (identification and comments) and the legacy
// .lvx file header: packing and checked parsing, shared by the writer and the readers.
#ifndef LOWVOX_STREAM_STREAM_HEADERS_H
#define LOWVOX_STREAM_STREAM_HEADERS_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace lowvox::stream {

inline constexpr std::size_t kIdHeaderBytes = 18;
inline constexpr char kIdMagic[8] = {'L', 'o', 'w', 'v', 'o', 'x', 'H', 'd'};
inline constexpr char kCommentMagic[8] = {'L', 'o', 'w', 'v', 'o', 'x', 'T', 'g'};
inline constexpr int kOggVersion = 1;
// Readers refuse comment headers beyond these bounds; the writer never makes one.
inline constexpr std::size_t kMaxCommentHeaderBytes = 65536;
inline constexpr std::size_t kMaxComments = 1024;

inline constexpr std::size_t kLvxHeaderBytes = 12;
inline constexpr char kLvxMagic[4] = {'L', 'V', 'O', 'X'};
inline constexpr int kLvxVersion = 1;

// The largest block of any flavor, in bytes.
inline constexpr int kMaxBlockBytes = 29;

struct IdHeader {
  int version = kOggVersion;
  int flavor = 0;
  int blockSamples = 0;
  int preSkip = 0;
  uint32_t inputRate = 0;
};

uint32_t LoadU32(const uint8_t* p);
uint16_t LoadU16(const uint8_t* p);
void StoreU32(uint8_t* p, uint32_t v);
void StoreU16(uint8_t* p, uint16_t v);

std::array<uint8_t, kIdHeaderBytes> PackIdHeader(const IdHeader& header);
// LOWVOX_OK, or LOWVOX_ERR_NOT_LOWVOX (no magic), LOWVOX_ERR_VERSION, LOWVOX_ERR_BAD_HEADER.
int ParseIdHeader(const uint8_t* packet, std::size_t bytes, IdHeader* header);

// A comment the writer accepts: a non-empty key of printable ASCII without '=', then '='.
bool ValidComment(std::string_view keyValue);
// Bytes the comment header takes with these contents.
std::size_t CommentHeaderBytes(std::string_view vendor, const std::vector<std::string>& comments);
std::vector<uint8_t> PackCommentHeader(std::string_view vendor,
                                       const std::vector<std::string>& comments);
// LOWVOX_OK or LOWVOX_ERR_BAD_HEADER (wrong magic, lengths beyond the packet, limits exceeded,
// a NUL inside a string).
int ParseCommentHeader(const uint8_t* packet, std::size_t bytes, std::string* vendor,
                       std::vector<std::string>* comments);

struct LvxHeader {
  int flavor = 0;
  uint32_t samples = 0;
};
// LOWVOX_OK, LOWVOX_ERR_NOT_LOWVOX, LOWVOX_ERR_VERSION or LOWVOX_ERR_BAD_HEADER.
int ParseLvxHeader(const uint8_t* bytes, LvxHeader* header);

// Blocks needed to hold `samples` decoded samples: ceil(samples / blockSamples).
int64_t BlocksFor(int64_t samples, int blockSamples);

}  // namespace lowvox::stream

#endif  // LOWVOX_STREAM_STREAM_HEADERS_H
