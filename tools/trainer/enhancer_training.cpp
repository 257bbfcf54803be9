/*
 * Trains the small recurrent network that sets a comb filter, a short FIR filter and a gain for
 * each 48-sample subframe of decoded speech. Recordings are coded and decoded at both rates, the
 * clean input is shaped by each rate's average response to form the target, and fixed-length
 * segments are run through a handwritten forward and backward pass. Per-segment results go to
 * their own slots and are added in index order, so the thread count does not change the weights.
 * Forward has to compute the same network and filters as the decoder, or the weights are tuned for
 * something else.
 */
#include "trainer/enhancer_training.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <complex>
#include <cstdio>
#include <filesystem>
#include <set>
#include <stdexcept>
#include <utility>

#include "bitstream/frame.h"
#include "decoder/decoder_state.h"
#include "decoder/enhancer.h"
#include "decoder/frame_decoder.h"
#include "kernel/scratch_stack.h"
#include "lowvox/lowvox.hpp"
#include "trainer/corpus.h"
#include "trainer/parallel.h"
#include "trainer/progress.h"
#include "trainer/random.h"
#include "trainer/table_writer.h"

namespace lowvox::trainer {

namespace {

using L = EnhancerLayout;
constexpr int kSub = kSubframeLength;
constexpr int kF = kEnhancerFeatures;
constexpr int kH1 = kEnhancerHidden1;
constexpr int kG = kEnhancerGru;
constexpr int kH2 = kEnhancerHidden2;
constexpr int kO = kEnhancerOutputs;
constexpr int kP = L::kSize;
// The comb reads back to x[n - lag - 1], so this many leading zeros must cover the largest lag
// plus one.
constexpr int kHist = kEnhancerHistory;
// Samples the FIR needs from before the first one of a segment.
constexpr int kTail = kEnhancerFirTaps - 1;
constexpr int kLookahead = 120;  // decoded sample n + 120 lines up with input sample n
constexpr double kPi = 3.14159265358979323846;

// One recording coded and decoded at one rate. x and target hold kHist zeros in front.
struct Track {
  std::vector<float> x;         // decoded speech as the enhancer receives it
  std::vector<float> clean;     // the input, aligned with x
  // Empty until ApplyResponse fills it, which needs the response averaged over many tracks first.
  std::vector<float> target;    // the input through the codec's long-term response, aligned
  std::vector<float> features;  // kF per subframe
  std::vector<int32_t> lag;     // decoded integer lag per subframe
  int subframes = 0;
};

// Codes pcm block by block with a fresh encoder and decodes each frame at once, keeping the
// speech, features and lags the enhancer would see. The area is working memory for the decoder, so
// two threads must not use the same one at a time.
Track DecodeTrack(const std::vector<int16_t>& pcm, int flavor, ScratchArea& area) {
  Encoder encoder(flavor == 0 ? Flavor::k6500 : Flavor::k8500);
  const std::size_t block = encoder.block_samples();
  std::vector<int16_t> in(pcm);
  // Rounds up to whole blocks and adds one more, which pushes the delayed end of the speech out of
  // the codec. With blocks of 144, 300 samples become 3 + 1 blocks, or 576.
  const std::size_t total = ((in.size() + block - 1) / block + 1) * block;
  in.resize(total, 0);
  std::vector<uint8_t> bytes(encoder.block_bytes());
  ScratchStack stack;
  SelectScratchArea(stack, area);
  DecoderState state;
  ResetDecoder(state);
  const int frameBits = FrameBits(flavor == 0 ? 1u : 0u);
  Track t;
  t.x.assign(kHist, 0.0f);
  DecodedFrameInfo info;
  int16_t out[kFrameLength];
  for (std::size_t b = 0; b < total; b += block) {
    encoder.Encode(std::span<const int16_t>(&in[b], block), bytes);
    // Frames follow each other without byte alignment inside a block, so the position is counted
    // in bits and starts again at 0 with each block.
    int bit = 0;
    for (std::size_t f = 0; f < block / kFrameLength; ++f) {
      uint8_t frame[kFrameBufferBytes] = {};
      CopyBits(frame, bytes.data(), 0, bit, frameBits);
      bit += frameBits;
      FrameParams params;
      UnpackFrame(params, frame, static_cast<uint16_t>(flavor));
      DecodeFrame(stack, state, params, out, 0, &info);
      for (int s = 0; s < 3; ++s) {
        // An index rather than a pointer, since the insert below may move the vector. The new
        // samples must be in place before the feature call, which is given their address and can
        // look at the speech before it.
        const std::size_t base = t.x.size();
        t.x.insert(t.x.end(), info.speech + kSub * s, info.speech + kSub * (s + 1));
        const EnhancerSubframe sub{
            info.aq + kLpSize * s, info.t0[s], info.frac[s], info.gp[s], info.gc[s], info.mode};
        float features[kF];
        EnhancerFeatureVector(sub, t.x.data() + base, features);
        t.features.insert(t.features.end(), features, features + kF);
        t.lag.push_back(info.t0[s]);
      }
    }
  }
  t.subframes = static_cast<int>(t.lag.size());
  // Shifts the input 120 samples later to match the decoder's delay. The first 120 positions and
  // those past the end of the recording stay zero.
  t.clean.assign(t.x.size(), 0.0f);
  for (std::size_t j = kLookahead; j < total && j - kLookahead < pcm.size(); ++j) {
    t.clean[kHist + j] = pcm[j - kLookahead];
  }
  return t;
}

// Radix-2 FFT in place, forward (e^{-j...}), n a power of two.
class Fft {
 public:
  // n / 2 factors serve all stages: a stage of length len uses every (n / len)-th of them.
  explicit Fft(int n) : n_(n), twiddle_(static_cast<std::size_t>(n / 2)) {
    for (int k = 0; k < n / 2; ++k) twiddle_[k] = std::polar(1.0, -2.0 * kPi * k / n);
  }
  void Run(std::complex<double>* a) const {
    // Puts the input into bit-reversed order, with j counting in reversed binary: for n = 8, index
    // 1 trades places with 4 and 3 with 6. The test i < j makes each pair swap once; without it
    // the second swap would undo the first.
    for (int i = 1, j = 0; i < n_; ++i) {
      int bit = n_ >> 1;
      for (; j & bit; bit >>= 1) j ^= bit;
      j ^= bit;
      if (i < j) std::swap(a[i], a[j]);
    }
    for (int len = 2; len <= n_; len <<= 1) {
      const int step = n_ / len;
      for (int i = 0; i < n_; i += len) {
        for (int k = 0; k < len / 2; ++k) {
          const std::complex<double> w = twiddle_[static_cast<std::size_t>(k * step)];
          const std::complex<double> u = a[i + k], v = a[i + k + len / 2] * w;
          a[i + k] = u + v;
          a[i + k + len / 2] = u - v;
        }
      }
    }
  }
  int size() const { return n_; }

 private:
  int n_;
  std::vector<std::complex<double>> twiddle_;
};

// Converts Hz to mel, close to linear below 1 kHz and logarithmic above: 1000 Hz gives about 1000,
// 4000 Hz about 2146.
double Mel(double f) {
  return 2595.0 * std::log10(1.0 + f / 700.0);
}

// One STFT resolution of the loss: Hann window, hop N/4, triangular mel bands.
struct Resolution {
  explicit Resolution(int n, int bands) : fft(n), window(static_cast<std::size_t>(n)) {
    // Dividing by n rather than n - 1 gives the periodic Hann window, whose copies at a hop of n /
    // 4 add up to a constant.
    for (int i = 0; i < n; ++i) window[i] = 0.5 - 0.5 * std::cos(2.0 * kPi * i / n);
    const double top = Mel(4000.0);
    // Band edges are evenly spaced in mel, and each triangle reaches from the centre of the band
    // below to that of the band above. Between two centres the weights of the neighbours add up to
    // 1.
    for (int b = 0; b < bands; ++b) {
      const double lo = top * b / (bands + 1), mid = top * (b + 1) / (bands + 1),
                   hi = top * (b + 2) / (bands + 1);
      std::vector<std::pair<int, double>> w;
      for (int k = 0; k <= n / 2; ++k) {
        const double m = Mel(8000.0 * k / n);
        double v = 0.0;
        if (m > lo && m <= mid) v = (m - lo) / (mid - lo);
        if (m > mid && m < hi) v = (hi - m) / (hi - mid);
        // Only bins with weight are stored. The bin at 0 Hz lies on the lower edge of the first
        // band and enters no band.
        if (v > 0.0) w.emplace_back(k, v);
      }
      mel.push_back(std::move(w));
    }
  }
  Fft fft;
  std::vector<double> window;
  std::vector<std::vector<std::pair<int, double>>> mel;
};

struct LossSet {
  LossSet() {
    // Window lengths from 8 to 64 ms at 8 kHz, each with its band count. Short windows judge
    // timing and long ones pitch structure. A band count must not exceed 64, the size of the
    // per-band arrays in SegmentLoss.
    for (auto [n, b] : {std::pair{64, 10}, {128, 16}, {256, 24}, {512, 32}}) {
      resolutions.emplace_back(n, b);
    }
  }
  std::vector<Resolution> resolutions;
};

// Floored asymmetric multi-resolution mel loss plus the normalized time-domain error of y
// against t over len samples; adds the gradient to dy when it is given.
double SegmentLoss(const LossSet& set, const EnhancerTrainingConfig& c, const double* y,
                   const double* t, int len, double* dy) {
  double loss = 0.0;
  const double resolutions = static_cast<double>(set.resolutions.size());
  std::vector<std::complex<double>> ys, ts, z;
  std::vector<double> py, pt, gp;
  for (const Resolution& r : set.resolutions) {
    const int n = r.fft.size(), hop = n / 4;
    // A window longer than the signal is left out, though the division by the number of
    // resolutions below still counts it.
    if (len < n) continue;
    // Whole frames only: 1056 samples with n = 256 and hop 64 give 13 frames, and the last 32
    // samples are not seen at this resolution.
    const int frames = (len - n) / hop + 1;
    const int bands = static_cast<int>(r.mel.size());
    const double scale = 1.0 / (frames * bands * resolutions);
    // Added to each band's energy so that the logarithm stays finite in silence; it grows with the
    // window length.
    const double eps = 0.01 * n;
    ys.resize(static_cast<std::size_t>(n));
    ts.resize(static_cast<std::size_t>(n));
    z.resize(static_cast<std::size_t>(n));
    py.resize(static_cast<std::size_t>(n / 2 + 1));
    pt.resize(py.size());
    gp.resize(py.size());
    for (int f = 0; f < frames; ++f) {
      const int start = f * hop;
      for (int i = 0; i < n; ++i) {
        ys[i] = r.window[i] * y[start + i];
        ts[i] = r.window[i] * t[start + i];
      }
      r.fft.Run(ys.data());
      r.fft.Run(ts.data());
      for (int k = 0; k <= n / 2; ++k) {
        py[k] = std::norm(ys[k]);
        pt[k] = std::norm(ts[k]);
        gp[k] = 0.0;
      }
      double by[64], bt[64], ly[64], lt[64];
      double loudest = -1e300;
      for (int b = 0; b < bands; ++b) {
        by[b] = eps;
        bt[b] = eps;
        for (auto [k, w] : r.mel[b]) {
          by[b] += w * py[k];
          bt[b] += w * pt[k];
        }
        ly[b] = 10.0 * std::log10(by[b]);
        lt[b] = 10.0 * std::log10(bt[b]);
        loudest = std::max(loudest, lt[b]);
      }
      // The floor follows the loudest band of the target, not of the output. With the loudest at
      // 60 dB and floorDb at 40, bands below 20 dB count as 20: an output of 10 against a target
      // of 15 costs nothing, one of 25 costs 5 times the asymmetry.
      const double floor = loudest - c.floorDb;
      bool any = false;
      for (int b = 0; b < bands; ++b) {
        const double d = std::max(ly[b], floor) - std::max(lt[b], floor);
        // Energy in excess of the target is weighted by the asymmetry, missing energy by 1.
        const double weight = d > 0.0 ? c.asymmetry : 1.0;
        loss += weight * std::abs(d) * scale;
        // Below the floor the output's level has no effect on the loss, so its gradient is zero.
        if (dy == nullptr || ly[b] <= floor || d == 0.0) continue;
        const double gL = weight * (d > 0.0 ? 1.0 : -1.0) * scale;
        // Turns the derivative by decibels into one by band energy, since 10 log10(B) has the
        // slope 10 / (ln 10 B).
        const double gB = gL * 10.0 / (std::log(10.0) * by[b]);
        for (auto [k, w] : r.mel[b]) gp[k] += w * gB;
        any = true;
      }
      if (!any) continue;
      // The derivative of |Y[k]|^2 by windowed sample i is twice the real part of conj(Y[k]) e^{-2
      // pi j k i / n}, so a forward FFT of gp times conj(Y) sums it over the bins. The upper half
      // stays zero because the loss uses bins 0 to n / 2 once each.
      for (int k = 0; k < n; ++k) z[k] = k <= n / 2 ? gp[k] * std::conj(ys[k]) : 0.0;
      r.fft.Run(z.data());
      for (int i = 0; i < n; ++i) dy[start + i] += r.window[i] * 2.0 * z[i].real();
    }
  }
  // Starting from len is like adding 1 to the target's mean square: a silent target gives no
  // division by zero, and quiet segments do not dominate.
  double err = 0.0, energy = static_cast<double>(len);
  for (int i = 0; i < len; ++i) {
    err += (y[i] - t[i]) * (y[i] - t[i]);
    energy += t[i] * t[i];
  }
  loss += c.timeWeight * err / energy;
  if (dy != nullptr) {
    for (int i = 0; i < len; ++i) dy[i] += c.timeWeight * 2.0 * (y[i] - t[i]) / energy;
  }
  return loss;
}

// Filter settings of one subframe. Backward uses the same type for derivatives, where only comb,
// fir and gain carry values.
struct Filters {
  double comb[kEnhancerCombTaps];
  double fir[kEnhancerFirTaps];
  double gain;    // whole gain: learned gain times the energy factor
  double norm;    // the energy factor sqrt(input energy / energy)
  double energy;  // 1 + the energy of the FIR's output over the subframe
  int lag;
};

// Filters that pass the signal unchanged, used as the predecessor of a segment's first subframe.
// The comb taps are zero, but the lag is still used as an index, so it must stay within the
// history.
Filters Identity() {
  Filters f{};
  f.fir[0] = 1.0;
  f.gain = 1.0;
  f.norm = 1.0;
  f.energy = 1.0;
  f.lag = 40;
  return f;
}

double Sigmoid(double v) {
  return 1.0 / (1.0 + std::exp(-v));
}

// Weight of the current subframe's filters at sample n; the previous subframe's get the rest. It
// climbs in equal steps over the first kEnhancerFade samples and then stays at 1, which avoids
// clicks at the boundaries.
double Fade(int n) {
  return n < kEnhancerFade ? (n + 0.5) / kEnhancerFade : 1.0;
}

// Forward and backward pass over one segment; all activations kept for the backward pass.
class SegmentPass {
 public:
  // Sizes the buffers for one segment length and reuses them on each Run, so threads need a pass
  // each. h_ has one row more than there are subframes: row 0 is the starting state, row s + 1 the
  // state after subframe s.
  explicit SegmentPass(int subframes)
      : s_(subframes),
        len_(subframes * kSub),
        a1_(static_cast<std::size_t>(s_ * kH1)),
        h_(static_cast<std::size_t>((s_ + 1) * kG)),
        z_(static_cast<std::size_t>(s_ * kG)),
        r_(z_.size()),
        n_(z_.size()),
        rec_(z_.size()),
        a2_(static_cast<std::size_t>(s_ * kH2)),
        th_(static_cast<std::size_t>(s_ * kO)),
        filters_(static_cast<std::size_t>(s_)),
        u_(static_cast<std::size_t>(kTail + len_)),
        v_(static_cast<std::size_t>(len_)),
        y_(static_cast<std::size_t>(len_)),
        t_(static_cast<std::size_t>(len_)),
        dy_(static_cast<std::size_t>(len_)),
        du_(u_.size()) {}

  // Loss of the segment of track starting at subframe first; gradient added to grad if given.
  double Run(const std::vector<double>& w, const Track& track, int first, const LossSet& set,
             const EnhancerTrainingConfig& c, double* grad) {
    const float* x = track.x.data() + kHist + static_cast<std::ptrdiff_t>(first) * kSub;
    const float* feat = track.features.data() + static_cast<std::ptrdiff_t>(first) * kF;
    Forward(w, x, feat, track.lag.data() + first);
    // The recurrent state starts at zero, unlike in running speech, so the first subframes are
    // kept out of the loss. They still receive gradient through the state and the filter history.
    const int from = c.warmup * kSub;
    for (int i = 0; i < len_; ++i) {
      t_[i] = track.target[kHist + static_cast<std::size_t>(first) * kSub + i];
    }
    std::fill(dy_.begin(), dy_.end(), 0.0);
    const double loss = SegmentLoss(set, c, y_.data() + from, t_.data() + from, len_ - from,
                                    grad != nullptr ? dy_.data() + from : nullptr);
    // Backward reads the activations and filters that Forward has just stored, so nothing may run
    // between them that changes these buffers or w.
    if (grad != nullptr) Backward(w, x, feat, grad);
    return loss;
  }

 private:
  void Forward(const std::vector<double>& w, const float* x, const float* feat,
               const int32_t* lags) {
    std::fill(h_.begin(), h_.begin() + kG, 0.0);
    for (int s = 0; s < s_; ++s) {
      const float* f = feat + s * kF;
      double* a1 = &a1_[s * kH1];
      for (int i = 0; i < kH1; ++i) {
        double v = w[L::kB1 + i];
        for (int j = 0; j < kF; ++j) v += w[L::kW1 + i * kF + j] * f[j];
        a1[i] = std::tanh(v);
      }
      const double* hp = &h_[s * kG];
      double* h = &h_[(s + 1) * kG];
      for (int i = 0; i < kG; ++i) {
        // The three gates lie one after another in the weights: update, reset, candidate. The
        // offsets below step by kG * kH1 and kG * kG from one to the next.
        double pz = w[L::kGruB + i], pr = w[L::kGruB + kG + i], pn = w[L::kGruB + 2 * kG + i];
        double rec = w[L::kGruBn + i];
        const int wz = L::kGruW + i * kH1, wr = wz + kG * kH1, wn = wr + kG * kH1;
        const int uz = L::kGruU + i * kG, ur = uz + kG * kG, un = ur + kG * kG;
        for (int j = 0; j < kH1; ++j) {
          pz += w[wz + j] * a1[j];
          pr += w[wr + j] * a1[j];
          pn += w[wn + j] * a1[j];
        }
        for (int j = 0; j < kG; ++j) {
          pz += w[uz + j] * hp[j];
          pr += w[ur + j] * hp[j];
          rec += w[un + j] * hp[j];
        }
        // The reset gate scales the finished recurrent sum, which has its own bias, rather than
        // the state before the multiplication. Moving it would need different derivatives in
        // Backward.
        const double z = Sigmoid(pz), r = Sigmoid(pr), n = std::tanh(pn + r * rec);
        z_[s * kG + i] = z;
        r_[s * kG + i] = r;
        n_[s * kG + i] = n;
        rec_[s * kG + i] = rec;
        // z close to 1 keeps the old state, z close to 0 takes the new candidate.
        h[i] = (1.0 - z) * n + z * hp[i];
      }
      double* a2 = &a2_[s * kH2];
      for (int i = 0; i < kH2; ++i) {
        double v = w[L::kB2 + i];
        for (int j = 0; j < kG; ++j) v += w[L::kW2 + i * kG + j] * h[j];
        a2[i] = std::tanh(v);
      }
      double* th = &th_[s * kO];
      for (int i = 0; i < kO; ++i) {
        double v = w[L::kBo + i];
        for (int j = 0; j < kH2; ++j) v += w[L::kWo + i * kH2 + j] * a2[j];
        th[i] = std::tanh(v);
      }
      Filters& fl = filters_[s];
      // The outer comb taps share one output, which makes the comb symmetric around the lag. As
      // tanh stays within 1, the absolute taps sum to at most 1. Outputs of zero give a zero comb,
      // fir[0] = 1 and gain 1, so the signal passes unchanged.
      fl.comb[0] = fl.comb[2] = 0.25 * th[0];
      fl.comb[1] = 0.5 * th[1];
      fl.fir[0] = 1.0 + 0.5 * th[kEnhancerCombTaps];
      for (int j = 1; j < kEnhancerFirTaps; ++j) fl.fir[j] = 0.5 * th[kEnhancerCombTaps + j];
      fl.gain = std::exp(kEnhancerGainRange * th[kO - 1]);
      fl.lag = lags[s];
    }
    // The filters, the comb's history taken as unfiltered.
    for (int i = 0; i < kTail; ++i) u_[i] = x[i - kTail];
    double* u = u_.data() + kTail;
    const Filters identity = Identity();
    for (int s = 0; s < s_; ++s) {
      Filters& cur = filters_[s];
      const Filters& prev = s > 0 ? filters_[s - 1] : identity;
      for (int m = 0; m < kSub; ++m) {
        const int n = s * kSub + m;
        const double fw = Fade(m);
        // Both combs read the decoded input x, not their own output, so there is no feedback and
        // an error cannot build up from subframe to subframe.
        double a = x[n], b = x[n];
        for (int k = 0; k < kEnhancerCombTaps; ++k) {
          a += cur.comb[k] * x[n - cur.lag + 1 - k];
          b += prev.comb[k] * x[n - prev.lag + 1 - k];
        }
        // Crossfades the results of the two filters rather than their taps, because the two
        // subframes may have different lags.
        u[n] = fw * a + (1.0 - fw) * b;
      }
      // Both energies start at 1, so silence gives a factor of 1 instead of 0 / 0.
      double inputEnergy = 1.0, outputEnergy = 1.0;
      for (int m = 0; m < kSub; ++m) {
        const int n = s * kSub + m;
        const double fw = Fade(m);
        double a = 0.0, b = 0.0;
        for (int j = 0; j < kEnhancerFirTaps; ++j) {
          a += cur.fir[j] * u[n - j];
          b += prev.fir[j] * u[n - j];
        }
        v_[n] = fw * a + (1.0 - fw) * b;
        inputEnergy += static_cast<double>(x[n]) * x[n];
        outputEnergy += v_[n] * v_[n];
      }
      // Restores the energy the input had before filtering: totals of 400 before and 100 after
      // give a factor of 2. It belongs to the whole subframe, so v_ has to be complete first.
      cur.norm = std::sqrt(inputEnergy / outputEnergy);
      cur.energy = outputEnergy;
      // From here on gain means the whole gain. The next subframe fades from this value, so the
      // subframes must run in ascending order.
      cur.gain *= cur.norm;
      for (int m = 0; m < kSub; ++m) {
        const int n = s * kSub + m;
        const double fw = Fade(m);
        y_[n] = (fw * cur.gain + (1.0 - fw) * prev.gain) * v_[n];
      }
    }
  }

  void Backward(const std::vector<double>& w, const float* x, const float* feat, double* g) {
    std::fill(du_.begin(), du_.end(), 0.0);
    double* u = u_.data() + kTail;
    double* du = du_.data() + kTail;
    const Filters identity = Identity();
    std::vector<Filters> df(static_cast<std::size_t>(s_));
    for (Filters& d : df) d = Filters{};
    // Takes what would flow to the identity filters in front of the segment; it is thrown away, as
    // they are constants.
    Filters sink{};  // gradients of the fixed filters before the segment
    for (int s = s_ - 1; s >= 0; --s) {
      const Filters& cur = filters_[s];
      const Filters& prev = s > 0 ? filters_[s - 1] : identity;
      Filters& dc = df[s];
      Filters& dp = s > 0 ? df[s - 1] : sink;
      for (int m = 0; m < kSub; ++m) {
        const int n = s * kSub + m;
        const double fw = Fade(m);
        // Because of the crossfade, a subframe's samples send gradient to its own filters and to
        // the previous subframe's.
        dc.gain += fw * dy_[n] * v_[n];
        dp.gain += (1.0 - fw) * dy_[n] * v_[n];
      }
      // dc.gain is complete (the next subframe's fade came first). The whole gain is the learned
      // gain times sqrt(Ex / Ev): d/dv[n] of the factor is -factor v[n] / Ev.
      const double dNorm = dc.gain * cur.gain / cur.norm;
      for (int m = kSub - 1; m >= 0; --m) {
        const int n = s * kSub + m;
        const double fw = Fade(m);
        const double gain = fw * cur.gain + (1.0 - fw) * prev.gain;
        // v[n] acts on the loss in two ways: directly through the gain, and through the energy
        // factor of its whole subframe, which shrinks as v grows.
        const double dv = gain * dy_[n] - dNorm * cur.norm * v_[n] / cur.energy;
        for (int j = 0; j < kEnhancerFirTaps; ++j) {
          dc.fir[j] += fw * dv * u[n - j];
          dp.fir[j] += (1.0 - fw) * dv * u[n - j];
          // n - j can reach into the previous subframe or the kTail samples before the segment.
          // The latter are unfiltered input, so their gradient is not used.
          du[n - j] += (fw * cur.fir[j] + (1.0 - fw) * prev.fir[j]) * dv;
        }
      }
    }
    // A separate loop, because du[n] also collects from samples up to kTail later, possibly in the
    // next subframe. It is complete only once the FIR stage has been undone for the whole segment.
    for (int s = s_ - 1; s >= 0; --s) {
      const Filters& cur = filters_[s];
      const Filters& prev = s > 0 ? filters_[s - 1] : identity;
      Filters& dc = df[s];
      Filters& dp = s > 0 ? df[s - 1] : sink;
      for (int m = 0; m < kSub; ++m) {
        const int n = s * kSub + m;
        const double fw = Fade(m);
        for (int k = 0; k < kEnhancerCombTaps; ++k) {
          dc.comb[k] += fw * du[n] * x[n - cur.lag + 1 - k];
          dp.comb[k] += (1.0 - fw) * du[n] * x[n - prev.lag + 1 - k];
        }
      }
    }
    // Through the network, last subframe first.
    std::vector<double> dh(kG, 0.0), dhp(kG), da1(kH1), da2(kH2), dout(kO);
    for (int s = s_ - 1; s >= 0; --s) {
      const double* th = &th_[s * kO];
      const Filters& fl = filters_[s];
      // One output drives taps 0 and 2, so their derivatives add up. The factor 1 - th^2 is the
      // slope of tanh.
      dout[0] = (df[s].comb[0] + df[s].comb[2]) * 0.25 * (1.0 - th[0] * th[0]);
      dout[1] = df[s].comb[1] * 0.5 * (1.0 - th[1] * th[1]);
      // Output 2 sets no filter value. With zero gradient, its head weights stay at the zeros they
      // start with.
      dout[2] = 0.0;
      for (int j = 0; j < kEnhancerFirTaps; ++j) {
        const double t = th[kEnhancerCombTaps + j];
        dout[kEnhancerCombTaps + j] = df[s].fir[j] * 0.5 * (1.0 - t * t);
      }
      // The whole gain is the learned gain times the energy factor: d/dlearned = factor.
      dout[kO - 1] = df[s].gain * fl.gain * kEnhancerGainRange * (1.0 - th[kO - 1] * th[kO - 1]);
      const double* a2 = &a2_[s * kH2];
      std::fill(da2.begin(), da2.end(), 0.0);
      for (int i = 0; i < kO; ++i) {
        g[L::kBo + i] += dout[i];
        for (int j = 0; j < kH2; ++j) {
          g[L::kWo + i * kH2 + j] += dout[i] * a2[j];
          da2[j] += w[L::kWo + i * kH2 + j] * dout[i];
        }
      }
      const double* h = &h_[(s + 1) * kG];
      for (int i = 0; i < kH2; ++i) {
        const double d = da2[i] * (1.0 - a2[i] * a2[i]);
        g[L::kB2 + i] += d;
        for (int j = 0; j < kG; ++j) {
          g[L::kW2 + i * kG + j] += d * h[j];
          // dh already holds what came back from the following subframe; the output layers' share
          // is added to it before the recurrent unit is undone.
          dh[j] += w[L::kW2 + i * kG + j] * d;
        }
      }
      const double* hp = &h_[s * kG];
      const double* a1 = &a1_[s * kH1];
      std::fill(dhp.begin(), dhp.end(), 0.0);
      std::fill(da1.begin(), da1.end(), 0.0);
      for (int i = 0; i < kG; ++i) {
        const double z = z_[s * kG + i], r = r_[s * kG + i], n = n_[s * kG + i];
        const double rec = rec_[s * kG + i];
        // From h = (1 - z) n + z hp: the candidate gets the share 1 - z, the update gate the
        // difference hp - n, and the old state the share z directly, plus what reaches it through
        // the three recurrent matrices below.
        const double dn = dh[i] * (1.0 - z);
        const double dz = dh[i] * (hp[i] - n);
        dhp[i] += dh[i] * z;
        const double dpn = dn * (1.0 - n * n);
        const double drec = dpn * r;
        const double dpr = dpn * rec * r * (1.0 - r);
        const double dpz = dz * z * (1.0 - z);
        const int wz = L::kGruW + i * kH1, wr = wz + kG * kH1, wn = wr + kG * kH1;
        const int uz = L::kGruU + i * kG, ur = uz + kG * kG, un = ur + kG * kG;
        g[L::kGruB + i] += dpz;
        g[L::kGruB + kG + i] += dpr;
        g[L::kGruB + 2 * kG + i] += dpn;
        g[L::kGruBn + i] += drec;
        for (int j = 0; j < kH1; ++j) {
          g[wz + j] += dpz * a1[j];
          g[wr + j] += dpr * a1[j];
          g[wn + j] += dpn * a1[j];
          da1[j] += w[wz + j] * dpz + w[wr + j] * dpr + w[wn + j] * dpn;
        }
        for (int j = 0; j < kG; ++j) {
          g[uz + j] += dpz * hp[j];
          g[ur + j] += dpr * hp[j];
          g[un + j] += drec * hp[j];
          dhp[j] += w[uz + j] * dpz + w[ur + j] * dpr + w[un + j] * drec;
        }
      }
      const float* f = feat + s * kF;
      for (int i = 0; i < kH1; ++i) {
        const double d = da1[i] * (1.0 - a1[i] * a1[i]);
        g[L::kB1 + i] += d;
        for (int j = 0; j < kF; ++j) g[L::kW1 + i * kF + j] += d * f[j];
      }
      // Passes the state's gradient on to the subframe before. After the first subframe it is
      // dropped, since the starting state is fixed at zero.
      dh = dhp;
    }
  }

  // The constructor sizes several vectors from earlier members, such as r_ from z_ and du_ from
  // u_. Members are initialized in the order declared here, so this order must be kept.
  int s_, len_;
  std::vector<double> a1_, h_, z_, r_, n_, rec_, a2_, th_;
  std::vector<Filters> filters_;
  std::vector<double> u_, v_, y_, t_, dy_, du_;
};

// The codec's long-term average response at one rate: decoded over clean power per bin of a
// 256-point spectrum, smoothed over five bins and limited to -12..+6 dB; as a zero-phase FIR of
// 129 taps.
std::vector<double> ResponseFilter(const std::vector<const Track*>& tracks, int threads,
                                   std::vector<double>& responseDb) {
  constexpr int n = 256;
  const Fft fft(n);
  // One row per track, decoded power in the first 129 places and clean power in the next 129.
  // Separate rows need no lock, and adding them in track order afterwards keeps the rounding
  // independent of the threads.
  std::vector<std::vector<double>> sums(tracks.size(), std::vector<double>(2 * (n / 2 + 1)));
  ParallelFor(tracks.size(), threads, [&](std::size_t i, int) {
    const Track& t = *tracks[i];
    std::vector<std::complex<double>> a(n), b(n);
    for (std::size_t start = kHist; start + n <= t.x.size(); start += n / 2) {
      for (int k = 0; k < n; ++k) {
        const double w = 0.5 - 0.5 * std::cos(2.0 * kPi * k / n);
        a[k] = w * t.x[start + k];
        b[k] = w * t.clean[start + k];
      }
      fft.Run(a.data());
      fft.Run(b.data());
      for (int k = 0; k <= n / 2; ++k) {
        sums[i][k] += std::norm(a[k]);
        sums[i][n / 2 + 1 + k] += std::norm(b[k]);
      }
    }
  });
  // The tiny start values keep the ratio and its logarithm finite for bins without energy.
  std::vector<double> decoded(n / 2 + 1, 1e-9), clean(n / 2 + 1, 1e-9);
  for (const auto& s : sums) {
    for (int k = 0; k <= n / 2; ++k) {
      decoded[k] += s[k];
      clean[k] += s[n / 2 + 1 + k];
    }
  }
  std::vector<double> raw(n / 2 + 1);
  for (int k = 0; k <= n / 2; ++k) raw[k] = 10.0 * std::log10(decoded[k] / clean[k]);
  responseDb.assign(n / 2 + 1, 0.0);
  for (int k = 0; k <= n / 2; ++k) {
    double s = 0.0;
    int count = 0;
    // Averages the decibel values of bins k - 2 to k + 2. At the edges fewer bins exist, so k = 0
    // averages three and count follows.
    for (int j = std::max(0, k - 2); j <= std::min(n / 2, k + 2); ++j, ++count) s += raw[j];
    responseDb[k] = std::clamp(s / count, -12.0, 6.0);
  }
  std::vector<double> h(129);
  for (int m = -64; m <= 64; ++m) {
    double s = 0.0;
    for (int k = 0; k <= n / 2; ++k) {
      const double amp = std::pow(10.0, responseDb[k] / 20.0);
      // Inverse transform of a real, even spectrum: the inner bins stand for their mirror images
      // as well and count twice. For a flat response of 0 dB the sum at m = 0 is 256, so the
      // centre tap is 1 and the others vanish up to rounding.
      const double weight = (k == 0 || k == n / 2) ? 1.0 : 2.0;
      s += weight * amp * std::cos(2.0 * kPi * k * m / n);
    }
    // Raised-cosine taper that would reach zero at 65, one step beyond the last tap, so the cut
    // ends do not ripple the response.
    const double window = 0.5 + 0.5 * std::cos(kPi * m / 65.0);
    h[m + 64] = s / n * window;
  }
  return h;
}

void ApplyResponse(Track& t, const std::vector<double>& h) {
  t.target.assign(t.clean.size(), 0.0f);
  const int half = static_cast<int>(h.size() / 2);
  const int size = static_cast<int>(t.clean.size());
  for (int i = kHist; i < size; ++i) {
    double s = 0.0;
    // The taps are centred on sample i, so the target is not delayed against x. Samples outside
    // the recording count as zero, and the kHist zeros in front are left alone.
    for (int m = -half; m <= half; ++m) {
      const int j = i - m;
      if (j >= kHist && j < size) s += h[m + half] * t.clean[j];
    }
    t.target[i] = static_cast<float>(s);
  }
}

// The first five characters name the language: "en_US_f_Allison" gives "en_US".
std::string LanguageOf(const std::string& voiceDir) {
  return voiceDir.substr(0, std::min<std::size_t>(5, voiceDir.size()));
}

}  // namespace

// Lists the corpus files that may be trained on. It throws when the root or the voice directories
// are missing, so that a wrong path cannot pass for an empty corpus.
std::vector<std::string> EnhancerTrainingFiles(const std::string& root,
                                               const std::string& validation) {
  namespace fs = std::filesystem;
  std::vector<std::string> voices;
  if (!fs::is_directory(root)) throw std::runtime_error("no corpus directory " + root);
  for (const auto& entry : fs::directory_iterator(root)) {
    if (!entry.is_directory()) continue;
    const std::string name = entry.path().filename().string();
    for (const char* language : {"en_US", "es_MX", "it_IT"}) {
      const std::string l = language;
      if (name == l || name.rfind(l + "_", 0) == 0) voices.push_back(name);
    }
  }
  // Directory iteration has no fixed order; sorting makes the file list, and with it the training,
  // repeatable.
  std::sort(voices.begin(), voices.end());
  if (voices.empty()) throw std::runtime_error("no voice directories below " + root);
  std::set<std::string> held;  // "language/name below the voice directory"
  for (const std::string& v : ReadListFile(validation)) {
    const std::size_t slash = v.find('/');
    if (slash == std::string::npos) continue;
    // Held-out names are compared by language, so "en_US/x.wav" in the list also holds back
    // "en_US_f_Allison/x.wav". Comparing full paths would let such files into the training set.
    held.insert(LanguageOf(v.substr(0, slash)) + v.substr(slash));
  }
  std::vector<std::string> files;
  for (const std::string& f : ScanCorpus(root, voices)) {
    const std::size_t slash = f.find('/');
    if (held.count(LanguageOf(f.substr(0, slash)) + f.substr(slash)) == 0) files.push_back(f);
  }
  return files;
}

std::vector<float> TrainEnhancer(const EnhancerTrainingConfig& c) {
  const auto begin = std::chrono::steady_clock::now();
  auto log = [&](const char* format, auto... args) {
    if (c.quiet) return;
    const double t =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    std::fprintf(stderr, "[%7.1f s] ", t);
    std::fprintf(stderr, format, args...);
    std::fputc('\n', stderr);
  };
  std::vector<std::string> files = EnhancerTrainingFiles(c.corpusRoot, c.validation);
  if (c.maxFiles > 0 && static_cast<std::size_t>(c.maxFiles) < files.size()) {
    std::vector<std::string> subset;
    for (int i = 0; i < c.maxFiles; ++i) {
      // Picks evenly over the sorted list, so the subset spans the voices: 4 of 100 files are
      // numbers 0, 25, 50 and 75.
      subset.push_back(files[static_cast<std::size_t>(i) * files.size() / c.maxFiles]);
    }
    files = subset;
  }
  // Every twentieth file is the development set that picks the epoch.
  std::vector<std::string> train, dev;
  // Files 10, 30, 50 and so on go to development. With ten files or fewer that set is empty, which
  // the choice of the epoch below allows for.
  for (std::size_t i = 0; i < files.size(); ++i) (i % 20 == 10 ? dev : train).push_back(files[i]);
  if (train.empty()) throw std::runtime_error("no training files");
  log("%zu training files, %zu development files", train.size(), dev.size());

  // Training files come first and recording i owns tracks 2i and 2i + 1, so a track belongs to
  // training exactly when its index is below 2 * train.size(). Code further down depends on this.
  std::vector<std::string> all = train;
  all.insert(all.end(), dev.begin(), dev.end());
  const std::vector<Recording> recordings = LoadRecordings(c.corpusRoot, all, c.threads, c.quiet);
  std::vector<Track> tracks(2 * recordings.size());
  std::vector<ScratchArea> areas(static_cast<std::size_t>(c.threads));
  {
    Progress progress("coding at both rates", tracks.size(), c.quiet);
    ParallelFor(tracks.size(), c.threads, [&](std::size_t i, int worker) {
      tracks[i] = DecodeTrack(recordings[i / 2].pcm, static_cast<int>(i % 2), areas[worker]);
      progress.Tick();
    });
  }
  double seconds = 0.0;
  for (const Recording& r : recordings) seconds += r.pcm.size() / 8000.0;
  log("%.0f s of speech, %zu tracks", seconds, tracks.size());
  for (int flavor = 0; flavor < 2; ++flavor) {
    std::vector<const Track*> mine;
    // The response is measured on training files alone but applied to the development tracks as
    // well, so these do not shape their own target.
    for (std::size_t i = 0; i < 2 * train.size(); i += 2) mine.push_back(&tracks[i + flavor]);
    std::vector<double> db;
    const std::vector<double> h = ResponseFilter(mine, c.threads, db);
    // Bins are 8000 / 256 = 31.25 Hz apart, so db[8] is 250 Hz and db[112] is 3500 Hz.
    log("flavor %d long-term response (dB) at 0.25/0.5/1/2/3/3.5 kHz: %.1f %.1f %.1f %.1f %.1f "
        "%.1f",
        flavor, db[8], db[16], db[32], db[64], db[96], db[112]);
    ParallelFor(recordings.size(), c.threads,
                [&](std::size_t i, int) { ApplyResponse(tracks[2 * i + flavor], h); });
  }

  struct Segment {
    int track;
    int first;
  };
  std::vector<Segment> trainSegments, devSegments;
  for (std::size_t i = 0; i < tracks.size(); ++i) {
    // Segments do not overlap. The rest of a track that fills no whole segment is unused, and a
    // track shorter than one segment gives none.
    for (int first = 0; first + c.segment <= tracks[i].subframes; first += c.segment) {
      (i < 2 * train.size() ? trainSegments : devSegments).push_back({static_cast<int>(i), first});
    }
  }
  log("%zu training segments, %zu development segments", trainSegments.size(), devSegments.size());

  // Weights: Glorot-uniform matrices, zero biases and a zero head (the identity).
  uint32_t rng = c.seed;
  std::vector<double> w(kP, 0.0);
  // Draws from the shared generator, so the order of the calls below is part of the result:
  // swapping two of them changes the trained weights for the same seed.
  auto glorot = [&](int offset, int count, int fanIn, int fanOut) {
    const double limit = std::sqrt(6.0 / (fanIn + fanOut));
    for (int i = 0; i < count; ++i) w[offset + i] = (2.0 * UniformRandom(rng) - 1.0) * limit;
  };
  glorot(L::kW1, kH1 * kF, kF, kH1);
  glorot(L::kGruW, 3 * kG * kH1, kH1, kG);
  glorot(L::kGruU, 3 * kG * kG, kG, kG);
  // The output matrix stays zero, so training starts from the unchanged decoded speech. In the
  // first step only the output layer receives gradient, because the layers below are reached
  // through its zero weights.
  glorot(L::kW2, kH2 * kG, kG, kH2);

  const LossSet lossSet;
  std::vector<SegmentPass> passes;
  for (int i = 0; i < c.threads; ++i) passes.emplace_back(c.segment);
  auto devLoss = [&](const std::vector<double>& weights) {
    std::vector<double> losses(devSegments.size());
    ParallelFor(devSegments.size(), c.threads, [&](std::size_t i, int worker) {
      losses[i] = passes[worker].Run(weights, tracks[devSegments[i].track], devSegments[i].first,
                                     lossSet, c, nullptr);
    });
    // Summed in segment order after the parallel part; adding up inside the workers would make the
    // rounding depend on scheduling.
    double s = 0.0;
    for (double l : losses) s += l;
    return devSegments.empty() ? 0.0 : s / devSegments.size();
  };

  // Integer division: 100 segments in batches of 16 give 6 steps and leave 4 out, others in each
  // epoch thanks to the shuffle. Fewer segments than one batch give no steps at all.
  const int stepsPerEpoch = static_cast<int>(trainSegments.size()) / c.batch;
  const long totalSteps = static_cast<long>(stepsPerEpoch) * c.epochs;
  std::vector<double> m(kP, 0.0), v(kP, 0.0), grad(kP);
  // One gradient per batch member rather than per thread, so that the sum below has the same order
  // for any number of workers.
  std::vector<std::vector<double>> slots(static_cast<std::size_t>(c.batch),
                                         std::vector<double>(kP));
  std::vector<double> slotLoss(static_cast<std::size_t>(c.batch));
  std::vector<double> best = w;
  // The starting weights compete too: if no epoch gets below their development loss, they are
  // returned.
  double bestDev = devLoss(w);
  log("epoch 0 (identity): development loss %.4f", bestDev);
  long step = 0;
  std::vector<int> order(trainSegments.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = static_cast<int>(i);
  for (int epoch = 1; epoch <= c.epochs; ++epoch) {
    // Fisher-Yates shuffle, applied to the order of the epoch before, so an epoch's order depends
    // on all earlier draws.
    for (std::size_t i = order.size(); i > 1; --i) {
      std::swap(order[i - 1], order[NextRandom(rng) % i]);
    }
    double trainLoss = 0.0;
    for (int b = 0; b < stepsPerEpoch; ++b, ++step) {
      ParallelFor(static_cast<std::size_t>(c.batch), c.threads, [&](std::size_t i, int worker) {
        std::fill(slots[i].begin(), slots[i].end(), 0.0);
        const Segment& seg = trainSegments[static_cast<std::size_t>(order[b * c.batch + i])];
        slotLoss[i] =
            passes[worker].Run(w, tracks[seg.track], seg.first, lossSet, c, slots[i].data());
      });
      std::fill(grad.begin(), grad.end(), 0.0);
      for (int i = 0; i < c.batch; ++i) {
        trainLoss += slotLoss[i];
        for (int p = 0; p < kP; ++p) grad[p] += slots[i][p];
      }
      // One cycle: linear rise over the first 30% of the steps, cosine fall to 1% of the peak.
      const double phase = static_cast<double>(step) / std::max<long>(1, totalSteps);
      // The rise begins at 4% of the peak rather than 0, so the first step already moves the
      // weights. Halfway down the fall, at phase 0.65, the cosine is 0 and the rate is 0.505 of
      // the peak.
      const double rate =
          phase < 0.3
              ? c.peakRate * (0.04 + 0.96 * phase / 0.3)
              : c.peakRate * (0.01 + 0.99 * 0.5 * (1.0 + std::cos(kPi * (phase - 0.3) / 0.7)));
      // Adam with bias correction. In the first step m is 0.1 gp and c1 is 0.1, so the corrected
      // mean is gp itself; without c1 and c2 the zero start would distort the early steps.
      const double b1 = 0.9, b2 = 0.999;
      const double c1 = 1.0 - std::pow(b1, static_cast<double>(step + 1));
      const double c2 = 1.0 - std::pow(b2, static_cast<double>(step + 1));
      for (int p = 0; p < kP; ++p) {
        const double gp = grad[p] / c.batch;
        m[p] = b1 * m[p] + (1.0 - b1) * gp;
        v[p] = b2 * v[p] + (1.0 - b2) * gp * gp;
        w[p] -= rate * (m[p] / c1) / (std::sqrt(v[p] / c2) + 1e-8);
      }
    }
    const double d = devLoss(w);
    log("epoch %d: training loss %.4f, development loss %.4f", epoch,
        stepsPerEpoch > 0 ? trainLoss / (stepsPerEpoch * c.batch) : 0.0, d);
    // Without development segments devLoss returns 0 each time and could never improve, so the
    // last epoch is kept instead.
    if (d < bestDev || devSegments.empty()) {
      bestDev = d;
      best = w;
    }
  }
  log("kept development loss %.4f", bestDev);
  std::vector<float> out(kP);
  for (int p = 0; p < kP; ++p) out[p] = static_cast<float>(best[p]);
  return out;
}

// Compares Backward with central differences of the loss on an artificial track and returns the
// largest relative error found. It should be run after a change to Forward, Backward or
// SegmentLoss, since a wrong derivative may still train, only worse.
double EnhancerGradientError(uint32_t seed) {
  EnhancerTrainingConfig c;
  c.segment = 24;
  c.warmup = 2;
  uint32_t rng = seed;
  Track t;
  const int samples = kHist + c.segment * kSub;
  t.x.resize(static_cast<std::size_t>(samples));
  t.target.resize(t.x.size());
  for (int i = 0; i < samples; ++i) {
    const double noise = 2.0 * UniformRandom(rng) - 1.0;
    t.x[i] = static_cast<float>(3000.0 * std::sin(0.07 * i) + 1500.0 * std::sin(0.9 * i + 1.0) +
                                500.0 * noise);
    t.target[i] = static_cast<float>(2500.0 * std::sin(0.07 * i) + 900.0 * std::sin(0.9 * i));
  }
  t.subframes = c.segment;
  for (int s = 0; s < c.segment; ++s) {
    // Lags from 20 to 139 include ones shorter than a subframe, where the comb reads samples of
    // the same subframe.
    t.lag.push_back(20 + static_cast<int32_t>(NextRandom(rng) % 120));
    for (int j = 0; j < kF; ++j) t.features.push_back(static_cast<float>(UniformRandom(rng) - 0.5));
  }
  std::vector<double> w(kP);
  // All weights are random here, the output layer included: with a zero head the gradients of the
  // lower layers would vanish and go untested.
  for (double& v : w) v = 0.4 * (UniformRandom(rng) - 0.5);
  const LossSet set;
  SegmentPass pass(c.segment);
  std::vector<double> grad(kP, 0.0);
  pass.Run(w, t, 0, set, c, grad.data());
  double worst = 0.0;
  for (int k = 0; k < 200; ++k) {
    // Half of the draws among the output layers, which drive the filters directly.
    const int p = k % 2 == 0 ? static_cast<int>(NextRandom(rng) % kP)
                             : L::kW2 + static_cast<int>(NextRandom(rng) % (kP - L::kW2));
    const double h = 1e-6;
    std::vector<double> a = w, b = w;
    a[p] += h;
    b[p] -= h;
    const double numeric =
        (pass.Run(a, t, 0, set, c, nullptr) - pass.Run(b, t, 0, set, c, nullptr)) / (2.0 * h);
    // The small constant keeps weights with almost no influence from dominating: a numeric slope
    // of 1e-9 against 0 counts as about 1e-5, not as 1.
    const double error =
        std::abs(numeric - grad[p]) / (std::abs(numeric) + std::abs(grad[p]) + 1e-4);
    worst = std::max(worst, error);
  }
  return worst;
}

std::string EnhancerWeightsSource(const std::vector<float>& weights, const std::string& command) {
  // The command has to be the first line, where enhancer-check looks for it. That check compares
  // the whole text, so a change of wording or layout here makes existing weight files fail until
  // they are written again.
  std::string s = "// " + command + "\n";
  s += "// Weights of the learned enhancement (layout: EnhancerLayout in enhancer.h), made by the\n"
       "// command above; `lowvox_trainer enhancer-check` replays it and compares.\n"
       "#include \"decoder/enhancer.h\"\n\nnamespace lowvox {\n\n"
       "const float kEnhancerWeights[EnhancerLayout::kSize] = {\n";
  // Six values to a row; the inner limit lets the last row be shorter.
  for (std::size_t i = 0; i < weights.size(); i += 6) {
    s += "   ";
    for (std::size_t j = i; j < std::min(weights.size(), i + 6); ++j) {
      s += " " + FloatLiteral(weights[j]) + ",";
    }
    s += "\n";
  }
  s += "};\n\n}  // namespace lowvox\n";
  return s;
}

}  // namespace lowvox::trainer
