// The seeded burst channel of lowvox/loss.h: reproducible, with the long-run share and burst
// length it is asked for, and refusing values it cannot model.
#include "lowvox/loss.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

namespace {

std::vector<uint8_t> Pattern(double percent, double burst, uint64_t seed, int blocks) {
  LowvoxLossModel model;
  EXPECT_EQ(lowvox_loss_init(&model, percent, burst, seed), LOWVOX_OK);
  std::vector<uint8_t> lost(static_cast<std::size_t>(blocks));
  for (auto& flag : lost) flag = static_cast<uint8_t>(lowvox_loss_next(&model));
  return lost;
}

TEST(LossModel, TheSameSeedLosesTheSameBlocks) {
  const auto a = Pattern(10, 3, 7, 20000);
  EXPECT_EQ(a, Pattern(10, 3, 7, 20000));
  EXPECT_NE(a, Pattern(10, 3, 8, 20000));
  EXPECT_NE(a, Pattern(10, 2, 7, 20000));
  // Seeds past 32 bits count in full.
  EXPECT_NE(Pattern(30, 1, 1, 2000), Pattern(30, 1, 1 + (uint64_t{1} << 40), 2000));
  // fill gives what next gives, and counts the lost blocks.
  LowvoxLossModel model;
  ASSERT_EQ(lowvox_loss_init(&model, 10, 3, 7), LOWVOX_OK);
  std::vector<uint8_t> filled(20000);
  int lostCount = 0;
  for (int at = 0; at < 20000; at += 5000) lostCount += lowvox_loss_fill(&model, filled.data() + at, 5000);
  EXPECT_EQ(filled, a);
  int expected = 0;
  for (uint8_t flag : a) expected += flag;
  EXPECT_EQ(lostCount, expected);
}

// The documented model pinned on its first blocks, so that the CLI, the web page and other
// programs that rely on "the same seed, the same blocks" notice any change to it.
TEST(LossModel, ThePatternOfADocumentedSettingStaysPut) {
  std::string text;
  for (uint8_t flag : Pattern(10, 1, 1, 96)) text += flag ? 'x' : '.';
  EXPECT_EQ(text,
            "....................x....x..x..........................x.....x....x............x"
            "............x..x");
}

TEST(LossModel, LosesTheShareAndBurstLengthAskedFor) {
  struct Case {
    double percent, burst, expectedBurst;
  };
  // At 80 % with bursts of 1 the share cannot be reached by single losses: bursts grow to 4.
  for (const Case& c : {Case{10, 1, 1}, Case{10, 3, 3}, Case{2.5, 8, 8}, Case{50, 1, 1},
                        Case{40, 128, 128}, Case{80, 1, 4}, Case{95, 2, 19}}) {
    const int blocks = 2000000;
    const auto lost = Pattern(c.percent, c.burst, 3, blocks);
    int lostBlocks = 0, bursts = 0;
    for (int i = 0; i < blocks; ++i) {
      lostBlocks += lost[i];
      bursts += lost[i] && (i == 0 || !lost[i - 1]);
    }
    const double share = 100.0 * lostBlocks / blocks;
    const double meanBurst = static_cast<double>(lostBlocks) / bursts;
    // Within a few standard errors of these run lengths.
    EXPECT_NEAR(share, c.percent, 0.02 * c.percent + 0.1 * std::sqrt(c.burst)) << c.percent << "/" << c.burst;
    EXPECT_NEAR(meanBurst, c.expectedBurst, 0.05 * c.expectedBurst) << c.percent << "/" << c.burst;
  }
}

TEST(LossModel, NoneAndAllAreExact) {
  for (uint8_t flag : Pattern(0, 5, 9, 10000)) ASSERT_EQ(flag, 0);
  for (uint8_t flag : Pattern(100, 1, 9, 10000)) ASSERT_EQ(flag, 1);
}

TEST(LossModel, RefusesValuesItCannotModel) {
  LowvoxLossModel model;
  ASSERT_EQ(lowvox_loss_init(&model, 10, 2, 5), LOWVOX_OK);
  const LowvoxLossModel before = model;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    double percent, burst;
  };
  for (const Case& c : {Case{-1, 1}, Case{100.5, 1}, Case{nan, 1}, Case{10, 0.5}, Case{10, nan},
                        Case{10, std::numeric_limits<double>::infinity()}}) {
    EXPECT_EQ(lowvox_loss_init(&model, c.percent, c.burst, 1), LOWVOX_ERR_BAD_ARG) << c.percent << "/" << c.burst;
  }
  EXPECT_EQ(std::memcmp(&before, &model, sizeof model), 0);  // left unchanged
  EXPECT_EQ(lowvox_loss_init(nullptr, 10, 1, 1), LOWVOX_ERR_BAD_ARG);
  EXPECT_EQ(lowvox_loss_next(nullptr), LOWVOX_ERR_BAD_ARG);
  uint8_t flags[4];
  EXPECT_EQ(lowvox_loss_fill(nullptr, flags, 4), LOWVOX_ERR_BAD_ARG);
  EXPECT_EQ(lowvox_loss_fill(&model, nullptr, 4), LOWVOX_ERR_BAD_ARG);
  EXPECT_EQ(lowvox_loss_fill(&model, flags, -1), LOWVOX_ERR_BAD_ARG);
  EXPECT_EQ(lowvox_loss_fill(&model, nullptr, 0), 0);
}

}  // namespace
