/*
 * Turns fixture names into paths, paths into raw bytes, and RIFF bytes into 16-bit samples. Errors
 * are not reported separately: an unopened file and one without a data chunk both give an empty
 * vector.
 */
#include "test_support.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>

namespace lowvox::test {

std::string DataPath(const std::string& name) { return std::string(LOWVOX_TEST_DATA_DIR) + "/" + name; }

std::vector<uint8_t> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<int16_t> ReadWavSamples(const std::string& path) {
  const std::vector<uint8_t> bytes = ReadFile(path);
  std::vector<int16_t> samples;
  if (bytes.size() < 12 || std::memcmp(bytes.data(), "RIFF", 4) != 0) return samples;
  size_t pos = 12;
  while (pos + 8 <= bytes.size()) {
    const uint32_t size = bytes[pos + 4] | bytes[pos + 5] << 8 | bytes[pos + 6] << 16 |
                          static_cast<uint32_t>(bytes[pos + 7]) << 24;
    if (std::memcmp(&bytes[pos], "data", 4) == 0) {
      // Clamps a declared size that runs past the file, so a truncated recording yields the
      // samples present.
      const size_t end = std::min(bytes.size(), pos + 8 + static_cast<size_t>(size));
      // An odd trailing byte is dropped.
      for (size_t i = pos + 8; i + 1 < end; i += 2) {
        samples.push_back(static_cast<int16_t>(bytes[i] | bytes[i + 1] << 8));
      }
      break;
    }
    // Chunks are padded to even length: size 5 advances 14 bytes.
    pos += 8 + size + (size & 1);
  }
  return samples;
}

}  // namespace lowvox::test
