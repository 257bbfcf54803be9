#include "decoder/postfilter.h"

#include <algorithm>
#include <cmath>

#include "kernel/codec_constants.h"
#include "kernel/kernel_table.h"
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

// Integer lag among t0 - 1, t0, t0 + 1 maximizing the normalized correlation of x with its
// delayed self over the subframe, and the long-term gain for it. x has kPostfilterHistory
// samples in front of it; energy receives its own energy over the subframe.
struct LongTermChoice {
  int32_t lag;
  double gain;
};

LongTermChoice ChooseLongTerm(const float* x, int32_t t0, double& energy) {
  LongTermChoice best{t0, 0.0};
  // The lags that fit the history, corrs[j] and delayedEnergies[j] for lag high - j.
  const int32_t low = t0 - 1 < 1 ? 1 : t0 - 1;
  const int32_t high = t0 + 1 > kPostfilterHistory ? kPostfilterHistory : t0 + 1;
  if (low > high) {
    Kernels().windowEnergies(x, kSubframeLength, 0, 1, &energy);
    return best;
  }
  double corrs[3], delayedEnergies[3];
  Kernels().longTermSums(x, kSubframeLength, high, high - low + 1, corrs, delayedEnergies, &energy);

  double bestScore = 0.0;  // corr / sqrt(delayed energy); only positive correlations count
  double bestCorr = 0.0, bestDelayed = 0.0;
  for (int32_t lag = low; lag <= high; ++lag) {
    const double corr = corrs[high - lag], delayed = delayedEnergies[high - lag];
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

// k1 = r(1) / r(0) of the first samples of the impulse response h of num(z) / den(z).
//
// h comes from the short-term filter's kernel: h[n] = num[n] (0 past n = 10) minus den[j] h[n - j]
// for j = 1..min(n, 10) is the order-10 recurrence on those inputs from a zero memory, whose extra
// terms, den[j] times a zero memory value, come after the real ones. Subtracting a zero leaves
// every value alone but a zero, whose sign it may flip; such a zero only ever multiplies or adds
// to other values, so every h[n] and r(0) (a sum of squares) keep their bits, and r(1) can differ
// only in the sign of a zero sum, which gives the same tilt (only k1 > 0 is used).
double FirstReflection(const float* h) {
  double r0 = 0.0, r1 = 0.0;
  for (int32_t n = 0; n < kPostfilterImpulseLength; ++n) r0 += static_cast<double>(h[n]) * h[n];
  for (int32_t n = 0; n + 1 < kPostfilterImpulseLength; ++n) {
    r1 += static_cast<double>(h[n]) * h[n + 1];
  }
  return r0 > 0.0 ? r1 / r0 : 0.0;
}

// x - x is +0 for a finite x and NaN for an infinity or a NaN, and a NaN stays in a sum: the
// sums of four interleaved runs are all finite exactly when every value is. (Their order does not
// matter: only whether a NaN is in them.) Without an early exit, in one pass.
bool AllFinite(const float* x, int32_t n) {
  float s[4] = {};
  int32_t i = 0;
  for (; i + 4 <= n; i += 4) {
    for (int32_t l = 0; l < 4; ++l) s[l] += x[i + l] - x[i + l];
  }
  for (; i < n; ++i) s[0] += x[i] - x[i];
  return (s[0] + s[1]) + (s[2] + s[3]) == 0.0f;
}

// The powers gamma^i of WeightLpc (lp_filters.h) for the two short-term filters, formed once by
// its own products in its order.
struct WeightPowers {
  double numerator[kLpSize], denominator[kLpSize];
  WeightPowers() {
    double fn = kNumeratorGamma, fd = kDenominatorGamma;
    for (int32_t i = 1; i <= kLpOrder; ++i) {
      numerator[i] = fn;
      denominator[i] = fd;
      fn *= kNumeratorGamma;
      fd *= kDenominatorGamma;
    }
    numerator[0] = denominator[0] = 1.0;
  }
};

// WeightLpc(a, num, 0.55) and WeightLpc(a, den, 0.65) in one pass.
void WeightShortTerm(const float* a, float* num, float* den) {
  // Formed on first use, so that no decoder set up while the library loads meets it unformed.
  static const WeightPowers kWeightPowers;
  num[0] = den[0] = a[0];
  for (int32_t i = 1; i <= kLpOrder; ++i) {
    num[i] = static_cast<float>(static_cast<double>(a[i]) * kWeightPowers.numerator[i]);
    den[i] = static_cast<float>(static_cast<double>(a[i]) * kWeightPowers.denominator[i]);
  }
}

}  // namespace

void ResetPostfilter(PostfilterState& state) {
  ZeroVector(state.synthesisHistory, kPostfilterHistory);
  ZeroVector(state.numeratorMemory, kLpOrder);
  ZeroVector(state.denominatorMemory, kLpOrder);
  state.tiltMemory = 0.0f;
  state.gain = 1.0f;
}

namespace {

// The last subframe's short-term filter has run: its tilt compensation and the energies of its
// gain control, whose job becomes the pending one.
void FinishShortTerm(PostfilterPipeline& p) {
  constexpr int32_t n = kSubframeLength;
  PostfilterState& state = *p.state;
  std::copy_n(p.longTerm + n, kLpOrder, state.numeratorMemory);
  const float* w = p.shortTerm + 1;
  state.tiltMemory = w[n - 1];

  // 3. Tilt compensation, the short-term filter's low-pass tilt only, then the energy of its
  // output for 4., the gain control toward the subframe's input energy.
  const double k1 = FirstReflection(p.impulse);
  const double tilt = k1 > 0.0 ? kTiltFactor * k1 : 0.0;
  float* tilted = p.tilted[p.tiltedSlot];
  p.tiltedSlot ^= 1;
  double outputEnergy = 0.0;
  for (int32_t i = 0; i < n; ++i) {
    tilted[i] = static_cast<float>(static_cast<double>(w[i]) - tilt * w[i - 1]);
  }
  for (int32_t i = 0; i < n; ++i) outputEnergy += static_cast<double>(tilted[i]) * tilted[i];
  const double target =
      p.inputEnergy > 0.0 && outputEnergy > 0.0 ? std::sqrt(p.inputEnergy / outputEnergy) : 0.0;
  p.gainJob =
      GainControlJob{tilted, p.pendingOut, &state.gain, kGainKeep, kGainMove, target, p.section};
  p.hasGain = true;
  p.hasShortTerm = false;
}

}  // namespace

void StartPostfilterFrame(PostfilterPipeline& p, PostfilterState& state, float* speech,
                          const SecondOrderSection* section) {
  p.state = &state;
  p.speech = speech;
  if (section != nullptr) p.sectionCopy = *section;
  p.section = section != nullptr ? &p.sectionCopy : nullptr;
  p.subframes = 0;
  p.pendingOut = nullptr;
  p.tiltedSlot = 0;
  p.hasShortTerm = false;
  p.hasGain = false;
  std::copy_n(state.synthesisHistory, kPostfilterHistory, p.history);
}

const PoleZeroJob* PendingShortTerm(const PostfilterPipeline& p) {
  return p.hasShortTerm ? &p.shortTermJob : nullptr;
}

void AddPostfilterSubframe(PostfilterPipeline& p, const float* a, int32_t t0) {
  constexpr int32_t n = kSubframeLength;
  if (p.hasShortTerm) FinishShortTerm(p);
  PostfilterState& state = *p.state;
  const int32_t s = p.subframes++;
  // The subframe's synthesized speech, kept for the long-term filter before the gain control
  // overwrites it.
  float* x = p.history + kPostfilterHistory + n * s;
  std::copy_n(p.speech + n * s, n, x);

  // 1. Long-term filter, into the numerator's input after its memory.
  std::copy_n(state.numeratorMemory, kLpOrder, p.longTerm);
  float* y = p.longTerm + kLpOrder;
  const LongTermChoice pitch = ChooseLongTerm(x, t0, p.inputEnergy);
  const double norm = 1.0 / (1.0 + pitch.gain);
  for (int32_t i = 0; i < n; ++i) {
    y[i] = static_cast<float>((static_cast<double>(x[i]) + pitch.gain * x[i - pitch.lag]) * norm);
  }

  // 2. Short-term filter A(z/gn) / A(z/gd) with its impulse response, after the tilt filter's
  // memory, beside the previous subframe's gain control.
  WeightShortTerm(a, p.num, p.den);
  p.shortTerm[0] = state.tiltMemory;
  p.shortTermJob = PoleZeroJob{p.num,
                               p.den,
                               y,
                               p.shortTerm + 1,
                               state.denominatorMemory,
                               p.impulse,
                               p.hasGain ? &p.gainJob : nullptr};
  p.pendingOut = p.speech + n * s;
  p.hasShortTerm = true;
  p.hasGain = false;
}

void FinishPostfilterFrame(PostfilterPipeline& p) {
  if (p.hasShortTerm) {
    Kernels().poleZero10(p.shortTermJob, kSubframeLength);
    FinishShortTerm(p);
  }
  if (p.hasGain) Kernels().gainControl(p.gainJob, kSubframeLength);
  p.hasGain = false;
  std::copy_n(p.history + kSubframeLength * p.subframes, kPostfilterHistory,
              p.state->synthesisHistory);
}

void ContinuePostfilterFrame(PostfilterPipeline& p, float* speech) {
  // The last kPostfilterHistory synthesized samples become the history in front of the next
  // frame's (a copy downward).
  std::copy_n(p.history + kSubframeLength * p.subframes, kPostfilterHistory, p.history);
  p.speech = speech;
  p.subframes = 0;
}

void PostfilterSubframe(PostfilterState& state, const float* a, int32_t t0, float* speech) {
  PostfilterPipeline p;
  StartPostfilterFrame(p, state, speech, nullptr);
  AddPostfilterSubframe(p, a, t0);
  FinishPostfilterFrame(p);
}

void PostfilterFrame(PostfilterState& state, const float* aq, const int32_t* t0, float* speech,
                     const SecondOrderSection* section) {
  PostfilterPipeline p;
  StartPostfilterFrame(p, state, speech, section);
  for (int32_t s = 0; s < kSubframesPerFrame; ++s) {
    if (const PoleZeroJob* shortTerm = PendingShortTerm(p)) {
      Kernels().poleZero10(*shortTerm, kSubframeLength);
    }
    AddPostfilterSubframe(p, aq + kLpSize * s, t0[s]);
  }
  FinishPostfilterFrame(p);
}

bool PostfilterIsFinite(const PostfilterState& state) {
  return AllFinite(state.synthesisHistory, kPostfilterHistory) &&
         AllFinite(state.numeratorMemory, kLpOrder) &&
         AllFinite(state.denominatorMemory, kLpOrder) && std::isfinite(state.tiltMemory) &&
         std::isfinite(state.gain);
}

}  // namespace lowvox
