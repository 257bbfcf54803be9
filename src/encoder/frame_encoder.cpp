#include "encoder/frame_encoder.h"

#include "codebook/fcb_search.h"
#include "codebook/pulse_codebook.h"
#include "encoder/adaptive_codebook_search.h"
#include "encoder/gain_quantizer.h"
#include "encoder/lp_analysis.h"
#include "encoder/lpc_to_lsp.h"
#include "encoder/lsf_quantizer.h"
#include "encoder/open_loop_pitch.h"
#include "encoder/perceptual_weighting.h"
#include "encoder/subframe_target.h"
#include "kernel/adaptive_codebook.h"
#include "kernel/gain_table.h"
#include "kernel/kernel_table.h"
#include "kernel/lp_filters.h"
#include "kernel/lsf_tables.h"
#include "kernel/lsp.h"
#include "kernel/vector_ops.h"

namespace lowvox {

namespace {


// Analysis buffer: the speech history, then the new pre-processed samples. The coded frame starts
// 10 samples in (the FIR filters of its first subframe read those 10), and the LP analysis window
// covers the newest 240 samples, so the coded frame lags the newest input by 120 samples.
constexpr int32_t kAnalysisBuffer = kSpeechHistory + kFrameLength;  // 274
constexpr int32_t kCodedFrameStart = kLpOrder;
constexpr int32_t kAnalysisWindowStart = kAnalysisBuffer - kAnalysisWindowLength;  // 34

constexpr int32_t kWeightedBuffer = kWeightedSpeechHistory + kFrameLength;          // 287
constexpr int32_t kExcitationBuffer = kEncoderExcitationHistory + kSubframeLength;  // 202
constexpr int32_t kErrorBuffer = kLpOrder + kSubframeLength;                        // 58

constexpr int32_t kMinLag = 20;
constexpr int32_t kMaxLag = 143;
// Subframe 0 codes thirds up to this integer lag, whole samples above it.
constexpr int32_t kFractionalLagLimit = 85;

// The 10 samples n = 38..47 of a subframe that carry its coding error into the next one.
constexpr int32_t kMemoryTail = kSubframeLength - kLpOrder;

}  // namespace

namespace {

// A window of width + 1 lags starting `below` lags under a centre lag, raised to the shortest lag
// and moved down as a whole when it would pass the longest one.
LagRange LagWindow(int32_t centre, int32_t below, int32_t width) {
  LagRange range{centre - below, 0};
  if (range.tMin < kMinLag) range.tMin = kMinLag;
  range.tMax = range.tMin + width;
  if (range.tMax > kMaxLag) {
    range.tMin = kMaxLag - width;
    range.tMax = kMaxLag;
  }
  return range;
}

}  // namespace

LagRange FirstSubframeLagRange(int32_t openLoopLag) {
  return LagWindow(openLoopLag, 3, 6);
}

LagRange LaterSubframeLagRange(int32_t firstLag) {
  return LagWindow(firstLag, 5, 9);
}

uint32_t EncodePitchIndex(int32_t subframe, int32_t t0, int32_t frac, int32_t tMin) {
  if (subframe == 0) {
    if (t0 <= kFractionalLagLimit) return static_cast<uint32_t>(3 * t0 + frac - 58);
    return static_cast<uint32_t>(t0 + 112);
  }
  return static_cast<uint32_t>(3 * (t0 - tMin) + frac + 2);
}

float LimitPitchGain(float gp, int32_t resonance) {
  if (gp > 1.2f) gp = 1.2f;
  if (gp < 0.0f) gp = 0.0f;
  if (resonance == 1 && gp > 0.95f) gp = 0.95f;
  return gp;
}

void SearchFixedCodebook(ScratchStack& stack, uint32_t mode, float gp, const float* v, float* res,
                         float* d, const float* p, const float* hp, uint32_t fcbIndex[3], float* c,
                         float* z, bool fast) {
  const FcbSearchEffort& effort = fast ? kFastFcbSearch : kReferenceFcbSearch;
  if (mode == 0) {
    // The six-pulse search takes its signs partly from the long-term prediction residual.
    for (int32_t n = 0; n < kSubframeLength; ++n) {
      res[n] = static_cast<float>(res[n] - static_cast<double>(gp) * v[n]);
    }
    SearchFcb6Pulse(stack, d, res, hp, fcbIndex, effort);
    BuildCodeVector6Pulse(fcbIndex, p, c);
    BuildCodeVector6Pulse(fcbIndex, hp, z);
  } else {
    SearchFcb3Pulse(stack, d, res, hp, fcbIndex, effort);
    BuildCodeVector3Pulse(fcbIndex, p, c);
    BuildCodeVector3Pulse(fcbIndex, hp, z);
  }
}

const EncoderTables& BuiltInEncoderTables() {
  static constexpr EncoderTables tables{{kLsfMean, kLsfCodebooks, kLsfCodebookSizes},
                                        kGainCodebook};
  return tables;
}

double WeightedError(const float* x, const float* y1, const float* z, float gp, float gc) {
  double error = 0.0;
  for (int32_t n = 0; n < kSubframeLength; ++n) {
    const double e = x[n] - (static_cast<double>(gp) * y1[n] + static_cast<double>(gc) * z[n]);
    error += e * e;
  }
  return error;
}

namespace {

// The fast level's one-pole low-pass after A(z/0.9) (kPitchWeightingPole): the weighted speech
// serves the open-loop pitch estimate alone, and the numerator's whitening with a fixed tilt
// back towards the low frequencies keeps the pitch peaks of the weighted speech without the
// tenth-order recursion of 1/A(z/0.6). (On held-out speech the coding error stays within 0.02 dB
// of the full weighting for poles from 0.5 to 0.9.)
constexpr double kPitchWeightingPole = 0.7;

// weighted (144) from speech (144, the 10 samples before it read too) and the three subframes'
// unquantized filters lp (3 x 11); memory is the low-pass's last output, carried on.
void PitchWeightSpeech(const float* lp, const float* speech, float* weighted, float& memory) {
  for (int32_t s = 0; s < kSubframesPerFrame; ++s) {
    float wN[kLpSize];
    WeightLpc(lp + kLpSize * s, wN, kWeightNumeratorGamma, kLpOrder);
    float* out = weighted + kSubframeLength * s;
    AnalysisFilter(wN, kLpOrder, speech + kSubframeLength * s, out, kSubframeLength);
    for (int32_t n = 0; n < kSubframeLength; ++n) {
      memory = static_cast<float>(out[n] + kPitchWeightingPole * static_cast<double>(memory));
      out[n] = memory;
    }
  }
}

// ComputeTargetAndImpulseResponse, with the impulse response of 1/Aq(z) alone (hAq, 48) formed
// beside the others in the same kernel. The fast level takes the coding error at the
// subframe's end from it: the speech less its synthesis is, by linearity, the filtered residual
// e (error + kLpOrder) less the excitation's zero-state synthesis, a convolution for the ten
// samples wanted instead of the recursion over all 48.
void TargetAndImpulseResponses(const float* aq, const float* wN, const float* wD,
                               const float* speech, float* error, const float* targetMemory,
                               float* res, float* x, float* h, float* hAq) {
  AnalysisFilter(aq, kLpOrder, speech, res, kSubframeLength);
  CopyVector(wN, h, kLpSize);
  ZeroVector(h + kLpSize, kSubframeLength - kLpSize);
  ZeroVector(hAq, kSubframeLength);
  hAq[0] = 1.0f;
  // Every memory here is only read.
  Kernels().subframeTarget({aq, wN, wD, res, error + kLpOrder, targetMemory, x, h, hAq});
}

// Candidates the deeper level re-scores with their quantized gains.
constexpr int32_t kRescoredCandidates6Pulse = 3;
constexpr int32_t kRescoredCandidates3Pulse = 8;
constexpr int32_t kMaxRescoredCandidates = 8;

// The deeper level: the search's best few candidates, each with the gains the gain search gives
// it, the lowest weighted error kept (the first of equal ones, so the reference choice wins a
// tie).
uint32_t CodeInnovationDeep(ScratchStack& stack, const InnovationInputs& in, float* res, float* d,
                            float& gp, float& gc, float* G, float predictorMemory[4],
                            uint32_t fcbIndex[3], float* c, float* z) {
  uint32_t candidates[kMaxRescoredCandidates][3];
  int32_t count = 0;
  if (in.mode == 0) {
    for (int32_t n = 0; n < kSubframeLength; ++n) {
      res[n] = static_cast<float>(res[n] - static_cast<double>(gp) * in.v[n]);
    }
    count = SearchFcb6PulseCandidates(stack, d, res, in.hp, candidates, kRescoredCandidates6Pulse);
  } else {
    count = SearchFcb3PulseCandidates(stack, d, res, in.hp, candidates, kRescoredCandidates3Pulse);
  }

  float* cTry = ScratchAlloc(stack, kSubframeLength);
  float* zTry = ScratchAlloc(stack, kSubframeLength);
  const float gpIn = gp;
  double bestError = 0.0;
  uint32_t bestGainIndex = 0;
  float bestMemory[4] = {};
  float bestGp = 0.0f;
  float bestGc = 0.0f;
  float bestG[kGainCorrelations] = {};
  for (int32_t k = 0; k < count; ++k) {
    if (in.mode == 0) {
      BuildCodeVector6Pulse(candidates[k], in.p, cTry);
      BuildCodeVector6Pulse(candidates[k], in.hp, zTry);
    } else {
      BuildCodeVector3Pulse(candidates[k], in.p, cTry);
      BuildCodeVector3Pulse(candidates[k], in.hp, zTry);
    }
    float tryG[kGainCorrelations] = {G[0], G[1], 0.0f, 0.0f, 0.0f};
    ComputeGainCorrelations(in.x, in.y1, zTry, tryG, kSubframeLength);
    float memory[4] = {predictorMemory[0], predictorMemory[1], predictorMemory[2],
                       predictorMemory[3]};
    float tryGp = gpIn;
    float tryGc = 0.0f;
    const uint32_t index =
        QuantizeGains(cTry, kSubframeLength, tryGp, tryGc, tryG, in.resonance, memory, in.gainCodebook);
    const double error = WeightedError(in.x, in.y1, zTry, tryGp, tryGc);
    if (k == 0 || error < bestError) {
      bestError = error;
      bestGainIndex = index;
      bestGp = tryGp;
      bestGc = tryGc;
      for (int32_t i = 0; i < 4; ++i) bestMemory[i] = memory[i];
      for (int32_t i = 0; i < kGainCorrelations; ++i) bestG[i] = tryG[i];
      for (int32_t t = 0; t < 3; ++t) fcbIndex[t] = candidates[k][t];
      CopyVector(cTry, c, kSubframeLength);
      CopyVector(zTry, z, kSubframeLength);
    }
  }
  ScratchRelease(stack, 2 * kSubframeLength);
  gp = bestGp;
  gc = bestGc;
  for (int32_t i = 0; i < 4; ++i) predictorMemory[i] = bestMemory[i];
  for (int32_t i = 0; i < kGainCorrelations; ++i) G[i] = bestG[i];
  return bestGainIndex;
}

}  // namespace

uint32_t CodeInnovation(ScratchStack& stack, int32_t complexity, const InnovationInputs& in,
                        float* res, float* d, float& gp, float& gc, float* G,
                        float predictorMemory[4], uint32_t fcbIndex[3], float* c, float* z) {
  if (complexity > 0) {
    return CodeInnovationDeep(stack, in, res, d, gp, gc, G, predictorMemory, fcbIndex, c, z);
  }
  SearchFixedCodebook(stack, in.mode, gp, in.v, res, d, in.p, in.hp, fcbIndex, c, z,
                      complexity < 0);
  ComputeGainCorrelations(in.x, in.y1, z, G, kSubframeLength);
  return QuantizeGains(c, kSubframeLength, gp, gc, G, in.resonance, predictorMemory, in.gainCodebook);
}

void AnalyzeFrame(ScratchStack& stack, EncoderState& state, const int16_t* pcm, float* speechBuffer,
                  float* r, float* lpc, float* lsp) {
  // Pre-processing: the new samples through the high-pass, continuing from the speech history,
  // whose last two samples are the filter's past outputs.
  float* newSpeech = speechBuffer + kSpeechHistory;
  for (int32_t i = 0; i < kFrameLength; ++i) newSpeech[i] = static_cast<float>(pcm[i]);
  CopyVector(state.speechHistory, speechBuffer, kSpeechHistory);
  PreprocessSpeech(newSpeech, kFrameLength, state.preprocessInput);
  CopyVector(speechBuffer + kAnalysisBuffer - kSpeechHistory, state.speechHistory, kSpeechHistory);

  // LP analysis of the newest 240 samples and its LSP vector.
  WindowedAutocorrelation(stack, speechBuffer + kAnalysisWindowStart, r, kLpOrder,
                          kAnalysisWindowLength, kAnalysisWindow);
  ApplyLagWindow(r, kLpOrder);
  LevinsonDurbin(stack, lpc, r, kLpOrder);
  LpcToLsp(stack, lpc, lsp, state.previousLsp, kLpOrder);
}

void EncodeFrame(ScratchStack& stack, EncoderState& state, const int16_t* pcm, FrameParams& params,
                 const EncodeFrameConfig* config) {
  ScratchMark mark(stack);
  const EncoderTables* tables = config != nullptr ? config->tables : nullptr;
  EncoderObserver* observer = config != nullptr ? config->observer : nullptr;
  const int32_t complexity = config != nullptr ? config->complexity : 0;

  float* speechBuffer = ScratchAlloc(stack, kAnalysisBuffer);
  float* lpUnquantized = ScratchAlloc(stack, kSubframesPerFrame * kLpSize);
  float* lpQuantized = ScratchAlloc(stack, kSubframesPerFrame * kLpSize);
  float* r = ScratchAlloc(stack, kLpSize);
  float* wN = ScratchAlloc(stack, kLpSize);
  float* wD = ScratchAlloc(stack, kLpSize);
  float* lsp = ScratchAlloc(stack, kLspSize);
  float* lspq = ScratchAlloc(stack, kLspSize);

  AnalyzeFrame(stack, state, pcm, speechBuffer, r, lpUnquantized, lsp);
  InterpolateLsp(lsp, state.previousLsp, lpUnquantized, kSubframesPerFrame);

  // Weighted speech of the frame through A(z/0.9) / A(z/0.6) of each subframe; at the fast level
  // through A(z/0.9) and a fixed low-pass (PitchWeightSpeech), whose one memory is the first of
  // the weighting memories.
  float* weighted = ScratchAlloc(stack, kWeightedBuffer);
  CopyVector(state.weightedSpeechHistory, weighted, kWeightedSpeechHistory);
  if (complexity < 0) {
    PitchWeightSpeech(lpUnquantized, speechBuffer + kCodedFrameStart,
                      weighted + kWeightedSpeechHistory, state.weightingMemory[0]);
  } else {
    WeightSpeech(stack, lpUnquantized, speechBuffer + kCodedFrameStart,
                 weighted + kWeightedSpeechHistory, state.weightingMemory);
  }

  int32_t resonance = 0;
  if (observer == nullptr) {
    QuantizeLsf(stack, state.lsfPredictorMemory, lsp, lspq, params.lsfIndex, resonance,
                tables != nullptr ? &tables->lsf : nullptr);
  } else {
    float* target = ScratchAlloc(stack, kLspSize);
    QuantizeLsf(stack, state.lsfPredictorMemory, lsp, lspq, params.lsfIndex, resonance,
                tables != nullptr ? &tables->lsf : nullptr, target);
    observer->OnLsf(LsfObservation{lsp, target, lspq, params.lsfIndex, resonance});
    ScratchRelease(stack, kLspSize);
  }
  InterpolateLsp(lspq, state.previousQuantizedLsp, lpQuantized, kSubframesPerFrame);
  CopyVector(lsp, state.previousLsp, kLspSize);
  CopyVector(lspq, state.previousQuantizedLsp, kLspSize);

  const bool fast = complexity < 0;
  const float* frameWeighted = weighted + kWeightedSpeechHistory;
  const int32_t openLoopLag = fast ? OpenLoopPitchFast(frameWeighted, kFrameLength)
                                   : OpenLoopPitch(frameWeighted, kFrameLength);
  CopyVector(weighted + kWeightedBuffer - kWeightedSpeechHistory, state.weightedSpeechHistory,
             kWeightedSpeechHistory);
  ScratchRelease(stack, kWeightedBuffer);

  LagRange range = FirstSubframeLagRange(openLoopLag);

  float* excitation = ScratchAlloc(stack, kExcitationBuffer);
  float* error = ScratchAlloc(stack, kErrorBuffer);
  CopyVector(state.excitationHistory, excitation, kEncoderExcitationHistory);
  CopyVector(state.errorMemory, error, kLpOrder);
  float* G = ScratchAlloc(stack, kGainCorrelations);
  float* res = ScratchAlloc(stack, kSubframeLength);
  float* x = ScratchAlloc(stack, kSubframeLength);
  float* h = ScratchAlloc(stack, kSubframeLength);
  float* y1 = ScratchAlloc(stack, kSubframeLength);
  float* p = ScratchAlloc(stack, kSubframeLength);
  float* hp = ScratchAlloc(stack, kSubframeLength);
  float* d = ScratchAlloc(stack, kSubframeLength);
  float* c = ScratchAlloc(stack, kSubframeLength);
  float* z = ScratchAlloc(stack, kSubframeLength);
  float* synthesized = ScratchAlloc(stack, kSubframeLength);
  float* hAq = ScratchAlloc(stack, kSubframeLength);  // the fast level's 1/Aq(z) response
  // The three pulse prototypes before their pitch sharpening, filtered together.
  float* prototypes = ScratchAlloc(stack, kSubframesPerFrame * kSubframeLength);
  FilterPulsePrototypes(lpQuantized, kSubframesPerFrame, prototypes);

  float* exc = excitation + kEncoderExcitationHistory;
  for (int32_t s = 0; s < kSubframesPerFrame; ++s) {
    const float* speech = speechBuffer + kCodedFrameStart + kSubframeLength * s;
    const float* aq = lpQuantized + kLpSize * s;
    const float* au = lpUnquantized + kLpSize * s;
    SubframeParams& sp = params.subframe[s];

    // Target and impulse response of the weighted synthesis filter.
    WeightLpc(au, wN, kWeightNumeratorGamma, kLpOrder);
    WeightLpc(au, wD, kWeightDenominatorGamma, kLpOrder);
    if (fast) {
      TargetAndImpulseResponses(aq, wN, wD, speech, error, state.targetFilterMemory, res, x, h,
                                hAq);
    } else {
      ComputeTargetAndImpulseResponse(stack, aq, wN, wD, speech, error, state.targetFilterMemory,
                                      res, x, h);
    }

    // Adaptive codebook: for lags shorter than the subframe the residual stands in for the
    // excitation not yet known.
    CopyVector(res, exc, kSubframeLength);
    int32_t frac = 0;
    const int32_t t0 =
        AdaptiveCodebookSearch(exc, x, h, range.tMin, range.tMax, kSubframeLength * s, frac, fast);
    sp.pitchIndex = EncodePitchIndex(s, t0, frac, range.tMin);
    if (s == 0) range = LaterSubframeLagRange(t0);
    BuildAdaptiveVector(exc, t0, frac, kSubframeLength);
    Convolve(exc, h, y1, kSubframeLength);
    float gp = LimitPitchGain(ComputePitchGain(x, y1, G, kSubframeLength), resonance);

    // Fixed-codebook target, correlated with the filtered pulse prototype.
    float* x2 = ScratchAlloc(stack, kSubframeLength);
    SubtractScaled(x, x2, y1, gp, kSubframeLength);
    // The prototype comes from the quantized filter, as in the decoder: the code vector the
    // search picks is then exactly the one the decoder rebuilds, and the excitation of both stays
    // equal.
    CopyVector(prototypes + kSubframeLength * s, p, kSubframeLength);
    SharpenPulsePrototype(p, t0);
    Convolve(p, h, hp, kSubframeLength);
    BackwardCorrelate(x2, d, hp, kSubframeLength);
    ScratchRelease(stack, kSubframeLength);

    const float(*gainCodebook)[2] = tables != nullptr ? tables->gainCodebook : nullptr;
    const InnovationInputs in{params.mode, x, y1, exc, p, hp, resonance, gainCodebook};
    float gc = 0.0f;
    float predictedGain = 0.0f;
    const float gpIn = gp;
    if (observer == nullptr) {
      sp.gainIndex = CodeInnovation(stack, complexity, in, res, d, gp, gc, G,
                                    state.gainPredictorMemory, sp.fcbIndex, c, z);
    } else {
      // The same step, with the search's predicted gain on record and the observer's say over
      // the gains: the memory is taken back to before the search when it replaces them.
      float memory[4];
      CopyVector(state.gainPredictorMemory, memory, 4);
      sp.gainIndex = CodeInnovation(stack, complexity, in, res, d, gp, gc, G,
                                    state.gainPredictorMemory, sp.fcbIndex, c, z);
      CopyVector(memory, state.gainPredictorMemory, 4);
      float replacedGp = gpIn;
      if (observer->ReplaceGains(c, G, resonance, replacedGp, gc, state.gainPredictorMemory,
                                 predictedGain)) {
        gp = replacedGp;
        sp.gainIndex = 0;
      } else {
        gp = gpIn;
        sp.gainIndex = QuantizeGains(c, kSubframeLength, gp, gc, G, resonance, state.gainPredictorMemory,
                                     in.gainCodebook, &predictedGain);
      }
    }

    // Excitation and synthesized speech with the quantized gains; the tail of the subframe's
    // error carries into the next target.
    CombineExcitation(exc, c, gp, gc, kSubframeLength);
    if (fast) {
      // The coding error e - (1/Aq) exc of the last ten samples, and the synthesized speech as
      // the speech less it (all of it for an observer only; synthesisMemory rests at this level).
      const float* e = error + kLpOrder;
      const int32_t from = observer != nullptr ? 0 : kMemoryTail;
      Kernels().convolve(exc, hAq, synthesized, from, kSubframeLength);
      for (int32_t n = from; n < kSubframeLength; ++n) {
        const float codingError = static_cast<float>(static_cast<double>(e[n]) - synthesized[n]);
        synthesized[n] = static_cast<float>(static_cast<double>(speech[n]) - codingError);
        if (n >= kMemoryTail) error[n - kMemoryTail] = codingError;
      }
    } else {
      SynthesisFilter(stack, aq, kLpOrder, exc, synthesized, kSubframeLength, state.synthesisMemory,
                      1);
    }
    if (observer != nullptr) {
      observer->OnGains(GainObservation{s, G, predictedGain, gpIn, x, speech, synthesized, y1, z,
                                        gp, gc, sp.gainIndex, resonance});
    }
    for (int32_t i = 0; i < kLpOrder; ++i) {
      const int32_t n = kMemoryTail + i;
      if (!fast) error[i] = static_cast<float>(static_cast<double>(speech[n]) - synthesized[n]);
      state.targetFilterMemory[i] = static_cast<float>(
          x[n] - (static_cast<double>(gc) * z[n] + static_cast<double>(gp) * y1[n]));
    }
    CopyVector(excitation + kSubframeLength, excitation, kEncoderExcitationHistory);
  }

  CopyVector(excitation, state.excitationHistory, kEncoderExcitationHistory);
  CopyVector(error, state.errorMemory, kLpOrder);
}

}  // namespace lowvox
