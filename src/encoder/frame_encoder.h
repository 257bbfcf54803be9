// The encoder's frame driver.
#pragma once

#include <cstdint>

#include "bitstream/frame.h"
#include "encoder/encoder_state.h"
#include "encoder/lsf_quantizer.h"
#include "kernel/scratch_stack.h"

namespace lowvox {

// The code tables the encoder searches. Tables other than the built-in ones are for training
// new ones: a decoder only understands the bytes coded with the tables it was built with.
struct EncoderTables {
  LsfCodeTables lsf;
  const float (*gainCodebook)[2];  // 128 entries {gp, gamma}, ascending gp
};

// The compiled tables.
const EncoderTables& BuiltInEncoderTables();

// What the LSF quantizer of a frame saw and chose. The split search weighs every element alike,
// so the target is all it minimizes over.
struct LsfObservation {
  const float* lsp;         // 10: the frame's unquantized LSP vector
  const float* target;      // 10: the quantizer's target (LsfQuantizerTarget)
  const float* lspq;        // 10: the quantized LSP vector
  const uint32_t* indices;  // 5: the split indices
  int32_t resonance;
};

// What the gain search of a subframe saw and chose.
struct GainObservation {
  int32_t subframe;
  const float* G;            // 5: the gain correlations it minimized over
  float predictedGain;       // g', which the table's gamma values scale
  float gpIn;                // the limited unquantized pitch gain that placed the search window
  const float* target;       // 48: the subframe's weighted target x
  const float* speech;       // 48: the subframe's pre-processed speech
  const float* synthesized;  // 48: the speech synthesized with the chosen gains
  const float* y1;           // 48: the filtered adaptive vector
  const float* z;            // 48: the filtered code vector
  float gp;                  // chosen gains
  float gc;
  uint32_t gainIndex;
  int32_t resonance;
};

// Told what the frame step searched. Every member has a default that does nothing.
class EncoderObserver {
 public:
  virtual ~EncoderObserver() = default;
  virtual void OnLsf(const LsfObservation&) {}
  // Offered before each subframe's gain search, with the code vector c (48), the correlations G
  // (5) and the limited pitch gain in gp. Returning true replaces the table search: gp and gc
  // are then the observer's, it has updated predictorMemory and set predictedGain, and the gain
  // field is coded as 0. For studying gains outside any table.
  virtual bool ReplaceGains(const float* /*c*/, const float* /*G*/, int32_t /*resonance*/,
                            float& /*gp*/, float& /*gc*/, float* /*predictorMemory*/,
                            float& /*predictedGain*/) {
    return false;
  }
  virtual void OnGains(const GainObservation&) {}
};

// Options of one frame step; a null config, or a default one, is the reference encoder.
struct EncodeFrameConfig {
  const EncoderTables* tables = nullptr;  // null: the built-in tables
  EncoderObserver* observer = nullptr;    // null: nobody is told
  // LOWVOX_COMPLEXITY_MIN..MAX. 0: the reference search. 1: deeper fixed-codebook searches (same
  // bitstream): the best few fixed-codebook candidates are each coded with their quantized gains
  // and the one of lowest weighted error is kept; at 8.5 kbit/s the candidates include the
  // six-pulse result refined by a pulse-pair re-search. -1 (LOWVOX_COMPLEXITY_FAST): the fast
  // search (same bitstream): kFastFcbSearch (fewer track orders and first pulses, fewer
  // candidate positions); the open-loop pitch estimate from even lags refined around the best
  // one (OpenLoopPitchFast), on speech weighted by A(z/0.9) and a fixed low-pass; fewer
  // closed-loop correlations (see AdaptiveCodebookSearch); and the coding error that carries
  // into the next target from the filtered residual less a convolution of the excitation, not
  // from a synthesis of the speech. A little more coding error.
  int32_t complexity = 0;
};

// Codes 144 new samples (the frame ending 120 samples before the newest one) into fields 1..20
// of params; params.mode (set by the caller) selects the fixed codebook.
void EncodeFrame(ScratchStack& stack, EncoderState& state, const int16_t* pcm, FrameParams& params,
                 const EncodeFrameConfig* config = nullptr);

// The frame step's first stage: pre-processing of the 144 new samples into speechBuffer (274:
// the speech history, then the new samples; the speech history and the high-pass memory move
// on), the LP analysis of the newest 240 samples into r (11, autocorrelation) and lpc (11), and
// its LSP vector lsp (10). previousLsp is read (for the root search) but not updated.
inline constexpr int32_t kAnalysisBufferFloats = kSpeechHistory + 144;
void AnalyzeFrame(ScratchStack& stack, EncoderState& state, const int16_t* pcm, float* speechBuffer,
                  float* r, float* lpc, float* lsp);

// Closed-loop lag range [tMin, tMax] of a subframe.
struct LagRange {
  int32_t tMin;
  int32_t tMax;
};

// Subframe 0: 7 lags around the open-loop lag, kept inside 20..143.
LagRange FirstSubframeLagRange(int32_t openLoopLag);

// Subframes 1 and 2: 10 lags from 5 below subframe 0's integer lag, kept inside 20..143. This is
// the window the decoder derives from the decoded first delay.
LagRange LaterSubframeLagRange(int32_t firstLag);

// Pitch field of subframe s for the delay t0 + frac/3: absolute (8 bits) in subframe 0, relative
// to the window's tMin (5 bits) in subframes 1 and 2.
uint32_t EncodePitchIndex(int32_t subframe, int32_t t0, int32_t frac, int32_t tMin);

// The unquantized pitch gain limited to 0..1.2, and to 0.95 in a resonant frame.
float LimitPitchGain(float gp, int32_t resonance);

// The fixed-codebook step of a subframe, chosen by mode: the search of the mode (the six-pulse
// search first turns res, the LP residual, into the long-term prediction residual with the
// adaptive vector v and the limited pitch gain gp), then the code vector c from the prototype p
// and the filtered code vector z from the filtered prototype hp. d (in/out) is the target
// correlation; res is used as work space. All vectors 48 floats. fast picks the fast search.
void SearchFixedCodebook(ScratchStack& stack, uint32_t mode, float gp, const float* v, float* res,
                         float* d, const float* p, const float* hp, uint32_t fcbIndex[3], float* c,
                         float* z, bool fast = false);

// What the fixed-codebook and gain step of a subframe reads.
struct InnovationInputs {
  uint32_t mode;
  const float* x;   // 48: target
  const float* y1;  // 48: filtered adaptive vector
  const float* v;   // 48: adaptive vector
  const float* p;   // 48: pulse prototype
  const float* hp;  // 48: filtered pulse prototype
  int32_t resonance;
  const float (*gainCodebook)[2];  // null: built-in
};

// The fixed-codebook search and the gain search of a subframe at a complexity level. gp comes in
// as the limited pitch gain and leaves quantized; G holds G[0], G[1] on entry and all five of
// the chosen code vector on return; res and d as for SearchFixedCodebook; c and z receive the
// chosen code vector and its filtered version; predictorMemory is updated. Returns the gain
// index.
uint32_t CodeInnovation(ScratchStack& stack, int32_t complexity, const InnovationInputs& in,
                        float* res, float* d, float& gp, float& gc, float* G,
                        float predictorMemory[4], uint32_t fcbIndex[3], float* c, float* z);

// The weighted error || x - gp y1 - gc z ||^2 of a subframe (48-vectors).
double WeightedError(const float* x, const float* y1, const float* z, float gp, float gc);

}  // namespace lowvox
