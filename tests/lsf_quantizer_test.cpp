// LSF quantization: the split search against brute force over its own criterion, the resonance
// flag at its threshold, the reconstruction limits, and lockstep with the decoder's DecodeLsf
// over real speech.
#include "encoder/lsf_quantizer.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "analysis_support.h"
#include "kernel/lsf_decoder.h"
#include "kernel/lsf_tables.h"
#include "kernel/lsp.h"
#include "kernel/scratch_stack.h"
#include "scratch_fixture.h"
#include "test_support.h"

namespace {

using namespace lowvox;

class LsfQuantizerTest : public test::ScratchTest {
 protected:

  struct Result {
    float lspq[10];
    uint32_t indices[5];
    int32_t resonance;
  };
  Result Quantize(const float* lsp, float memory[10]) {
    Result r{};
    QuantizeLsf(stack_, memory, lsp, r.lspq, r.indices, r.resonance);
    return r;
  }

};

// The LSF domain of the quantizer: Hz for the nine cosines, 650 a[10] for the last element.
double FrequencyOf(float lspValue) {
  return std::acos(static_cast<double>(lspValue)) * kRadiansToHz;
}

// A float cosine whose frequency, rounded to float, is exactly hz (a neighbour of the nearest
// cosine; the frequency step per cosine step is below the float step of hz in 1024..2048 Hz).
float CosineAtExactly(float hz) {
  float x = static_cast<float>(std::cos(hz * kHzToRadians));
  float down = x, up = x;
  for (int i = 0; i < 200; ++i) {
    if (static_cast<float>(FrequencyOf(down)) == hz) return down;
    if (static_cast<float>(FrequencyOf(up)) == hz) return up;
    down = std::nextafter(down, -1.0f);
    up = std::nextafter(up, 1.0f);
  }
  ADD_FAILURE() << "no cosine for " << hz;
  return x;
}

std::vector<float> LspOfFrequencies(const std::vector<double>& hz, double k) {
  std::vector<float> lsp(10);
  for (int i = 0; i < 9; ++i) lsp[i] = static_cast<float>(std::cos(hz[i] * kHzToRadians));
  lsp[9] = static_cast<float>(k);
  return lsp;
}

// LSP vectors of real speech, frame by frame, as the encoder's analysis produces them.
std::vector<std::array<float, 10>> SpeechLsp(ScratchStack& stack, const std::string& file) {
  const std::vector<int16_t> pcm = test::ReadWavSamples(test::DataPath(file));
  std::vector<std::array<float, 10>> frames;
  test::FrameAnalyser analyser(stack);
  for (size_t start = 0; start + 144 <= pcm.size(); start += 144) {
    frames.push_back(analyser.Analyse(&pcm[start]));
  }
  return frames;
}

TEST_F(LsfQuantizerTest, LockstepWithTheDecoderOverRealSpeech) {
  // The encoder keeps exactly the vector the decoder rebuilds from the indices, and the two
  // predictor memories stay equal, frame after frame.
  for (const char* file : {"speech_en_us.wav", "speech_it_it.wav"}) {
    const auto frames = SpeechLsp(stack_, file);
    ASSERT_GT(frames.size(), 100u) << file;
    float memory[10] = {};
    LsfDecoderState decoder;
    ResetLsfDecoder(decoder);
    std::set<uint32_t> used[5];
    int resonant = 0;
    double squaredError = 0.0;
    for (size_t f = 0; f < frames.size(); ++f) {
      const Result q = Quantize(frames[f].data(), memory);
      float decoded[10];
      DecodeLsf(decoder, q.indices, decoded, 0);
      for (int i = 0; i < 10; ++i) {
        ASSERT_EQ(std::memcmp(&decoded[i], &q.lspq[i], sizeof(float)), 0)
            << file << " frame " << f << " element " << i << ": " << decoded[i] << " vs "
            << q.lspq[i];
        ASSERT_EQ(std::memcmp(&decoder.predictorMemory[i], &memory[i], sizeof(float)), 0)
            << file << " frame " << f << " memory " << i;
      }
      for (int j = 0; j < 5; ++j) used[j].insert(q.indices[j]);
      resonant += q.resonance;
      for (int i = 0; i < 9; ++i) {
        const double d = FrequencyOf(q.lspq[i]) - FrequencyOf(frames[f][i]);
        squaredError += d * d;
      }
    }
    // A working quantizer over speech: many entries of every codebook in use, and quantized
    // frequencies that follow the analysed ones.
    for (int j = 0; j < 5; ++j) EXPECT_GT(used[j].size(), 10u) << file << " split " << j;
    EXPECT_LT(std::sqrt(squaredError / (9.0 * frames.size())), 100.0) << file;
    EXPECT_GT(resonant, 0) << file;
  }
}

TEST_F(LsfQuantizerTest, EachSplitTakesItsNearestEntry) {
  // Brute force over every entry with the target residual f - mean - 0.33 P: no entry is nearer
  // than the chosen one, and none before it is as near. The predictor memory then holds the
  // chosen entries, not the stabilized reconstruction.
  const auto frames = SpeechLsp(stack_, "speech_en_us.wav");
  test::XorShift rng(31);
  for (size_t f = 0; f < frames.size(); f += 7) {
    float memory[10];
    for (float& m : memory) m = static_cast<float>(300.0 * rng.Uniform());
    const float before[10] = {memory[0], memory[1], memory[2], memory[3], memory[4],
                              memory[5], memory[6], memory[7], memory[8], memory[9]};
    const Result q = Quantize(frames[f].data(), memory);
    double target[10];
    for (int i = 0; i < 10; ++i) {
      const double value = i < 9 ? FrequencyOf(frames[f][i]) : 650.0 * frames[f][9];
      target[i] = value - kLsfMean[i] - static_cast<double>(0.33f) * before[i];
    }
    for (int j = 0; j < 5; ++j) {
      auto distance = [&](int e) {
        const double d0 = target[2 * j] - kLsfCodebooks[j][e][0];
        const double d1 = target[2 * j + 1] - kLsfCodebooks[j][e][1];
        return d0 * d0 + d1 * d1;
      };
      const int chosen = static_cast<int>(q.indices[j]);
      ASSERT_LT(chosen, kLsfCodebookSizes[j]);
      const double best = distance(chosen);
      const double slack = 1e-3 * (1.0 + best);  // the search's own float rounding
      for (int e = 0; e < kLsfCodebookSizes[j]; ++e) {
        EXPECT_GE(distance(e), best - slack) << "frame " << f << " split " << j << " entry " << e;
        if (e < chosen) {
          EXPECT_GT(distance(e), best - slack) << "frame " << f << " split " << j << " entry " << e;
        }
      }
      EXPECT_EQ(memory[2 * j], kLsfCodebooks[j][chosen][0]);
      EXPECT_EQ(memory[2 * j + 1], kLsfCodebooks[j][chosen][1]);
    }
  }
}

// A predictor memory value that makes the target residual of an element exactly `wanted`,
// given the element's frequency minus its mean; false when no float near the estimate does.
bool MemoryGiving(double offset, float wanted, float& memory) {
  const double estimate = (offset - wanted) / static_cast<double>(0.33f);
  float down = static_cast<float>(estimate), up = down;
  for (int i = 0; i < 4000; ++i) {
    for (float m : {down, up}) {
      if (static_cast<float>(offset - static_cast<double>(0.33f) * m) == wanted) {
        memory = m;
        return true;
      }
    }
    down = std::nextafter(down, -1e9f);
    up = std::nextafter(up, 1e9f);
  }
  return false;
}

TEST_F(LsfQuantizerTest, EqualDistancesKeepTheEarlierEntry) {
  // A target residual exactly halfway between two entries that are its nearest, so both lie at
  // the same distance. Each distance is compared unrounded with the best one kept as a float,
  // strictly: the earlier entry stays when that float is not above the distance, and the later
  // one takes over only when rounding lifted the kept float above it. One pair of each kind per
  // split where the tables offer one. The frequencies are fixed (cosine 0: 2000 Hz, 10th
  // element 0) and the predictor memory places the target.
  int tested[2] = {0, 0};
  for (int j = 0; j < kLsfSplits; ++j) {
    const float(*cb)[2] = kLsfCodebooks[j];
    const int n = kLsfCodebookSizes[j];
    bool done[2] = {false, false};
    for (int e1 = 0; e1 < n; ++e1) {
      for (int e2 = e1 + 1; e2 < n; ++e2) {
        float mid[2], memory[10] = {};
        bool exact = true;
        for (int c = 0; c < 2; ++c) {
          const double m = 0.5 * (static_cast<double>(cb[e1][c]) + cb[e2][c]);
          mid[c] = static_cast<float>(m);
          exact = exact && mid[c] == m;
        }
        if (!exact) continue;
        auto distance = [&](int e) {
          const double d0 = static_cast<double>(mid[0]) - cb[e][0];
          const double d1 = static_cast<double>(mid[1]) - cb[e][1];
          return d0 * d0 + d1 * d1;
        };
        const int roundedUp = static_cast<float>(distance(e1)) > distance(e1) ? 1 : 0;
        if (done[roundedUp]) continue;
        bool nearest = true;
        for (int e = 0; e < n && nearest; ++e) {
          nearest = e == e1 || e == e2 || distance(e) > static_cast<float>(distance(e1));
        }
        if (!nearest) continue;
        bool placed = true;
        for (int c = 0; c < 2; ++c) {
          const int i = 2 * j + c;
          const float frequency = i == 9 ? 0.0f : 2000.0f;
          placed = placed &&
                   MemoryGiving(frequency - static_cast<double>(kLsfMean[i]), mid[c], memory[i]);
        }
        if (!placed) continue;
        const float lsp[10] = {};
        const Result q = Quantize(lsp, memory);
        EXPECT_EQ(q.indices[j], static_cast<uint32_t>(roundedUp ? e2 : e1))
            << "split " << j << ": " << e1 << ", " << e2;
        done[roundedUp] = true;
        ++tested[roundedUp];
      }
    }
  }
  EXPECT_GT(tested[0], 0);
  EXPECT_GT(tested[1], 0);
}

TEST_F(LsfQuantizerTest, ResonanceFlagAtSixtyHertz) {
  // The two closest unquantized frequencies (between 1 and 2 kHz, where their floats are exact)
  // decide; the 10th element takes no part, and frequencies out of order count as close.
  struct Case {
    float low, high;  // the closest pair, elements 3 and 4
    float k;
    int32_t expected;
  };
  const Case cases[] = {{1500.0f, 1560.0f, 0.0f, 0},    {1500.0f, 1559.99f, 0.0f, 1},
                        {1100.0f, 1160.0f, 0.9f, 0},    {1100.0f, 1159.99f, -0.9f, 1},
                        {1500.0f, 1700.0f, 0.0001f, 0}, {1500.0f, 1490.0f, 0.0f, 1}};
  for (const Case& c : cases) {
    std::vector<float> lsp = LspOfFrequencies({300, 700, 1000, 0, 0, 2100, 2600, 3100, 3600}, c.k);
    lsp[3] = CosineAtExactly(c.low);
    lsp[4] = CosineAtExactly(c.high);
    float memory[10] = {};
    EXPECT_EQ(Quantize(lsp.data(), memory).resonance, c.expected) << c.low << " " << c.high;
  }
}

TEST_F(LsfQuantizerTest, ReconstructionIsLimited) {
  // A reconstruction beyond the range of the 10th coefficient or below 50 Hz is limited in the
  // quantized vector, while the predictor memory keeps the codebook values. The memory is set
  // so large that the prediction alone carries the reconstruction past the limits, whatever
  // entry (all within +-800) is chosen.
  struct Case {
    float hz0, k;
    float memory0, memory9;
  };
  const Case cases[] = {{10.0f, 0.99f, -4000.0f, 4000.0f}, {10.0f, -0.99f, -4000.0f, -4000.0f}};
  for (const Case& c : cases) {
    const std::vector<float> lsp =
        LspOfFrequencies({c.hz0, 400, 1000, 1500, 2000, 2500, 3000, 3400, 3700}, c.k);
    float memory[10] = {c.memory0, 0, 0, 0, 0, 0, 0, 0, 0, c.memory9};
    const Result q = Quantize(lsp.data(), memory);
    const float* e1 = kLsfCodebooks[0][q.indices[0]];
    const float* e5 = kLsfCodebooks[4][q.indices[4]];
    const double q0 = static_cast<double>(0.33f) * c.memory0 + kLsfMean[0] + e1[0];
    const double q9 = static_cast<double>(0.33f) * c.memory9 + kLsfMean[9] + e5[1];
    ASSERT_LT(q0, 50.0);
    EXPECT_EQ(q.lspq[0], static_cast<float>(std::cos(50.0 * kHzToRadians)));
    EXPECT_GE(FrequencyOf(q.lspq[1]) + 1e-2, FrequencyOf(q.lspq[0]) + 50.0);
    if (c.k > 0) {
      ASSERT_GT(q9, 520.0);
      EXPECT_EQ(q.lspq[9], static_cast<float>(520.0 * kLsfCoefficientInverse));
    } else {
      ASSERT_LT(q9, -325.0);
      EXPECT_EQ(q.lspq[9], static_cast<float>(-325.0 * kLsfCoefficientInverse));
    }
    EXPECT_EQ(memory[0], e1[0]);
    EXPECT_EQ(memory[9], e5[1]);
  }
}

TEST_F(LsfQuantizerTest, AnyInputAndMemoryGiveTheDecodersVector) {
  // Speech, random cosines and non-finite values, each from a random predictor memory large
  // enough to push the reconstruction past every limit: the vector equals what DecodeLsf rebuilds
  // from the same memory, its frequencies lie in 50..3950 Hz at least 50 Hz apart, and the 10th
  // coefficient stays in [-0.5, 0.8].
  std::vector<std::array<float, 10>> inputs = SpeechLsp(stack_, "speech_it_it.wav");
  test::XorShift rng(77);
  for (int i = 0; i < 200; ++i) {
    std::array<float, 10> v;
    for (float& x : v) x = static_cast<float>(rng.Uniform());
    inputs.push_back(v);
  }
  std::array<float, 10> nan;
  nan.fill(std::numeric_limits<float>::quiet_NaN());
  inputs.push_back(nan);
  int highest = 0;
  for (size_t f = 0; f < inputs.size(); ++f) {
    float memory[10];
    LsfDecoderState decoder;
    ResetLsfDecoder(decoder);
    for (int i = 0; i < 10; ++i) {
      memory[i] = decoder.predictorMemory[i] = static_cast<float>(5000.0 * rng.Uniform());
    }
    const Result q = Quantize(inputs[f].data(), memory);
    float decoded[10];
    DecodeLsf(decoder, q.indices, decoded, 0);
    for (int i = 0; i < 10; ++i) {
      ASSERT_EQ(std::memcmp(&decoded[i], &q.lspq[i], sizeof(float)), 0) << f << " " << i;
      ASSERT_EQ(std::memcmp(&decoder.predictorMemory[i], &memory[i], sizeof(float)), 0) << f;
    }
    EXPECT_GE(FrequencyOf(q.lspq[0]), 50.0 - 1e-2) << f;
    for (int i = 1; i < 9; ++i) {
      EXPECT_GE(FrequencyOf(q.lspq[i]), FrequencyOf(q.lspq[i - 1]) + 50.0 - 1e-2) << f << " " << i;
    }
    EXPECT_LE(FrequencyOf(q.lspq[8]), 3950.0 + 1e-2) << f;
    highest += FrequencyOf(q.lspq[8]) > 3950.0 - 1e-2 ? 1 : 0;
    EXPECT_GE(q.lspq[9], -0.5f) << f;
    EXPECT_LE(q.lspq[9], 0.8f) << f;
  }
  EXPECT_GT(highest, 0);  // the band edge was reached

  // Non-finite input: every distance compares false and each split keeps entry 0.
  float memory[10] = {};
  const Result q = Quantize(nan.data(), memory);
  for (int j = 0; j < 5; ++j) EXPECT_EQ(q.indices[j], 0u) << j;
  EXPECT_EQ(q.resonance, 0);
}

}  // namespace
