#include "decoder/frame_decoder.h"

#include <algorithm>
#include <cmath>

#include "codebook/pulse_codebook.h"
#include "decoder/enhancer.h"
#include "decoder/postfilter.h"
#include "kernel/adaptive_codebook.h"
#include "kernel/gain_decoder.h"
#include "kernel/kernel_table.h"
#include "kernel/lp_filters.h"
#include "kernel/lsf_decoder.h"
#include "kernel/lsp.h"
#include "kernel/vector_ops.h"

namespace lowvox {

namespace {

constexpr int32_t kExcitationBuffer = kExcitationHistory + kFrameLength;  // 298

// Output high-pass: 6 dB down at 50 Hz, about 0.25 dB below unity from 100 Hz upward. The
// denominator is 1 - 1.9330735 z^-1 + 0.935892 z^-2 (negated in the table; a[0] is not read).
constexpr float kOutputHighPassB[3] = {0.9398058f, -1.8795834f, 0.9398058f};
constexpr float kOutputHighPassA[3] = {1.0f, 1.9330735f, -0.935892f};

// Innovation attenuation: in voiced speech part of the fixed-codebook contribution is kept out
// of the synthesis filter (but not out of the excitation history).
constexpr float kAttenuationGpWeight = 0.5f;
constexpr float kAttenuationCeiling = 0.4f;
constexpr float kAttenuationKeep = 0.7f;
constexpr float kAttenuationRise = 0.3f;

// A subframe's gains: the pitch gain, the fixed-codebook gain, and the fixed-codebook gain the
// synthesis input carries after the innovation attenuation.
struct SubframeGains {
  float gp;
  float gc;
  float synthesisCodeGain;
};

// Subframe s's front end, which reads nothing the synthesis writes: its pulse prototype is
// sharpened by its lag, its code vector built into codes + 48 s (random pulses for a lost frame),
// its gains decoded and the attenuation state stepped.
void DecodeSubframeFront(DecoderState& state, const SubframeParams& sub, uint32_t mode,
                         int32_t lostFlag, int32_t s, int32_t pitchLag, float* prototypes,
                         float* codes, SubframeGains& gains) {
  float* p = prototypes + kSubframeLength * s;
  float* c = codes + kSubframeLength * s;
  SharpenPulsePrototype(p, pitchLag);

  uint32_t indices[3];
  for (int32_t k = 0; k < 3; ++k) {
    // A lost frame draws its pulses at random, sign-extended like any 16-bit value.
    indices[k] = lostFlag == 0
                     ? sub.fcbIndex[k]
                     : static_cast<uint32_t>(static_cast<int32_t>(NextRandom(state.randomState)));
  }
  if (mode == 0) {
    BuildCodeVector6Pulse(indices, p, c);
  } else {
    BuildCodeVector3Pulse(indices, p, c);
  }

  float gp = 0.0f, gc = 0.0f;
  DecodeGains(state.gain, sub.gainIndex, c, kSubframeLength, gp, gc, lostFlag, kSubframeLength * s);

  // S follows the pitch gain: a slow rise, an immediate fall.
  float t = static_cast<float>(static_cast<double>(gp) * gp * kAttenuationGpWeight);
  if (t > kAttenuationCeiling) t = kAttenuationCeiling;
  float attenuation = static_cast<float>(static_cast<double>(kAttenuationKeep) * state.attenuation +
                                         static_cast<double>(kAttenuationRise) * t);
  if (attenuation > t) attenuation = t;
  state.attenuation = attenuation;
  gains.gp = gp;
  gains.gc = gc;
  gains.synthesisCodeGain = static_cast<float>(static_cast<double>(gc) * attenuation);
}

// The frame's LSF decode, then the interpolated LP vectors of its subframes; the decoded LSP
// vector becomes the last one.
void DecodeFilters(DecoderState& state, const FrameParams& params, int32_t lostFlag, float* aq) {
  float lsp[kLspSize];
  DecodeLsf(state.lsf, params.lsfIndex, lsp, lostFlag);
  InterpolateLsp(lsp, state.previousLsp, aq, kSubframesPerFrame);
  CopyVector(lsp, state.previousLsp, kLspSize);
}

// The three subframes' pulse prototypes depend only on their filters and lags: their recurrences
// run together, and the first subframe's adaptive vector (at buffer + 154, lag) is formed in
// their loop.
void FormPrototypes(const float* aq, PitchLag lag, float* buffer, float* prototypes) {
  float taps[20];
  float* first = buffer + kExcitationHistory;
  const int32_t offset = AdaptiveVectorTaps(lag.t0, lag.frac, taps);
  FilterPulsePrototypes(aq, kSubframesPerFrame, prototypes, first + offset, first, taps);
}

bool AllFinite(const float* x, int32_t n) {
  bool finite = true;
  for (int32_t i = 0; i < n; ++i) finite &= std::isfinite(x[i]);
  return finite;
}

// Decodes the frame; returns false when the previous frame's carried postfilter memories turned
// out to need clearing, so that the frame must be decoded again (DecodeFrameBeforeNext).
bool DecodeFrameWith(ScratchStack& stack, DecoderState& state, const FrameParams& params,
                     int16_t* pcm, int32_t lostFlag, DecodedFrameInfo* info, FrameAhead* own,
                     const NextFrame* next, FrameRunWork* work) {
  ScratchMark mark(stack);
  const bool continued = own != nullptr && own->postfilterContinues;
  if (continued) work->start = state;
  // With the postfilter and a next frame, this frame's pipeline goes on into that frame's.
  const bool carryOn =
      next != nullptr && work != nullptr && state.postfilterOn && !state.enhancerOn;

  const uint32_t mode = lostFlag == 0 ? params.mode : state.lastMode;
  state.lastMode = mode;

  float* aq = ScratchAlloc(stack, kSubframesPerFrame * kLpSize);
  float* speech =
      own != nullptr ? own->speech : ScratchAlloc(stack, kSubframesPerFrame * kSubframeLength);

  if (own != nullptr && own->filtersDecoded) {
    CopyVector(own->aq, aq, kSubframesPerFrame * kLpSize);
  } else {
    DecodeFilters(state, params, lostFlag, aq);
  }
  if (next != nullptr) {
    DecodeFilters(state, *next->params, next->lostFlag, next->ahead->aq);
    next->ahead->filtersDecoded = true;
  }
  // The next frame's prototypes go beside this frame's last synthesis when nothing follows
  // that synthesis in the same loop.
  FrameAhead* formNext = next != nullptr && !state.postfilterOn ? next->ahead : nullptr;

  // The frame's excitation follows its history; subframe s starts at buffer + 154 + 48 s.
  float* buffer = ScratchAlloc(stack, kExcitationBuffer);
  float* prototypes = ScratchAlloc(stack, kSubframesPerFrame * kSubframeLength);
  PitchLag lag;
  if (own != nullptr && own->prototypesFormed) {
    lag = own->firstLag;
    std::copy_n(own->prototypes, kSubframesPerFrame * kSubframeLength, prototypes);
    std::copy_n(own->excitation, kExcitationHistory + kSubframeLength, buffer);
    if (own->historyCleared) {
      // The history the first adaptive vector was formed from was cleared since: form it again
      // (with the prototypes, the same values again).
      std::copy_n(state.excitationHistory, kExcitationHistory, buffer);
      FormPrototypes(aq, lag, buffer, prototypes);
    }
  } else {
    std::copy_n(state.excitationHistory, kExcitationHistory, buffer);
    lag = DecodePitchLag(state.pitch, 0, params.subframe[0].pitchIndex, lostFlag);
    FormPrototypes(aq, lag, buffer, prototypes);
  }
  int32_t pitchLags[kSubframesPerFrame];  // integer lags, for the postfilter
  int32_t pitchFractions[kSubframesPerFrame];
  float pitchGains[kSubframesPerFrame], codeGains[kSubframesPerFrame];  // for the enhancer
  const SecondOrderSection outputHighPass = {kOutputHighPassA, kOutputHighPassB,
                                             state.outputFilterInput, state.outputFilterOutput};
  // With the postfilter, each subframe's short-term postfilter runs in the next subframe's
  // synthesis loop, and the output high-pass in the postfilter's gain control.
  PostfilterPipeline localPostfilter;
  PostfilterPipeline& postfilter = work != nullptr ? work->postfilter : localPostfilter;
  if (continued) {
    ContinuePostfilterFrame(postfilter, speech);
  } else if (state.postfilterOn) {
    StartPostfilterFrame(postfilter, state.postfilter, speech, &outputHighPass);
  }
  bool previousFinite = true;  // the carried memories' last values

  // Each subframe's code vector and gains depend only on the bitstream, its prototype and the
  // gain and attenuation states, not on the synthesis: all three are formed before the first
  // synthesis, so that the later subframes' serial chains (energy, log10, pow) run in the shadow
  // of the synthesis recurrence instead of between two syntheses.
  float* codes = ScratchAlloc(stack, kSubframesPerFrame * kSubframeLength);
  SubframeGains gains[kSubframesPerFrame];
  PitchLag lags[kSubframesPerFrame];
  lags[0] = lag;
  for (int32_t s = 0; s < kSubframesPerFrame; ++s) {
    if (s > 0) lags[s] = DecodePitchLag(state.pitch, s, params.subframe[s].pitchIndex, lostFlag);
    pitchLags[s] = lags[s].t0;
    pitchFractions[s] = lags[s].frac;
    DecodeSubframeFront(state, params.subframe[s], mode, lostFlag, s, lags[s].t0, prototypes, codes,
                        gains[s]);
  }
  for (int32_t s = 0; s < kSubframesPerFrame; ++s) {
    const float* a = aq + kLpSize * s;
    float* e = buffer + kExcitationHistory + kSubframeLength * s;  // holds the adaptive vector
    float* c = codes + kSubframeLength * s;
    const float gp = gains[s].gp;
    CombineExcitation(e, c, gp, gains[s].gc, kSubframeLength);
    pitchGains[s] = gp;
    codeGains[s] = gains[s].gc;
    const float g = gains[s].synthesisCodeGain;

    // Synthesis input gp v + (1 - S) gc c, written over the code vector.
    for (int32_t j = 0; j < kSubframeLength; ++j) {
      c[j] = static_cast<float>(static_cast<double>(e[j]) - static_cast<double>(g) * c[j]);
    }
    float* out = speech + kSubframeLength * s;
    // Without the postfilter the output high-pass follows the synthesis directly, so it runs
    // inside the synthesis loop, one sample behind, with the same operations in the same order.
    const SecondOrderSection* highPass = state.postfilterOn ? nullptr : &outputHighPass;
    const PoleZeroJob* shortTerm = state.postfilterOn ? PendingShortTerm(postfilter) : nullptr;
    if (s + 1 < kSubframesPerFrame) {
      lag = lags[s + 1];
      // This subframe's excitation is complete, so the next one's adaptive vector can be formed
      // inside the synthesis loop, in the shadow of its recurrence.
      float taps[20];
      float* next = e + kSubframeLength;
      const int32_t offset = AdaptiveVectorTaps(lag.t0, lag.frac, taps);
      if (shortTerm != nullptr) {
        const bool pairs = OutputsMayBePaired(next, next + offset, 20);
        Kernels().synthesisBesidePoleZero(a, c, out, kSubframeLength, state.synthesisMemory,
                                          next + offset, next, taps, pairs, *shortTerm);
      } else {
        SynthesisFilterWithFir20(a, c, out, kSubframeLength, state.synthesisMemory, next + offset,
                                 next, taps, highPass);
      }
    } else if (highPass != nullptr && formNext != nullptr) {
      // The excitation is complete: the next frame's history is known, and its prototypes'
      // filters and first adaptive vector go in lanes beside this synthesis and its output
      // high-pass (SynthesisFilterThenSection's operations).
      const FrameParams& nextParams = *next->params;
      formNext->firstLag =
          DecodePitchLag(state.pitch, 0, nextParams.subframe[0].pitchIndex, next->lostFlag);
      std::copy_n(buffer + kFrameLength, kExcitationHistory, formNext->excitation);
      float taps[20];
      float* first = formNext->excitation + kExcitationHistory;
      const int32_t offset =
          AdaptiveVectorTaps(formNext->firstLag.t0, formNext->firstLag.frac, taps);
      const FilterLane synthesis{a, c, out, state.synthesisMemory};
      FilterPulsePrototypesBeside(formNext->aq, kSubframesPerFrame, formNext->prototypes,
                                  first + offset, first, taps, synthesis, highPass);
      formNext->prototypesFormed = true;
      formNext->historyCleared = false;
    } else if (highPass != nullptr) {
      SynthesisFilterThenSection(a, c, out, kSubframeLength, state.synthesisMemory, *highPass);
    } else if (shortTerm != nullptr) {
      Kernels().synthesisBesidePoleZero(a, c, out, kSubframeLength, state.synthesisMemory, nullptr,
                                        nullptr, nullptr, false, *shortTerm);
    } else {
      SynthesisFilter(stack, a, kLpOrder, c, out, kSubframeLength, state.synthesisMemory, 1);
    }
    if (continued && s == 1) {
      // The previous frame's gain control ran beside this synthesis: its samples are complete,
      // and so are its last gain and high-pass memories.
      work->previousEnd.gain = state.postfilter.gain;
      std::copy_n(state.outputFilterInput, 2, work->previousHighPass);
      std::copy_n(state.outputFilterOutput, 2, work->previousHighPass + 2);
      previousFinite &=
          AllFinite(work->previousHighPass, 4) && PostfilterIsFinite(work->previousEnd);
      Kernels().toPcm(own->previousSpeech, own->previousPcm, kFrameLength);
    }
    if (state.postfilterOn) AddPostfilterSubframe(postfilter, a, pitchLags[s]);
    if (continued && s == 0) {
      // The previous frame's short-term filter ran beside this synthesis and its tilt in the
      // call above: those memories hold their last values, and the history in front of this
      // frame is its last synthesized speech.
      PostfilterState& end = work->previousEnd;
      std::copy_n(postfilter.history, kPostfilterHistory, end.synthesisHistory);
      std::copy_n(state.postfilter.numeratorMemory, kLpOrder, end.numeratorMemory);
      std::copy_n(state.postfilter.denominatorMemory, kLpOrder, end.denominatorMemory);
      end.tiltMemory = state.postfilter.tiltMemory;
      end.gain = 0.0f;  // known after the next synthesis
    }
  }
  std::copy_n(buffer + kFrameLength, kExcitationHistory, state.excitationHistory);

  if (carryOn) {
    // The pipeline goes on into the next frame, which completes this frame's samples and
    // checks the output stages' memories this frame leaves.
    ClearNonFiniteSynthesisMemories(state);
    next->ahead->postfilterContinues = true;
    next->ahead->previousSpeech = speech;
    next->ahead->previousPcm = pcm;
    return previousFinite;
  }
  if (state.postfilterOn) FinishPostfilterFrame(postfilter);
  if (info != nullptr) {
    CopyVector(aq, info->aq, kSubframesPerFrame * kLpSize);
    for (int32_t s = 0; s < kSubframesPerFrame; ++s) {
      info->t0[s] = pitchLags[s];
      info->frac[s] = pitchFractions[s];
      info->gp[s] = pitchGains[s];
      info->gc[s] = codeGains[s];
    }
    info->mode = mode;
    CopyVector(speech, info->speech, kFrameLength);
  }
  if (state.enhancerOn) {
    for (int32_t s = 0; s < kSubframesPerFrame; ++s) {
      const EnhancerSubframe sub{aq + kLpSize * s, pitchLags[s], pitchFractions[s],
                                 pitchGains[s],    codeGains[s], mode};
      EnhanceSubframe(state.enhancer, kEnhancerWeights, sub, speech + kSubframeLength * s);
    }
  }
  Kernels().toPcm(speech, pcm, kFrameLength);

  // An overflowed excitation or filter would otherwise stay infinite or NaN for good.
  if (ClearNonFiniteMemories(state) && formNext != nullptr) formNext->historyCleared = true;
  return previousFinite;
}

}  // namespace

int16_t RoundToPcm(float x) {
  int16_t pcm = 0;
  Kernels().toPcm(&x, &pcm, 1);
  return pcm;
}

void DecodeFrame(ScratchStack& stack, DecoderState& state, const FrameParams& params, int16_t* pcm,
                 int32_t lostFlag, DecodedFrameInfo* info) {
  DecodeFrameWith(stack, state, params, pcm, lostFlag, info, nullptr, nullptr, nullptr);
}

void DecodeFrameBeforeNext(ScratchStack& stack, DecoderState& state, const FrameParams& params,
                           int16_t* pcm, int32_t lostFlag, FrameAhead& own, const NextFrame* next,
                           FrameRunWork& work) {
  if (DecodeFrameWith(stack, state, params, pcm, lostFlag, nullptr, &own, next, &work)) return;
  // The previous frame's postfilter or high-pass memories needed clearing, which its own
  // decode would have done before this frame: from the state this frame started from, with
  // those memories' last values cleared as then, the frame is decoded again (rare).
  state = work.start;
  state.postfilter = work.previousEnd;
  std::copy_n(work.previousHighPass, 2, state.outputFilterInput);
  std::copy_n(work.previousHighPass + 2, 2, state.outputFilterOutput);
  ClearNonFiniteOutputMemories(state);
  own.postfilterContinues = false;
  DecodeFrameWith(stack, state, params, pcm, lostFlag, nullptr, &own, next, &work);
}

}  // namespace lowvox
