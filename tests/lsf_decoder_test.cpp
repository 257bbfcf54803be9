// LSF tables and dequantization: the fixed table entries, the good- and lost-frame rules checked
// through their defining properties, stabilization, and the band limit below 4 kHz.
#include "kernel/lsf_decoder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "kernel/lp_filters.h"
#include "kernel/lsf_tables.h"
#include "kernel/lsp.h"
#include "kernel/scratch_stack.h"
#include "test_support.h"

namespace {

using namespace lowvox;

// Back from the LSP vector to Hz (and to 650 a[10]).
std::vector<double> ToLsf(const float* lsp) {
  std::vector<double> f(10);
  for (int i = 0; i < 9; ++i) f[i] = std::acos(static_cast<double>(lsp[i])) * kRadiansToHz;
  f[9] = lsp[9] * 650.0;
  return f;
}

// Residual selected by five indices.
std::vector<double> Residual(const uint32_t idx[5]) {
  std::vector<double> r(10);
  for (int j = 0; j < 5; ++j) {
    r[2 * j] = kLsfCodebooks[j][idx[j]][0];
    r[2 * j + 1] = kLsfCodebooks[j][idx[j]][1];
  }
  return r;
}

// True when every reflection coefficient of A(z) is inside the unit circle (step-down recursion).
bool IsStable(const float* lpc) {
  std::vector<double> a(lpc, lpc + 11);
  for (int m = 10; m >= 1; --m) {
    const double k = a[m];
    if (!(std::fabs(k) < 1.0)) return false;
    std::vector<double> b(a);
    for (int i = 1; i < m; ++i) b[i] = (a[i] - k * a[m - i]) / (1.0 - k * k);
    a = b;
  }
  return true;
}

class LsfDecoderTest : public ::testing::Test {
 protected:
  void SetUp() override { ResetLsfDecoder(state_); }
  LsfDecoderState state_;
  float lsp_[10];
};

TEST(LsfTables, KeepTheFixedEntriesAndTheStatedShape) {
  const int32_t sizes[5] = {64, 128, 128, 128, 32};
  for (int j = 0; j < 5; ++j) EXPECT_EQ(kLsfCodebookSizes[j], sizes[j]);
  struct Fixed {
    int split, entry;
    float a, b;
  };
  const Fixed fixed[] = {
      {0, 0, 9.6611f, -7.441f},    {0, 1, 53.6831f, -35.7114f},    {0, 63, -149.9389f, -257.9664f},
      {1, 0, 32.3566f, 7.7616f},   {1, 1, -88.8753f, 13.5594f},    {1, 127, -350.3195f, 10.4657f},
      {2, 0, 31.3333f, 7.893f},    {2, 1, -275.8037f, -506.9654f}, {2, 127, -225.3832f, 171.1295f},
      {3, 0, -4.575f, -28.5798f},  {3, 1, 89.9571f, 36.0766f},     {3, 127, 259.5522f, 63.0307f},
      {4, 0, -60.7406f, 10.1888f}, {4, 1, 14.4275f, 82.7965f},     {4, 31, 236.94f, -88.1981f},
  };
  for (const Fixed& f : fixed) {
    EXPECT_EQ(kLsfCodebooks[f.split][f.entry][0], f.a) << f.split << " " << f.entry;
    EXPECT_EQ(kLsfCodebooks[f.split][f.entry][1], f.b) << f.split << " " << f.entry;
  }
  const float mean[10] = {378.34238f, 575.89545f, 974.59033f, 1444.8749f, 1809.4308f,
                          2258.499f,  2609.0881f, 3025.1072f, 3291.4497f, 96.4561f};
  for (int i = 0; i < 10; ++i) EXPECT_EQ(kLsfMean[i], mean[i]);
  // Every entry finite, within the stated range, and no two entries of a codebook alike.
  for (int j = 0; j < 5; ++j) {
    for (int32_t e = 0; e < kLsfCodebookSizes[j]; ++e) {
      for (int c = 0; c < 2; ++c) {
        EXPECT_TRUE(std::isfinite(kLsfCodebooks[j][e][c]));
        EXPECT_LE(std::fabs(kLsfCodebooks[j][e][c]), 770.0f) << j << " " << e;
      }
      for (int32_t o = 0; o < e; ++o) {
        EXPECT_FALSE(kLsfCodebooks[j][e][0] == kLsfCodebooks[j][o][0] &&
                     kLsfCodebooks[j][e][1] == kLsfCodebooks[j][o][1])
            << j << " " << e << " " << o;
      }
    }
  }
}

TEST_F(LsfDecoderTest, GoodFrameAfterResetIsMeanPlusResidualAndLostFrameScalesIt) {
  const uint32_t idx[5] = {0, 0, 0, 0, 0};  // small residuals: nothing to stabilize
  const std::vector<double> r = Residual(idx);
  struct Case {
    int32_t lost;
    double scale;
  };
  for (const Case c : {Case{0, 1.0}, Case{1, 0.5988024}}) {
    ResetLsfDecoder(state_);
    DecodeLsf(state_, idx, lsp_, c.lost);
    const std::vector<double> f = ToLsf(lsp_);
    for (int i = 0; i < 10; ++i) {
      const double expected = kLsfMean[i] + c.scale * r[i];
      EXPECT_NEAR(f[i], expected, 0.02) << c.lost << " " << i;
      EXPECT_NEAR(state_.predictorMemory[i], c.scale * r[i], 1e-3) << c.lost << " " << i;
      EXPECT_NEAR(state_.previousLsf[i], expected, 1e-3) << c.lost << " " << i;
    }
  }
}

// The lost frame lies halfway between its neighbours: its deviation from the mean is the average
// of the previous frame's and of the deviation the next good frame decodes to.
TEST_F(LsfDecoderTest, LostFrameLiesHalfwayBetweenItsNeighbours) {
  // Entries near the centre of each codebook keep the vectors clear of stabilization (the mean
  // frequencies lie at least 197 Hz apart, 266 Hz around the last one).
  std::vector<uint32_t> central[5];
  for (int j = 0; j < 5; ++j) {
    const float radius = j == 4 ? 90.0f : 60.0f;
    for (int32_t e = 0; e < kLsfCodebookSizes[j]; ++e) {
      if (std::fabs(kLsfCodebooks[j][e][0]) < radius &&
          std::fabs(kLsfCodebooks[j][e][1]) < radius) {
        central[j].push_back(static_cast<uint32_t>(e));
      }
    }
    ASSERT_GE(central[j].size(), 2u) << j;
  }
  test::XorShift rng(3);
  for (int trial = 0; trial < 50; ++trial) {
    uint32_t a[5], b[5];
    for (int j = 0; j < 5; ++j) {
      a[j] = central[j][rng.Next() % central[j].size()];
      b[j] = central[j][rng.Next() % central[j].size()];
    }
    ResetLsfDecoder(state_);
    DecodeLsf(state_, a, lsp_, 0);
    const std::vector<float> before(state_.previousLsf, state_.previousLsf + 10);
    DecodeLsf(state_, b, lsp_, 1);
    const std::vector<float> lost(state_.previousLsf, state_.previousLsf + 10);
    DecodeLsf(state_, b, lsp_, 0);
    for (int i = 0; i < 10; ++i) {
      const double mid = 0.5 * (static_cast<double>(before[i]) + state_.previousLsf[i]);
      EXPECT_NEAR(lost[i], mid, 2e-3) << trial << " " << i;
    }
  }
}

// The trained tables keep every decoded vector well inside the band and the tenth coefficient
// inside its limits, so the cases below start from predictor memories that push the sum where
// the repairs have to act; the residual is always entry 0, a given entry of every split.

TEST_F(LsfDecoderTest, SpreadsCloseFrequenciesButRemembersTheRawResidual) {
  const uint32_t idx[5] = {0, 0, 0, 0, 0};
  const std::vector<double> r = Residual(idx);
  state_.predictorMemory[0] = 250.0f;   // moves the first frequency up by 82.5 Hz ...
  state_.predictorMemory[1] = -250.0f;  // ... and the second down by as much
  const double f0 = 0.33 * 250.0 + kLsfMean[0] + r[0];
  const double f1 = -0.33 * 250.0 + kLsfMean[1] + r[1];
  ASSERT_LT(f1 - f0, 50.0) << "the memory does not close the gap";
  DecodeLsf(state_, idx, lsp_, 0);
  const std::vector<double> f = ToLsf(lsp_);
  EXPECT_GE(f[1] - f[0], 50.0 - 0.02);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(state_.predictorMemory[i], static_cast<float>(r[i]));
}

TEST_F(LsfDecoderTest, LimitsTheTenthCoefficient) {
  struct Case {
    float memory;  // predictor memory of element 9
    float limit;   // of 650 a[10]
  };
  const uint32_t idx[5] = {0, 0, 0, 0, 0};
  for (const Case c : {Case{1500.0f, 520.0f}, Case{-1500.0f, -325.0f}}) {
    ResetLsfDecoder(state_);
    state_.predictorMemory[9] = c.memory;
    const double raw = 0.33 * c.memory + kLsfMean[9] + kLsfCodebooks[4][0][1];
    ASSERT_GT(std::fabs(raw), std::fabs(c.limit));
    DecodeLsf(state_, idx, lsp_, 0);
    EXPECT_EQ(lsp_[9], static_cast<float>(c.limit * 0.0015384615f));
    EXPECT_EQ(state_.previousLsf[9], c.limit);
    EXPECT_EQ(state_.predictorMemory[9], kLsfCodebooks[4][0][1]) << "memory keeps the residual";
  }
}

// Memories that push the highest frequencies beyond 4 kHz, good and lost frames: the decoded
// vector stays ordered, 50 Hz spaced, below 3950 Hz, and its LP filter stable.
TEST_F(LsfDecoderTest, KeepsFrequenciesInsideTheBand) {
  ScratchArea area{};
  ScratchStack stack;
  SelectScratchArea(stack, area);
  const uint32_t idx[5] = {0, 0, 0, 0, 0};
  bool exceeded = false;
  for (int frame = 0; frame < 12; ++frame) {
    const int32_t lost = frame % 4 == 3;
    // A good frame adds 0.33 of the memory, a lost one takes 0.0652 of it off.
    for (int i = 4; i < 9; ++i) state_.predictorMemory[i] = lost ? -6000.0f : 3000.0f;
    const double r8 = kLsfCodebooks[4][0][0];
    const double mem8 = state_.predictorMemory[8];
    const double raw8 =
        lost ? ((state_.previousLsf[8] - kLsfMean[8]) - 0.108900011 * mem8 + r8) * 0.5988024 +
                   kLsfMean[8]
             : 0.33 * mem8 + kLsfMean[8] + r8;
    if (raw8 > 4000.0) exceeded = true;
    DecodeLsf(state_, idx, lsp_, lost);
    for (int i = 0; i < 8; ++i) {
      ASSERT_GT(lsp_[i], lsp_[i + 1]) << frame << " " << i;
    }
    const std::vector<double> f = ToLsf(lsp_);
    EXPECT_LE(f[8], 3950.0 + 0.01) << frame;
    for (int i = 0; i < 8; ++i) EXPECT_GE(f[i + 1] - f[i], 50.0 - 0.05) << frame << " " << i;
    float lpc[11];
    LspToLpc(lsp_, lpc);
    EXPECT_TRUE(IsStable(lpc)) << frame;
  }
  EXPECT_TRUE(exceeded) << "the memories never pushed the last frequency beyond 4 kHz";
}

TEST(LimitLsfBand, LeavesBandVectorsAloneAndMovesOthersTheLeast) {
  test::XorShift rng(17);
  int moved = 0;
  for (int trial = 0; trial < 2000; ++trial) {
    float lsf[10];
    for (int i = 0; i < 9; ++i) lsf[i] = static_cast<float>(2200.0 + 2200.0 * rng.Uniform());
    lsf[9] = static_cast<float>(400.0 * rng.Uniform());
    StabilizeLsf(lsf, 50.0f, 10, 650.0f);
    float out[10];
    for (int i = 0; i < 10; ++i) out[i] = lsf[i];
    LimitLsfBand(out);
    if (lsf[8] <= 3950.0f) {
      for (int i = 0; i < 10; ++i) {
        ASSERT_EQ(out[i], lsf[i]) << trial;
      }
      continue;
    }
    ++moved;
    EXPECT_EQ(out[9], lsf[9]);
    for (int i = 0; i < 9; ++i) {
      // No frequency rises; a frequency that moved sits at the highest value any ordered,
      // 50 Hz spaced vector below 3950 Hz allows at its place, so no smaller move would do.
      const float ceiling = 3950.0f - 50.0f * static_cast<float>(8 - i);
      ASSERT_LE(out[i], lsf[i]);
      if (out[i] != lsf[i]) {
        ASSERT_EQ(out[i], ceiling) << trial << " " << i;
      }
      ASSERT_LE(out[i], ceiling) << trial << " " << i;
      if (i > 0) {
        ASSERT_GE(out[i] - out[i - 1], 50.0f - 1e-3f) << trial << " " << i;
      }
    }
    EXPECT_GE(out[0], 50.0f);
  }
  EXPECT_GT(moved, 100);
}

TEST_F(LsfDecoderTest, IgnoresIndexBitsAboveTheFieldWidth) {
  const uint32_t idx[5] = {5, 9, 17, 33, 7};
  const uint32_t wide[5] = {5 + 64, 9 + 128 * 3, 17 + 0x80000000u, 33 + 128, 7 + 32 * 5};
  LsfDecoderState other;
  ResetLsfDecoder(other);
  float lspWide[10];
  DecodeLsf(state_, idx, lsp_, 0);
  DecodeLsf(other, wide, lspWide, 0);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(lsp_[i], lspWide[i]);
}

}  // namespace
