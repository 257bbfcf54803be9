// The library's frame step as training runs it: with candidate tables in place of the compiled
// ones, and an observer that keeps what the gain search of every subframe saw.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "bitstream/frame.h"
#include "encoder/encoder_state.h"
#include "encoder/frame_encoder.h"
#include "kernel/scratch_stack.h"
#include "trainer/codec_tables.h"

namespace lowvox::trainer {

inline constexpr int32_t kFrameSamples = 144;
inline constexpr int32_t kLookAhead = 120;  // the coded frame ends this many samples back

// Frames EncodeFrame needs to code n samples and the look-ahead behind them.
int32_t FramesFor(std::size_t samples);

// Candidate tables laid out as the encoder reads them.
class TableView {
 public:
  TableView(const LsfTables& lsf, const GainTable& gain);
  TableView(const TableView&) = delete;
  TableView& operator=(const TableView&) = delete;

  const EncoderTables& tables() const { return tables_; }
  const GainTable& gain() const { return gain_; }

 private:
  float mean_[10];
  std::unique_ptr<float[][2]> codebooks_[kSplits];
  const float (*codebookEntries_[kSplits])[2];
  int32_t sizes_[kSplits];
  std::unique_ptr<float[][2]> gainEntries_;
  GainTable gain_;
  EncoderTables tables_;
};

// What the gain search of one subframe sees, and what it chose.
struct GainRecord {
  float G[5];            // GainCorrelations
  float gPred;           // predicted fixed-codebook gain g'
  float gpIn;            // the limited unquantized pitch gain that places the search window
  float targetEnergy;    // sum of x^2 of the subframe's target
  float speechEnergy;    // sum of s^2 of the subframe's pre-processed speech
  float synthesisError;  // sum of (s - synthesized)^2 with the chosen gains
  int32_t resonance;     // the frame's resonance flag
  uint32_t index;        // entry chosen by the table search (0 in ideal-gain runs)
};

enum class GainMode {
  kTable,  // the codec's windowed search of the gain table
  kIdeal,  // unquantized gains: the best (gp, gc) of each subframe, gp and gamma kept within
           // the table's range; for a first look at the distribution of gains
};

// EncodeFrame with the tables of view. When records is given, one GainRecord per subframe is
// appended to it.
void EncodeTrainingFrame(ScratchStack& stack, EncoderState& state, const int16_t* pcm,
                         FrameParams& params, const TableView& view, GainMode mode,
                         std::vector<GainRecord>* records);

}  // namespace lowvox::trainer
