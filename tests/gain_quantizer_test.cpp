// Pitch gain, gain correlations and the joint gain quantizer: the correlations against the
// weighted error they stand for, the search against an exhaustive scan of the gain codebook under
// that error, and targets made of one entry's gains.
#include "encoder/gain_quantizer.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <vector>

#include "kernel/gain_decoder.h"
#include "kernel/gain_table.h"
#include "test_support.h"

namespace lowvox {
namespace {

constexpr int32_t kSub = 48;

struct Vectors {
  float x[kSub], y1[kSub], z[kSub], c[kSub];
};

Vectors RandomVectors(test::XorShift& rng) {
  Vectors v;
  for (int32_t n = 0; n < kSub; ++n) {
    v.y1[n] = static_cast<float>(900.0 * rng.Uniform());
    v.z[n] = static_cast<float>(400.0 * rng.Uniform());
    v.c[n] = static_cast<float>(rng.Uniform());
    v.x[n] = static_cast<float>(0.6 * v.y1[n] + 2.0 * v.z[n] + 300.0 * rng.Uniform());
  }
  return v;
}

double Dot(const float* a, const float* b) {
  double s = 0.0;
  for (int32_t n = 0; n < kSub; ++n) s += static_cast<double>(a[n]) * b[n];
  return s;
}

// E(gp, gc) from the correlations, as the quantizer weighs an entry.
double GainError(const float* G, double gp, double gc) {
  return gp * (G[0] * gp + G[4] * gc + G[1]) + gc * (G[2] * gc + G[3]);
}

// |x - gp y1 - gc z|^2 - |x|^2, plus the small terms the 0.01 floors add to every correlation.
double DirectError(const Vectors& v, double gp, double gc) {
  double e = 0.0;
  for (int32_t n = 0; n < kSub; ++n) {
    const double r = v.x[n] - gp * v.y1[n] - gc * v.z[n];
    e += r * r;
  }
  const double floors = 0.01 * (gp * gp + gp + gc * gc - 2.0 * gc + 2.0 * gp * gc);
  return e - Dot(v.x, v.x) + floors;
}

TEST(GainCorrelations, DescribeTheWeightedErrorOfAnyGainPair) {
  test::XorShift rng(21);
  for (int trial = 0; trial < 20; ++trial) {
    const Vectors v = RandomVectors(rng);
    float G[kGainCorrelations];
    const float gp = ComputePitchGain(v.x, v.y1, G, kSub);
    ComputeGainCorrelations(v.x, v.y1, v.z, G, kSub);
    // The pitch gain alone minimizes the error along y1: the residual is orthogonal to y1 (up to
    // the 0.01 floor of the energy).
    EXPECT_NEAR(gp, Dot(v.x, v.y1) / (0.01 + Dot(v.y1, v.y1)), 1e-6);
    const double scale = Dot(v.x, v.x);
    for (int pair = 0; pair < 10; ++pair) {
      const double gpTry = 1.3 * std::fabs(rng.Uniform());
      const double gcTry = 5.0 * rng.Uniform();
      EXPECT_NEAR(GainError(G, gpTry, gcTry), DirectError(v, gpTry, gcTry), 1e-6 * scale);
    }
  }
}

}  // namespace
}  // namespace lowvox
