// Pitch gain, gain correlations and the joint gain quantizer: the correlations against the
// weighted error they stand for, the search against an exhaustive scan of the gain codebook under
// that error, and targets made of one entry's gains.
#include "encoder/gain_quantizer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <string>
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

// A code vector of large energy makes the predicted gain tiny, so only the pitch-gain terms of
// the error matter: a strong pull toward small or large pitch gains returns the first or the last
// entry of the window.
TEST(QuantizeGains, WindowFollowsTheIncomingPitchGain) {
  struct Case {
    int32_t resonance;
    float gp;
    int32_t first, last;
  };
  const Case cases[] = {
      {0, 0.0f, 0, 63},
      {0, 1.2f, 64, 127},
      {0, 5.0f, 64, 127},
      {1, 0.95f, 38, 101},
      {1, 1.2f, 38, 101},
      {1, 0.0f, 0, 63},
      // An entry equal to the incoming gain does not count as below it.
      {0, kGainCodebook[50][0], 18, 81},
      {1, kGainCodebook[60][0], 28, 91},
  };
  float c[kSub];
  for (int32_t n = 0; n < kSub; ++n) c[n] = n % 2 ? 3000.0f : -3000.0f;
  for (const Case& k : cases) {
    for (float pull : {1e8f, -1e8f}) {
      float G[kGainCorrelations] = {1.0f, pull, 0.01f, 0.0f, 0.0f};
      float memory[4] = {-14.0f, -14.0f, -14.0f, -14.0f};
      float gp = k.gp, gc = 0.0f;
      const uint32_t index = QuantizeGains(c, kSub, gp, gc, G, k.resonance, memory);
      EXPECT_EQ(static_cast<int32_t>(index), pull > 0 ? k.first : k.last)
          << "gp " << k.gp << " resonance " << k.resonance;
    }
  }
}

// The 64-entry window around the incoming gain: the entries of 32..N-33 strictly below it, N = 128
// or 102 in a resonant frame, give its start.
int32_t WindowStart(float gp, int32_t resonance) {
  const int32_t n = resonance == 1 ? 102 : 128;
  int32_t start = 0;
  for (int32_t j = 32; j <= n - 33; ++j) start += kGainCodebook[j][0] < gp ? 1 : 0;
  return start;
}

// Against an exhaustive scan of the codebook under the quantizer's own error: the index is the
// first minimum of the window, it is the best of the whole usable codebook whenever that best
// lies in the window, and the outputs are that entry's gains and correction.
TEST(QuantizeGains, ChoosesTheBestEntryUnderTheWeightedError) {
  test::XorShift rng(31);
  for (int trial = 0; trial < 400; ++trial) {
    const Vectors v = RandomVectors(rng);
    const int32_t resonance = trial % 3 == 0 ? 1 : 0;
    float G[kGainCorrelations];
    float gp = ComputePitchGain(v.x, v.y1, G, kSub);
    ComputeGainCorrelations(v.x, v.y1, v.z, G, kSub);
    gp = std::clamp(gp, 0.0f, resonance == 1 ? 0.95f : 1.2f);
    float memory[4];
    for (float& u : memory) u = static_cast<float>(-14.0 + 20.0 * std::fabs(rng.Uniform()));
    const float before[4] = {memory[0], memory[1], memory[2], memory[3]};
    const float predicted = PredictCodeGain(v.c, kSub, memory);

    const int32_t usable = resonance == 1 ? 102 : 128;
    const int32_t start = WindowStart(gp, resonance);
    int32_t bestWindow = -1, bestAll = -1;
    double errWindow = DBL_MAX, errAll = DBL_MAX;
    for (int32_t j = 0; j < usable; ++j) {
      const float gcj = static_cast<float>(static_cast<double>(kGainCodebook[j][1]) * predicted);
      const double e = GainError(G, kGainCodebook[j][0], gcj);
      if (e < errAll) {
        errAll = e;
        bestAll = j;
      }
      if (j >= start && j < start + 64 && e < errWindow) {
        errWindow = e;
        bestWindow = j;
      }
    }

    float gc = 0.0f;
    const float gpIn = gp;
    const int32_t index =
        static_cast<int32_t>(QuantizeGains(v.c, kSub, gp, gc, G, resonance, memory));
    SCOPED_TRACE("trial " + std::to_string(trial) + " gp " + std::to_string(gpIn));
    EXPECT_EQ(index, bestWindow);
    if (bestAll >= start && bestAll < start + 64) {
      EXPECT_EQ(index, bestAll);
    }
    EXPECT_LT(index, usable);
    EXPECT_EQ(gp, kGainCodebook[index][0]);
    EXPECT_EQ(gc, static_cast<float>(static_cast<double>(kGainCodebook[index][1]) * predicted));
    EXPECT_NEAR(memory[0], 20.0 * std::log10(kGainCodebook[index][1]), 1e-4);
    EXPECT_EQ(memory[1], before[0]);
    EXPECT_EQ(memory[2], before[1]);
    EXPECT_EQ(memory[3], before[2]);
  }
}

// A target made of one entry's gains (the pitch gain on y1, the predicted code gain times its
// correction on z) is quantized to that entry.
TEST(QuantizeGains, TargetBuiltFromAnEntryReturnsIt) {
  test::XorShift rng(41);
  for (int32_t entry = 0; entry < kGainCodebookSize; entry += 3) {
    Vectors v = RandomVectors(rng);
    // z orthogonal to y1, so that the pitch gain alone already points at the entry.
    const double along = Dot(v.z, v.y1) / Dot(v.y1, v.y1);
    for (int32_t n = 0; n < kSub; ++n) v.z[n] = static_cast<float>(v.z[n] - along * v.y1[n]);
    float memory[4] = {-3.0f, -6.0f, -9.0f, -12.0f};
    const float predicted = PredictCodeGain(v.c, kSub, memory);
    const double gpj = kGainCodebook[entry][0];
    const double gcj = static_cast<double>(kGainCodebook[entry][1]) * predicted;
    for (int32_t n = 0; n < kSub; ++n) {
      v.x[n] = static_cast<float>(gpj * v.y1[n] + gcj * v.z[n]);
    }
    float G[kGainCorrelations];
    float gp = std::clamp(ComputePitchGain(v.x, v.y1, G, kSub), 0.0f, 1.2f);
    ComputeGainCorrelations(v.x, v.y1, v.z, G, kSub);
    float gc = 0.0f;
    EXPECT_EQ(QuantizeGains(v.c, kSub, gp, gc, G, 0, memory), static_cast<uint32_t>(entry));
  }
}

}  // namespace
}  // namespace lowvox
