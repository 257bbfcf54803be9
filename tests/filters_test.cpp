// Filtering primitives and the spectral-pair representation, checked against independent
// computations: inverse filters, impulse responses and the roots of the pair polynomials.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <complex>
#include <vector>

#include "kernel/lp_filters.h"
#include "kernel/lsp.h"
#include "kernel/scratch_stack.h"
#include "kernel/vector_ops.h"
#include "analysis_support.h"
#include "scratch_fixture.h"
#include "test_support.h"

namespace {

using namespace lowvox;

using KernelTest = test::ScratchTest;

std::vector<float> RandomStableFilter(test::XorShift& rng) {
  std::vector<double> k(10);
  for (auto& v : k) v = 0.9 * rng.Uniform();
  const std::vector<double> a = test::FilterFromReflections(k);
  return std::vector<float>(a.begin(), a.end());
}

TEST_F(KernelTest, AnalysisFilterUndoesSynthesisFilter) {
  test::XorShift rng(11);
  for (int trial = 0; trial < 20; ++trial) {
    const std::vector<float> a = RandomStableFilter(rng);
    std::vector<float> x(10 + 96, 0.0f), y(10 + 96, 0.0f);
    for (int i = 10; i < 106; ++i) x[i] = static_cast<float>(1000.0 * rng.Uniform());
    float mem[10] = {};
    // Two calls of 48 carry the memory across the boundary.
    SynthesisFilter(stack_, a.data(), 10, &x[10], &y[10], 48, mem, 1);
    SynthesisFilter(stack_, a.data(), 10, &x[58], &y[58], 48, mem, 1);
    std::vector<float> back(96);
    AnalysisFilter(a.data(), 10, &y[10], back.data(), 96);
    for (int i = 0; i < 96; ++i) {
      ASSERT_NEAR(back[i], x[10 + i], 1e-3 * (1.0 + std::fabs(x[10 + i]))) << trial << " " << i;
    }
  }
}

TEST_F(KernelTest, SynthesisFilterMemoryRules) {
  const float a[11] = {1.0f, -0.5f, 0.25f, 0, 0, 0, 0, 0, 0, 0, 0.1f};
  float mem[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  float x[4] = {1, 0, 0, 0}, y[4];

  // Order 0 copies x and leaves the memory.
  SynthesisFilter(stack_, a, 0, x, y, 4, mem, 1);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(y[i], x[i]);
  EXPECT_EQ(mem[9], 10.0f);

  // update = 0 reads the memory but keeps it.
  SynthesisFilter(stack_, a, 10, x, y, 4, mem, 0);
  EXPECT_FLOAT_EQ(y[0], 1.0f - (-0.5f * 10.0f + 0.25f * 9.0f + 0.1f * 1.0f));
  for (int i = 0; i < 10; ++i) EXPECT_EQ(mem[i], static_cast<float>(i + 1));

  // n < m: the old memory shifts down by n and the n outputs are appended.
  SynthesisFilter(stack_, a, 10, x, y, 4, mem, 1);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(mem[i], static_cast<float>(i + 5));
  for (int i = 0; i < 4; ++i) EXPECT_EQ(mem[6 + i], y[i]);
}

TEST_F(KernelTest, InPlaceSynthesisOfCoefficientsGivesThePoleZeroImpulseResponse) {
  test::XorShift rng(5);
  const std::vector<float> den = RandomStableFilter(rng);
  const std::vector<float> num = RandomStableFilter(rng);
  std::vector<float> h(48, 0.0f);
  for (int i = 0; i < 11; ++i) h[i] = num[i];
  float zeros[10] = {};
  SynthesisFilter(stack_, den.data(), 10, h.data(), h.data(), 48, zeros, 0);
  // Reference: the difference equation in double precision.
  std::vector<double> ref(48, 0.0);
  for (int n = 0; n < 48; ++n) {
    double s = n < 11 ? num[n] : 0.0;
    for (int j = 1; j <= 10 && j <= n; ++j) s -= den[j] * ref[n - j];
    ref[n] = s;
  }
  for (int n = 0; n < 48; ++n) EXPECT_NEAR(h[n], ref[n], 1e-4 * (1 + std::fabs(ref[n]))) << n;
}

TEST(Filters, SecondOrderFilterMatchesItsDifferenceEquation) {
  const float a[3] = {1.0f, 1.9330735f, -0.935892f};
  const float b[3] = {0.9398058f, -1.8795834f, 0.9398058f};
  float xmem[2] = {3.0f, -2.0f}, ymem[2] = {1.5f, 0.5f};
  // n = 0 rewrites both memories with their own values.
  SecondOrderFilter(nullptr, 0, a, b, xmem, ymem);
  EXPECT_EQ(xmem[0], 3.0f);
  EXPECT_EQ(ymem[1], 0.5f);
  float x[3] = {10.0f, 20.0f, -5.0f};
  const float in[3] = {10.0f, 20.0f, -5.0f};
  SecondOrderFilter(x, 3, a, b, xmem, ymem);
  double xs[5] = {-2.0, 3.0, in[0], in[1], in[2]};
  double ys[5] = {0.5, 1.5, 0, 0, 0};
  for (int t = 2; t < 5; ++t) {
    ys[t] = b[0] * xs[t] + b[1] * xs[t - 1] + b[2] * xs[t - 2] + a[1] * ys[t - 1] + a[2] * ys[t - 2];
    EXPECT_NEAR(x[t - 2], ys[t], 1e-4);
  }
  EXPECT_EQ(xmem[0], in[2]);
  EXPECT_EQ(xmem[1], in[1]);
  EXPECT_EQ(ymem[0], x[2]);
  EXPECT_EQ(ymem[1], x[1]);
}

TEST(Filters, WeightLpcScalesByPowersOfGamma) {
  const float a[11] = {1, 0.5f, -0.3f, 0.2f, 0.1f, -0.1f, 0.05f, 0.01f, -0.02f, 0.03f, -0.04f};
  float ap[11];
  WeightLpc(a, ap, 1.0f, 10);
  for (int i = 0; i < 11; ++i) EXPECT_EQ(ap[i], a[i]);
  WeightLpc(a, ap, 0.9f, 10);
  for (int i = 0; i <= 10; ++i) EXPECT_NEAR(ap[i], a[i] * std::pow(0.9f, i), 1e-7);
}

TEST(Filters, InverseSqrtValues) {
  EXPECT_EQ(InverseSqrt(4.0), 0.5);
  EXPECT_EQ(InverseSqrt(1.0), 1.0);
  EXPECT_EQ(InverseSqrt(0.25), 2.0);
  EXPECT_NEAR(InverseSqrt(0.01), 10.0, 1e-12);
  EXPECT_NEAR(InverseSqrt(2.0), 0.70710678118631, 1e-13);
  for (double x : {1e-2, 3.7, 1234.5, 9.9e9, 1e30}) {
    EXPECT_NEAR(InverseSqrt(x) * std::sqrt(x), 1.0, 5e-7) << x;
  }
}

TEST(Filters, ConvolveAndBackwardCorrelateAreAdjoint) {
  // <Convolve(x, h), y> = <x, BackwardCorrelate(y, h)> for any x, y.
  test::XorShift rng(3);
  std::vector<float> x(48), y(48), h(48), hx(48), d(48);
  for (int i = 0; i < 48; ++i) {
    x[i] = static_cast<float>(rng.Uniform());
    y[i] = static_cast<float>(rng.Uniform());
    h[i] = static_cast<float>(rng.Uniform());
  }
  Convolve(x.data(), h.data(), hx.data(), 48);
  BackwardCorrelate(y.data(), d.data(), h.data(), 48);
  double lhs = 0, rhs = 0;
  for (int i = 0; i < 48; ++i) {
    lhs += static_cast<double>(hx[i]) * y[i];
    rhs += static_cast<double>(x[i]) * d[i];
  }
  EXPECT_NEAR(lhs, rhs, 1e-4);
}

TEST(VectorOps, CopyZeroAndCombine) {
  float buf[202];
  for (int i = 0; i < 202; ++i) buf[i] = static_cast<float>(i);
  CopyVector(buf + 48, buf, 154);  // shift down by a subframe
  for (int i = 0; i < 154; ++i) EXPECT_EQ(buf[i], static_cast<float>(i + 48));
  float dst[3] = {7, 7, 7};
  CopyVector(buf, dst, 0);
  CopyVector(buf, dst, -3);
  ZeroVector(dst, -1);
  EXPECT_EQ(dst[0], 7.0f);
  float exc[2] = {5.0f, -3.0f};
  const float code[2] = {0.25f, 2.0f};
  CombineExcitation(exc, code, 0.0f, 1.0f, 2);
  EXPECT_EQ(exc[0], 0.25f);
  EXPECT_EQ(exc[1], 2.0f);
}

// ---- spectral pairs ----

// Value of the polynomial p[0] + p[1] z^-1 + ... at z = e^{jw}.
std::complex<double> Evaluate(const std::vector<double>& p, double w) {
  std::complex<double> s = 0;
  for (size_t i = 0; i < p.size(); ++i) s += p[i] * std::polar(1.0, -w * static_cast<double>(i));
  return s;
}

// Random ordered LSP vector: nine increasing frequencies and a 10th coefficient.
std::vector<float> RandomLsp(test::XorShift& rng) {
  std::vector<double> f(9);
  double pos = 0.0;
  for (int i = 0; i < 9; ++i) {
    pos += 0.08 + 0.22 * (rng.Uniform() + 1.0) / 2.0;
    f[i] = pos;
  }
  std::vector<float> lsp(10);
  for (int i = 0; i < 9; ++i) lsp[i] = static_cast<float>(std::cos(f[i] * 3.1 / pos));
  lsp[9] = static_cast<float>(0.6 * rng.Uniform());
  return lsp;
}

TEST_F(KernelTest, RootsOfThePairPolynomialsAreTheLspCosines) {
  test::XorShift rng(99);
  for (int trial = 0; trial < 50; ++trial) {
    const std::vector<float> lsp = RandomLsp(rng);
    float a[11];
    LspToLpc(lsp.data(), a, 10);
    EXPECT_EQ(a[0], 1.0f);
    EXPECT_EQ(a[10], lsp[9]);
    // F1 = A(z) + z^-10 A(1/z); F2 = A(z) - z^-10 A(1/z). Even LSP elements are roots of F1 and
    // odd ones of F2 (whose trivial roots at z = +-1 are not listed).
    std::vector<double> f1(11), f2(11);
    for (int i = 0; i <= 10; ++i) {
      f1[i] = static_cast<double>(a[i]) + a[10 - i];
      f2[i] = static_cast<double>(a[i]) - a[10 - i];
    }
    for (int i = 0; i < 9; ++i) {
      const double w = std::acos(static_cast<double>(lsp[i]));
      const double value = std::abs(Evaluate(i % 2 == 0 ? f1 : f2, w));
      EXPECT_LT(value, 2e-5) << "trial " << trial << " root " << i;
    }
  }
}

TEST_F(KernelTest, InitialLspGivesTheTenthCoefficient) {
  float a[11];
  LspToLpc(kInitialLsp, a, 10);
  EXPECT_EQ(a[0], 1.0f);
  EXPECT_EQ(a[10], -0.9595f);
}

TEST_F(KernelTest, InterpolationWeightsAreOneSixthHalfAndFiveSixths) {
  test::XorShift rng(8);
  const std::vector<float> lspNew = RandomLsp(rng), lspOld = RandomLsp(rng);
  float a[33];
  InterpolateLsp(lspNew.data(), lspOld.data(), a, 3);
  const double weights[3] = {1.0 / 6, 0.5, 5.0 / 6};
  for (int s = 0; s < 3; ++s) {
    float mix[10], ref[11];
    for (int i = 0; i < 10; ++i) mix[i] = static_cast<float>(lspOld[i] * (1 - weights[s]) + lspNew[i] * weights[s]);
    LspToLpc(mix, ref, 10);
    for (int i = 0; i < 11; ++i) EXPECT_NEAR(a[11 * s + i], ref[i], 2e-6) << s << " " << i;
  }
}

TEST(Lsp, LsfToLspConvertsInPlace) {
  float v[10] = {0, 1000, 2000, 3000, 4000, 500, 1500, 2500, 3500, 650};
  LsfToLsp(v, v);
  EXPECT_FLOAT_EQ(v[0], 1.0f);
  EXPECT_NEAR(v[1], std::cos(M_PI / 4), 1e-7);
  EXPECT_NEAR(v[2], 0.0, 1e-7);
  EXPECT_NEAR(v[4], -1.0, 1e-7);
  EXPECT_NEAR(v[9], 1.0, 1e-6);
}

// LsfToLsp evaluates its own cosine series below 4000 Hz: it must give the library's float for
// any frequency, in the range (a sample of it, densest where the cosine is near 0 or +-1) and
// outside it (the library's own). lowvox_lsf_cosine_check in bench/ checks every float in range.
TEST(Lsp, LsfToLspGivesTheLibraryCosine) {
  std::vector<float> lsf;
  for (uint32_t u = 0; u <= std::bit_cast<uint32_t>(4100.0f); u += 4099) {
    lsf.push_back(std::bit_cast<float>(u));
  }
  for (const float centre : {0.0f, 2000.0f, 4000.0f}) {
    float up = centre, down = centre;
    for (int i = 0; i < 20000; ++i) {
      up = std::nextafter(up, 5000.0f);
      down = std::nextafter(down, -1.0f);
      lsf.push_back(up);
      lsf.push_back(down);
    }
  }
  for (const float outside : {-0.0f, -1.0f, -4000.0f, 4000.5f, 6000.0f, 1e30f, INFINITY, NAN}) {
    lsf.push_back(outside);
  }
  while (lsf.size() % 9 != 0) lsf.push_back(1000.0f);
  int32_t mismatches = 0;
  for (size_t k = 0; k < lsf.size(); k += 9) {
    float in[10] = {}, out[10];
    std::copy_n(lsf.begin() + static_cast<std::ptrdiff_t>(k), 9, in);
    LsfToLsp(in, out);
    for (int i = 0; i < 9; ++i) {
      const float want = static_cast<float>(std::cos(static_cast<double>(in[i]) * kHzToRadians));
      if (std::bit_cast<uint32_t>(out[i]) != std::bit_cast<uint32_t>(want)) {
        if (++mismatches <= 5) ADD_FAILURE() << in[i] << " Hz: " << out[i] << " vs " << want;
      }
    }
  }
  EXPECT_EQ(mismatches, 0);
}

TEST(Lsp, StabilizeLsfCases) {
  struct Case {
    std::vector<float> in, out;
  };
  const Case cases[] = {
      // Equal neighbours are not swapped; the second moves 50 Hz above the first.
      {{300, 300, 900, 1300, 1700, 2100, 2500, 2900, 3300, 0},
       {300, 350, 900, 1300, 1700, 2100, 2500, 2900, 3300, 0}},
      // Everything below 50 Hz spreads to 50, 100, ..., 450.
      {{10, 20, 30, 40, 0, 5, 15, 25, 35, 0}, {50, 100, 150, 200, 250, 300, 350, 400, 450, 0}},
      // The tenth element is limited to [-325, 520].
      {{100, 200, 300, 400, 500, 600, 700, 800, 900, 650},
       {100, 200, 300, 400, 500, 600, 700, 800, 900, 520}},
      {{100, 200, 300, 400, 500, 600, 700, 800, 900, -1000},
       {100, 200, 300, 400, 500, 600, 700, 800, 900, -325}},
      // One inversion is repaired by the single bubble pass.
      {{100, 300, 200, 400, 500, 600, 700, 800, 900, 0},
       {100, 200, 300, 400, 500, 600, 700, 800, 900, 0}},
  };
  for (const Case& c : cases) {
    std::vector<float> v = c.in;
    StabilizeLsf(v.data(), 50.0f, 10, 650.0f);
    for (int i = 0; i < 10; ++i) EXPECT_EQ(v[i], c.out[i]) << i;
  }
  // A fully reversed input is not sorted by one pass, but comes out strictly increasing.
  std::vector<float> rev = {3600, 3200, 2800, 2400, 2000, 1600, 1200, 800, 400, 0};
  StabilizeLsf(rev.data(), 50.0f, 10, 650.0f);
  for (int i = 1; i < 9; ++i) EXPECT_GE(rev[i], rev[i - 1] + 50.0f);
}

TEST(ScratchStackTest, AllocReleaseAndMark) {
  ScratchArea area;
  ScratchStack stack;
  SelectScratchArea(stack, area);
  float* const top = stack.top;
  EXPECT_EQ(top, &area.data[8191]);
  float* a = ScratchAlloc(stack, 100);
  float* b = ScratchAlloc(stack, 50);
  EXPECT_EQ(a, top - 100);
  EXPECT_EQ(b, a - 50);
  {
    ScratchMark mark(stack);
    ScratchAlloc(stack, 8000 - 150);
  }
  EXPECT_EQ(stack.top, b);
  ScratchRelease(stack, 150);
  EXPECT_EQ(stack.top, top);
}

#ifndef NDEBUG
TEST(ScratchStackDeathTest, OverflowAndUnbalancedReleaseAreCaught) {
  ScratchArea area;
  ScratchStack stack;
  SelectScratchArea(stack, area);
  EXPECT_DEATH(ScratchAlloc(stack, 8192), "overflow");
  EXPECT_DEATH(ScratchRelease(stack, 1), "unbalanced");
}
#endif

}  // namespace
