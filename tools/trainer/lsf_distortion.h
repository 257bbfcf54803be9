// Log-spectral distortion between two LP filters over 0 to 4 kHz, and its usual summary.
#pragma once

#include <cstddef>

namespace lowvox::trainer {

// sqrt(mean over 256 frequencies (k + 1/2) 4000/256 Hz of (10 log10(|A(f)|^2 / |Aq(f)|^2))^2), in
// dB, for two 11-coefficient LP vectors.
double LogSpectralDistortion(const float* a, const float* aq);

struct DistortionStats {
  std::size_t frames = 0;
  double sum = 0.0;
  std::size_t between2And4 = 0;  // frames with 2 dB <= SD <= 4 dB
  std::size_t above4 = 0;        // frames with SD > 4 dB
  void Add(double sd);
  void Merge(const DistortionStats& other);
  double MeanDb() const { return frames > 0 ? sum / frames : 0.0; }
  double PercentBetween2And4() const { return frames > 0 ? 100.0 * between2And4 / frames : 0.0; }
  double PercentAbove4() const { return frames > 0 ? 100.0 * above4 / frames : 0.0; }
};

}  // namespace lowvox::trainer
