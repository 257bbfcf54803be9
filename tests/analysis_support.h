// Helpers for the encoder analysis tests: filters from reflection coefficients and back, and the
// frame-by-frame LP analysis of a PCM signal as the encoder runs it.
#pragma once

#include <array>
#include <cmath>
#include <cstdint>
#include <vector>

#include "encoder/lp_analysis.h"
#include "encoder/lpc_to_lsp.h"
#include "kernel/lsp.h"
#include "kernel/scratch_stack.h"

namespace lowvox::test {

// LP coefficients a[0..p] (double) of the reflection coefficients k[0..p-1] (step-up recursion).
inline std::vector<double> FilterFromReflections(const std::vector<double>& k) {
  std::vector<double> a(k.size() + 1, 0.0);
  a[0] = 1.0;
  for (size_t m = 1; m <= k.size(); ++m) {
    const std::vector<double> prev = a;
    for (size_t j = 1; j < m; ++j) a[j] = prev[j] + k[m - 1] * prev[m - j];
    a[m] = k[m - 1];
  }
  return a;
}

// Reflection coefficients of a[0..p] (step-down recursion, double); the filter is minimum phase
// exactly when all of them lie inside (-1, 1).
inline std::vector<double> ReflectionsFromFilter(const float* af, int p) {
  std::vector<double> a(af, af + p + 1), k(p);
  for (int m = p; m >= 1; --m) {
    const double km = a[m];
    k[m - 1] = km;
    const double d = 1.0 - km * km;
    std::vector<double> next(m, 0.0);
    next[0] = 1.0;
    for (int j = 1; j < m; ++j) next[j] = (a[j] - km * a[m - j]) / d;
    a.assign(next.begin(), next.end());
  }
  return k;
}

inline bool IsMinimumPhase(const float* a, int p) {
  for (double k : ReflectionsFromFilter(a, p)) {
    if (!(std::fabs(k) < 1.0)) return false;
  }
  return true;
}

// The encoder's analysis of one frame after another: pre-processing into the speech history,
// the 240-sample window, the lag-windowed autocorrelation, Levinson-Durbin and the LSP
// conversion with the previous frame's vector as fallback.
class FrameAnalyser {
 public:
  explicit FrameAnalyser(ScratchStack& stack) : stack_(stack) {
    for (int i = 0; i < 10; ++i) previousLsp_[i] = kInitialLsp[i];
  }

  // pcm: 144 samples. Returns the frame's LSP vector; lp() holds its LP coefficients.
  std::array<float, 10> Analyse(const int16_t* pcm) {
    float buffer[274];
    for (int i = 0; i < 130; ++i) buffer[i] = history_[i];
    for (int i = 0; i < 144; ++i) buffer[130 + i] = pcm[i];
    PreprocessSpeech(&buffer[130], 144, inputMemory_);
    for (int i = 0; i < 130; ++i) history_[i] = buffer[144 + i];
    float r[11];
    WindowedAutocorrelation(stack_, &buffer[34], r, 10, 240, kAnalysisWindow);
    ApplyLagWindow(r, 10);
    LevinsonDurbin(stack_, lp_.data(), r, 10);
    std::array<float, 10> lsp;
    LpcToLsp(stack_, lp_.data(), lsp.data(), previousLsp_.data(), 10);
    previousLsp_ = lsp;
    return lsp;
  }
  const std::array<float, 11>& lp() const { return lp_; }

 private:
  ScratchStack& stack_;
  float history_[130] = {};
  float inputMemory_[2] = {};
  std::array<float, 10> previousLsp_;
  std::array<float, 11> lp_{};
};

}  // namespace lowvox::test
