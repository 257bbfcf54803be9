// Synthesis of one 144-sample frame from its parameter record.
#pragma once

#include <cstdint>

#include "bitstream/frame.h"
#include "decoder/decoder_state.h"
#include "decoder/postfilter.h"
#include "kernel/adaptive_codebook.h"
#include "kernel/codec_constants.h"
#include "kernel/scratch_stack.h"

namespace lowvox {

// One output sample: speech + 0.5 truncated toward zero (so positive values round half up and
// negative ones move up: -1.7 gives -1, -0.6 gives 0) and clipped to [-32768, 32767]. Infinite
// values clip, NaN gives 0.
int16_t RoundToPcm(float speech);

// What a frame was synthesized from, and the synthesized speech before rounding (for training the
// enhancer on exactly what the decoder gives it).
struct DecodedFrameInfo {
  float aq[3 * kLpSize];  // the three subframes' LP vectors
  int32_t t0[3];
  int32_t frac[3];
  float gp[3];
  float gc[3];
  uint32_t mode;
  float speech[kFrameLength];  // after the output high-pass (and the postfilter if it is on)
};

// Decodes params into 144 PCM samples. lostFlag = 1 rebuilds a lost frame from the parameters of
// the next good frame. Memories that overflow to infinity or NaN are cleared at the end of the
// frame (ClearNonFiniteMemories), so the output stays defined and the decoder recovers. With the
// enhancer on, each subframe of the output passes EnhanceSubframe with the lag, gains and filter
// the decoder used for it. info, when given, receives the frame's synthesis parameters and its
// speech before the enhancer.
void DecodeFrame(ScratchStack& stack, DecoderState& state, const FrameParams& params, int16_t* pcm,
                 int32_t lostFlag, DecodedFrameInfo* info = nullptr);

// What of a frame is formed ahead, while the frame before it is decoded.
struct FrameAhead {
  float aq[kSubframesPerFrame * kLpSize];  // the three subframes' LP vectors
  bool filtersDecoded = false;
  // Without the postfilter, the pulse prototypes and the first subframe's adaptive vector are
  // formed in the previous frame's last synthesis loop; then the excitation holds the history
  // and that vector, and the first lag is decoded.
  bool prototypesFormed = false;
  bool historyCleared = false;  // the previous frame cleared its memories after that
  PitchLag firstLag;
  float prototypes[kSubframesPerFrame * kSubframeLength];
  float excitation[kExcitationHistory + kSubframeLength];
  // With the postfilter, the previous frame's pipeline goes on into this frame: that frame's
  // last subframe is completed here, its speech converted into its samples.
  bool postfilterContinues = false;
  float* previousSpeech = nullptr;
  int16_t* previousPcm = nullptr;
  float speech[kFrameLength];  // this frame's speech, kept until the next frame completes it
};

// What a run of frames shares: the postfilter pipeline carried from frame to frame, and for a
// frame it is carried into, the state the frame started from and the previous frame's last
// postfilter and high-pass memories, in case those turn out to need clearing (then the frame is
// decoded again from that state, the memories cleared).
struct FrameRunWork {
  PostfilterPipeline postfilter;
  DecoderState start;
  PostfilterState previousEnd;
  float previousHighPass[4];  // input memories, then output memories
};

// The frame that follows the one being decoded.
struct NextFrame {
  const FrameParams* params;
  int32_t lostFlag;
  FrameAhead* ahead;  // receives what is formed of it
};

// DecodeFrame for a run of frames (the same outputs and states, frame by frame). A frame uses
// what own holds of it; when next is given, the next frame's LSF decode and interpolation run
// right after this frame's (they read only the bitstream and the LSF decoder's state), and
// without the postfilter its pulse prototypes' filters run beside this frame's last synthesis,
// whose recurrence has the latency of theirs: their serial chains overlap this frame's. With the
// postfilter, this frame's last subframe goes on in the pipeline into the next frame (its
// short-term filter beside the next frame's first synthesis, its gain control beside the
// second), which completes this frame's samples.
void DecodeFrameBeforeNext(ScratchStack& stack, DecoderState& state, const FrameParams& params,
                           int16_t* pcm, int32_t lostFlag, FrameAhead& own, const NextFrame* next,
                           FrameRunWork& work);

}  // namespace lowvox
