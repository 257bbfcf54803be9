// Perceptual weighting of a frame against its inverse filter, over two frames.
#include "encoder/perceptual_weighting.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "analysis_support.h"
#include "kernel/lp_filters.h"
#include "kernel/scratch_stack.h"
#include "scratch_fixture.h"
#include "test_support.h"

namespace {

using namespace lowvox;

using PerceptualWeightingTest = test::ScratchTest;

TEST_F(PerceptualWeightingTest, FlatFilterLeavesSpeechUnchanged) {
  float lp[33] = {};
  lp[0] = lp[11] = lp[22] = 1.0f;
  test::XorShift rng(2);
  std::vector<float> speech(10 + 144);
  for (float& v : speech) v = static_cast<float>(20000.0 * rng.Uniform());
  float weighted[144], memory[10] = {};
  WeightSpeech(stack_, lp, &speech[10], weighted, memory);
  for (int n = 0; n < 144; ++n) ASSERT_EQ(weighted[n], speech[10 + n]) << n;
}

TEST_F(PerceptualWeightingTest, InverseFilterRecoversSpeechAcrossFrames) {
  // Two frames, a different filter in each of the six subframes. Undoing W(z) subframe by
  // subframe, A(z/0.6) then 1/A(z/0.9), with the history of both signals, gives the speech back:
  // so each subframe used its own filter, read the 10 samples in front, and the all-pole memory
  // ran on across subframes and frames.
  test::XorShift rng(6);
  float lp[2][33];
  for (auto& frame : lp) {
    for (int s = 0; s < 3; ++s) {
      std::vector<double> k(10);
      for (auto& v : k) v = 0.9 * rng.Uniform();
      const std::vector<double> a = test::FilterFromReflections(k);
      for (int i = 0; i <= 10; ++i) frame[11 * s + i] = static_cast<float>(a[i]);
    }
  }
  std::vector<float> speech(10 + 288);
  for (float& v : speech) v = static_cast<float>(10000.0 * rng.Uniform());
  std::vector<float> weighted(10 + 288, 0.0f);  // zero history, as the memory starts at zero
  float memory[10] = {};
  WeightSpeech(stack_, lp[0], &speech[10], &weighted[10], memory);
  WeightSpeech(stack_, lp[1], &speech[154], &weighted[154], memory);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(memory[i], weighted[288 + i]) << i;

  float inverseMemory[10];
  for (int i = 0; i < 10; ++i) inverseMemory[i] = speech[i];
  std::vector<float> recovered(288);
  for (int s = 0; s < 6; ++s) {
    const float* a = &lp[s / 3][11 * (s % 3)];
    float wN[11], wD[11], u[48];
    WeightLpc(a, wN, 0.9f, 10);
    WeightLpc(a, wD, 0.6f, 10);
    AnalysisFilter(wD, 10, &weighted[10 + 48 * s], u, 48);
    SynthesisFilter(stack_, wN, 10, u, &recovered[48 * s], 48, inverseMemory, 1);
  }
  for (int n = 0; n < 288; ++n) {
    ASSERT_NEAR(recovered[n], speech[10 + n], 2e-3 * (1.0 + std::fabs(speech[10 + n]))) << n;
  }
}

}  // namespace
