/*
 * Runs the library's EncodeFrame with tables under training and records what the gain search saw.
 * TableView copies the tables into the arrays the encoder reads; EncodeTrainingFrame passes them
 * in with a GainRecorder, whose ReplaceGains can supply unquantized gains and whose OnGains stores
 * one record per subframe. The view must outlive the call, and the caller's state carries over
 * from frame to frame.
 */
#include "trainer/training_encoder.h"

#include <algorithm>
#include <cmath>

#include "kernel/gain_decoder.h"

namespace lowvox::trainer {

namespace {

constexpr int32_t kSub = 48;

// The best unquantized gains of a subframe, kept inside the ranges the gain table spans.
void IdealGains(const GainTable& g, const float* c, float& gp, float& gc, const float* G,
                int32_t resonance, float predictorMemory[4], float& gPred) {
  // The prediction must be read before the memory is updated at the end, which prepares it for the
  // next subframe.
  const float predicted = PredictCodeGain(c, kSub, predictorMemory);
  gPred = predicted;
  const double det = 4.0 * G[0] * G[2] - static_cast<double>(G[4]) * G[4];
  double p = gp;
  // Setting both derivatives of G0 p^2 + G1 p + G2 c^2 + G3 c + G4 p c to zero gives the p below.
  // For G = {1, -2, 1, -2, 1}, det is 3 and p = c = 2/3. When det is nearly zero, the incoming gp
  // is kept.
  if (det > 1e-12 * (4.0 * G[0] * G[2])) {
    p = (static_cast<double>(G[4]) * G[3] - 2.0 * G[2] * G[1]) / det;
  }
  const double gpLow = g.entries[0][0];
  const double gpHigh = resonance == 1 ? 1.0 : g.entries[kGainEntries - 1][0];
  p = std::clamp(p, gpLow, gpHigh);
  // Solved for the clamped p, so the code gain is the best one for the pitch gain really used.
  double code = -(G[3] + G[4] * p) / (2.0 * G[2]);
  double gamma = code / predicted;
  // The lower limit also keeps gamma positive for the logarithm below.
  gamma = std::clamp(gamma, 0.16154, 7.999);
  gp = static_cast<float>(p);
  gc = static_cast<float>(gamma * predicted);
  UpdateGainPredictor(predictorMemory, static_cast<float>(20.0 * std::log10(gamma)));
}

// Keeps a GainRecord per subframe, and in ideal-gain runs puts the ideal gains in place of the
// table search.
class GainRecorder : public EncoderObserver {
 public:
  GainRecorder(const GainTable& gain, GainMode mode, std::vector<GainRecord>* records)
      : gain_(gain), mode_(mode), records_(records) {}

  bool ReplaceGains(const float* c, const float* G, int32_t resonance, float& gp, float& gc,
                    float* predictorMemory, float& predictedGain) override {
    if (mode_ != GainMode::kIdeal) return false;
    IdealGains(gain_, c, gp, gc, G, resonance, predictorMemory, predictedGain);
    return true;
  }

  void OnGains(const GainObservation& o) override {
    if (records_ == nullptr) return;
    GainRecord record{};
    for (int32_t k = 0; k < 5; ++k) record.G[k] = o.G[k];
    record.gPred = o.predictedGain;
    record.gpIn = o.gpIn;
    record.resonance = o.resonance;
    record.index = o.gainIndex;
    double energy = 0.0;
    for (int32_t n = 0; n < kSub; ++n) energy += static_cast<double>(o.target[n]) * o.target[n];
    record.targetEnergy = static_cast<float>(energy);
    double speechEnergy = 0.0, synthesisError = 0.0;
    for (int32_t n = 0; n < kSub; ++n) {
      const double s = o.speech[n];
      speechEnergy += s * s;
      synthesisError += (s - o.synthesized[n]) * (o.speech[n] - o.synthesized[n]);
    }
    record.speechEnergy = static_cast<float>(speechEnergy);
    record.synthesisError = static_cast<float>(synthesisError);
    records_->push_back(record);
  }

 private:
  const GainTable& gain_;
  GainMode mode_;
  std::vector<GainRecord>* records_;
};

}  // namespace

int32_t FramesFor(std::size_t samples) {
  // Rounds up: 24 samples and the look-ahead fill exactly one frame, 25 need two, and an empty
  // recording still gives one.
  return static_cast<int32_t>((samples + kLookAhead + kFrameSamples - 1) / kFrameSamples);
}

TableView::TableView(const LsfTables& lsf, const GainTable& gain) : gain_(gain) {
  for (int32_t i = 0; i < 10; ++i) mean_[i] = lsf.mean[i];
  for (int32_t j = 0; j < kSplits; ++j) {
    const std::vector<Pair>& cb = lsf.codebooks[j];
    sizes_[j] = static_cast<int32_t>(cb.size());
    codebooks_[j] = std::make_unique<float[][2]>(cb.size());
    for (std::size_t e = 0; e < cb.size(); ++e) {
      codebooks_[j][e][0] = cb[e][0];
      codebooks_[j][e][1] = cb[e][1];
    }
    codebookEntries_[j] = codebooks_[j].get();
  }
  gainEntries_ = std::make_unique<float[][2]>(kGainEntries);
  for (int32_t e = 0; e < kGainEntries; ++e) {
    gainEntries_[e][0] = gain.entries[e][0];
    gainEntries_[e][1] = gain.entries[e][1];
  }
  // Set last, from pointers into this object's own arrays; a copied view would still point into
  // the old one, which is why copying is deleted.
  tables_ = EncoderTables{{mean_, codebookEntries_, sizes_}, gainEntries_.get()};
}

void EncodeTrainingFrame(ScratchStack& stack, EncoderState& state, const int16_t* pcm,
                         FrameParams& params, const TableView& view, GainMode mode,
                         std::vector<GainRecord>* records) {
  GainRecorder recorder(view.gain(), mode, records);
  EncodeFrameConfig config;
  config.tables = &view.tables();
  // Attached even when records is null, because ideal-gain runs need ReplaceGains.
  config.observer = &recorder;
  EncodeFrame(stack, state, pcm, params, &config);
}

}  // namespace lowvox::trainer
