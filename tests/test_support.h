// Shared helpers for the tests: fixed-seed randomness and fixture files.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "kernel/scratch_stack.h"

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

// A fixture owning a scratch area; every test must leave the stack where it found it.
class ScratchTest : public ::testing::Test {
 protected:
  void SetUp() override { SelectScratchArea(stack_, area_); }
  void TearDown() override { EXPECT_EQ(stack_.top, &area_.data[kScratchAreaFloats - 1]); }
  ScratchArea area_{};
  ScratchStack stack_;
};

// Path of a file under tests/data.
std::string DataPath(const std::string& name);

// Reads a whole binary file; empty when it does not exist.
std::vector<uint8_t> ReadFile(const std::string& path);

// Samples of a 16-bit mono PCM WAV file (the canonical 44-byte header or any chunk layout).
std::vector<int16_t> ReadWavSamples(const std::string& path);

}  // namespace lowvox::test
