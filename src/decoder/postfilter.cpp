#include "decoder/postfilter.h"

#include <cmath>

#include "kernel/codec_constants.h"
#include "kernel/vector_ops.h"

namespace lowvox {

namespace {

// Gentle settings: stronger formant or pitch emphasis sounds worse on this codec.
constexpr float kNumeratorGamma = 0.55f;
constexpr float kDenominatorGamma = 0.65f;
constexpr double kPitchGainScale = 0.25;
constexpr double kTiltFactor = 0.2;
constexpr double kGainKeep = 0.9;
constexpr double kGainMove = 0.1;
constexpr int32_t kImpulseLength = 20;

// Integer lag among t0 - 1, t0, t0 + 1 maximizing the normalized correlation of x with its
// delayed self over the subframe, and the long-term gain for it. x has kPostfilterHistory
// samples in front of it.
struct LongTermChoice {
  int32_t lag;
  double gain;
};

LongTermChoice ChooseLongTerm(const float* x, int32_t t0) {
  double energy = 0.0;
  for (int32_t n = 0; n < kSubframeLength; ++n) energy += static_cast<double>(x[n]) * x[n];

  LongTermChoice best{t0, 0.0};
  double bestScore = 0.0;  // corr / sqrt(delayed energy); only positive correlations count
  double bestCorr = 0.0, bestDelayed = 0.0;
  for (int32_t lag = t0 - 1; lag <= t0 + 1; ++lag) {
    if (lag < 1 || lag > kPostfilterHistory) continue;
    double corr = 0.0, delayed = 0.0;
    for (int32_t n = 0; n < kSubframeLength; ++n) {
      corr += static_cast<double>(x[n]) * x[n - lag];
      delayed += static_cast<double>(x[n - lag]) * x[n - lag];
    }
    if (corr <= 0.0 || delayed <= 0.0) continue;
    const double score = corr / std::sqrt(delayed);
    if (score > bestScore) {
      bestScore = score;
      bestCorr = corr;
      bestDelayed = delayed;
      best.lag = lag;
    }
  }
  if (bestScore > 0.0 && energy > 0.0) {
    double rho = bestCorr / std::sqrt(bestDelayed * energy);
    if (rho > 1.0) rho = 1.0;
    best.gain = kPitchGainScale * rho;
  }
  return best;
}

// k1 = r(1) / r(0) of the first samples of the impulse response of num(z) / den(z).
double FirstReflection(ScratchStack& stack, const float* num, const float* den) {
  ScratchMark mark(stack);
  float* h = ScratchAlloc(stack, kImpulseLength);
  for (int32_t n = 0; n < kImpulseLength; ++n) {
    double s = n <= kLpOrder ? num[n] : 0.0;
    const int32_t last = n < kLpOrder ? n : kLpOrder;
    for (int32_t j = 1; j <= last; ++j) s -= static_cast<double>(den[j]) * h[n - j];
    h[n] = static_cast<float>(s);
  }
  double r0 = 0.0, r1 = 0.0;
  for (int32_t n = 0; n < kImpulseLength; ++n) r0 += static_cast<double>(h[n]) * h[n];
  for (int32_t n = 0; n + 1 < kImpulseLength; ++n) r1 += static_cast<double>(h[n]) * h[n + 1];
  return r0 > 0.0 ? r1 / r0 : 0.0;
}

bool AllFinite(const float* x, int32_t n) {
  for (int32_t i = 0; i < n; ++i) {
    if (!std::isfinite(x[i])) return false;
  }
  return true;
}

}  // namespace

void ResetPostfilter(PostfilterState& state) {
  ZeroVector(state.synthesisHistory, kPostfilterHistory);
  ZeroVector(state.numeratorMemory, kLpOrder);
  ZeroVector(state.denominatorMemory, kLpOrder);
  state.tiltMemory = 0.0f;
  state.gain = 1.0f;
}

void PostfilterSubframe(ScratchStack& stack, PostfilterState& state, const float* a, int32_t t0,
                        float* speech) {
  ScratchMark mark(stack);
  constexpr int32_t n = kSubframeLength;

  // The synthesized speech with its history in front: x[-145..47].
  float* history = ScratchAlloc(stack, kPostfilterHistory + n);
  CopyVector(state.synthesisHistory, history, kPostfilterHistory);
  CopyVector(speech, history + kPostfilterHistory, n);
  const float* x = history + kPostfilterHistory;

  // 1. Long-term filter, into u after the numerator memory.
  float* u = ScratchAlloc(stack, kLpOrder + n);
  CopyVector(state.numeratorMemory, u, kLpOrder);
  float* y = u + kLpOrder;
  const LongTermChoice pitch = ChooseLongTerm(x, t0);
  const double norm = 1.0 / (1.0 + pitch.gain);
  for (int32_t i = 0; i < n; ++i) {
    y[i] = static_cast<float>((static_cast<double>(x[i]) + pitch.gain * x[i - pitch.lag]) * norm);
  }

  // 2. Short-term filter A(z/gn) / A(z/gd), into w after the denominator memory.
  float* num = ScratchAlloc(stack, kLpSize);
  float* den = ScratchAlloc(stack, kLpSize);
  WeightLpc(a, num, kNumeratorGamma, kLpOrder);
  WeightLpc(a, den, kDenominatorGamma, kLpOrder);
  float* v = ScratchAlloc(stack, kLpOrder + n);
  CopyVector(state.denominatorMemory, v, kLpOrder);
  float* w = v + kLpOrder;
  for (int32_t i = 0; i < n; ++i) {
    double s = y[i];
    for (int32_t j = 1; j <= kLpOrder; ++j) s += static_cast<double>(num[j]) * y[i - j];
    for (int32_t j = 1; j <= kLpOrder; ++j) s -= static_cast<double>(den[j]) * w[i - j];
    w[i] = static_cast<float>(s);
  }
  CopyVector(u + n, state.numeratorMemory, kLpOrder);
  CopyVector(v + n, state.denominatorMemory, kLpOrder);

  // 3. Tilt compensation in place; the short-term filter's low-pass tilt only.
  const double k1 = FirstReflection(stack, num, den);
  const double tilt = k1 > 0.0 ? kTiltFactor * k1 : 0.0;
  float previous = state.tiltMemory;
  for (int32_t i = 0; i < n; ++i) {
    const float in = w[i];
    w[i] = static_cast<float>(static_cast<double>(in) - tilt * previous);
    previous = in;
  }
  state.tiltMemory = previous;

  // 4. Gain control toward the subframe's input energy.
  double inputEnergy = 0.0, outputEnergy = 0.0;
  for (int32_t i = 0; i < n; ++i) {
    inputEnergy += static_cast<double>(x[i]) * x[i];
    outputEnergy += static_cast<double>(w[i]) * w[i];
  }
  const double target =
      inputEnergy > 0.0 && outputEnergy > 0.0 ? std::sqrt(inputEnergy / outputEnergy) : 0.0;
  float gain = state.gain;
  for (int32_t i = 0; i < n; ++i) {
    gain = static_cast<float>(kGainKeep * gain + kGainMove * target);
    speech[i] = static_cast<float>(static_cast<double>(w[i]) * gain);
  }
  state.gain = gain;

  CopyVector(history + n, state.synthesisHistory, kPostfilterHistory);
}

void PostfilterFrame(ScratchStack& stack, PostfilterState& state, const float* aq,
                     const int32_t* t0, float* speech) {
  for (int32_t s = 0; s < kSubframesPerFrame; ++s) {
    PostfilterSubframe(stack, state, aq + kLpSize * s, t0[s], speech + kSubframeLength * s);
  }
}

bool PostfilterIsFinite(const PostfilterState& state) {
  return AllFinite(state.synthesisHistory, kPostfilterHistory) &&
         AllFinite(state.numeratorMemory, kLpOrder) &&
         AllFinite(state.denominatorMemory, kLpOrder) && std::isfinite(state.tiltMemory) &&
         std::isfinite(state.gain);
}

}  // namespace lowvox
