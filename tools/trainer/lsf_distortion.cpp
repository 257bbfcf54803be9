/*
 * Compares two 11-coefficient filters by evaluating both polynomials at 256 midpoint frequencies
 * and taking the rms of their dB difference, then gathers such values in counters that can be
 * merged.
 */
#include "trainer/lsf_distortion.h"

#include <array>
#include <cmath>
#include <numbers>

namespace lowvox::trainer {

namespace {

constexpr int kPoints = 256;

struct Basis {
  std::array<std::array<double, 11>, kPoints> cosine;
  std::array<std::array<double, 11>, kPoints> sine;
  Basis() {
    for (int k = 0; k < kPoints; ++k) {
      const double w = std::numbers::pi * (k + 0.5) / kPoints;
      for (int i = 0; i < 11; ++i) {
        cosine[k][i] = std::cos(w * i);
        sine[k][i] = std::sin(w * i);
      }
    }
  }
};

// Built on the first call and only read afterwards, so threads can share it.
const Basis& GetBasis() {
  static const Basis basis;
  return basis;
}

double PowerResponse(const float* a, int k) {
  const Basis& b = GetBasis();
  double re = 0.0, im = 0.0;
  for (int i = 0; i < 11; ++i) {
    re += a[i] * b.cosine[k][i];
    im -= a[i] * b.sine[k][i];
  }
  return re * re + im * im;
}

}  // namespace

double LogSpectralDistortion(const float* a, const float* aq) {
  double sum = 0.0;
  for (int k = 0; k < kPoints; ++k) {
    // The offset keeps the ratio finite where a response vanishes; identical filters give 0 dB.
    const double d =
        10.0 * std::log10((PowerResponse(a, k) + 1e-30) / (PowerResponse(aq, k) + 1e-30));
    sum += d * d;
  }
  return std::sqrt(sum / kPoints);
}

void DistortionStats::Add(double sd) {
  ++frames;
  sum += sd;
  if (sd > 4.0) {
    ++above4;
  } else if (sd >= 2.0) {
    ++between2And4;
  }
}

void DistortionStats::Merge(const DistortionStats& o) {
  frames += o.frames;
  sum += o.sum;
  between2And4 += o.between2And4;
  above4 += o.above4;
}

}  // namespace lowvox::trainer
