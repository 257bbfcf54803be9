/*
 * Codes speech with candidate LSF and gain tables and reports, per subframe, the numbers the gain
 * search minimized. A frame passes through analysis, LSF quantization and the open-loop lag
 * search, then through three 48-sample subframes, each leaving its excitation, error and filter
 * memories to the next. What outlives a frame sits in EncoderState, so the frames of a recording
 * must be coded in order with one state. The places where doubles are rounded to float matter:
 * moving a cast can change a chosen index and break the match with EncodeFrame.
 */
#include "trainer/encoder_mirror.h"

#include <algorithm>
#include <bit>
#include <cfloat>
#include <cmath>

#include "codebook/pulse_codebook.h"
#include "encoder/adaptive_codebook_search.h"
#include "encoder/frame_encoder.h"
#include "encoder/gain_quantizer.h"
#include "encoder/lp_analysis.h"
#include "encoder/lpc_to_lsp.h"
#include "encoder/open_loop_pitch.h"
#include "encoder/perceptual_weighting.h"
#include "encoder/subframe_target.h"
#include "kernel/adaptive_codebook.h"
#include "kernel/gain_decoder.h"
#include "kernel/lp_filters.h"
#include "kernel/lsf_decoder.h"
#include "kernel/lsp.h"
#include "kernel/vector_ops.h"

namespace lowvox::trainer {

namespace {

// Share of the previous frame's quantized residual that predicts the current one. QuantizeLsfWith
// subtracts it before the search and adds it back after, so both uses must have the same value.
constexpr float kLsfPrediction = 0.33f;
constexpr int32_t kSub = 48;

}  // namespace

// Rounds samples + 120 up to whole frames of 144: 24 samples still fit one frame (287 / 144), 25
// need two (288 / 144), and an empty input yields one.
int32_t FramesFor(std::size_t samples) {
  return static_cast<int32_t>((samples + kLookAhead + kFrameSamples - 1) / kFrameSamples);
}

void AnalyzeFrame(ScratchStack& stack, EncoderState& state, const int16_t* pcm, float* buf,
                  float* lpc, float* lsp) {
  float* newSpeech = buf + kSpeechHistory;
  for (int32_t i = 0; i < kFrameSamples; ++i) newSpeech[i] = static_cast<float>(pcm[i]);
  // The history was saved after pre-processing, so only the new samples are filtered below;
  // running the filter over the whole buffer would process the old ones twice.
  CopyVector(state.speechHistory, buf, kSpeechHistory);
  PreprocessSpeech(newSpeech, kFrameSamples, state.preprocessInput);
  // The newest end of the buffer becomes the next frame's history. This has to follow
  // PreprocessSpeech, which changes those samples in place.
  CopyVector(buf + 274 - kSpeechHistory, state.speechHistory, kSpeechHistory);
  float r[11];
  WindowedAutocorrelation(stack, buf + 274 - kAnalysisWindowLength, r, 10, kAnalysisWindowLength,
                          kAnalysisWindow);
  ApplyLagWindow(r, 10);
  LevinsonDurbin(stack, lpc, r, 10);
  // state.previousLsp is read here but not replaced: the caller still needs the old vector for its
  // interpolation and stores the new one afterwards.
  LpcToLsp(stack, lpc, lsp, state.previousLsp, 10);
}

void LspToQuantizerDomain(const float* lsp, float* lsf) {
  for (int32_t i = 0; i < 9; ++i) {
    lsf[i] = static_cast<float>(std::acos(static_cast<double>(lsp[i])) * kRadiansToHz);
  }
  lsf[9] = static_cast<float>(static_cast<double>(lsp[9]) * 650.0);
}

// Takes the smallest of the eight gaps between the nine frequencies; lsf[9] is no frequency and
// stays out.
int32_t ResonanceFlag(const float* lsf) {
  float gap = FLT_MAX;
  for (int32_t i = 0; i < 8; ++i) {
    const float d = static_cast<float>(static_cast<double>(lsf[i + 1]) - lsf[i]);
    if (d < gap) gap = d;
  }
  // Comparing the bit patterns as integers orders non-negative floats as their values do, and a
  // negative gap has the sign bit set and so counts as below 60. A gap of exactly 60 gives 0.
  return std::bit_cast<int32_t>(gap) < std::bit_cast<int32_t>(60.0f) ? 1 : 0;
}

void QuantizeLsfWith(const LsfTables& t, float predictorMemory[10], const float* lsf,
                     uint32_t indices[5], float* q) {
  float r[10];
  for (int32_t i = 0; i < 10; ++i) {
    r[i] = static_cast<float>(static_cast<double>(lsf[i]) - t.mean[i] -
                              static_cast<double>(kLsfPrediction) * predictorMemory[i]);
  }
  // Each split searches one pair of residuals on its own, so split j covers elements 2j and 2j +
  // 1. A codebook needs at least one entry, since entry bestIndex is read after the search.
  for (int32_t j = 0; j < kSplits; ++j) {
    const int32_t u = 2 * j;
    const std::vector<Pair>& cb = t.codebooks[j];
    float best = FLT_MAX;
    uint32_t bestIndex = 0;
    for (std::size_t e = 0; e < cb.size(); ++e) {
      const double d0 = static_cast<double>(r[u]) - cb[e][0];
      const double d1 = static_cast<double>(r[u + 1]) - cb[e][1];
      const double d = d0 * d0 + d1 * d1;
      // The distance is compared as a double against a best value rounded to float; keeping best
      // in double could settle near-ties on another entry.
      if (d < best) {
        best = static_cast<float>(d);
        bestIndex = static_cast<uint32_t>(e);
      }
    }
    indices[j] = bestIndex;
    r[u] = cb[bestIndex][0];
    r[u + 1] = cb[bestIndex][1];
  }
  // r now holds the chosen codebook values, and q is rebuilt from them with the old predictor
  // memory, which is why the memory is overwritten only at the end.
  for (int32_t i = 0; i < 10; ++i) {
    q[i] = static_cast<float>(static_cast<double>(kLsfPrediction) * predictorMemory[i] + t.mean[i] +
                              r[i]);
  }
  StabilizeLsf(q, 50.0f, 10, 650.0f);
  LimitLsfBand(q);
  // The memory keeps the residual as coded, not q, so the stabilizing and band limits above do not
  // enter the prediction of the next frame.
  for (int32_t i = 0; i < 10; ++i) predictorMemory[i] = r[i];
}

uint32_t QuantizeGainsWith(const GainTable& g, const float* c, int32_t length, float& gp, float& gc,
                           const float* G, int32_t resonance, float predictorMemory[4],
                           float* gPred) {
  // The prediction must be taken before UpdateGainPredictor below changes the memory it is read
  // from.
  const float predicted = PredictCodeGain(c, length, predictorMemory);
  if (gPred != nullptr) *gPred = predicted;
  const int32_t n = resonance == 1 ? 102 : kGainEntries;
  // Places a window of 64 entries by counting the middle entries whose pitch gain lies below gp,
  // which presumes a table ascending in pitch gain. With n = 102, j runs over 32 to 69, so start
  // is at most 38 and the window ends at entry 101 at the latest.
  int32_t start = 0;
  for (int32_t j = 32; j <= n - 33; ++j) {
    if (g.entries[j][0] < gp) ++start;
  }
  float best = FLT_MAX;
  int32_t bestIndex = start;
  for (int32_t j = start; j < start + 64; ++j) {
    const double gpj = g.entries[j][0];
    const double gcj = static_cast<float>(static_cast<double>(g.entries[j][1]) * predicted);
    // Squared error of the subframe as a quadratic in the two gains, without the constant target
    // energy. The value can therefore be negative; only differences between entries count.
    const double e = gpj * (G[0] * gpj + G[4] * gcj + G[1]) + gcj * (G[2] * gcj + G[3]);
    if (e < best) {
      best = static_cast<float>(e);
      bestIndex = j;
    }
  }
  // gp came in as the unquantized gain that placed the window and leaves as the chosen entry's
  // gain.
  gp = g.entries[bestIndex][0];
  gc = static_cast<float>(static_cast<double>(g.entries[bestIndex][1]) * predicted);
  UpdateGainPredictor(
      predictorMemory,
      static_cast<float>(20.0 * std::log10(static_cast<double>(g.entries[bestIndex][1]))));
  return static_cast<uint32_t>(bestIndex);
}

namespace {

// The best unquantized gains of a subframe, kept inside the ranges the gain table spans.
void IdealGains(const GainTable& g, const float* c, int32_t length, float& gp, float& gc,
                const float* G, int32_t resonance, float predictorMemory[4], float* gPred) {
  const float predicted = PredictCodeGain(c, length, predictorMemory);
  *gPred = predicted;
  // Setting both derivatives of the quadratic error to zero gives two linear equations with this
  // determinant. For G = {1, -2, 1, -2, 1} it is 3, p is (-2 + 4) / 3 = 2/3, and the code gain
  // below is also 2/3.
  const double det = 4.0 * G[0] * G[2] - static_cast<double>(G[4]) * G[4];
  double p = gp;
  // When the two filtered vectors are almost parallel the system has no stable solution, and the
  // incoming pitch gain is kept. The test is relative to 4 G[0] G[2], so signal level does not
  // matter.
  if (det > 1e-12 * (4.0 * G[0] * G[2])) {
    p = (static_cast<double>(G[4]) * G[3] - 2.0 * G[2] * G[1]) / det;
  }
  const double gpLow = g.entries[0][0];
  const double gpHigh = resonance == 1 ? 1.0 : g.entries[kGainEntries - 1][0];
  p = std::clamp(p, gpLow, gpHigh);
  // Solved again from the clamped p, so it is the best code gain for the pitch gain really used.
  double code = -(G[3] + G[4] * p) / (2.0 * G[2]);
  double gamma = code / predicted;
  // The lower limit also keeps gamma positive for the logarithm in the predictor update.
  gamma = std::clamp(gamma, 0.16154, 7.999);
  gp = static_cast<float>(p);
  gc = static_cast<float>(gamma * predicted);
  UpdateGainPredictor(predictorMemory, static_cast<float>(20.0 * std::log10(gamma)));
}

}  // namespace

void MirrorEncodeFrame(ScratchStack& stack, EncoderState& state, const int16_t* pcm,
                       FrameParams& params, const MirrorTables& tables,
                       std::vector<GainRecord>* records) {
  float buf[274];
  float unquantized[33];
  float quantized[33];
  float lsp[10];
  float lspq[10];
  // unquantized first receives the frame's 11 LP coefficients and is then overwritten with three
  // interpolated filters of 11 each.
  AnalyzeFrame(stack, state, pcm, buf, unquantized, lsp);

  // Weighted speech of the frame and the open-loop lag.
  InterpolateLsp(stack, lsp, state.previousLsp, unquantized, 3);
  float wN[11];
  float wD[11];
  float weighted[287];
  CopyVector(state.weightedSpeechHistory, weighted, 143);
  WeightSpeech(stack, unquantized, buf + 10, weighted + 143, state.weightingMemory);

  // LSF quantization with the candidate tables.
  float lsf[10];
  float q[10];
  LspToQuantizerDomain(lsp, lsf);
  const int32_t resonance = ResonanceFlag(lsf);
  QuantizeLsfWith(*tables.lsf, state.lsfPredictorMemory, lsf, params.lsfIndex, q);
  LsfToLsp(q, lspq);
  InterpolateLsp(stack, lspq, state.previousQuantizedLsp, quantized, 3);
  // Both previous vectors are replaced only after the interpolations that start from them;
  // earlier, all three subframes would lose the transition from the last frame.
  CopyVector(lsp, state.previousLsp, 10);
  CopyVector(lspq, state.previousQuantizedLsp, 10);

  const int32_t openLoopLag = OpenLoopPitch(weighted + 143, kFrameSamples);
  // Keeps the last 143 of the 287 weighted samples, the stretch that precedes the next frame.
  CopyVector(weighted + 144, state.weightedSpeechHistory, 143);
  LagRange range = FirstSubframeLagRange(openLoopLag);

  float excBuf[202];
  float errBuf[58];
  CopyVector(state.excitationHistory, excBuf, 154);
  CopyVector(state.errorMemory, errBuf, 10);

  for (int32_t s = 0; s < 3; ++s) {
    // The coded frame starts at buf[10] and ends at buf[153], which leaves the 120 look-ahead
    // samples up to buf[273].
    const float* speech = buf + 10 + kSub * s;
    float* exc = excBuf + 154;
    const float* aq = quantized + 11 * s;
    const float* au = unquantized + 11 * s;
    SubframeParams& sp = params.subframe[s];

    float res[kSub], x[kSub], h[kSub], y1[kSub], p[kSub], hp[kSub], d[kSub], c[kSub], z[kSub];
    float x2[kSub], synth[kSub];
    WeightLpc(au, wN, 0.9f, 10);
    WeightLpc(au, wD, 0.6f, 10);
    ComputeSubframeTarget(stack, aq, wN, wD, speech, errBuf, state.targetFilterMemory, res, x);
    ComputeImpulseResponse(stack, aq, wN, wD, h);
    // A lag shorter than the subframe makes the pitch search read samples not coded yet. The
    // residual fills that place until BuildAdaptiveVector overwrites it.
    CopyVector(res, exc, kSub);

    int32_t frac = 0;
    const int32_t t0 = AdaptiveCodebookSearch(exc, x, h, range.tMin, range.tMax, kSub * s, frac);
    // The index is relative to the range that was searched, so it must be formed before the first
    // subframe's lag narrows the range for the other two.
    sp.pitchIndex = EncodePitchIndex(s, t0, frac, range.tMin);
    if (s == 0) range = LaterSubframeLagRange(t0);
    BuildAdaptiveVector(exc, t0, frac, kSub);
    Convolve(exc, h, y1, kSub);
    float G[5];
    float gp = LimitPitchGain(ComputePitchGain(x, y1, G, kSub), resonance);
    // The fixed codebook is searched against x2, what the limited but still unquantized pitch
    // contribution leaves of the target.
    SubtractScaled(x, x2, y1, gp, kSub);
    BuildPulsePrototype(stack, aq, t0, p);  // from the quantized filter, as the decoder does
    Convolve(p, h, hp, kSub);
    BackwardCorrelate(x2, d, hp, kSub);
    SearchFixedCodebook(stack, params.mode, gp, exc, res, d, p, hp, sp.fcbIndex, c, z);
    ComputeGainCorrelations(x, y1, z, G, kSub);

    GainRecord record{};
    for (int32_t k = 0; k < 5; ++k) record.G[k] = G[k];
    // Recorded before the gain search, which replaces gp by the quantized gain.
    record.gpIn = gp;
    record.resonance = resonance;
    double energy = 0.0;
    for (int32_t n = 0; n < kSub; ++n) energy += static_cast<double>(x[n]) * x[n];
    record.targetEnergy = static_cast<float>(energy);
    float gc = 0.0f;
    if (tables.mode == GainMode::kTable) {
      sp.gainIndex = QuantizeGainsWith(*tables.gain, c, kSub, gp, gc, G, resonance,
                                       state.gainPredictorMemory, &record.gPred);
    } else {
      IdealGains(*tables.gain, c, kSub, gp, gc, G, resonance, state.gainPredictorMemory,
                 &record.gPred);
      // With ideal gains the state follows gains that no index describes, so params cannot
      // reproduce this signal.
      sp.gainIndex = 0;
    }
    record.index = sp.gainIndex;

    // Until this point exc held the adaptive vector alone; from here on it is the full excitation
    // that later lags refer to.
    CombineExcitation(exc, c, gp, gc, kSub);
    SynthesisFilter(stack, aq, 10, exc, synth, kSub, state.synthesisMemory, 1);
    double speechEnergy = 0.0, synthesisError = 0.0;
    for (int32_t n = 0; n < kSub; ++n) {
      speechEnergy += static_cast<double>(speech[n]) * speech[n];
      synthesisError += (static_cast<double>(speech[n]) - synth[n]) * (speech[n] - synth[n]);
    }
    record.speechEnergy = static_cast<float>(speechEnergy);
    record.synthesisError = static_cast<float>(synthesisError);
    if (records != nullptr) records->push_back(record);
    // The last ten samples of both errors are the filter memories of the next subframe. They use
    // the final gp and gc, so this step has to follow the gain search.
    for (int32_t i = 0; i < 10; ++i) {
      errBuf[i] = static_cast<float>(static_cast<double>(speech[38 + i]) - synth[38 + i]);
      state.targetFilterMemory[i] = static_cast<float>(
          x[38 + i] - (static_cast<double>(gc) * z[38 + i] + static_cast<double>(gp) * y1[38 + i]));
    }
    // Slides the window by one subframe. Source and destination overlap by 106 samples, so the
    // copy has to run from low to high addresses.
    CopyVector(excBuf + 48, excBuf, 154);
  }
  CopyVector(excBuf, state.excitationHistory, 154);
  CopyVector(errBuf, state.errorMemory, 10);
}

}  // namespace lowvox::trainer
