// The trainer's only source of randomness: a seeded xorshift, so a run replays from its seed.
#pragma once

#include <cstdint>

namespace lowvox::trainer {

inline uint32_t NextRandom(uint32_t& state) {
  if (state == 0) state = 0x9e3779b9u;
  state ^= state << 13;
  state ^= state >> 17;
  state ^= state << 5;
  return state;
}

// Uniform in [0, 1).
inline double UniformRandom(uint32_t& state) {
  return (NextRandom(state) >> 8) / 16777216.0;
}

}  // namespace lowvox::trainer
