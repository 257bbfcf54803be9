// Adaptive codebook: pitch index to lag, the lost-frame lag steps, and the fractional
// interpolation checked against a delayed band-limited signal and its memory bounds.
#include "kernel/adaptive_codebook.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace {

using namespace lowvox;

int32_t Thirds(const PitchLag& lag) {
  return 3 * lag.t0 + lag.frac;
}

TEST(PitchLag, FirstSubframeIndexCoversTheDelayRangeInOrder) {
  struct Case {
    uint32_t index;
    int32_t t0, frac;
  };
  for (const Case c : {Case{0, 19, 1}, Case{196, 85, -1}, Case{197, 85, 0}, Case{255, 143, 0}}) {
    PitchDecoderState state;
    ResetPitchDecoder(state);
    const PitchLag lag = DecodePitchLag(state, 0, c.index, 0);
    EXPECT_EQ(lag.t0, c.t0) << c.index;
    EXPECT_EQ(lag.frac, c.frac) << c.index;
  }
  // Thirds of a sample up to index 196, whole samples after; every lag is decoded exactly once
  // and remembered, and its fraction is one of -1, 0, +1.
  PitchDecoderState state;
  ResetPitchDecoder(state);
  int32_t previous = 0;
  for (uint32_t i = 0; i < 256; ++i) {
    const PitchLag lag = DecodePitchLag(state, 0, i, 0);
    ASSERT_GE(lag.frac, -1);
    ASSERT_LE(lag.frac, 1);
    EXPECT_EQ(state.lastLagThirds, Thirds(lag));
    if (i > 0) {
      EXPECT_EQ(Thirds(lag) - previous, i <= 197 ? 1 : 3) << i;
    }
    previous = Thirds(lag);
  }
}

TEST(PitchLag, LaterSubframesCodeTheirDelayAroundTheFirst) {
  struct Case {
    uint32_t firstIndex;  // subframe 0
    int32_t windowLow;    // T0min
  };
  // Delay 21 (index 3 * 21 - 58 = 5) gives the lowest window, delay 140 the highest.
  for (const Case c : {Case{5, 20}, Case{197 + 140 - 85, 134}, Case{3 * 60 - 58, 55}}) {
    for (uint32_t i = 0; i < 32; ++i) {
      PitchDecoderState state;
      ResetPitchDecoder(state);
      DecodePitchLag(state, 0, c.firstIndex, 0);
      EXPECT_EQ(state.lagWindowLow, c.windowLow);
      for (int32_t s = 1; s <= 2; ++s) {
        const PitchLag lag = DecodePitchLag(state, s, i, 0);
        EXPECT_EQ(Thirds(lag), 3 * c.windowLow - 2 + static_cast<int32_t>(i)) << c.firstIndex;
        // Only the five transmitted bits count.
        PitchDecoderState wide = state;
        EXPECT_EQ(Thirds(DecodePitchLag(wide, s, i + 32 * 7, 0)), Thirds(lag));
      }
    }
  }
}

// A pitch state that was never reset (last delay 0) rebuilds a lost frame with delays far below the
// shortest; debug builds stop there instead of reading outside the excitation history.
TEST(PitchLagDeathTest, DelayBelowTheShortestIsCaughtInDebugBuilds) {
#ifdef NDEBUG
  GTEST_SKIP() << "assertions are compiled out";
#else
  PitchDecoderState never{};
  EXPECT_DEATH(DecodePitchLag(never, 0, 0, 1), "lag.t0 >= 19");
  PitchDecoderState reset{};
  ResetPitchDecoder(reset);
  EXPECT_GE(DecodePitchLag(reset, 0, 0, 1).t0, 19);
#endif
}

TEST(PitchLag, LostFrameStepsThreeQuartersTowardTheNextGoodFrame) {
  PitchDecoderState state;
  ResetPitchDecoder(state);                                     // last lag 180 thirds
  const int32_t expected[3][2] = {{66, 0}, {72, 1}, {79, -1}};  // 198, 217, 236 thirds
  for (int32_t s = 0; s < 3; ++s) {
    const PitchLag lag = DecodePitchLag(state, s, s == 0 ? 197u : 31u, 1);
    EXPECT_EQ(lag.t0, expected[s][0]) << s;
    EXPECT_EQ(lag.frac, expected[s][1]) << s;
  }
  EXPECT_EQ(state.lastLagThirds, 236);
  // A run of lost frames closes in on the target from wherever the previous one ended.
  int32_t distance = 255 - state.lastLagThirds;
  for (int frame = 0; frame < 6; ++frame) {
    for (int32_t s = 0; s < 3; ++s) DecodePitchLag(state, s, 197u, 1);
    const int32_t now = 255 - state.lastLagThirds;
    EXPECT_GE(now, 0);
    EXPECT_LE(now, distance);
    distance = now;
  }
  EXPECT_LE(distance, 1);
}

class AdaptiveVectorTest : public ::testing::Test {
 protected:
  static constexpr int kHistory = 154;
  // A history of a slow sinusoid; the current subframe is filled with NaN so that any read of a
  // sample not yet written shows up in the output.
  std::vector<float> Buffer(double omega) {
    std::vector<float> b(kHistory + 48, std::numeric_limits<float>::quiet_NaN());
    for (int i = 0; i < kHistory; ++i) b[i] = static_cast<float>(Signal(omega, i - kHistory));
    return b;
  }
  static double Signal(double omega, double n) { return 1000.0 * std::cos(omega * n + 0.3); }
};

// The interpolated vector is the history delayed by T0 + frac/3. From a delay of about 58 on it
// reads the history alone, and a slow sinusoid comes out delayed and nearly unchanged (a third
// of a sample off would miss by up to 50).
TEST_F(AdaptiveVectorTest, DelaysABandLimitedSignalByTheFractionalLag) {
  const double omega = 2.0 * M_PI * 200.0 / 8000.0;
  for (int32_t t0 = 58; t0 <= 143; t0 += 5) {
    for (int32_t frac = -1; frac <= 1; ++frac) {
      std::vector<float> b = Buffer(omega);
      BuildAdaptiveVector(&b[kHistory], t0, frac, 48);
      const double delay = t0 + frac / 3.0;
      for (int j = 0; j < 48; ++j) {
        ASSERT_NEAR(b[kHistory + j], Signal(omega, j - delay), 20.0)
            << t0 << " " << frac << " " << j;
      }
    }
  }
}

// Delays shorter than the subframe repeat the vector's own beginning, but never read a sample of
// the subframe before it is written.
TEST_F(AdaptiveVectorTest, ShortDelaysReadOnlyWrittenSamples) {
  struct Case {
    int32_t t0, frac;
  };
  // 19 1/3 is the shortest decodable delay; 143 2/3 (= 144 - 1/3 and 143 + 2/3) the longest.
  for (const Case c : {Case{19, 1}, Case{20, -1}, Case{30, 0}, Case{143, 1}, Case{144, -1}}) {
    std::vector<float> b = Buffer(0.1);
    BuildAdaptiveVector(&b[kHistory], c.t0, c.frac, 48);
    for (int j = 0; j < 48; ++j) ASSERT_TRUE(std::isfinite(b[kHistory + j])) << c.t0 << " " << j;
  }
  // The deepest read is 153 samples back: a NaN just beyond it changes nothing.
  for (const Case c : {Case{143, 1}, Case{144, -1}}) {
    std::vector<float> b(1 + kHistory + 48);
    for (int i = 1; i <= kHistory; ++i) b[i] = static_cast<float>(Signal(0.1, i));
    b[0] = std::numeric_limits<float>::quiet_NaN();
    BuildAdaptiveVector(&b[1 + kHistory], c.t0, c.frac, 48);
    for (int j = 0; j < 48; ++j) ASSERT_TRUE(std::isfinite(b[1 + kHistory + j])) << c.t0;
  }
}

TEST_F(AdaptiveVectorTest, WholeSampleTapsSmoothAnImpulse) {
  // An impulse 60 samples back comes out as the whole-sample taps centred on it.
  std::vector<float> b(kHistory + 48, 0.0f);
  b[kHistory - 60] = 1.0f;
  BuildAdaptiveVector(&b[kHistory], 60, 0, 48);
  for (int j = 0; j < 48; ++j) {
    const int k = 9 - j;  // tap index of the impulse in output j
    const float expected = (k >= 0 && k < 20) ? kPitchInterpolationFilter[2 * k] : 0.0f;
    EXPECT_EQ(b[kHistory + j], expected) << j;
  }
  EXPECT_EQ(b[kHistory], kPitchInterpolationFilter[18]);  // centre tap 0.898517
}

}  // namespace
