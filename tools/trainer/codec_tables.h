// The trainable code tables as plain values, so that training can run the quantizers with
// candidate tables instead of the ones compiled into the library.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

namespace lowvox::trainer {

inline constexpr int kSplits = 5;
inline constexpr int kSplitSizes[kSplits] = {64, 128, 128, 128, 32};
inline constexpr int kGainEntries = 128;

using Pair = std::array<float, 2>;

struct LsfTables {
  std::array<float, 10> mean{};
  std::array<std::vector<Pair>, kSplits> codebooks;  // codebooks[j][e]: residual of 2j, 2j+1
};

struct GainTable {
  std::array<Pair, kGainEntries> entries{};  // {gp, gamma}, ascending gp
};

// Entries whose values are part of the bitstream definition; training never moves them.
struct FixedEntry {
  int index;
  Pair value;
};

// The LSF mean vector (Hz, then 650 a[10]).
const std::array<float, 10>& GivenLsfMean();
// First, second and last entry of LSF split codebook j.
const std::vector<FixedEntry>& GivenLsfEntries(int split);
// The ten fixed gain codebook entries.
const std::vector<FixedEntry>& GivenGainEntries();

// The tables the library was built with.
LsfTables CompiledLsfTables();
GainTable CompiledGainTable();

}  // namespace lowvox::trainer
