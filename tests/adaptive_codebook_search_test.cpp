// Closed-loop pitch search: the correlations against direct filtering of every delayed excitation,
// the integer lag against an exhaustive scan of the range, and the one-third refinement against
// targets built at known fractional delays.
#include "encoder/adaptive_codebook_search.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "kernel/adaptive_codebook.h"
#include "kernel/lp_filters.h"
#include "test_support.h"

namespace lowvox {
namespace {

constexpr int32_t kSub = 48;
constexpr int32_t kHistory = 154;

// An excitation buffer (154 past samples and the subframe) and a weighted-synthesis-like impulse
// response with h[0] = 1.
struct SearchInput {
  std::vector<float> buffer = std::vector<float>(kHistory + kSub);
  std::vector<float> x = std::vector<float>(kSub);
  float h[kSub];
  float* exc() { return buffer.data() + kHistory; }
};

void FillImpulseResponse(test::XorShift& rng, float* h) {
  const double pole = 0.6 + 0.3 * std::fabs(rng.Uniform());
  const double turn = 0.2 + 0.5 * std::fabs(rng.Uniform());
  h[0] = 1.0f;
  for (int32_t n = 1; n < kSub; ++n) {
    h[n] = static_cast<float>(std::pow(pole, n) * std::cos(turn * n) + 0.05 * rng.Uniform());
  }
}

SearchInput RandomInput(uint32_t seed) {
  test::XorShift rng(seed);
  SearchInput in;
  for (float& v : in.buffer) v = static_cast<float>(2000.0 * rng.Uniform());
  for (float& v : in.x) v = static_cast<float>(3000.0 * rng.Uniform());
  FillImpulseResponse(rng, in.h);
  return in;
}

// <x, y_k> / sqrt(0.01 + <y_k, y_k>) with y_k the excitation at delay k through h.
double DirectCorrelation(const float* exc, const float* x, const float* h, int32_t k) {
  float y[kSub];
  Convolve(exc - k, h, y, kSub);
  double num = 0.0, den = 0.01;
  for (int32_t n = 0; n < kSub; ++n) {
    num += static_cast<double>(x[n]) * y[n];
    den += static_cast<double>(y[n]) * y[n];
  }
  return num / std::sqrt(den);
}

double Norm(const std::vector<float>& v) {
  double e = 0.0;
  for (float s : v) e += static_cast<double>(s) * s;
  return std::sqrt(e);
}

// The recursive update of the filtered excitation must agree with filtering each delay afresh,
// including delays shorter than the subframe, which read the subframe's own samples.
TEST(NormalizedCorrelation, MatchesDirectFilteringOfEveryDelay) {
  struct Case {
    int32_t lagLow, lagHigh;
  } const cases[] = {{16, 33}, {19, 29}, {40, 57}, {81, 95}, {130, 147}, {140, 150}};
  uint32_t seed = 1;
  for (const Case& c : cases) {
    SearchInput in = RandomInput(seed++);
    std::vector<float> corr(c.lagHigh - c.lagLow + 1);
    NormalizedCorrelation(in.exc(), in.x.data(), in.h, c.lagLow, c.lagHigh, corr.data());
    const double scale = Norm(in.x);
    for (int32_t k = c.lagLow; k <= c.lagHigh; ++k) {
      EXPECT_NEAR(corr[k - c.lagLow], DirectCorrelation(in.exc(), in.x.data(), in.h, k),
                  2e-5 * scale)
          << "lag " << k;
    }
  }
}

struct RangeCase {
  int32_t tMin, tMax, subframeStart;
};

// Ranges the driver produces: subframe 0 (7 lags) and subframes 1, 2 (10 lags), at both ends of
// the lag scale and around the whole-sample limit of subframe 0.
constexpr RangeCase kRanges[] = {{20, 26, 0},    {40, 46, 0},   {78, 84, 0},  {82, 88, 0},
                                 {85, 91, 0},    {137, 143, 0}, {20, 29, 48}, {55, 64, 96},
                                 {134, 143, 48}, {90, 99, 96}};

// The integer lag behind the returned delay is the first maximum of the search's correlations,
// and that lag is also the best of an exhaustive direct evaluation of every lag in the range.
// The refinement moves the delay by at most two thirds; above lag 84 subframe 0 does not refine.
TEST(AdaptiveCodebookSearch, IntegerLagIsTheBestOfTheRange) {
  uint32_t seed = 100;
  for (const RangeCase& r : kRanges) {
    for (int trial = 0; trial < 20; ++trial) {
      SearchInput in = RandomInput(seed++);
      std::vector<float> corr(r.tMax - r.tMin + 1);
      NormalizedCorrelation(in.exc(), in.x.data(), in.h, r.tMin, r.tMax, corr.data());
      int32_t winner = r.tMin;
      for (int32_t k = r.tMin + 1; k <= r.tMax; ++k) {
        if (corr[k - r.tMin] > corr[winner - r.tMin]) winner = k;
      }
      double bestDirect = -1e300;
      for (int32_t k = r.tMin; k <= r.tMax; ++k) {
        bestDirect = std::max(bestDirect, DirectCorrelation(in.exc(), in.x.data(), in.h, k));
      }
      EXPECT_GE(DirectCorrelation(in.exc(), in.x.data(), in.h, winner),
                bestDirect - 2e-5 * Norm(in.x));

      int32_t frac = 7;
      const int32_t t0 = AdaptiveCodebookSearch(in.exc(), in.x.data(), in.h, r.tMin, r.tMax,
                                                r.subframeStart, frac);
      ASSERT_TRUE(frac >= -1 && frac <= 1);
      EXPECT_LE(std::abs(3 * t0 + frac - 3 * winner), 2)
          << "range " << r.tMin << ".." << r.tMax << " trial " << trial;
      if (r.subframeStart == 0 && winner >= 85) {
        EXPECT_EQ(t0, winner);
        EXPECT_EQ(frac, 0);
      }
    }
  }
}

// A silent target correlates with nothing: the first lag of the range, no fraction.
TEST(AdaptiveCodebookSearch, SilentTargetKeepsTheFirstLag) {
  for (const RangeCase& r : kRanges) {
    SearchInput in = RandomInput(7);
    std::fill(in.x.begin(), in.x.end(), 0.0f);
    int32_t frac = 7;
    EXPECT_EQ(
        AdaptiveCodebookSearch(in.exc(), in.x.data(), in.h, r.tMin, r.tMax, r.subframeStart, frac),
        r.tMin);
    EXPECT_EQ(frac, 0);
  }
}

// A gently low-passed excitation, so that delays between whole samples are well defined. (On a
// strongly resonant one the correlation peak is so broad that the whole-lag phase of the
// interpolator, whose taps sum to slightly above 1, may keep the whole lag.)
std::vector<float> SmoothExcitation(test::XorShift& rng) {
  std::vector<float> buffer(kHistory + kSub);
  double y1 = 0.0, y2 = 0.0;
  for (int32_t n = -200; n < kHistory + kSub; ++n) {
    const double y = 0.9 * y1 - 0.2 * y2 + 1000.0 * rng.Uniform();
    y2 = y1;
    y1 = y;
    if (n >= 0) buffer[n] = static_cast<float>(y);
  }
  return buffer;
}

// A target that is the adaptive-codebook vector at a known delay of thirds, through h: the
// search finds that delay, whole or fractional, in either subframe kind, at the fast level too
// (whose refinement at the range's ends reads repeated correlations).
TEST(AdaptiveCodebookSearch, FindsThePlantedDelay) {
  struct Case {
    int32_t t0, frac;
    RangeCase range;
  } const cases[] = {
      {60, 0, {57, 63, 0}},     {60, 1, {57, 63, 0}},      {60, -1, {57, 63, 0}},
      {57, -1, {57, 63, 0}},    {63, 1, {57, 63, 0}},      {84, 1, {81, 87, 0}},
      {85, -1, {81, 87, 48}},   {100, 0, {97, 103, 0}},    {52, 1, {50, 59, 48}},
      {55, -1, {50, 59, 96}},   {59, 1, {50, 59, 48}},     {49, 1, {50, 59, 96}},
      {60, -1, {50, 59, 48}},   {140, -1, {134, 143, 48}}, {143, 1, {134, 143, 96}},
      {112, 0, {108, 117, 48}},
  };
  uint32_t seed = 500;
  for (const Case& c : cases) {
    for (int trial = 0; trial < 5; ++trial) {
      test::XorShift rng(seed++);
      SearchInput in;
      in.buffer = SmoothExcitation(rng);
      FillImpulseResponse(rng, in.h);
      std::vector<float> copy = in.buffer;
      BuildAdaptiveVector(copy.data() + kHistory, c.t0, c.frac, kSub);
      Convolve(copy.data() + kHistory, in.h, in.x.data(), kSub);
      for (const bool fast : {false, true}) {
        int32_t frac = 7;
        const int32_t t0 = AdaptiveCodebookSearch(in.exc(), in.x.data(), in.h, c.range.tMin,
                                                  c.range.tMax, c.range.subframeStart, frac, fast);
        EXPECT_EQ(3 * t0 + frac, 3 * c.t0 + c.frac)
            << "planted " << c.t0 << " " << c.frac << " trial " << trial << " found " << t0 << " "
            << frac << (fast ? " (fast level)" : "");
      }
    }
  }
}

// The fast level's search forms fewer correlations (two lags beyond the range, none where subframe
// 0 codes whole lags only), whose rounding differs from the reference search's: its whole lag is
// still one that correlates best up to rounding, its delay at most two thirds from it, and no
// refinement where subframe 0 codes whole lags.
TEST(AdaptiveCodebookSearch, FastSearchKeepsTheBestLagOfTheRange) {
  uint32_t seed = 900;
  for (const RangeCase& r : kRanges) {
    for (int trial = 0; trial < 20; ++trial) {
      SearchInput in = RandomInput(seed++);
      int32_t frac = 7;
      const int32_t t0 = AdaptiveCodebookSearch(in.exc(), in.x.data(), in.h, r.tMin, r.tMax,
                                                r.subframeStart, frac, true);
      ASSERT_TRUE(frac >= -1 && frac <= 1);
      // The whole lag the delay was refined from: t0, or its neighbour on the side of frac.
      const int32_t neighbour = std::clamp(t0 + frac, r.tMin, r.tMax);
      double bestDirect = -1e300;
      for (int32_t k = r.tMin; k <= r.tMax; ++k) {
        bestDirect = std::max(bestDirect, DirectCorrelation(in.exc(), in.x.data(), in.h, k));
      }
      const double found = std::max(DirectCorrelation(in.exc(), in.x.data(), in.h, neighbour),
                                    DirectCorrelation(in.exc(), in.x.data(), in.h, t0));
      EXPECT_GE(found, bestDirect - 2e-5 * Norm(in.x)) << r.tMin << " trial " << trial;
      EXPECT_GE(3 * t0 + frac, 3 * r.tMin - 2);
      EXPECT_LE(3 * t0 + frac, 3 * r.tMax + 2);
      if (r.subframeStart == 0 && r.tMin >= 85) {
        EXPECT_EQ(frac, 0);
      }
    }
  }
}

}  // namespace
}  // namespace lowvox
