// LPC -> LSP conversion: the grid and the Chebyshev evaluation against their formulas, and the
// root search against the LSP -> LPC conversion it inverts.
#include "encoder/lpc_to_lsp.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <limits>
#include <string>
#include <vector>

#include "analysis_support.h"
#include "kernel/lsp.h"
#include "kernel/scratch_stack.h"
#include "scratch_fixture.h"
#include "test_support.h"

namespace {

using namespace lowvox;

using LpcToLspTest = test::ScratchTest;

// LSP vector of nine frequencies in Hz (increasing, interlaced as given) and a 10th coefficient.
std::vector<float> LspOfFrequencies(const std::vector<double>& hz, double k) {
  std::vector<float> lsp(10);
  for (int i = 0; i < 9; ++i) lsp[i] = static_cast<float>(std::cos(hz[i] * M_PI / 4000.0));
  lsp[9] = static_cast<float>(k);
  return lsp;
}

// Runs LpcToLsp with a fallback of NaNs, so that a fallback shows in every element.
std::vector<float> FindLsp(ScratchStack& stack, const float* a) {
  float fallback[10];
  for (float& v : fallback) v = std::numeric_limits<float>::quiet_NaN();
  std::vector<float> lsp(10);
  LpcToLsp(stack, a, lsp.data(), fallback, 10);
  return lsp;
}

void ExpectValidLsp(const std::vector<float>& lsp, const float* a, const std::string& what) {
  for (int i = 0; i < 9; ++i) {
    EXPECT_TRUE(lsp[i] > -1.0f && lsp[i] < 1.0f) << what << " " << i << " " << lsp[i];
    if (i > 0) {
      EXPECT_LT(lsp[i], lsp[i - 1]) << what << " " << i;
    }
  }
  EXPECT_EQ(lsp[9], a[10]) << what;
}

TEST(LspSearchGrid, CosinesOfSixtiethsOfPi) {
  for (int k = 0; k <= 60; ++k) {
    EXPECT_NEAR(kLspSearchGrid[k], std::cos(k * M_PI / 60.0), 6e-8) << k;
    if (k > 0) {
      EXPECT_LT(kLspSearchGrid[k], kLspSearchGrid[k - 1]) << k;
    }
  }
  EXPECT_EQ(kLspSearchGrid[0], 1.0f);
  EXPECT_EQ(kLspSearchGrid[30], -4.3713950e-8f);
  EXPECT_EQ(kLspSearchGrid[60], -1.0f);
}

TEST(EvaluateChebyshevTest, MatchesTheChebyshevSeries) {
  // c[0] T_m(x) + c[1] T_(m-1)(x) + ... + c[m-1] T_1(x) + c[m] / 2, with T_n(cos t) = cos(n t).
  test::XorShift rng(4);
  for (int m : {4, 5}) {
    for (int trial = 0; trial < 50; ++trial) {
      float c[6] = {};
      for (int i = 0; i <= m; ++i) c[i] = static_cast<float>(2.0 * rng.Uniform());
      const float x = trial == 0 ? 1.0f : trial == 1 ? -1.0f : static_cast<float>(rng.Uniform());
      double expected = c[m] / 2.0, scale = std::fabs(c[m]);
      for (int i = 0; i < m; ++i) {
        expected += c[i] * std::cos((m - i) * std::acos(static_cast<double>(x)));
        scale += std::fabs(c[i]);
      }
      EXPECT_NEAR(EvaluateChebyshev(x, c, m), expected, 2e-6 * scale) << m << " " << trial;
    }
  }
}

TEST_F(LpcToLspTest, FlatFilterGivesEquallySpacedPairs) {
  const float a[11] = {1.0f, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  const std::vector<float> lsp = FindLsp(stack_, a);
  for (int k = 0; k < 9; ++k) EXPECT_NEAR(lsp[k], std::cos((k + 1) * M_PI / 10.0), 1e-7) << k;
  EXPECT_EQ(lsp[9], 0.0f);
}

// The spectral-pair cosines of a straight from their definition: with B(w) = e^(j5w) A(e^(jw)),
// the sum-polynomial zeros are the zeros of Re B on (0, pi) and the difference-polynomial zeros
// those of Im B. Dense scan and bisection in double; returns the cosines in decreasing order.
std::vector<double> ExactLspCosines(const float* a) {
  auto b = [a](double w) {
    std::complex<double> s = 0.0;
    for (int i = 0; i <= 10; ++i) s += static_cast<double>(a[i]) * std::polar(1.0, (5 - i) * w);
    return s;
  };
  std::vector<double> w;
  const int steps = 6000;  // 0.67 Hz, well below the closest same-polynomial pair
  for (int part = 0; part < 2; ++part) {
    auto g = [&](double x) { return part == 0 ? b(x).real() : b(x).imag(); };
    for (int i = 1; i < steps - 1; ++i) {
      double lo = M_PI * i / steps, hi = M_PI * (i + 1) / steps;
      if (g(lo) * g(hi) > 0.0) continue;
      for (int it = 0; it < 60; ++it) {
        const double mid = 0.5 * (lo + hi);
        (g(lo) * g(mid) <= 0.0 ? hi : lo) = mid;
      }
      w.push_back(0.5 * (lo + hi));
    }
  }
  std::sort(w.begin(), w.end());
  std::vector<double> cosines;
  for (double x : w) cosines.push_back(std::cos(x));
  return cosines;
}

TEST_F(LpcToLspTest, RoundTripThroughLspToLpc) {
  // Random stable filters, and filters built from frequency sets with close pairs and pairs near
  // 0 Hz and 4 kHz. LpcToLsp finds all nine pairs, ordered, at the zeros of the pair polynomials
  // to within its resolution (four bisections of a 3-degree grid step, then a secant: about
  // 1e-5 in cosine, 0.02 Hz), and LspToLpc rebuilds the filter to within what that allows.
  struct Case {
    std::vector<double> hz;  // empty: a random stable filter
  };
  std::vector<Case> cases = {
      {{400, 800, 1200, 1600, 2000, 2400, 2800, 3200, 3600}},
      {{15, 40, 900, 1500, 2000, 2500, 3000, 3960, 3985}},
      {{60, 120, 1000, 1005, 2000, 2010, 3000, 3003, 3990}},
      {{300, 320, 340, 1500, 2000, 2500, 3000, 3500, 3600}},
      {{250, 600, 1400, 1450, 2200, 2750, 3400, 3800, 3950}},
  };
  for (int i = 0; i < 20; ++i) cases.push_back({{}});
  test::XorShift rng(17);
  int index = 0;
  for (const Case& c : cases) {
    for (double k10 : {0.0, 0.45, -0.9, 0.99}) {
      const std::string what = std::to_string(index) + " k " + std::to_string(k10);
      float a[11];
      if (c.hz.empty()) {
        std::vector<double> k(10);
        for (auto& v : k) v = 0.9 * rng.Uniform();
        k[9] = k10;
        const std::vector<double> ad = test::FilterFromReflections(k);
        for (int i = 0; i <= 10; ++i) a[i] = static_cast<float>(ad[i]);
      } else {
        LspToLpc(LspOfFrequencies(c.hz, k10).data(), a, 10);
      }
      const std::vector<float> lsp = FindLsp(stack_, a);
      ExpectValidLsp(lsp, a, what);
      const std::vector<double> exact = ExactLspCosines(a);
      ASSERT_EQ(exact.size(), 9u) << what;
      for (int i = 0; i < 9; ++i) EXPECT_NEAR(lsp[i], exact[i], 3e-5) << what << " " << i;
      float back[11];
      LspToLpc(lsp.data(), back, 10);
      for (int i = 0; i <= 10; ++i) {
        EXPECT_NEAR(back[i], a[i], 1e-4 * (1.0 + std::fabs(a[i]))) << what << " " << i;
      }
    }
    ++index;
  }
}

TEST_F(LpcToLspTest, PairsBelongToTheNinthOrderPredictor) {
  // Filters that share the 9th-order predictor and differ in the 10th reflection coefficient have
  // the same pairs; the 10th element is a[10] itself, even close to +-1.
  test::XorShift rng(8);
  for (int trial = 0; trial < 10; ++trial) {
    std::vector<double> k(10);
    for (auto& v : k) v = 0.85 * rng.Uniform();
    std::vector<float> reference;
    for (double k10 : {0.0, 0.3, -0.7, 0.95, 0.999, -0.999}) {
      k[9] = k10;
      const std::vector<double> ad = test::FilterFromReflections(k);
      float a[11];
      for (int i = 0; i <= 10; ++i) a[i] = static_cast<float>(ad[i]);
      const std::vector<float> lsp = FindLsp(stack_, a);
      ExpectValidLsp(lsp, a, std::to_string(trial));
      if (reference.empty()) reference = lsp;
      // Up to the search resolution; as |k| nears 1 one of the two polynomials shrinks by
      // 1 - |k| and the float coefficients carry correspondingly less of it.
      const double tol = 3e-5 / std::min(1.0, 20.0 * (1.0 - std::fabs(k10)));
      for (int i = 0; i < 9; ++i) EXPECT_NEAR(lsp[i], reference[i], tol) << trial << " " << k10;
    }
  }
}

TEST_F(LpcToLspTest, MissingRootsFallBackToThePreviousVector) {
  // Pairs that do not interlace (two sum-polynomial zeros with no difference zero between them,
  // a filter whose 9th-order predictor is not minimum phase), and nine zeros crowded into the
  // first grid step: the search finds fewer than nine, and the whole fallback comes back.
  const std::vector<std::vector<double>> sets = {
      {400, 1100, 900, 1600, 2000, 2400, 2800, 3200, 3600},
      {400, 800, 1200, 1600, 2000, 2400, 2800, 3650, 3600},
      {2, 4, 6, 8, 10, 12, 14, 16, 18},
  };
  const float fallback[10] = {0.9f, 0.8f, 0.7f, 0.6f, 0.5f, 0.4f, 0.3f, 0.2f, 0.1f, -0.9595f};
  for (const auto& hz : sets) {
    const std::vector<float> lsp = LspOfFrequencies(hz, 0.25);
    float a[11];
    LspToLpc(lsp.data(), a, 10);
    EXPECT_FALSE(test::IsMinimumPhase(a, 10)) << hz[0] << " " << hz[1];
    float out[10];
    LpcToLsp(stack_, a, out, fallback, 10);
    for (int i = 0; i < 10; ++i) EXPECT_EQ(out[i], fallback[i]) << hz[1] << " " << i;
  }
}

}  // namespace
