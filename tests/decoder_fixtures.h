// The decoder's golden fixtures shared by the output-stage tests (postfilter, learned
// enhancement): the committed coded speech of tests/data, its decoded PCM files, the loss pattern
// of the lossy vectors, and the frame energy their checks compare.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "lowvox/lowvox.hpp"
#include "test_support.h"

namespace lowvox::test::golden {

inline constexpr std::size_t kFrame = 144;

struct Fixture {
  const char* speech;
  Flavor flavor;
};
inline constexpr Fixture kFixtures[] = {
    {"speech_en_us", Flavor::k6500},
    {"speech_en_us", Flavor::k8500},
    {"speech_it_it", Flavor::k6500},
    {"speech_it_it", Flavor::k8500},
};

// The file of tests/data holding a fixture's data, e.g. speech_en_us.flavor0.decoded.pcm.
inline std::string Name(const Fixture& f, const std::string& suffix) {
  return std::string(f.speech) + ".flavor" + std::to_string(static_cast<int>(f.flavor)) + suffix;
}

// Headerless 16-bit little-endian PCM.
inline std::vector<int16_t> ReadPcm(const std::string& path) {
  const std::vector<uint8_t> bytes = ReadFile(path);
  std::vector<int16_t> pcm(bytes.size() / 2);
  for (std::size_t i = 0; i < pcm.size(); ++i) {
    pcm[i] = static_cast<int16_t>(bytes[2 * i] | bytes[2 * i + 1] << 8);
  }
  return pcm;
}

inline void WritePcm(const std::string& path, const std::vector<int16_t>& pcm) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  for (int16_t s : pcm) {
    const char b[2] = {static_cast<char>(s & 0xFF), static_cast<char>((s >> 8) & 0xFF)};
    out.write(b, 2);
  }
  ASSERT_TRUE(out.good()) << path;
}

// Frame k of the stream is lost when lost(k); the lossy golden vectors use SomeLoss.
inline bool NoLoss(std::size_t) {
  return false;
}
inline bool SomeLoss(std::size_t k) {
  return k % 11 == 5 || (k >= 40 && k < 44);
}

inline double Energy(const int16_t* x, std::size_t n) {
  double e = 0;
  for (std::size_t i = 0; i < n; ++i) e += static_cast<double>(x[i]) * x[i];
  return e;
}

}  // namespace lowvox::test::golden
