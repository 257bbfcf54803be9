#include "kernel/adaptive_codebook.h"

#include <cassert>
#include <cstdint>

#include "kernel/kernel_table.h"
#include "kernel/kernel_tiers.h"
#include "kernel/lp_filters.h"

namespace lowvox {

// Interpolation taps, interleaved: c[2k] for a whole-sample delay (a mild low-pass, not a unit
// impulse), c[2k+1] for the one-third phase; the two-thirds phase reads the odd taps backwards.
// c[0..39], eight a line.
const float kPitchInterpolationFilter[40] = {
    0.00105f, 0.00278f, -0.003658f, -0.005027f, 0.0094f, 0.009029f, -0.01934f, -0.013755f,
    0.033543f, 0.016774f, -0.050835f, -0.014169f, 0.068936f, 0.0f, -0.084919f, 0.036952f,
    0.095915f, -0.134333f, 0.898517f, 0.769271f, 0.095915f, 0.448635f, -0.084919f, -0.178528f,
    0.068936f, 0.095533f, -0.050835f, -0.050404f, 0.033543f, 0.023083f, -0.01934f, -0.007466f,
    0.0094f, 0.0f, -0.003658f, 0.002381f, 0.00105f, -0.002405f, 0.0f, 0.002145f,
};

namespace {

constexpr int32_t kPitchHalfLength = 10;
constexpr int32_t kFirstWholeIndex = 197;  // subframe-0 indices from here on are whole delays
constexpr int32_t kLowestWindow = 20;
constexpr int32_t kHighestWindow = 134;  // T0min + 9 stays within 143

// Lag in thirds of a subframe-0 index (8 bits): 19 1/3 .. 84 2/3 in thirds, then 85 .. 143.
int32_t FirstSubframeLag(uint32_t index) {
  const int32_t i = static_cast<int32_t>(index & 0xFFu);
  return i < kFirstWholeIndex ? i + 58 : 3 * (i - 112);
}

PitchLag SplitLag(int32_t lagThirds) {
  const int32_t t0 = (lagThirds + 1) / 3;
  return {t0, lagThirds - 3 * t0};
}

void SetLagWindow(PitchDecoderState& state, int32_t t0) {
  int32_t low = t0 - 5;
  if (low < kLowestWindow) low = kLowestWindow;
  if (low + 9 > 143) low = kHighestWindow;
  state.lagWindowLow = low;
}

}  // namespace

void ResetPitchDecoder(PitchDecoderState& state) {
  state.lastLagThirds = 180;
  state.lagWindowLow = kLowestWindow;
  state.lostStep = 0.0f;
  state.lostLag = 0.0f;
}

PitchLag DecodePitchLag(PitchDecoderState& state, int32_t subframe, uint32_t index,
                        int32_t lostFlag) {
  int32_t lagThirds;
  if (lostFlag == 0) {
    lagThirds = subframe == 0 ? FirstSubframeLag(index)
                              : 3 * state.lagWindowLow - 2 + static_cast<int32_t>(index & 0x1Fu);
  } else {
    // A lost frame steps three quarters of the way from the last delay toward the next good
    // frame's first delay, in equal steps.
    if (subframe == 0) {
      const int32_t next = FirstSubframeLag(index);
      state.lostStep = static_cast<float>((next - state.lastLagThirds) * 0.25);
      state.lostLag = static_cast<float>(static_cast<double>(state.lastLagThirds) + state.lostStep);
    } else {
      state.lostLag = static_cast<float>(static_cast<double>(state.lostLag) + state.lostStep);
    }
    lagThirds = static_cast<int32_t>(state.lostLag);  // toward zero; always within 58..431
  }
  const PitchLag lag = SplitLag(lagThirds);
  // Every decoded delay, good or rebuilt, lies in 19 1/3 .. 143 2/3, which the 154-sample
  // excitation history covers for the interpolation filter's reach. (The interpolation kernels
  // themselves take any delay; this is where the decoder's delays come from.)
  assert(lag.t0 >= 19 && lag.t0 <= 144);
  if (subframe == 0) SetLagWindow(state, lag.t0);
  state.lastLagThirds = lagThirds;
  return lag;
}

int32_t AdaptiveVectorTaps(int32_t t0, int32_t frac, float taps[20]) {
  const float* c = kPitchInterpolationFilter;
  const int32_t phase = -frac;
  for (int32_t k = 0; k < 2 * kPitchHalfLength; ++k) {
    taps[k] = phase == 0  ? c[2 * k]
              : phase > 0 ? c[2 * k + 1]
                          : c[4 * kPitchHalfLength - 1 - 2 * k];
  }
  return -t0 + (phase < 0 ? -kPitchHalfLength : 1 - kPitchHalfLength);
}

void BuildAdaptiveVector(float* exc, int32_t t0, int32_t frac, int32_t n) {
  FractionalInterpolate(exc - t0, exc, kPitchInterpolationFilter, kPitchHalfLength, -frac, n);
}

namespace reference {

void Interpolate20(const float* x, float* out, const float* taps, int32_t from, int32_t n,
                   bool /*pairs*/) {
  for (int32_t j = from; j < n; ++j) {
    double s = 0.0;
    for (int32_t k = 0; k < 2 * kPitchHalfLength; ++k) s += static_cast<double>(x[j + k]) * taps[k];
    out[j] = static_cast<float>(s);
  }
}

}  // namespace reference

void FractionalInterpolate(const float* x0, float* out, const float* c, int32_t nh, int32_t phase,
                           int32_t n) {
  if (nh == kPitchHalfLength) {
    // The taps of the phase in reading order, and where the first output's inputs start.
    float taps[2 * kPitchHalfLength];
    for (int32_t k = 0; k < 2 * nh; ++k) {
      taps[k] = phase == 0 ? c[2 * k] : phase > 0 ? c[2 * k + 1] : c[4 * nh - 1 - 2 * k];
    }
    const int32_t offset = phase < 0 ? -nh : 1 - nh;
    const float* x = x0 + offset;
    // Neighbouring outputs side by side unless out[j] feeds out[j + 1] (an output array lying
    // just behind its input, as for lags shorter than the filter reach).
    Kernels().interpolate20(x, out, taps, 0, n, OutputsMayBePaired(out, x, 2 * nh));
    return;
  }
  for (int32_t j = 0; j < n; ++j) {
    double s = 0.0;
    if (phase == 0) {
      const float* x = x0 + j + 1 - nh;
      for (int32_t k = 0; k < 2 * nh; ++k) s += static_cast<double>(x[k]) * c[2 * k];
    } else if (phase > 0) {
      const float* x = x0 + j + 1 - nh;
      for (int32_t k = 0; k < 2 * nh; ++k) s += static_cast<double>(x[k]) * c[2 * k + 1];
    } else {
      const float* x = x0 + j - nh;
      for (int32_t k = 0; k < 2 * nh; ++k) s += static_cast<double>(x[k]) * c[4 * nh - 1 - 2 * k];
    }
    out[j] = static_cast<float>(s);
  }
}

}  // namespace lowvox
