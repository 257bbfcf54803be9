// Gain codebook and predictive gain decoding: the table's constraints, the predictor's level
// against the code vector's energy, and the lost-frame gain rules.
#include "kernel/gain_decoder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "kernel/gain_table.h"
#include "test_support.h"

namespace {

using namespace lowvox;

TEST(GainTable, KeepsTheFixedEntriesAndTheSearchConstraints) {
  EXPECT_EQ(kGainCodebookEntries, 128);
  struct Fixed {
    int entry;
    float gp, gamma;
  };
  const Fixed fixed[] = {{0, 0.03523f, 0.16154f},     {1, 0.049223f, 0.448359f},
                         {2, 0.057443f, 0.809043f},   {3, 0.072434f, 1.760306f},
                         {63, 0.756587f, 0.893078f},  {64, 0.767797f, 0.499246f},
                         {103, 1.000013f, 0.967498f}, {119, 1.15f, 7.999f},
                         {126, 1.252236f, 2.778535f}, {127, 1.301176f, 1.923126f}};
  for (const Fixed& f : fixed) {
    EXPECT_EQ(kGainCodebook[f.entry][0], f.gp) << f.entry;
    EXPECT_EQ(kGainCodebook[f.entry][1], f.gamma) << f.entry;
  }
  for (int i = 0; i < 128; ++i) {
    const float gp = kGainCodebook[i][0], gamma = kGainCodebook[i][1];
    if (i > 0) {
      EXPECT_LT(kGainCodebook[i - 1][0], gp) << i;  // strictly ascending
    }
    EXPECT_GE(gp, 0.03523f);
    EXPECT_LE(gp, 1.301176f);
    EXPECT_EQ(gp > 1.0f, i >= 103) << i;
    if (i >= 32 && i <= 69) {
      EXPECT_LT(gp, 0.95f) << i;
    }
    if (i >= 32 && i <= 95) {
      EXPECT_LT(gp, 1.2f) << i;
    }
    EXPECT_GE(gamma, 0.16154f) << i;
    EXPECT_LE(gamma, 7.999f) << i;
  }
  // Every 64-entry search window offers corrections spread over the whole range: at least one
  // in each octave from 0.25 to 4.
  for (int start = 0; start <= 64; ++start) {
    for (double low = 0.25; low < 4.0; low *= 2.0) {
      bool found = false;
      for (int i = start; i < start + 64; ++i) {
        found |= kGainCodebook[i][1] >= low && kGainCodebook[i][1] < 2.0 * low;
      }
      EXPECT_TRUE(found) << start << " " << low;
    }
  }
}

// The predicted gain brings the code vector to the predicted level: g' times the vector's rms is
// 10^(P / 20), with P = 9.794 dB after a reset.
TEST(PredictCodeGain, ScalesTheCodeVectorToThePredictedLevel) {
  GainDecoderState state;
  ResetGainDecoder(state);
  test::XorShift rng(5);
  for (int trial = 0; trial < 20; ++trial) {
    std::vector<float> code(48);
    for (float& c : code) c = static_cast<float>(40.0 * rng.Uniform());
    double energy = 0.01;
    for (float c : code) energy += static_cast<double>(c) * c;
    const double rms = std::sqrt(energy / 48.0);
    const float g = PredictCodeGain(code.data(), 48, state.predictorMemory);
    EXPECT_NEAR(20.0 * std::log10(g * rms), 9.794, 1e-4) << trial;
  }
  // An empty vector still gives a large but finite gain (its energy is floored at 0.01).
  const std::vector<float> zero(48, 0.0f);
  const float g = PredictCodeGain(zero.data(), 48, state.predictorMemory);
  EXPECT_NEAR(20.0 * std::log10(g), 9.794 - 10.0 * std::log10(0.01 / 48.0), 1e-4);
  // Each memory weighs in with its own coefficient.
  const double weights[4] = {0.691, 0.504, 0.334, 0.2};
  const std::vector<float> unit(48, 1.0f);
  const float base = PredictCodeGain(unit.data(), 48, state.predictorMemory);
  for (int i = 0; i < 4; ++i) {
    float memory[4] = {-14.0f, -14.0f, -14.0f, -14.0f};
    memory[i] += 10.0f;
    const float raised = PredictCodeGain(unit.data(), 48, memory);
    EXPECT_NEAR(20.0 * std::log10(raised / base), 10.0 * weights[i], 1e-4) << i;
  }
}

TEST(DecodeGains, GoodSubframeScalesTheCorrectionAndRemembersIt) {
  GainDecoderState state;
  ResetGainDecoder(state);
  const std::vector<float> code(48, 1.0f);
  for (uint32_t index : {0u, 63u, 119u, 127u}) {
    GainDecoderState before = state;
    float gp = 0.0f, gc = 0.0f;
    DecodeGains(state, index, code.data(), 48, gp, gc, 0, 0);
    EXPECT_EQ(gp, kGainCodebook[index][0]);
    const float predicted = PredictCodeGain(code.data(), 48, before.predictorMemory);
    EXPECT_NEAR(gc, kGainCodebook[index][1] * predicted, 1e-5 * gc);
    EXPECT_NEAR(state.predictorMemory[0], 20.0 * std::log10(kGainCodebook[index][1]), 1e-5);
    for (int i = 1; i < 4; ++i) EXPECT_EQ(state.predictorMemory[i], before.predictorMemory[i - 1]);
    EXPECT_EQ(state.lastGp, gp);
    EXPECT_EQ(state.lastGc, gc);
  }
  EXPECT_NEAR(state.predictorMemory[1], 18.06, 0.01);  // index 119, gamma 7.999
  // Only the seven transmitted bits count.
  GainDecoderState a = state, b = state;
  float gpa, gca, gpb, gcb;
  DecodeGains(a, 5u, code.data(), 48, gpa, gca, 0, 0);
  DecodeGains(b, 5u + 128u * 9u, code.data(), 48, gpb, gcb, 0, 0);
  EXPECT_EQ(gpa, gpb);
  EXPECT_EQ(gca, gcb);
}

TEST(DecodeGains, LostFrameMovesThePitchGainAndDecaysTheCodeGain) {
  GainDecoderState state;
  ResetGainDecoder(state);
  state.lastGp = 1.0f;
  state.lastGc = 100.0f;
  const float expectedGc[3] = {80.0f, 64.0f, 51.2f};
  for (int s = 0; s < 3; ++s) {
    float gp = 0.0f, gc = 0.0f;
    // The first subframe's index sets the step; the others' indices are not used.
    DecodeGains(state, s == 0 ? 127u : 0u, nullptr, 48, gp, gc, 1, 48 * s);
    EXPECT_EQ(gp, 1.0f) << s;  // limited, while lastGp runs on
    EXPECT_NEAR(gc, expectedGc[s], 1e-4) << s;
    EXPECT_FLOAT_EQ(state.lastGp, 1.0f + 0.25f * (s + 1) * (1.301176f - 1.0f)) << s;
  }
  EXPECT_NEAR(state.lastGp, 1.2259, 1e-4);

  // From below, the gain reaches three quarters of the way to the target.
  ResetGainDecoder(state);
  float gp = 0.0f, gc = 0.0f;
  for (int s = 0; s < 3; ++s) DecodeGains(state, 63u, nullptr, 48, gp, gc, 1, 48 * s);
  EXPECT_NEAR(gp, 0.75 * kGainCodebook[63][0], 1e-6);
  EXPECT_EQ(gc, 0.0f);
}

TEST(DecodeGains, LostFramePullsTheMemoryTowardItsMean) {
  GainDecoderState state;
  ResetGainDecoder(state);
  float gp, gc;
  DecodeGains(state, 0u, nullptr, 48, gp, gc, 1, 0);
  for (float u : state.predictorMemory) EXPECT_FLOAT_EQ(u, -14.0f);  // a fixed point

  const float memory[4] = {6.0f, -2.0f, 3.0f, -20.0f};
  for (int i = 0; i < 4; ++i) state.predictorMemory[i] = memory[i];
  DecodeGains(state, 0u, nullptr, 48, gp, gc, 1, 48);
  const double mean = (6.0 - 2.0 + 3.0 - 20.0) / 4.0;
  EXPECT_NEAR(state.predictorMemory[0], 0.8 * mean + 0.2 * -14.0, 1e-5);
  for (int i = 1; i < 4; ++i) EXPECT_EQ(state.predictorMemory[i], memory[i - 1]);
}

}  // namespace
