// Adaptive postfilter: an optional stage between the LP synthesis and the output high-pass that
// sharpens the pitch harmonics and the formants of the decoded speech, driven by each subframe's
// quantized LP filter and decoded pitch lag. The reference decoder output does not use it.
//
// Per 48-sample subframe of synthesized speech x:
//   1. long-term filter  y = (x + gp x[n-T]) / (1 + gp), T the lag among T0-1, T0, T0+1 whose
//      delayed signal correlates best with x, gp = 0.25 min(1, normalized correlation), 0 when
//      the correlation is not positive;
//   2. short-term filter A(z/0.55) / A(z/0.65);
//   3. tilt compensation 1 - 0.2 k1 z^-1, k1 = r(1)/r(0) of the first 20 samples of the
//      short-term filter's impulse response, used only for a low-pass tilt (k1 > 0);
//   4. gain control: the output is scaled toward the energy x had in the subframe, the gain
//      moving sample by sample, g = 0.9 g + 0.1 sqrt(E(x) / E(output)).
// The filter adds no delay. Sums are in double precision, every stored value is a float.
#pragma once

#include <cstdint>

#include "kernel/codec_constants.h"
#include "kernel/kernel_table.h"
#include "kernel/lp_filters.h"

namespace lowvox {

// Synthesized samples kept for the long-term filter: the longest decodable lag is 144, refined
// up to 145.
inline constexpr int32_t kPostfilterHistory = 145;

struct PostfilterState {
  float synthesisHistory[kPostfilterHistory];  // pre-postfilter speech, oldest first
  float numeratorMemory[kLpOrder];             // A(z/0.55) past inputs, oldest first
  float denominatorMemory[kLpOrder];           // 1/A(z/0.65) past outputs, oldest first
  float tiltMemory;                            // tilt filter input x[-1]
  float gain;                                  // gain-control factor, 1.0 after reset
};

void ResetPostfilter(PostfilterState& state);

// Filters one 48-sample subframe of synthesized speech in place. a: the subframe's LP vector
// (11 floats), t0: its integer pitch lag (19..144).
void PostfilterSubframe(PostfilterState& state, const float* a, int32_t t0, float* speech);

// The three subframes of a frame: aq holds three LP vectors back to back, t0 three lags, speech
// 144 samples filtered in place, then through section when it is given (SecondOrderFilter on the
// filtered samples, its memories rewritten), in the same loop.
void PostfilterFrame(PostfilterState& state, const float* aq, const int32_t* t0, float* speech,
                     const SecondOrderSection* section = nullptr);

// PostfilterFrame in steps, for a decoder that runs each subframe's short-term filter in the loop
// of the next subframe's synthesis, two independent recurrences that share one latency. The
// results are PostfilterFrame's:
//   PostfilterPipeline p;
//   StartPostfilterFrame(p, state, speech, section);
//   for each subframe s (up to three): synthesize it into speech + 48 s, running
//     PendingShortTerm(p) in the same loop when it is not null (SynthesisBesidePoleZero), then
//     AddPostfilterSubframe(p, a_s, t0_s);
//   FinishPostfilterFrame(p);
// Each subframe's gain control runs in the next one's short-term filter loop in turn. A frame's
// pipeline may also go on into the next frame's (ContinuePostfilterFrame instead of its
// FinishPostfilterFrame and the next one's StartPostfilterFrame): its last subframe's short-term
// filter and gain control then run beside the next frame's first two syntheses, with the same
// results.
struct PostfilterPipeline {
  PostfilterState* state;
  float* speech;
  const SecondOrderSection* section;
  SecondOrderSection sectionCopy;  // what section points to
  int32_t subframes;               // added so far in this frame
  float* pendingOut;   // where the gain control of the last subframe added writes its output
  int32_t tiltedSlot;  // the buffer of tilted the next short-term filter's tilt fills
  // The synthesized speech with its history in front.
  float history[kPostfilterHistory + kFrameLength];
  // The last subframe added: its long-term filter's output after the numerator memory, its
  // short-term filters, the short-term filter's output after the tilt filter's memory, the
  // first samples of its impulse response and the subframe's input energy.
  float longTerm[kLpOrder + kSubframeLength];
  float num[kLpSize], den[kLpSize];
  float shortTerm[1 + kSubframeLength];
  float impulse[kPostfilterImpulseLength];
  double inputEnergy;
  // The tilt filter's outputs of the last two subframes, for their gain controls.
  float tilted[2][kSubframeLength];
  PoleZeroJob shortTermJob;  // the last subframe's short-term filter, when hasShortTerm
  GainControlJob gainJob;    // the gain control of the subframe before it, when hasGain
  bool hasShortTerm;
  bool hasGain;
};

void StartPostfilterFrame(PostfilterPipeline& p, PostfilterState& state, float* speech,
                          const SecondOrderSection* section);
// The short-term filter to run beside the next synthesis, or null.
const PoleZeroJob* PendingShortTerm(const PostfilterPipeline& p);
void AddPostfilterSubframe(PostfilterPipeline& p, const float* a, int32_t t0);
void FinishPostfilterFrame(PostfilterPipeline& p);
// Goes on from a frame whose subframes were all added (and not finished) to the next frame,
// whose synthesized speech goes to speech. The earlier frame's speech is complete once the next
// frame's second subframe is synthesized (its gain control runs beside that synthesis); its
// memories' last values are those of the postfilter state and the section after the next
// frame's first synthesis (synthesis history, short-term filter memories, tilt memory) and
// after its second (the gain and the section's memories).
void ContinuePostfilterFrame(PostfilterPipeline& p, float* speech);

// True when every memory holds a finite value.
bool PostfilterIsFinite(const PostfilterState& state);

}  // namespace lowvox
