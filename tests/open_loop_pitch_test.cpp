// Open-loop pitch: each section against a brute-force correlation search, the whole search on
// pulse trains and voiced-like signals of known period, and the preference for shorter lags.
#include "encoder/open_loop_pitch.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "test_support.h"

namespace {

using namespace lowvox;

constexpr int kHistory = 143;
constexpr int kFrame = 144;

// A weighted-speech buffer: 143 history samples, then the frame.
struct Weighted {
  std::vector<float> buffer = std::vector<float>(kHistory + kFrame, 0.0f);
  float* frame() { return buffer.data() + kHistory; }
};

// Pulses of the given period over the whole buffer; amplitudes alternate between 1 and ratio
// (ratio 1: a plain pulse train, otherwise a signal whose true period is twice as long).
Weighted PulseTrain(int period, int phase, double ratio) {
  Weighted w;
  for (int n = phase, i = 0; n < kHistory + kFrame; n += period, ++i) {
    w.buffer[n] = static_cast<float>(1000.0 * (i % 2 == 0 ? 1.0 : ratio));
  }
  return w;
}

// A voiced-like signal: a pulse train of the given period through two formant resonances, with
// a little white noise.
Weighted VoicedLike(double period, test::XorShift& rng) {
  std::vector<double> x(600, 0.0);
  for (double t = 3.0; t < x.size(); t += period) x[static_cast<size_t>(std::lround(t))] += 5000.0;
  auto resonate = [&x](double hz, double bandwidth) {
    const double r = std::exp(-M_PI * bandwidth / 8000.0);
    const double c = 2.0 * r * std::cos(2.0 * M_PI * hz / 8000.0);
    double y1 = 0.0, y2 = 0.0;
    for (double& v : x) {
      const double y = v + c * y1 - r * r * y2;
      y2 = y1;
      y1 = y;
      v = y;
    }
  };
  resonate(600.0, 120.0);
  resonate(1700.0, 200.0);
  Weighted w;
  for (int n = 0; n < kHistory + kFrame; ++n) {
    w.buffer[n] = static_cast<float>(x[x.size() - (kHistory + kFrame) + n] + 50.0 * rng.Uniform());
  }
  return w;
}

double Correlation(const float* sw, int lag) {
  double c = 0.0;
  for (int n = 0; n < kFrame; ++n) c += static_cast<double>(sw[n]) * sw[n - lag];
  return c;
}

TEST(OpenLoopPitchTest, SectionsFindTheLargestRawCorrelation) {
  // Brute force over each section on random and voiced-like signals: no lag of the section
  // correlates better than the returned one, none scanned before it (longer) as well, and its
  // normalized correlation is the raw one over the root of the delayed energy plus 0.01.
  test::XorShift rng(12);
  const int sections[3][2] = {{143, 80}, {79, 40}, {39, 20}};
  for (int trial = 0; trial < 20; ++trial) {
    Weighted w = trial % 2 == 0 ? VoicedLike(20.0 + 6.1 * trial, rng) : Weighted{};
    if (trial % 2 == 1) {
      for (float& v : w.buffer) v = static_cast<float>(3000.0 * rng.Uniform());
    }
    for (const auto& section : sections) {
      float norm = 0.0f;
      const int lag = OpenLoopPitchSection(w.frame(), kFrame, section[0], section[1], norm);
      ASSERT_GE(lag, section[1]);
      ASSERT_LE(lag, section[0]);
      const double best = Correlation(w.frame(), lag);
      for (int k = section[0]; k >= section[1]; --k) {
        const double c = Correlation(w.frame(), k);
        EXPECT_LE(c, best * (1.0 + 1e-6) + 1e-3) << trial << " lag " << k;
        if (k > lag) {
          EXPECT_LT(c, best) << trial << " lag " << k;
        }
      }
      double energy = 0.01;
      for (int n = 0; n < kFrame; ++n)
        energy += static_cast<double>(w.frame()[n - lag]) * w.frame()[n - lag];
      EXPECT_NEAR(norm, best / std::sqrt(energy), 1e-5 * std::fabs(best / std::sqrt(energy)) + 1e-6)
          << trial;
    }
  }
}

TEST(OpenLoopPitchTest, FindsThePeriodOfPulseTrains) {
  for (int period = 20; period <= 143; ++period) {
    for (int phase : {0, 7, 19}) {
      Weighted w = PulseTrain(period, phase % period, 1.0);
      EXPECT_EQ(OpenLoopPitch(w.frame(), kFrame), period) << "phase " << phase;
    }
  }
}

TEST(OpenLoopPitchTest, FindsThePeriodOfVoicedLikeSignals) {
  // Integer periods across the range and section edges, then periods between samples.
  test::XorShift rng(3);
  struct Case {
    double period;
    int expected;
  };
  const Case cases[] = {{20, 20},   {23, 23},   {31, 31},   {39, 39},   {40, 40},    {47, 47},
                        {58, 58},   {64, 64},   {79, 79},   {80, 80},   {97, 97},    {110, 110},
                        {126, 126}, {143, 143}, {36.4, 36}, {71.3, 71}, {102.6, 103}};
  for (const Case& c : cases) {
    Weighted w = VoicedLike(c.period, rng);
    EXPECT_EQ(OpenLoopPitch(w.frame(), kFrame), c.expected) << c.period;
  }
}

TEST(OpenLoopPitchTest, PrefersThePeriodOverItsMultiples) {
  // Pulses of period T with amplitudes alternating between 1 and r: the signal repeats exactly
  // after 2T, and at lag T its normalized correlation is 2r / (1 + r^2) of that at 2T. The
  // shorter lag wins while this exceeds 0.85 (r above about 0.557).
  struct Case {
    int period;
    double ratio;
    int expected;
  };
  const Case cases[] = {{25, 0.65, 25}, {25, 0.45, 50},  {30, 0.65, 30}, {30, 0.45, 60},
                        {45, 0.65, 45}, {45, 0.45, 90},  {50, 0.65, 50}, {50, 0.45, 100},
                        {70, 0.65, 70}, {70, 0.45, 140}, {50, 1.0, 50},  {30, 1.0, 30}};
  for (const Case& c : cases) {
    Weighted w = PulseTrain(c.period, 5, c.ratio);
    EXPECT_EQ(OpenLoopPitch(w.frame(), kFrame), c.expected) << c.period << " " << c.ratio;
  }
}

// The fast level's estimate ranks each section's even lags by half sums and refines the best
// one with full sums, so on signals of smooth correlation (voiced speech and its like) it finds
// what the full search finds: the same periods, between samples too, and the same preference
// for a period over its multiples.
TEST(OpenLoopPitchTest, FastEstimateFindsThePeriodsOfVoicedLikeSignals) {
  test::XorShift rng(3);
  for (double period : {20.0, 23.0, 31.0, 39.0, 40.0, 47.0, 58.0, 64.0, 79.0, 80.0, 97.0, 110.0,
                        126.0, 143.0, 36.4, 71.3, 102.6, 141.5}) {
    Weighted w = VoicedLike(period, rng);
    EXPECT_EQ(OpenLoopPitchFast(w.frame(), kFrame), OpenLoopPitch(w.frame(), kFrame)) << period;
  }
}

TEST(OpenLoopPitchTest, FastEstimateStaysInTheLagRange) {
  // Noise, silence and odd-period pulse trains (whose even lags see nothing of the period):
  // always a lag of 20..143.
  test::XorShift rng(21);
  std::vector<Weighted> signals;
  signals.push_back(Weighted{});
  for (int trial = 0; trial < 10; ++trial) {
    Weighted w;
    for (float& v : w.buffer) v = static_cast<float>(3000.0 * rng.Uniform());
    signals.push_back(w);
  }
  for (int period : {21, 37, 53, 81, 143}) signals.push_back(PulseTrain(period, 2, 1.0));
  for (Weighted& w : signals) {
    const int lag = OpenLoopPitchFast(w.frame(), kFrame);
    EXPECT_GE(lag, 20);
    EXPECT_LE(lag, 143);
  }
}

TEST(OpenLoopPitchTest, SilenceAndTies) {
  // Silence: every correlation is 0, each section keeps its first lag, and no shorter section
  // beats 0, so the longest lag comes back.
  Weighted silent;
  const int first[3][2] = {{143, 80}, {79, 40}, {39, 20}};
  for (const auto& section : first) {
    float norm = -1.0f;
    EXPECT_EQ(OpenLoopPitchSection(silent.frame(), kFrame, section[0], section[1], norm),
              section[0]);
    EXPECT_EQ(norm, 0.0f);
  }
  EXPECT_EQ(OpenLoopPitch(silent.frame(), kFrame), 143);

  // Equal raw correlations at lags 60 and 45: the one scanned first (60) is kept.
  Weighted tie;
  tie.frame()[100] = 1000.0f;
  tie.frame()[100 - 60] = 500.0f;
  tie.frame()[100 - 45] = 500.0f;
  float norm = 0.0f;
  EXPECT_EQ(OpenLoopPitchSection(tie.frame(), kFrame, 79, 40, norm), 60);
}

}  // namespace
