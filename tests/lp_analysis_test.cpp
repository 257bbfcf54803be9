// Pre-processing and LP analysis: the high-pass against its stated response, Levinson-Durbin
// against the normal equations it solves, and the whole analysis on signals of known spectrum.
#include "encoder/lp_analysis.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <vector>

#include "analysis_support.h"
#include "kernel/lp_filters.h"
#include "kernel/scratch_stack.h"
#include "scratch_fixture.h"
#include "test_support.h"

namespace {

using namespace lowvox;

class LpAnalysisTest : public test::ScratchTest {
 protected:

  // Window, autocorrelation, lag window and recursion over 240 samples.
  float Analyse(const float* x, float a[11], float r[11]) {
    WindowedAutocorrelation(stack_, x, r, 10, 240, kAnalysisWindow);
    ApplyLagWindow(r, 10);
    return LevinsonDurbin(stack_, a, r, 10);
  }

};

// |1/A(e^jw)|^2 in dB.
double EnvelopeDb(const double* a, int p, double w) {
  std::complex<double> s = 0.0;
  for (int i = 0; i <= p; ++i) s += a[i] * std::polar(1.0, -w * i);
  return -10.0 * std::log10(std::norm(s));
}

TEST(LpAnalysisTables, WindowsFollowTheirFormulas) {
  for (int n = 0; n < 240; ++n) {
    const double w = 0.54 - 0.46 * std::cos(2.0 * M_PI * n / 239.0);
    EXPECT_NEAR(kAnalysisWindow[n], w, 4e-8) << n;
    EXPECT_EQ(kAnalysisWindow[n], kAnalysisWindow[239 - n]) << n;
  }
  EXPECT_EQ(kAnalysisWindow[0], 0.08f);
  EXPECT_EQ(kAnalysisWindow[119], 0.99996024f);
  EXPECT_EQ(kLagWindow[0], 1.0001f);
  for (int k = 1; k <= 10; ++k) {
    const double x = 2.0 * M_PI * 60.0 * k / 8000.0;
    EXPECT_NEAR(kLagWindow[k], std::exp(-0.5 * x * x), 1.2e-7) << k;
  }
  EXPECT_EQ(kLagWindow[1], 0.998890281f);
  EXPECT_EQ(kLagWindow[5], 0.972623408f);
  EXPECT_EQ(kLagWindow[10], 0.894909143f);
}

// A stationary AR(10) signal of the filter a driven by uniform white noise; e receives the noise.
std::vector<double> ArSignal(const std::vector<double>& a, size_t n, test::XorShift& rng,
                             std::vector<double>& e) {
  std::vector<double> y(n, 0.0);
  e.assign(n, 0.0);
  for (size_t t = 0; t < n; ++t) {
    e[t] = 1000.0 * rng.Uniform();
    double s = e[t];
    for (size_t i = 1; i <= 10 && i <= t; ++i) s -= a[i] * y[t - i];
    y[t] = s;
  }
  return y;
}

// RMS difference in dB between the envelopes 1/|A|^2 of two filters, over 64 frequencies.
double LogSpectralDistance(const float* af, const std::vector<double>& a) {
  double ad[11];
  for (int i = 0; i <= 10; ++i) ad[i] = af[i];
  double sum = 0.0;
  for (int f = 0; f < 64; ++f) {
    const double w = M_PI * (f + 0.5) / 64.0;
    const double d = EnvelopeDb(ad, 10, w) - EnvelopeDb(a.data(), 10, w);
    sum += d * d;
  }
  return std::sqrt(sum / 64.0);
}

TEST_F(LpAnalysisTest, LevinsonDurbinRecoversAFilterFromItsAutocorrelation) {
  // The exact autocorrelation of 1/A(z) (from its impulse response, in double) leads back to
  // A(z), and the returned error is r[0] times the product of (1 - k^2).
  test::XorShift rng(21);
  for (double kmax : {0.3, 0.7, 0.95}) {
    for (int trial = 0; trial < 5; ++trial) {
      std::vector<double> k(10);
      for (auto& v : k) v = kmax * rng.Uniform();
      const std::vector<double> a = test::FilterFromReflections(k);
      std::vector<double> h(20000, 0.0);
      for (size_t n = 0; n < h.size(); ++n) {
        double s = n == 0 ? 1.0 : 0.0;
        for (size_t i = 1; i <= 10 && i <= n; ++i) s -= a[i] * h[n - i];
        h[n] = s;
      }
      float r[11], af[11];
      for (int lag = 0; lag <= 10; ++lag) {
        double s = 0.0;
        for (size_t n = 0; n + lag < h.size(); ++n) s += h[n] * h[n + lag];
        r[lag] = static_cast<float>(s);
      }
      const float err = LevinsonDurbin(stack_, af, r, 10);
      EXPECT_EQ(af[0], 1.0f);
      // Float autocorrelations limit the accuracy, the more so the more resonant the filter.
      const double tol = kmax < 0.9 ? 2e-4 : 5e-3;
      for (int i = 1; i <= 10; ++i)
        EXPECT_NEAR(af[i], a[i], tol) << kmax << " " << trial << " " << i;
      double expected = r[0];
      for (double v : k) expected *= 1.0 - v * v;
      EXPECT_NEAR(err / expected, 1.0, 20 * tol) << kmax << " " << trial;
    }
  }
}

TEST_F(LpAnalysisTest, AnalysisOfAnAutoregressiveSignalRecoversItsFilter) {
  test::XorShift rng(5);
  for (int trial = 0; trial < 10; ++trial) {
    std::vector<double> k(10);
    for (auto& v : k) v = (trial < 5 ? 0.5 : 0.7) * rng.Uniform();
    const std::vector<double> a = test::FilterFromReflections(k);
    std::vector<double> e;
    const std::vector<double> y = ArSignal(a, 8100, rng, e);

    // A long rectangular window: the autocorrelation method converges on the filter itself.
    const std::vector<float> x(y.begin() + 100, y.end());
    const std::vector<float> ones(x.size(), 1.0f);
    float af[11], r[11];
    WindowedAutocorrelation(stack_, x.data(), r, 10, static_cast<int32_t>(x.size()), ones.data());
    LevinsonDurbin(stack_, af, r, 10);
    for (int i = 1; i <= 10; ++i) EXPECT_NEAR(af[i], a[i], 0.05) << trial << " " << i;
    EXPECT_LT(LogSpectralDistance(af, a), 0.5) << trial;

    // The codec's own analysis of one 240-sample frame: a filter that whitens the signal almost
    // as well as the true one, with an envelope within a few dB.
    Analyse(&x[1000], af, r);
    EXPECT_TRUE(test::IsMinimumPhase(af, 10)) << trial;
    double residual = 0.0, innovation = 0.0;
    for (size_t n = 1100; n < y.size(); ++n) {
      double s = y[n];
      for (int i = 1; i <= 10; ++i) s += af[i] * y[n - i];
      residual += s * s;
      innovation += e[n] * e[n];
    }
    EXPECT_LT(residual / innovation, 1.3) << trial;
    EXPECT_LT(LogSpectralDistance(af, a), 3.0) << trial;
  }
}

TEST_F(LpAnalysisTest, DegenerateFramesGiveFiniteStableFilters) {
  float a[11], r[11];
  // Silence: the energy floor, then the lag window's 1.0001, and a flat filter.
  const std::vector<float> zeros(240, 0.0f);
  EXPECT_EQ(Analyse(zeros.data(), a, r), 1.0001f);
  EXPECT_EQ(r[0], 1.0001f);
  for (int i = 1; i <= 10; ++i) EXPECT_EQ(r[i], 0.0f);
  EXPECT_EQ(a[0], 1.0f);
  for (int i = 1; i <= 10; ++i) EXPECT_EQ(a[i], 0.0f);

  // A windowed energy of 0.5 is raised to 1.0 (the floor comes before the lag window).
  std::vector<float> tiny(240, 0.0f);
  tiny[120] = static_cast<float>(std::sqrt(0.5) / kAnalysisWindow[120]);
  WindowedAutocorrelation(stack_, tiny.data(), r, 10, 240, kAnalysisWindow);
  EXPECT_EQ(r[0], 1.0f);

  // Full-scale square waves (down to the Nyquist rate) and a full-scale constant, raw and after
  // the pre-processing filter.
  for (int half : {1, 2, 5, 20, 60, 1000}) {
    for (bool preprocess : {false, true}) {
      std::vector<float> x(2 + 480);
      for (size_t n = 0; n < x.size(); ++n) x[n] = (n / half) % 2 == 0 ? 32767.0f : -32768.0f;
      if (preprocess) {
        x[0] = x[1] = 0.0f;
        float mem[2] = {};
        PreprocessSpeech(&x[2], 480, mem);
      }
      const float err = Analyse(&x[242], a, r);
      EXPECT_TRUE(std::isfinite(err) && err > 0.0f) << half << " " << preprocess;
      for (int i = 0; i <= 10; ++i) ASSERT_TRUE(std::isfinite(a[i])) << half << " " << i;
      EXPECT_TRUE(test::IsMinimumPhase(a, 10)) << half << " " << preprocess;
    }
  }
}

TEST_F(LpAnalysisTest, LevinsonDurbinSecondOrderCases) {
  // Order 2 in closed form: k1 = -r1/r0, k2 = (r1^2 - r0 r2) / (r0^2 - r1^2), a1 = k1 (1 + k2).
  // An autocorrelation that is not positive definite (second error below zero) returns the
  // 0.01 floor instead of the negative error.
  struct Case {
    float r[3];
    bool floored;
  };
  const Case cases[] = {{{1.0f, 0.5f, 0.1f}, false},
                        {{100.0f, -80.0f, 50.0f}, false},
                        {{1.0f, 0.9f, 0.0f}, true},
                        {{2.0f, 0.0f, 3.0f}, true}};
  for (const Case& c : cases) {
    const double r0 = c.r[0], r1 = c.r[1], r2 = c.r[2];
    const double k1 = -r1 / r0;
    const double k2 = (r1 * r1 - r0 * r2) / (r0 * r0 - r1 * r1);
    float a[3];
    const float err = LevinsonDurbin(stack_, a, c.r, 2);
    EXPECT_EQ(a[0], 1.0f);
    EXPECT_NEAR(a[1], k1 * (1.0 + k2), 1e-6 * (1.0 + std::fabs(k1 * k2)));
    EXPECT_NEAR(a[2], k2, 1e-6 * (1.0 + std::fabs(k2)));
    if (c.floored) {
      EXPECT_EQ(err, 0.01f);
    } else {
      EXPECT_NEAR(err, r0 * (1.0 - k1 * k1) * (1.0 - k2 * k2), 1e-5 * r0);
    }
  }
}

TEST(Preprocessing, HighPassResponse) {
  // Steady-state gain of sinusoids through the filter, run in 144-sample blocks the way the
  // encoder runs it (the output memory read from the samples in front of each block).
  auto gainDb = [](double hz) {
    const int blocks = 40;
    std::vector<float> x(2 + 144 * blocks, 0.0f);
    for (int n = 0; n < 144 * blocks; ++n) {
      x[2 + n] =
          hz == 0.0 ? 10000.0f : static_cast<float>(10000.0 * std::sin(2 * M_PI * hz * n / 8000));
    }
    float mem[2] = {};
    for (int b = 0; b < blocks; ++b) PreprocessSpeech(&x[2 + 144 * b], 144, mem);
    // Amplitude of the output at hz by projection on sine and cosine over the last 1440 samples.
    double sn = 0.0, cs = 0.0, dc = 0.0;
    for (int n = 144 * (blocks - 10); n < 144 * blocks; ++n) {
      const double y = x[2 + n] / 10000.0;
      sn += y * std::sin(2 * M_PI * hz * n / 8000);
      cs += y * std::cos(2 * M_PI * hz * n / 8000);
      dc += y;
    }
    const double amplitude = hz == 0.0 ? std::fabs(dc) / 1440.0 : 2.0 * std::hypot(sn, cs) / 1440.0;
    return 20.0 * std::log10(amplitude);
  };
  EXPECT_NEAR(gainDb(0.0), -40.0, 0.1);
  EXPECT_NEAR(gainDb(123.0), -3.0, 0.3);
  EXPECT_LT(gainDb(50.0), -10.0);
  for (double hz : {200.0, 300.0, 500.0, 1000.0, 2000.0, 3000.0, 3900.0}) {
    EXPECT_NEAR(gainDb(hz), 0.0, 0.26) << hz;  // -0.2500 dB at 200 Hz and at 3.9 kHz
  }
}

TEST(Preprocessing, BlocksEqualOneRun) {
  // The memories carry the filter across blocks exactly: block-wise equals one long run.
  test::XorShift rng(9);
  std::vector<float> whole(2 + 432), blocks(2 + 432);
  for (int n = 0; n < 432; ++n)
    whole[2 + n] = blocks[2 + n] = static_cast<float>(30000.0 * rng.Uniform());
  float memWhole[2] = {}, memBlocks[2] = {};
  PreprocessSpeech(&whole[2], 432, memWhole);
  for (int b = 0; b < 3; ++b) PreprocessSpeech(&blocks[2 + 144 * b], 144, memBlocks);
  for (int n = 0; n < 432; ++n) ASSERT_EQ(whole[2 + n], blocks[2 + n]) << n;
  EXPECT_EQ(memBlocks[0], memWhole[0]);
  EXPECT_EQ(memBlocks[1], memWhole[1]);
}

}  // namespace
