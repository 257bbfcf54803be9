// Closed-loop training of the 128-entry gain codebook: the real encoder runs with the current
// table, every subframe's gain correlations and predicted gain are kept, and each entry moves to
// the centroid, under the codec's own error measure, of the subframes that chose it.
#pragma once

#include <cstdint>
#include <vector>

#include "trainer/codec_tables.h"
#include "trainer/corpus.h"
#include "trainer/training_encoder.h"

namespace lowvox::trainer {

struct GainTrainingOptions {
  int32_t outerPasses = 20;         // encoder runs with an updated table at most
  int32_t innerPasses = 4;          // centroid passes on the statistics of one run
  int32_t patience = 2;             // encoder runs without improvement before stopping
  std::vector<double> levelsDb{0};  // input level changes the corpus is run at
  double weightFloor = 43200.0;     // subframe weight 1 / (target energy + floor)
  uint32_t seed = 1;
  int32_t threads = 1;
  bool quiet = false;
};

struct GainTrainingSummary {
  std::vector<double> runSnrDb;  // weighted-target SNR of each encoder run (table as it ran)
  std::vector<double> runSynthesisSegSnrDb;  // segmental SNR of the encoder's own synthesis
  double bestSnrDb = 0.0;
  double builtInSnrDb = 0.0;  // the table the trainer was built with, for comparison
  double builtInSynthesisSegSnrDb = 0.0;
  double idealSynthesisSegSnrDb = 0.0;  // with unquantized gains
  int32_t runs = 0;
  std::size_t subframes = 0;  // per run
  int32_t unusedEntries = 0;  // entries no subframe chose in the best run
};

// The rules every gain table keeps: the given entries at their indices, gp strictly ascending,
// gp <= 1.0 before entry 103 and above it from there on, entries 32..69 below 0.95 and 32..95
// below 1.2, gamma within [0.16154, 7.999].
bool GainTableKeepsRules(const GainTable& t);

// 10 log10(sum w |x|^2 / sum w |x - gp y1 - gc z|^2) of records coded with table t, the error of
// each taken from its correlations and the entry it chose (w as in the options).
double WeightedTargetSnrDb(const std::vector<GainRecord>& records, const GainTable& t,
                           double weightFloor);

// Segmental SNR of the encoder's synthesized speech against its pre-processed input, over
// subframes (limited to [-10, 35] dB; subframes with an RMS below 30 skipped).
double SynthesisSegmentalSnrDb(const std::vector<GainRecord>& records);

GainTable TrainGainTable(const std::vector<Recording>& recordings, const LsfTables& lsf,
                         const GainTrainingOptions& options, GainTrainingSummary* summary);

}  // namespace lowvox::trainer
