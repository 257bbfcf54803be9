// How far the LSF decoder can be driven by the tables: interval bounds on every element of the
// decoded vector over all index sequences and all patterns of lost frames.
#pragma once

#include <array>
#include <cstdint>

#include "trainer/codec_tables.h"

namespace lowvox::trainer {

struct LsfReach {
  std::array<double, 10> memoryLow{}, memoryHigh{};  // predictor memory (the residual kept)
  std::array<double, 10> sumLow{}, sumHigh{};        // the decoded sum before stabilization
  std::array<double, 10> outLow{}, outHigh{};        // after reordering and the 50 Hz spacing
  int32_t iterations = 0;
};

// Smallest intervals closed under the good-frame and the lost-frame update, from the reset
// state. The reordering pass and the spacing step are monotone in every input, so applying them
// to the interval ends bounds their output.
LsfReach BoundLsfReach(const LsfTables& t);

}  // namespace lowvox::trainer
