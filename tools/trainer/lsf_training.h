// Training of the five LSF split codebooks on the residual of the predictive quantizer as it
// runs: the moving-average prediction uses the previous frame's quantized residual, so the
// targets depend on the codebook that is being designed (closed-loop design).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "trainer/codec_tables.h"
#include "trainer/corpus.h"
#include "trainer/lsf_distortion.h"

namespace lowvox::trainer {

// One analysed frame: the unquantized LSP vector and its LSF-domain form.
struct LsfFrame {
  std::array<float, 10> lsp;
  std::array<float, 10> lsf;
};
using LsfSequence = std::vector<LsfFrame>;  // the frames of one recording, in coding order

// The encoder's LP analysis over each recording (zero padded for the look-ahead).
std::vector<LsfSequence> AnalyzeLsf(const std::vector<Recording>& recordings, int threads,
                                    bool quiet);

struct LsfTrainingOptions {
  int32_t maxPasses = 80;   // closed-loop passes per split at most
  double tolerance = 1e-5;  // a pass must lower the distortion by this much (relative) ...
  int32_t patience = 4;     // ... within this many passes, or the split is done
  uint32_t seed = 1;
  int32_t threads = 1;
  bool quiet = false;
};

struct LsfSplitSummary {
  double openLoopRms = 0.0;    // Hz, the design on the first targets
  double closedLoopRms = 0.0;  // Hz, the quantizer as it runs with the final codebook
  int32_t passes = 0;
  int32_t bandPasses = 0;  // passes spent pulling entries back into the band
};

// Trains the free entries of all five codebooks (the mean vector and the given entries stay).
LsfTables TrainLsfTables(const std::vector<LsfSequence>& data, const LsfTrainingOptions& options,
                         std::array<LsfSplitSummary, kSplits>* summary);

// Spectral distortion of the whole quantizer (all splits, stabilization) with tables t.
DistortionStats EvaluateLsf(const LsfTables& t, const std::vector<LsfSequence>& data, int threads);

}  // namespace lowvox::trainer
