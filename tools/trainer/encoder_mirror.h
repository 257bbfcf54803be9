// The encoder's frame driver re-run step by step with candidate tables, for training.
//
// The library's EncodeFrame reads the tables it was compiled with. Training needs the same
// encoder with the tables it is building, and the quantities the gain search minimizes. So this
// file calls the library's own stages in the frame driver's order and replaces only the two
// table searches (LSF split search, gain search) by versions that take the tables as arguments.
// With the compiled tables it must code every frame exactly as EncodeFrame does; the trainer's
// `check` command and the tests hold it to that.
#pragma once

#include <cstdint>
#include <vector>

#include "bitstream/frame.h"
#include "encoder/encoder_state.h"
#include "kernel/scratch_stack.h"
#include "trainer/codec_tables.h"

namespace lowvox::trainer {

inline constexpr int32_t kFrameSamples = 144;
inline constexpr int32_t kLookAhead = 120;  // the coded frame ends this many samples back

// Frames EncodeFrame needs to code n samples and the look-ahead behind them.
int32_t FramesFor(std::size_t samples);

// Frame steps 1 to 5 of the driver: pre-processing, LP analysis and the LSP vector (lsp, 10
// floats; lpc, the frame's 11 LP coefficients). buf receives the 274-float analysis buffer.
// Updates the speech history, the pre-processing memory and nothing else.
void AnalyzeFrame(ScratchStack& stack, EncoderState& state, const int16_t* pcm, float* buf,
                  float* lpc, float* lsp);

// LSP vector -> the quantizer's LSF domain (nine frequencies in Hz, then 650 a[10]).
void LspToQuantizerDomain(const float* lsp, float* lsf);

// 1 when two neighbouring ones of the nine unquantized frequencies are closer than 60 Hz.
int32_t ResonanceFlag(const float* lsf);

// The LSF split search with the tables t: lsf (10, the quantizer domain) -> indices, the
// stabilized quantized LSF vector q (10) and the predictor memory update.
void QuantizeLsfWith(const LsfTables& t, float predictorMemory[10], const float* lsf,
                     uint32_t indices[5], float* q);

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

// The gain search with the table g; same arguments as QuantizeGains plus the table. Writes g'
// to *gPred when it is given.
uint32_t QuantizeGainsWith(const GainTable& g, const float* c, int32_t length, float& gp, float& gc,
                           const float* G, int32_t resonance, float predictorMemory[4],
                           float* gPred);

enum class GainMode {
  kTable,  // the codec's windowed search of the gain table
  kIdeal,  // unquantized gains: the best (gp, gc) of each subframe, gp and gamma kept within
           // the table's range; for a first look at the distribution of gains
};

struct MirrorTables {
  const LsfTables* lsf;
  const GainTable* gain;
  GainMode mode = GainMode::kTable;
};

// EncodeFrame with the given tables. When records is given, one GainRecord per subframe is
// appended to it.
void MirrorEncodeFrame(ScratchStack& stack, EncoderState& state, const int16_t* pcm,
                       FrameParams& params, const MirrorTables& tables,
                       std::vector<GainRecord>* records);

}  // namespace lowvox::trainer
