/*
 * Turns each decoded subframe into filter settings and applies them in place. EnhanceSubframe
 * drives the path: it joins the saved input to the new samples, measures features, steps the
 * recurrent network, maps its outputs to bounded filters and runs those with a cross-fade.
 * EnhancerState carries the raw input, the comb output, the network state and the last filters
 * from call to call, so subframes must come in time order, starting from ResetEnhancer.
 */
#include "decoder/enhancer.h"

#include <bit>
#include <cmath>

#include "decoder/enhancer_math.h"
#include "kernel/kernel_table.h"
#include "kernel/vector_ops.h"

namespace lowvox {

namespace {

using enhancer_math::Exp;
using enhancer_math::Log;
using enhancer_math::Sigmoid;
using enhancer_math::Tanh;

constexpr int32_t kN = kSubframeLength;
constexpr int32_t kCepstrum = 8;
constexpr int32_t kSpectrumWindow = 64;  // the subframe and the 16 samples before it
constexpr int32_t kBands = 6;
// First and last DFT bin (of 64) of each band.
constexpr int32_t kBandFirst[kBands] = {1, 3, 6, 10, 15, 22};
// The bands adjoin and cover bins 1 to 31, which is why the total is later divided by 31; bins 0
// and 32 belong to no band.
constexpr int32_t kBandLast[kBands] = {2, 5, 9, 14, 21, 31};
// sin(2 pi m / 64), m = 0..16, as floats; the other quarters by symmetry.
constexpr float kQuarterSine[17] = {
    0.0f,         0.0980171412f, 0.195090324f, 0.290284663f, 0.382683426f, 0.471396744f,
    0.555570245f, 0.634393275f,  0.707106769f, 0.773010433f, 0.831469595f, 0.881921291f,
    0.923879504f, 0.956940353f,  0.980785251f, 0.99518472f,  1.0f};
constexpr float kFeatureLimit = 16.0f;

// The mask wraps m to one period, so products such as k * i can be passed directly. For example, m
// = 40 gives -kQuarterSine[8], about -0.707, the sine of 225 degrees.
double Sine64(int32_t m) {
  m &= 63;
  if (m <= 16) return kQuarterSine[m];
  if (m <= 32) return kQuarterSine[32 - m];
  if (m <= 48) return -kQuarterSine[m - 32];
  return -kQuarterSine[64 - m];
}
double Cosine64(int32_t m) {
  return Sine64(m + 16);
}

// NaN becomes 0 and infinities become the limit, so a bad measurement can't reach the recurrent
// state, which would carry it into later subframes.
float Bounded(double v) {
  if (v != v) return 0.0f;
  if (v > kFeatureLimit) return kFeatureLimit;
  if (v < -kFeatureLimit) return -kFeatureLimit;
  return static_cast<float>(v);
}

// Cross-fade weight of the current subframe's filter at sample n.
double FadeWeight(int32_t n) {
  return n < kEnhancerFade ? (static_cast<double>(n) + 0.5) / kEnhancerFade : 1.0;
}

// The taps read x[n-lag+1] down to x[n-lag-1]. At lag 144 and n = 0 the oldest is x[-145], inside
// the 146 samples of history.
double CombAt(const EnhancerFilters& f, const float* x, int32_t n) {
  double s = x[n];
  for (int32_t k = 0; k < kEnhancerCombTaps; ++k) {
    s += static_cast<double>(f.comb[k]) * x[n - f.lag + 1 - k];
  }
  return s;
}

double FirAt(const EnhancerFilters& f, const float* u, int32_t n) {
  double s = 0.0;
  for (int32_t j = 0; j < kEnhancerFirTaps; ++j) s += static_cast<double>(f.fir[j]) * u[n - j];
  return s;
}

// An exponent field of all ones marks an infinity or a NaN, so the test needs only integer
// operations.
bool AllFinite(const float* x, int32_t n) {
  uint32_t bad = 0;
  for (int32_t i = 0; i < n; ++i) {
    bad |= static_cast<uint32_t>((std::bit_cast<uint32_t>(x[i]) & 0x7F800000u) == 0x7F800000u);
  }
  return bad == 0;
}

// out[i] = act(b[i] + sum_j w[i][j] in[j]), j ascending (the layer kernel).
template <int32_t kOutputs>
void Dense(const float* w, const float* b, const float* in, int32_t inputs, bool tanhActivation,
           float* out) {
  double s[kOutputs];
  Kernels().matrixVector(w, b, in, inputs, kOutputs, 0, s);
  for (int32_t i = 0; i < kOutputs; ++i) {
    out[i] = static_cast<float>(tanhActivation ? Tanh(s[i]) : s[i]);
  }
}

}  // namespace

EnhancerFilters IdentityFilters(int32_t lag) {
  EnhancerFilters f{};
  for (float& c : f.comb) c = 0.0f;
  for (float& h : f.fir) h = 0.0f;
  f.fir[0] = 1.0f;
  f.gain = 1.0f;
  f.lag = lag;
  return f;
}

void ResetEnhancer(EnhancerState& state) {
  ZeroVector(state.history, kEnhancerHistory);
  ZeroVector(state.combHistory, kEnhancerFirTaps - 1);
  ZeroVector(state.gru, kEnhancerGru);
  // With zero comb taps the lag doesn't affect the output, but the first fade still reads samples
  // at it, so it must stay within the history.
  state.previous = IdentityFilters(40);
}

bool EnhancerIsFinite(const EnhancerState& state) {
  return AllFinite(state.history, kEnhancerHistory) &&
         AllFinite(state.combHistory, kEnhancerFirTaps - 1) && AllFinite(state.gru, kEnhancerGru);
}

void EnhancerFeatureVector(const EnhancerSubframe& sub, const float* x, float* features) {
  // LP cepstrum of 1/A(z): c_n = -a_n - sum_{k<n} (k / n) c_k a_{n-k}.
  double c[kCepstrum + 1] = {};
  for (int32_t n = 1; n <= kCepstrum; ++n) {
    // The recursion needs c[1..n-1] first, hence the ascending order. With a[1] = -0.9 and a[2] =
    // 0, c[1] = 0.9 and c[2] = 0.5 * 0.9 * 0.9 = 0.405.
    double s = -static_cast<double>(sub.a[n]);
    for (int32_t k = 1; k < n; ++k) s -= static_cast<double>(k) / n * c[k] * sub.a[n - k];
    c[n] = s;
  }
  for (int32_t n = 0; n < kCepstrum; ++n) features[n] = Bounded(c[n + 1]);
  // Integer lags 19 to 144 map to about -0.95 to 1; lag 112 with no fraction gives 0.5.
  features[8] = Bounded((sub.t0 + sub.frac / 3.0 - 80.0) / 64.0);
  features[9] = Bounded(sub.gp);
  // A negative or NaN gain counts as 0, which keeps the logarithm's argument at 1 or more.
  features[10] = Bounded(0.125 * Log(1.0 + (sub.gc > 0.0f ? sub.gc : 0.0f)));

  // Band energies of the last 64 samples under a triangular window.
  const float* w0 = x + kN - kSpectrumWindow;
  double windowed[kSpectrumWindow];
  for (int32_t i = 0; i < kSpectrumWindow; ++i) {
    // The half-sample offset makes the window symmetric: it starts and ends at 0.5 / 32 and has
    // two equal peaks of 31.5 / 32 at i = 31 and 32.
    const double win = i < 32 ? (i + 0.5) / 32.0 : (kSpectrumWindow - i - 0.5) / 32.0;
    windowed[i] = win * w0[i];
  }
  double band[kBands] = {};
  double total = 0.0;
  for (int32_t b = 0; b < kBands; ++b) {
    for (int32_t k = kBandFirst[b]; k <= kBandLast[b]; ++k) {
      double re = 0.0, im = 0.0;
      for (int32_t i = 0; i < kSpectrumWindow; ++i) {
        re += windowed[i] * Cosine64(k * i);
        im -= windowed[i] * Sine64(k * i);
      }
      band[b] += re * re + im * im;
    }
    total += band[b];
  }
  // Subtracting the log of the overall mean leaves spectral shape rather than level. The added 1
  // makes silence give 0 in each band.
  const double logMean = Log(total / 31.0 + 1.0);
  for (int32_t b = 0; b < kBands; ++b) {
    const double mean = band[b] / (kBandLast[b] - kBandFirst[b] + 1);
    features[11 + b] = Bounded(0.25 * (Log(mean + 1.0) - logMean));
  }

  double energy = 0.0, cross = 0.0, delayed = 0.0;
  for (int32_t n = 0; n < kN; ++n) {
    energy += static_cast<double>(x[n]) * x[n];
    // For lags below 48 the delayed samples run on from the history into the current subframe.
    cross += static_cast<double>(x[n]) * x[n - sub.t0];
    delayed += static_cast<double>(x[n - sub.t0]) * x[n - sub.t0];
  }
  features[17] = Bounded(0.1 * Log(energy / kN + 1.0));
  // The added 1 avoids 0 / 0 in silence, where the feature becomes 0.
  features[18] = Bounded(cross / std::sqrt(energy * delayed + 1.0));
  features[19] = sub.mode == 1 ? 1.0f : -1.0f;
}

EnhancerFilters FiltersFromOutputs(const float* o, int32_t lag) {
  EnhancerFilters f{};
  // A comb symmetric about the lag: no shift of the waveform in voiced speech. o[2] is unused.
  f.comb[0] = static_cast<float>(0.25 * Tanh(o[0]));
  f.comb[1] = static_cast<float>(0.5 * Tanh(o[1]));
  f.comb[2] = f.comb[0];
  // Outputs 0 to 2 belong to the comb, 3 to 10 to the FIR filter and 11 to the gain.
  const float* h = o + kEnhancerCombTaps;
  f.fir[0] = static_cast<float>(1.0 + 0.5 * Tanh(h[0]));
  for (int32_t j = 1; j < kEnhancerFirTaps; ++j) f.fir[j] = static_cast<float>(0.5 * Tanh(h[j]));
  f.gain = static_cast<float>(Exp(kEnhancerGainRange * Tanh(o[kEnhancerOutputs - 1])));
  f.lag = lag;
  return f;
}

void EnhancerNetwork(const float* weights, const float* features, float* gru, float* outputs) {
  using L = EnhancerLayout;
  constexpr int32_t H = kEnhancerGru;
  float a1[kEnhancerHidden1];
  Dense<kEnhancerHidden1>(weights + L::kW1, weights + L::kB1, features, kEnhancerFeatures, true,
                          a1);
  // The three gates' products with the layer's output and with the state, each sum from 0 in
  // ascending order: rows [z; r; n], gate g of unit i in row g H + i.
  double in[3 * H], rec[3 * H];
  // Computing all gates in one product works because the reset gate scales the candidate's
  // recurrent sum afterwards, not the state before it. Unit 5's candidate, for example, is row 2 *
  // 64 + 5 = 133.
  Kernels().matrixVector(weights + L::kGruW, nullptr, a1, kEnhancerHidden1, 3 * H, 0, in);
  Kernels().matrixVector(weights + L::kGruU, nullptr, gru, H, 3 * H, 0, rec);
  const float* b = weights + L::kGruB;
  float next[H];
  for (int32_t i = 0; i < H; ++i) {
    const double z = Sigmoid(static_cast<double>(b[i]) + in[i] + rec[i]);
    const double r = Sigmoid(static_cast<double>(b[H + i]) + in[H + i] + rec[H + i]);
    const double recurrent = static_cast<double>(weights[L::kGruBn + i]) + rec[2 * H + i];
    const double n = Tanh(static_cast<double>(b[2 * H + i]) + in[2 * H + i] + r * recurrent);
    // A z near 1 keeps the old state and a z near 0 takes the candidate. As a weighted mean of
    // tanh values and the old state, it stays within -1 to 1 when started from zeros.
    next[i] = static_cast<float>((1.0 - z) * n + z * gru[i]);
  }
  CopyVector(next, gru, H);
  float a2[kEnhancerHidden2];
  Dense<kEnhancerHidden2>(weights + L::kW2, weights + L::kB2, gru, H, true, a2);
  Dense<kEnhancerOutputs>(weights + L::kWo, weights + L::kBo, a2, kEnhancerHidden2, false, outputs);
}

void ApplyEnhancerFilters(const EnhancerFilters& previous, EnhancerFilters& current, const float* x,
                          float* combHistory, float* out) {
  constexpr int32_t kTail = kEnhancerFirTaps - 1;
  // Seven earlier comb outputs sit in front of the new ones, so the FIR filter can read uc[n-7]
  // from n = 0.
  float u[kTail + kN];
  CopyVector(combHistory, u, kTail);
  float* uc = u + kTail;
  for (int32_t n = 0; n < kN; ++n) {
    const double w = FadeWeight(n);
    const double fresh = CombAt(current, x, n);
    // Both combs, each with its own lag, run on the same input; the new one's weight rises from
    // 0.5 / 24 to 23.5 / 24.
    uc[n] = static_cast<float>(n < kEnhancerFade ? w * fresh + (1.0 - w) * CombAt(previous, x, n)
                                                 : fresh);
  }
  double v[kN];
  // Starting both sums at 1 keeps the ratio defined and equal to 1 in silence. Sums of 400 and 100
  // would double the gain.
  double inputEnergy = 1.0, outputEnergy = 1.0;
  for (int32_t n = 0; n < kN; ++n) {
    const double w = FadeWeight(n);
    const double fresh = FirAt(current, uc, n);
    v[n] = n < kEnhancerFade ? w * fresh + (1.0 - w) * FirAt(previous, uc, n) : fresh;
    inputEnergy += static_cast<double>(x[n]) * x[n];
    outputEnergy += v[n] * v[n];
  }
  // The subframe keeps its energy up to the learned gain.
  current.gain = static_cast<float>(current.gain * std::sqrt(inputEnergy / outputEnergy));
  for (int32_t n = 0; n < kN; ++n) {
    const double w = FadeWeight(n);
    // The energy factor is known only after the whole subframe is filtered, so the gain needs its
    // own loop. previous.gain already includes its subframe's factor, so the level fades from what
    // was really applied.
    const double g =
        n < kEnhancerFade ? w * current.gain + (1.0 - w) * previous.gain : current.gain;
    out[n] = static_cast<float>(g * v[n]);
  }
  CopyVector(u + kN, combHistory, kTail);
}

void EnhanceSubframe(EnhancerState& state, const float* weights, const EnhancerSubframe& sub,
                     float* speech) {
  // The copy keeps the unenhanced input, since speech is overwritten below while the comb and the
  // next history need the original samples.
  float buffer[kEnhancerHistory + kN];
  CopyVector(state.history, buffer, kEnhancerHistory);
  CopyVector(speech, buffer + kEnhancerHistory, kN);
  const float* x = buffer + kEnhancerHistory;

  float features[kEnhancerFeatures];
  EnhancerFeatureVector(sub, x, features);
  float outputs[kEnhancerOutputs];
  EnhancerNetwork(weights, features, state.gru, outputs);
  EnhancerFilters current = FiltersFromOutputs(outputs, sub.t0);
  ApplyEnhancerFilters(state.previous, current, x, state.combHistory, speech);
  // Must follow ApplyEnhancerFilters, which replaces current.gain with the whole gain that the
  // next subframe fades from.
  state.previous = current;
  // Skipping the oldest 48 of the 194 samples leaves the latest 146, ending with this subframe's
  // input.
  CopyVector(buffer + kN, state.history, kEnhancerHistory);
}

}  // namespace lowvox
