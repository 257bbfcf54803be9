// Shared helpers for the tests: fixed-seed randomness and fixture files. Header-only and free of
// GoogleTest, so the cross-built Windows test programs use them too.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace lowvox::test {

// A tiny xorshift generator, so every random case replays from its seed.
class XorShift {
 public:
  explicit XorShift(uint32_t seed) : state_(seed ? seed : 0x9e3779b9u) {}
  uint32_t Next() {
    state_ ^= state_ << 13;
    state_ ^= state_ >> 17;
    state_ ^= state_ << 5;
    return state_;
  }
  // Uniform in [lo, hi].
  int32_t Range(int32_t lo, int32_t hi) {
    return lo + static_cast<int32_t>(Next() % static_cast<uint32_t>(hi - lo + 1));
  }
  // Uniform in [-1, 1).
  double Uniform() { return (Next() >> 8) * (2.0 / 16777216.0) - 1.0; }

 private:
  uint32_t state_;
};

// Whether the golden vectors are being rewritten from this build (LOWVOX_REGENERATE_GOLDEN=1),
// which is done on purpose only, in a commit that says why.
inline bool RegeneratingGolden() {
  const char* regenerate = std::getenv("LOWVOX_REGENERATE_GOLDEN");
  return regenerate != nullptr && std::string(regenerate) == "1";
}

// Path of a file under tests/data (LOWVOX_TEST_DATA_DIR is set by the build).
inline std::string DataPath(const std::string& name) {
  return std::string(LOWVOX_TEST_DATA_DIR) + "/" + name;
}

// Reads a whole binary file; empty when it does not exist.
inline std::vector<uint8_t> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Samples of a 16-bit mono PCM WAV file: the data chunk, wherever it is.
inline std::vector<int16_t> ReadWavSamples(const std::string& path) {
  const std::vector<uint8_t> bytes = ReadFile(path);
  std::vector<int16_t> samples;
  if (bytes.size() < 12 || std::memcmp(bytes.data(), "RIFF", 4) != 0) return samples;
  size_t pos = 12;
  while (pos + 8 <= bytes.size()) {
    const uint32_t size = bytes[pos + 4] | bytes[pos + 5] << 8 | bytes[pos + 6] << 16 |
                          static_cast<uint32_t>(bytes[pos + 7]) << 24;
    if (std::memcmp(&bytes[pos], "data", 4) == 0) {
      const size_t end = std::min(bytes.size(), pos + 8 + static_cast<size_t>(size));
      for (size_t i = pos + 8; i + 1 < end; i += 2) {
        samples.push_back(static_cast<int16_t>(bytes[i] | bytes[i + 1] << 8));
      }
      break;
    }
    pos += 8 + static_cast<size_t>(size) + (size & 1);
  }
  return samples;
}

}  // namespace lowvox::test
