// Learned enhancement of the decoded speech: an optional stage after the output high-pass that
// replaces the classical postfilter. Per 48-sample subframe a small network reads the decoder's
// own parameters and a few measurements of the decoded signal, and sets three adaptive filters
// applied to the decoded signal sample by sample:
//   1. a comb u[n] = x[n] + c0 x[n-T+1] + c1 x[n-T] + c2 x[n-T-1] around the decoded lag T;
//   2. a causal FIR v[n] = sum_j h_j u[n-j], j = 0..7;
//   3. a gain y[n] = g v[n], g the learned gain (within +-0.25 dB) times the factor that gives v
//   the
//      energy x has over the subframe, so the stage shapes the spectrum without changing the level.
// The comb is symmetric about the lag (c0 = c2), so it moves no waveform. Each filter's output is
// cross-faded from the previous subframe's filter over the first 24
// samples, so the parameters never jump. Nothing looks beyond the current subframe: the filter
// adds no delay.
//
// Features of a subframe (kEnhancerFeatures): the LP cepstrum c1..c8 of its quantized filter, the
// decoded lag and its fraction, the pitch and code gains, the shape of a 64-sample band-energy
// spectrum (six bands), the subframe's energy, the decoded signal's normalized correlation at the
// lag, and the flavor. Network: dense 20 -> 64 (tanh), GRU 64, dense 64 -> 32 (tanh), a linear
// head of 12 outputs that are bounded into the filter parameters:
//   c_0 = c_2 = 0.25 tanh(o_0), c_1 = 0.5 tanh(o_1) (o_2 unused), h_0 = 1 + 0.5 tanh(o_3),
//   h_j = 0.5 tanh(o_{3+j}), learned gain exp(0.0288 tanh(o_11)).
// Zero head weights give the identity. Every product runs in double in a fixed order, with this
// codec's own exp/tanh/sigmoid (not the platform's), so the output is the same on every build.
#pragma once

#include <cstdint>

#include "codebook/pulse_codebook.h"
#include "kernel/lp_filters.h"

namespace lowvox {

inline constexpr int32_t kEnhancerFeatures = 20;
inline constexpr int32_t kEnhancerHidden1 = 64;  // first dense layer
inline constexpr int32_t kEnhancerGru = 64;      // GRU units
inline constexpr int32_t kEnhancerHidden2 = 32;  // second dense layer
inline constexpr int32_t kEnhancerCombTaps = 3;
inline constexpr int32_t kEnhancerFirTaps = 8;
inline constexpr int32_t kEnhancerOutputs = kEnhancerCombTaps + kEnhancerFirTaps + 1;
inline constexpr int32_t kEnhancerFade = 24;          // cross-fade length, samples
inline constexpr double kEnhancerGainRange = 0.0288;  // ln of the learned gain's bound (0.25 dB)
// Decoded samples kept in front of a subframe: the comb reaches lag 145, the band spectrum 16.
inline constexpr int32_t kEnhancerHistory = 146;

// Layout of the weight table (row-major matrices, [out][in]); GRU gates in the order update z,
// reset r, candidate n.
struct EnhancerLayout {
  static constexpr int32_t kW1 = 0;
  static constexpr int32_t kB1 = kW1 + kEnhancerHidden1 * kEnhancerFeatures;
  static constexpr int32_t kGruW = kB1 + kEnhancerHidden1;  // [3][gru][hidden1]
  static constexpr int32_t kGruU = kGruW + 3 * kEnhancerGru * kEnhancerHidden1;  // [3][gru][gru]
  static constexpr int32_t kGruB = kGruU + 3 * kEnhancerGru * kEnhancerGru;      // [3][gru]
  static constexpr int32_t kGruBn = kGruB + 3 * kEnhancerGru;  // recurrent bias of n, [gru]
  static constexpr int32_t kW2 = kGruBn + kEnhancerGru;
  static constexpr int32_t kB2 = kW2 + kEnhancerHidden2 * kEnhancerGru;
  static constexpr int32_t kWo = kB2 + kEnhancerHidden2;
  static constexpr int32_t kBo = kWo + kEnhancerOutputs * kEnhancerHidden2;
  static constexpr int32_t kSize = kBo + kEnhancerOutputs;
};

// The committed trained weights (enhancer_weights.cpp).
extern const float kEnhancerWeights[EnhancerLayout::kSize];

// What the decoder used for one subframe (for a lost or rebuilt frame, the values it rebuilt it
// with).
struct EnhancerSubframe {
  const float* a;  // quantized LP vector, 11 floats
  int32_t t0;      // integer lag, 19..144
  int32_t frac;    // -1, 0, +1 thirds
  float gp;        // pitch gain
  float gc;        // code gain
  uint32_t mode;   // frame mode (1: 6.5 kbit/s, 0: 8.5 kbit/s)
};

// The filter parameters of one subframe.
struct EnhancerFilters {
  float comb[kEnhancerCombTaps];
  float fir[kEnhancerFirTaps];
  float gain;  // the learned gain; after ApplyEnhancerFilters the whole gain applied
  int32_t lag;
};

struct EnhancerState {
  float history[kEnhancerHistory];          // decoded input, oldest first
  float combHistory[kEnhancerFirTaps - 1];  // comb output u[-7..-1]
  float gru[kEnhancerGru];                  // GRU state
  EnhancerFilters previous;                 // last subframe's filters (identity after reset)
};

void ResetEnhancer(EnhancerState& state);

// The identity filters (used after a reset).
EnhancerFilters IdentityFilters(int32_t lag);

// Features of a subframe: x holds its 48 decoded samples with kEnhancerHistory samples in front.
void EnhancerFeatureVector(const EnhancerSubframe& sub, const float* x, float* features);

// Maps the head outputs to the bounded filter parameters.
EnhancerFilters FiltersFromOutputs(const float* outputs, int32_t lag);

// Network step: features in, head outputs out; gru updated in place. weights: EnhancerLayout.
// The portable definition; the instruction-set versions give the same bits.
void EnhancerNetwork(const float* weights, const float* features, float* gru, float* outputs);

// Applies the cross-faded filters to the 48 samples x (kEnhancerHistory samples in front) into
// out; combHistory holds u[-7..-1] and is advanced. current.gain becomes the whole gain applied
// (learned gain times energy factor), which the next subframe fades from.
void ApplyEnhancerFilters(const EnhancerFilters& previous, EnhancerFilters& current, const float* x,
                          float* combHistory, float* out);

// Enhances one subframe of decoded speech in place.
void EnhanceSubframe(EnhancerState& state, const float* weights, const EnhancerSubframe& sub,
                     float* speech);

// True when every memory holds a finite value.
bool EnhancerIsFinite(const EnhancerState& state);

}  // namespace lowvox
