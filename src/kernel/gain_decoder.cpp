#include "kernel/gain_decoder.h"

#include <cmath>

#include "kernel/float_environment.h"
#include "kernel/gain_table.h"

namespace lowvox {

namespace {

constexpr float kCodeEnergyFloor = 0.01f;
constexpr float kDbToAmplitude = 0.05f;  // 10^(dB / 20)
constexpr float kLostGcDecay = 0.8f;
constexpr float kLostMemoryWeight = 0.2f;  // 0.8 times the mean of the four memories ...
constexpr float kLostMemoryOffset = 2.8f;  // ... plus 0.2 times -14 dB
constexpr float kLostGpStep = 0.25f;

// GainCodebookDb of every entry, formed once while the library loads by the very expression the
// decoder would otherwise evaluate every subframe, in the environment the coder runs in: each
// value is that same float.
struct GainCodebookDbTable {
  float db[kGainCodebookSize];
  GainCodebookDbTable() {
    const DefaultFloatEnvironment environment;
    for (int32_t i = 0; i < kGainCodebookSize; ++i) {
      db[i] = static_cast<float>(20.0 * std::log10(static_cast<double>(kGainCodebook[i][1])));
    }
  }
};
const GainCodebookDbTable kGainCodebookDb;

}  // namespace

float GainCodebookDb(uint32_t index) {
  return kGainCodebookDb.db[index & static_cast<uint32_t>(kGainCodebookSize - 1)];
}

void ResetGainDecoder(GainDecoderState& state) {
  for (float& u : state.predictorMemory) u = kGainMemoryReset;
  state.lastGp = 0.0f;
  state.lastGc = 0.0f;
}

float PredictCodeGain(const float* code, int32_t n, const float memory[4]) {
  double energy = kCodeEnergyFloor;
  for (int32_t j = 0; j < n; ++j) energy += static_cast<double>(code[j]) * code[j];
  const float ec = static_cast<float>(10.0 * std::log10(energy / n));
  double p = kMeanInnovationEnergyDb;
  for (int32_t i = 0; i < 4; ++i) p += static_cast<double>(kGainPredictor[i]) * memory[i];
  const float predicted = static_cast<float>(p);
  return static_cast<float>(std::pow(10.0, (static_cast<double>(predicted) - ec) * kDbToAmplitude));
}

void UpdateGainPredictor(float memory[4], float value) {
  memory[3] = memory[2];
  memory[2] = memory[1];
  memory[1] = memory[0];
  memory[0] = value;
}

void DecodeGains(GainDecoderState& state, uint32_t index, const float* code, int32_t n, float& gp,
                 float& gc, int32_t lostFlag, int32_t subframeOffset) {
  const float* entry = kGainCodebook[index & static_cast<uint32_t>(kGainCodebookSize - 1)];
  float* u = state.predictorMemory;
  if (lostFlag == 0) {
    gp = entry[0];
    gc = static_cast<float>(static_cast<double>(entry[1]) * PredictCodeGain(code, n, u));
    UpdateGainPredictor(u, GainCodebookDb(index));
    state.lastGp = gp;
    state.lastGc = gc;
    return;
  }
  // A lost frame moves the pitch gain three quarters of the way toward the next good frame's
  // first pitch gain and lets the fixed-codebook gain decay; the code vector is not read.
  if (subframeOffset == 0) {
    state.gpStep = static_cast<float>((static_cast<double>(entry[0]) - state.lastGp) * kLostGpStep);
  }
  state.lastGp = static_cast<float>(static_cast<double>(state.lastGp) + state.gpStep);
  gp = state.lastGp > 1.0f ? 1.0f : state.lastGp;
  state.lastGc = static_cast<float>(static_cast<double>(kLostGcDecay) * state.lastGc);
  gc = state.lastGc;
  const double sum = (static_cast<double>(u[0]) + u[1]) + u[2] + u[3];
  UpdateGainPredictor(u, static_cast<float>(kLostMemoryWeight * sum - kLostMemoryOffset));
}

}  // namespace lowvox
