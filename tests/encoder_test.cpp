// The encoder's frame driver and its subframe target: impulse response against its inverse
// filters, the target of a subframe coded from rest, the pitch-field and lag-range rules, and the
// driver itself on hostile input.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

#include "encoder/encoder_state.h"
#include "encoder/frame_encoder.h"
#include "encoder/subframe_target.h"
#include "kernel/lp_filters.h"
#include "kernel/scratch_stack.h"
#include "test_support.h"

namespace lowvox {
namespace {

constexpr int32_t kSub = 48;

class SubframeTargetTest : public ::testing::Test {
 protected:
  void SetUp() override { SelectScratchArea(stack_, *area_); }
  void TearDown() override { EXPECT_EQ(stack_.top, &area_->data[kScratchAreaFloats - 1]); }
  std::unique_ptr<ScratchArea> area_ = std::make_unique<ScratchArea>();
  ScratchStack stack_;
};

// A stable 10th-order LP vector from reflection coefficients (step-up recursion).
std::vector<float> RandomStableFilter(test::XorShift& rng, double reach) {
  std::vector<double> a(11, 0.0);
  a[0] = 1.0;
  for (int32_t m = 1; m <= 10; ++m) {
    const double k = reach * rng.Uniform();
    std::vector<double> prev = a;
    for (int32_t j = 1; j < m; ++j) a[j] = prev[j] + k * prev[m - j];
    a[m] = k;
  }
  return std::vector<float>(a.begin(), a.end());
}

struct WeightedFilters {
  std::vector<float> aq, wN = std::vector<float>(11), wD = std::vector<float>(11);
};

WeightedFilters RandomFilters(test::XorShift& rng) {
  WeightedFilters f;
  f.aq = RandomStableFilter(rng, 0.9);
  const std::vector<float> au = RandomStableFilter(rng, 0.9);
  WeightLpc(au.data(), f.wN.data(), 0.9f, 10);
  WeightLpc(au.data(), f.wD.data(), 0.6f, 10);
  return f;
}

double MaxAbs(const float* v, int32_t n) {
  double m = 0.0;
  for (int32_t i = 0; i < n; ++i) m = std::max(m, std::fabs(static_cast<double>(v[i])));
  return m;
}

// Passing h back through Aq(z) and wD(z) as FIR filters must leave wN(z): the numerator
// coefficients followed by zeros.
TEST_F(SubframeTargetTest, ImpulseResponseInvertsToItsNumerator) {
  test::XorShift rng(3);
  for (int trial = 0; trial < 20; ++trial) {
    const WeightedFilters f = RandomFilters(rng);
    float h[10 + kSub] = {};
    ComputeImpulseResponse(stack_, f.aq.data(), f.wN.data(), f.wD.data(), h + 10);
    EXPECT_EQ(h[10], 1.0f);
    float g[10 + kSub] = {};
    float back[kSub];
    AnalysisFilter(f.aq.data(), 10, h + 10, g + 10, kSub);
    AnalysisFilter(f.wD.data(), 10, g + 10, back, kSub);
    const double tolerance = 1e-5 * MaxAbs(h + 10, kSub);
    for (int32_t n = 0; n < kSub; ++n) {
      EXPECT_NEAR(back[n], n <= 10 ? f.wN[n] : 0.0f, tolerance) << "trial " << trial << " n " << n;
    }
  }
}

// From rest (no past speech, no past coding error) the speech minus the ringing is the speech
// itself, and the target is the residual through the weighted synthesis filter.
TEST_F(SubframeTargetTest, TargetFromRestIsTheResidualThroughTheWeightedSynthesisFilter) {
  test::XorShift rng(5);
  for (int trial = 0; trial < 20; ++trial) {
    const WeightedFilters f = RandomFilters(rng);
    float speech[10 + kSub] = {};
    for (int32_t n = 10; n < 10 + kSub; ++n) speech[n] = static_cast<float>(8000 * rng.Uniform());
    float error[10 + kSub] = {};
    const float targetMemory[10] = {};
    float res[kSub], x[kSub], h[kSub], expected[kSub];
    ComputeSubframeTarget(stack_, f.aq.data(), f.wN.data(), f.wD.data(), speech + 10, error,
                          targetMemory, res, x);
    ComputeImpulseResponse(stack_, f.aq.data(), f.wN.data(), f.wD.data(), h);
    Convolve(res, h, expected, kSub);
    const double speechScale = MaxAbs(speech + 10, kSub);
    const double targetScale = MaxAbs(expected, kSub);
    for (int32_t n = 0; n < kSub; ++n) {
      EXPECT_NEAR(error[10 + n], speech[10 + n], 1e-5 * speechScale);
      EXPECT_NEAR(x[n], expected[n], 1e-5 * targetScale) << "trial " << trial << " n " << n;
    }
    for (int32_t i = 0; i < 10; ++i) EXPECT_EQ(error[i], 0.0f);  // the memory is only read
  }
}

TEST(LagRange, StaysInsideTheCodableDelays) {
  struct Case {
    int32_t lag;
    LagRange first, later;
  } const cases[] = {
      {143, {137, 143}, {134, 143}}, {140, {137, 143}, {134, 143}}, {139, {136, 142}, {134, 143}},
      {100, {97, 103}, {95, 104}},   {22, {20, 26}, {20, 29}},      {21, {20, 26}, {20, 29}},
      {20, {20, 26}, {20, 29}},      {19, {20, 26}, {20, 29}},      {25, {22, 28}, {20, 29}},
  };
  for (const Case& c : cases) {
    const LagRange first = FirstSubframeLagRange(c.lag);
    const LagRange later = LaterSubframeLagRange(c.lag);
    EXPECT_EQ(first.tMin, c.first.tMin) << c.lag;
    EXPECT_EQ(first.tMax, c.first.tMax) << c.lag;
    EXPECT_EQ(later.tMin, c.later.tMin) << c.lag;
    EXPECT_EQ(later.tMax, c.later.tMax) << c.lag;
  }
}

TEST(PitchIndex, CoversTheDelaysOfEachSubframe) {
  struct Case {
    int32_t subframe, t0, frac, tMin;
    uint32_t index;
  } const cases[] = {
      {0, 19, 1, 20, 0},   {0, 20, -1, 20, 1},  {0, 84, 1, 80, 195},   {0, 85, -1, 82, 196},
      {0, 85, 0, 82, 197}, {0, 86, 0, 83, 198}, {0, 143, 0, 137, 255}, {1, 39, 1, 40, 0},
      {2, 40, 0, 40, 2},   {1, 50, -1, 40, 31}, {2, 144, -1, 134, 31}, {1, 133, 1, 134, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EncodePitchIndex(c.subframe, c.t0, c.frac, c.tMin), c.index)
        << c.subframe << " " << c.t0 << " " << c.frac;
  }
}

TEST(PitchGainLimit, KeepsTheGainInItsRange) {
  struct Case {
    float gp;
    int32_t resonance;
    float limited;
  } const cases[] = {{1.5f, 0, 1.2f},  {1.5f, 1, 0.95f}, {-0.3f, 0, 0.0f}, {-0.3f, 1, 0.0f},
                     {1.0f, 1, 0.95f}, {1.0f, 0, 1.0f},  {0.9f, 0, 0.9f},  {0.9f, 1, 0.9f},
                     {1.2f, 0, 1.2f},  {0.0f, 0, 0.0f}};
  for (const Case& c : cases) EXPECT_EQ(LimitPitchGain(c.gp, c.resonance), c.limited) << c.gp;
}

}  // namespace
}  // namespace lowvox
