// The learned enhancement of the decoded speech: its arithmetic (own elementary functions, the
// identity of an untrained head, agreement with a plain double-precision model), its place in
// the decoder (the exact decoder untouched, committed enhanced output, energy, delay, hostile
// streams, lost frames) and its trainer (gradients, replay). After a deliberate change of the
// weights or the enhancer, rewrite the enhanced golden vectors with
//   LOWVOX_REGENERATE_GOLDEN=1 build/tests/lowvox_tests --gtest_filter='EnhancerGolden*'
#include "decoder/enhancer.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <limits>
#include <string>
#include <vector>

#include "bitstream/frame.h"
#include "decoder/decoder_state.h"
#include "decoder/enhancer_math.h"
#include "decoder/frame_decoder.h"
#include "decoder/packet_decoder.h"
#include "decoder_fixtures.h"
#include "lowvox/codec.h"
#include "lowvox/loss.h"
#include "lowvox/lowvox.hpp"
#include "run_command.h"
#include "test_support.h"

namespace {

using namespace lowvox;
namespace fs = std::filesystem;
using namespace lowvox::test::golden;

constexpr int32_t kN = kSubframeLength;

enum class Stage { kExact, kClassic, kLearned };

// The committed coded blocks of a fixture decoded through the C++ API by the given stage.
std::vector<int16_t> DecodeFixture(const Fixture& f, Stage stage, bool (*lost)(size_t)) {
  return test::golden::DecodeFixture(
      f,
      DecoderOptions{.postfilter = stage == Stage::kClassic, .learned = stage == Stage::kLearned},
      lost);
}

// Every frame of a fixture through the exact decoder, with what it was synthesized from. Lost
// frames (lost(k)) are rebuilt from the frame's own parameters.
std::vector<DecodedFrameInfo> ExactFrames(const Fixture& f, bool (*lost)(size_t)) {
  const std::vector<uint8_t> coded = test::ReadFile(test::DataPath(Name(f, ".coded")));
  const uint16_t flavor = static_cast<uint16_t>(f.flavor);
  const size_t bytes = BlockBytes(f.flavor), frames = BlockSamples(f.flavor) / kFrame;
  const int32_t bits = FrameBits(flavor == 0 ? 1u : 0u);
  static ScratchArea area;
  ScratchStack stack;
  SelectScratchArea(stack, area);
  DecoderState state;
  ResetDecoder(state);
  std::vector<DecodedFrameInfo> out;
  int16_t pcm[kFrame];
  for (size_t block = 0; block * bytes + bytes <= coded.size(); ++block) {
    for (size_t k = 0; k < frames; ++k) {
      uint8_t frame[kFrameBufferBytes] = {};
      CopyBits(frame, &coded[block * bytes], 0, static_cast<int32_t>(k) * bits, bits);
      FrameParams params;
      UnpackFrame(params, frame, flavor);
      DecodedFrameInfo info;
      DecodeFrame(stack, state, params, pcm, lost(out.size()) ? 1 : 0, &info);
      out.push_back(info);
    }
  }
  return out;
}

EnhancerSubframe SubframeOf(const DecodedFrameInfo& info, int32_t s) {
  return {info.aq + kLpSize * s, info.t0[s], info.frac[s], info.gp[s], info.gc[s], info.mode};
}

// The enhancer over the frames' speech, subframe by subframe from a reset state.
std::vector<float> Enhance(const std::vector<DecodedFrameInfo>& frames, const float* weights) {
  EnhancerState state;
  ResetEnhancer(state);
  std::vector<float> out;
  for (const DecodedFrameInfo& info : frames) {
    for (int32_t s = 0; s < 3; ++s) {
      float y[kN];
      std::copy(info.speech + kN * s, info.speech + kN * (s + 1), y);
      EnhanceSubframe(state, weights, SubframeOf(info, s), y);
      out.insert(out.end(), y, y + kN);
    }
  }
  return out;
}

std::vector<float> RandomWeights(uint32_t seed, double scale, bool zeroHead) {
  test::XorShift rng(seed);
  std::vector<float> w(EnhancerLayout::kSize);
  for (float& v : w) v = static_cast<float>(scale * rng.Uniform());
  if (zeroHead) std::fill(w.begin() + EnhancerLayout::kWo, w.end(), 0.0f);
  return w;
}

// ---- Arithmetic ----

// The own elementary functions against the C library's over the ranges the network uses, and at
// the edges.
TEST(EnhancerMath, AgreesWithTheLibraryFunctionsAndHandlesTheEdges) {
  using namespace enhancer_math;
  double worst[4] = {};
  for (double x = -30.0; x <= 30.0; x += 0.001953125 * 3.1) {
    worst[0] = std::max(worst[0], std::abs(Exp(x) / std::exp(x) - 1.0));
    worst[1] = std::max(worst[1], std::abs(Tanh(x) - std::tanh(x)));
    worst[2] = std::max(worst[2], std::abs(Sigmoid(x) - 1.0 / (1.0 + std::exp(-x))));
    const double p = std::exp(x);
    worst[3] = std::max(worst[3], std::abs(Log(p) - std::log(p)));
  }
  EXPECT_LT(worst[0], 1e-13);
  EXPECT_LT(worst[1], 1e-14);
  EXPECT_LT(worst[2], 1e-14);
  EXPECT_LT(worst[3], 1e-13);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  EXPECT_TRUE(std::isnan(Exp(nan)) && std::isnan(Tanh(nan)) && std::isnan(Log(nan)));
  EXPECT_EQ(Tanh(inf), 1.0);
  EXPECT_EQ(Tanh(-inf), -1.0);
  EXPECT_EQ(Exp(-inf), Exp(-80.0));
  EXPECT_TRUE(std::isfinite(Exp(inf)) && std::isfinite(Log(inf)) && std::isfinite(Log(0.0)));
  EXPECT_EQ(Exp(0.0), 1.0);
  EXPECT_EQ(Log(1.0), 0.0);
}

// A head of zeros gives the identity filters whatever the other layers hold: the output is the
// decoded speech bit for bit, lost frames included.
TEST(EnhancerArithmetic, ZeroHeadIsTheIdentity) {
  for (const Fixture& f : kFixtures) {
    const std::vector<DecodedFrameInfo> frames = ExactFrames(f, SomeLoss);
    const std::vector<float> w = RandomWeights(5, 0.5, true);
    const std::vector<float> y = Enhance(frames, w.data());
    size_t differing = 0;
    for (size_t k = 0; k < frames.size(); ++k) {
      for (size_t n = 0; n < kFrame; ++n) differing += y[k * kFrame + n] != frames[k].speech[n];
    }
    EXPECT_EQ(differing, 0u) << Name(f, "");
  }
}

// A plain model of the same network and filters in double precision with the C library's
// functions, from the library's feature vector.
std::vector<double> ReferenceEnhance(const std::vector<DecodedFrameInfo>& frames, const float* w) {
  using L = EnhancerLayout;
  constexpr int F = kEnhancerFeatures, H1 = kEnhancerHidden1, G = kEnhancerGru,
                H2 = kEnhancerHidden2, O = kEnhancerOutputs;
  std::vector<float> x(kEnhancerHistory, 0.0f);
  for (const DecodedFrameInfo& info : frames) x.insert(x.end(), info.speech, info.speech + kFrame);
  std::vector<double> h(G, 0.0), u(kEnhancerFirTaps - 1, 0.0), y;
  struct Params {
    double comb[3], fir[8], gain;
    int lag;
  } prev{{0, 0, 0}, {1, 0, 0, 0, 0, 0, 0, 0}, 1.0, 40};
  auto sigmoid = [](double v) { return 1.0 / (1.0 + std::exp(-v)); };
  for (size_t k = 0; k < frames.size(); ++k) {
    for (int32_t s = 0; s < 3; ++s) {
      const size_t start = kEnhancerHistory + (3 * k + s) * kN;
      float feat[F];
      EnhancerFeatureVector(SubframeOf(frames[k], s), &x[start], feat);
      double a1[H1], a2[H2], o[O];
      for (int i = 0; i < H1; ++i) {
        double v = w[L::kB1 + i];
        for (int j = 0; j < F; ++j) v += static_cast<double>(w[L::kW1 + i * F + j]) * feat[j];
        a1[i] = std::tanh(v);
      }
      std::vector<double> next(G);
      for (int i = 0; i < G; ++i) {
        double g[3] = {w[L::kGruB + i], w[L::kGruB + G + i], w[L::kGruB + 2 * G + i]};
        double rec = w[L::kGruBn + i];
        for (int q = 0; q < 3; ++q) {
          for (int j = 0; j < H1; ++j) g[q] += w[L::kGruW + (q * G + i) * H1 + j] * a1[j];
        }
        for (int j = 0; j < G; ++j) {
          g[0] += w[L::kGruU + i * G + j] * h[j];
          g[1] += w[L::kGruU + (G + i) * G + j] * h[j];
          rec += w[L::kGruU + (2 * G + i) * G + j] * h[j];
        }
        const double z = sigmoid(g[0]), r = sigmoid(g[1]), n = std::tanh(g[2] + r * rec);
        next[i] = (1 - z) * n + z * h[i];
      }
      h = next;
      for (int i = 0; i < H2; ++i) {
        double v = w[L::kB2 + i];
        for (int j = 0; j < G; ++j) v += w[L::kW2 + i * G + j] * h[j];
        a2[i] = std::tanh(v);
      }
      for (int i = 0; i < O; ++i) {
        double v = w[L::kBo + i];
        for (int j = 0; j < H2; ++j) v += w[L::kWo + i * H2 + j] * a2[j];
        o[i] = v;
      }
      Params cur{};
      cur.comb[0] = cur.comb[2] = 0.25 * std::tanh(o[0]);
      cur.comb[1] = 0.5 * std::tanh(o[1]);
      cur.fir[0] = 1.0 + 0.5 * std::tanh(o[3]);
      for (int q = 1; q < 8; ++q) cur.fir[q] = 0.5 * std::tanh(o[3 + q]);
      const double learnedGain = std::exp(kEnhancerGainRange * std::tanh(o[11]));
      cur.lag = frames[k].t0[s];
      const float* xs = &x[start];
      const size_t base = u.size();
      for (int n = 0; n < kN; ++n) {
        const double fw = n < 24 ? (n + 0.5) / 24.0 : 1.0;
        double a = xs[n], b = xs[n];
        for (int q = 0; q < 3; ++q) {
          a += cur.comb[q] * xs[n - cur.lag + 1 - q];
          b += prev.comb[q] * xs[n - prev.lag + 1 - q];
        }
        u.push_back(fw * a + (1 - fw) * b);
      }
      double v[kN], ex = 1.0, ev = 1.0;
      for (int n = 0; n < kN; ++n) {
        const double fw = n < 24 ? (n + 0.5) / 24.0 : 1.0;
        double a = 0, b = 0;
        for (int j = 0; j < 8; ++j) {
          a += cur.fir[j] * u[base + n - j];
          b += prev.fir[j] * u[base + n - j];
        }
        v[n] = fw * a + (1 - fw) * b;
        ex += static_cast<double>(xs[n]) * xs[n];
        ev += v[n] * v[n];
      }
      cur.gain = learnedGain * std::sqrt(ex / ev);  // the subframe keeps its energy
      for (int n = 0; n < kN; ++n) {
        const double fw = n < 24 ? (n + 0.5) / 24.0 : 1.0;
        y.push_back((fw * cur.gain + (1 - fw) * prev.gain) * v[n]);
      }
      prev = cur;
    }
  }
  return y;
}

// The enhancer keeps floats between its operations: with the committed and with random weights
// it follows the double-precision model within float rounding.
TEST(EnhancerArithmetic, FollowsADoublePrecisionModel) {
  const std::vector<float> random = RandomWeights(9, 0.3, false);
  for (const Fixture& f : kFixtures) {
    const std::vector<DecodedFrameInfo> frames = ExactFrames(f, NoLoss);
    for (const float* w : {kEnhancerWeights, random.data()}) {
      const std::vector<float> y = Enhance(frames, w);
      const std::vector<double> reference = ReferenceEnhance(frames, w);
      ASSERT_EQ(y.size(), reference.size());
      double worst = 0, peak = 0;
      for (size_t i = 0; i < y.size(); ++i) {
        worst = std::max(worst, std::abs(y[i] - reference[i]));
        peak = std::max(peak, std::abs(reference[i]));
      }
      EXPECT_LT(worst, 1e-4 * peak + 1e-3) << Name(f, "") << " peak " << peak;
    }
  }
}

// ---- In the decoder ----

class EnhancerGolden : public ::testing::TestWithParam<Fixture> {};

// Off: the committed reference output. Learned: the committed enhanced output, with and without
// lost frames (the enhancer follows the decoder's rebuilt parameters), and not the classical
// postfilter's.
TEST_P(EnhancerGolden, ExactDecoderUnchangedAndEnhancedOutputPinned) {
  const Fixture f = GetParam();
  const std::vector<int16_t> exact = ReadPcm(test::DataPath(Name(f, ".decoded.pcm")));
  ASSERT_FALSE(exact.empty());
  EXPECT_EQ(DecodeFixture(f, Stage::kExact, NoLoss), exact);
  const std::vector<int16_t> classic = DecodeFixture(f, Stage::kClassic, NoLoss);
  struct Golden {
    const char* suffix;
    bool (*lost)(size_t);
  };
  for (const Golden& g :
       {Golden{".enhanced.pcm", NoLoss}, Golden{".enhanced-lossy.pcm", SomeLoss}}) {
    const std::string path = test::DataPath(Name(f, g.suffix));
    const std::vector<int16_t> decoded = DecodeFixture(f, Stage::kLearned, g.lost);
    if (test::RegeneratingGolden()) {
      WritePcm(path, decoded);
      continue;
    }
    const std::vector<int16_t> golden = ReadPcm(path);
    ASSERT_EQ(decoded.size(), golden.size()) << path;
    EXPECT_TRUE(decoded == golden) << path;
    EXPECT_NE(decoded, exact) << path;
    EXPECT_NE(decoded, classic) << path;
  }
}

// Every loud frame (RMS above 1000) keeps its energy within 1 dB of the exact decoder's.
TEST_P(EnhancerGolden, KeepsTheEnergyOfEveryLoudFrame) {
  const Fixture f = GetParam();
  const std::vector<int16_t> exact = DecodeFixture(f, Stage::kExact, NoLoss);
  const std::vector<int16_t> enhanced = DecodeFixture(f, Stage::kLearned, NoLoss);
  ASSERT_EQ(enhanced.size(), exact.size());
  double worst = 0, exactTotal = 0, enhancedTotal = 0;
  int loud = 0;
  for (size_t start = 0; start + kFrame <= exact.size(); start += kFrame) {
    const double e = Energy(&exact[start], kFrame), p = Energy(&enhanced[start], kFrame);
    if (e < kFrame * 1000.0 * 1000.0) continue;
    ++loud;
    exactTotal += e;
    enhancedTotal += p;
    worst = std::max(worst, std::abs(10.0 * std::log10(p / e)));
  }
  EXPECT_GT(loud, 20);
  EXPECT_LT(worst, 1.0) << "dB, worst loud frame";
  std::cout << Name(f, "") << ": worst loud frame " << worst << " dB, over the file "
            << 10.0 * std::log10(enhancedTotal / exactTotal) << " dB\n";
}

// No delay: the cross-correlation with the exact output peaks at lag 0 among -40..40.
TEST_P(EnhancerGolden, AddsNoDelay) {
  const Fixture f = GetParam();
  const std::vector<int16_t> exact = DecodeFixture(f, Stage::kExact, NoLoss);
  const std::vector<int16_t> enhanced = DecodeFixture(f, Stage::kLearned, NoLoss);
  ASSERT_EQ(enhanced.size(), exact.size());
  EXPECT_EQ(PeakCorrelationLag(exact, enhanced, 40), 0);
}

INSTANTIATE_TEST_SUITE_P(BothFlavors, EnhancerGolden, ::testing::ValuesIn(kFixtures),
                         FixtureTestName);

// The C option takes 2 for the enhancer and nothing beyond.
TEST(EnhancerOption, TwoSelectsItAndOtherValuesAreRejected) {
  for (int value : {-1, 0, 1, 2, 3}) {
    LowvoxDecoderOptions options;
    lowvox_decoder_options_init(&options);
    options.postfilter = value;
    int error = 0;
    LowvoxDecoder* d = lowvox_decoder_create_with_options(LOWVOX_FLAVOR_8500, &options, &error);
    EXPECT_EQ(d != nullptr, value >= 0 && value <= 2) << value;
    EXPECT_EQ(error, d != nullptr ? LOWVOX_OK : LOWVOX_ERR_BAD_ARG) << value;
    lowvox_decoder_destroy(d);
  }
}

// Random bytes, all-ones packets, long runs of lost frames and a pitch-gain run that overflows
// the excitation: the enhancer's memories stay finite after every call, and afterwards the
// committed speech decodes within 0.5 dB per loud frame of a fresh enhanced decoder from frame
// 100 on (where the exact decoder is back to identical samples).
TEST(EnhancerHostile, GarbageLeavesTheMemoriesFiniteAndTheDecoderRecovers) {
  for (uint16_t flavor : {0, 1}) {
    const HostileRecovery r = DecodeAfterHostileCalls(
        flavor, [](PacketDecoder& d) { d.state.enhancerOn = true; }, 77u + flavor,
        [](const DecoderState& s) { return EnhancerIsFinite(s.enhancer); });
    ASSERT_EQ(r.hostileCall, -1) << "flavor " << flavor
                                 << ": the first call that left a memory non-finite";
    const std::vector<int16_t>& reference = r.fresh;
    const std::vector<int16_t>& after = r.recovered;
    ASSERT_EQ(after.size(), reference.size());
    double worst = 0;
    for (size_t start = 100 * kFrame; start + kFrame <= after.size(); start += kFrame) {
      const double e = Energy(&reference[start], kFrame), p = Energy(&after[start], kFrame);
      if (e < kFrame * 1000.0 * 1000.0) continue;
      worst = std::max(worst, std::abs(10.0 * std::log10((p + 1.0) / e)));
    }
    EXPECT_LT(worst, 0.5) << "flavor " << flavor;
    std::cout << "flavor " << flavor << ": worst loud frame from frame 100 on " << worst << " dB\n";
  }
}

// A state holding a non-finite value is restarted at the end of the frame.
TEST(EnhancerHostile, NonFiniteMemoryIsCleared) {
  DecoderState state;
  ResetDecoder(state);
  state.enhancerOn = true;
  state.enhancer.gru[3] = std::numeric_limits<float>::quiet_NaN();
  state.enhancer.history[10] = std::numeric_limits<float>::infinity();
  EXPECT_TRUE(ClearNonFiniteMemories(state));
  EXPECT_TRUE(EnhancerIsFinite(state.enhancer));
  EXPECT_FALSE(ClearNonFiniteMemories(state));
}

// ---- Hard conditions ----

// Speech through the encoder and then both the exact decoder and the enhanced one, the same
// frames lost in both. Returns {exact, enhanced}.
struct TwoDecodes {
  std::vector<int16_t> exact, enhanced;
};
TwoDecodes CodeAndDecode(Flavor flavor, const std::vector<int16_t>& speech,
                         const std::vector<uint8_t>& lostFrames) {
  Encoder encoder(flavor);
  const size_t samples = BlockSamples(flavor), bytes = BlockBytes(flavor);
  const size_t frames = samples / kFrame, blocks = (speech.size() + samples - 1) / samples;
  std::vector<uint8_t> coded(blocks * bytes);
  std::vector<int16_t> block(samples);
  for (size_t b = 0; b < blocks; ++b) {
    std::fill(block.begin(), block.end(), int16_t{0});
    std::copy(speech.begin() + static_cast<ptrdiff_t>(b * samples),
              speech.begin() + static_cast<ptrdiff_t>(std::min(speech.size(), (b + 1) * samples)),
              block.begin());
    EXPECT_EQ(encoder.Encode(block, std::span(coded).subspan(b * bytes, bytes)), bytes);
  }
  auto decode = [&](bool learned) {
    Decoder decoder(flavor, DecoderOptions{.learned = learned});
    std::vector<int16_t> pcm(blocks * samples + 8 * kFrame);
    size_t written = 0;
    for (size_t b = 0; b < blocks; ++b) {
      uint32_t mask = 0;
      for (size_t k = 0; k < frames; ++k) {
        const size_t frame = b * frames + k;
        mask |= (frame < lostFrames.size() && lostFrames[frame] ? 0u : 1u) << k;
      }
      written += decoder.Decode(std::span(coded).subspan(b * bytes, bytes), mask,
                                std::span(pcm).subspan(written));
    }
    written += decoder.Drain(std::span(pcm).subspan(written));
    pcm.resize(written);
    return pcm;
  };
  return {decode(false), decode(true)};
}

int16_t Saturate(double x) {
  return static_cast<int16_t>(std::clamp(std::lround(x), -32768L, 32767L));
}

// Noisy input, very quiet and clipped input, tandem coding and lost frames: the enhanced output
// follows the exact decoder's energy in every loud frame and over the whole file, so that no
// condition makes the filters run away or mute the speech. Loud frames here are those within
// 30 dB of the file's loudest exact frame, quieter ones than in KeepsTheEnergyOfEveryLoudFrame:
// clean speech already moves by up to 1.4 dB in them against the exact decoder,
// and no condition moves them further by more than a few tenths, so 2 dB holds every case and
// still catches a filter that jumps by 3 dB.
TEST(EnhancerConditions, KeepTheEnergyOfTheExactDecoder) {
  enum class Condition { kClean, kNoise10dB, kMinus40dB, kClipped, kTandem, kLoss20 };
  struct Case {
    const char* name;
    Condition condition;
  };
  const Case cases[] = {
      {"clean", Condition::kClean},
      {"noise at 10 dB SNR", Condition::kNoise10dB},
      {"scaled by 1/100", Condition::kMinus40dB},
      {"scaled by 8, clipped", Condition::kClipped},
      {"tandem", Condition::kTandem},
      {"20 % frames lost", Condition::kLoss20},
  };
  constexpr double kFrameBound = 2.0;  // dB
  for (const char* file : {"speech_en_us", "speech_it_it"}) {
    const std::vector<int16_t> speech =
        test::ReadWavSamples(test::DataPath(file + std::string(".wav")));
    ASSERT_FALSE(speech.empty()) << file;
    double power = 0;
    for (int16_t s : speech) power += static_cast<double>(s) * s;
    power /= static_cast<double>(speech.size());
    for (Flavor flavor : {Flavor::k6500, Flavor::k8500}) {
      for (const Case& c : cases) {
        std::vector<int16_t> input(speech.size());
        std::vector<uint8_t> lost;
        TwoDecodes out;
        switch (c.condition) {
          case Condition::kClean:
            input = speech;
            break;
          case Condition::kNoise10dB: {
            // Uniform white noise with a tenth of the speech's mean power.
            test::XorShift rng(2024);
            const double amplitude = std::sqrt(3.0 * power / 10.0);
            for (size_t i = 0; i < speech.size(); ++i) {
              input[i] = Saturate(speech[i] + amplitude * rng.Uniform());
            }
            break;
          }
          case Condition::kMinus40dB:
            for (size_t i = 0; i < speech.size(); ++i) input[i] = Saturate(speech[i] / 100.0);
            break;
          case Condition::kClipped:
            for (size_t i = 0; i < speech.size(); ++i) input[i] = Saturate(speech[i] * 8.0);
            break;
          case Condition::kTandem:
            input = CodeAndDecode(flavor, speech, {}).enhanced;
            break;
          case Condition::kLoss20: {
            input = speech;
            LowvoxLossModel loss;
            ASSERT_EQ(lowvox_loss_init(&loss, 20.0, 2.0, 11), LOWVOX_OK);
            lost.resize(speech.size() / kFrame + 8);
            lowvox_loss_fill(&loss, lost.data(), static_cast<int>(lost.size()));
            break;
          }
        }
        out = CodeAndDecode(flavor, input, lost);
        const std::string label = std::string(file) + " flavor " +
                                  std::to_string(static_cast<int>(flavor)) + ", " + c.name;
        ASSERT_EQ(out.enhanced.size(), out.exact.size()) << label;
        ASSERT_GE(out.exact.size(), input.size()) << label;
        double loudest = 0;
        for (size_t start = 0; start + kFrame <= out.exact.size(); start += kFrame) {
          loudest = std::max(loudest, Energy(&out.exact[start], kFrame));
        }
        double worst = 0, exactTotal = 0, enhancedTotal = 0;
        int loud = 0;
        for (size_t start = 0; start + kFrame <= out.exact.size(); start += kFrame) {
          const double e = Energy(&out.exact[start], kFrame);
          const double p = Energy(&out.enhanced[start], kFrame);
          exactTotal += e;
          enhancedTotal += p;
          if (e < loudest * 1e-3) continue;
          ++loud;
          worst = std::max(worst, std::abs(10.0 * std::log10((p + 1.0) / (e + 1.0))));
        }
        const double total = 10.0 * std::log10((enhancedTotal + 1.0) / (exactTotal + 1.0));
        EXPECT_GT(loud, 20) << label;
        EXPECT_LT(worst, kFrameBound) << label << ": dB, worst loud frame";
        EXPECT_LT(std::abs(total), 1.0) << label << ": dB over the file";
        std::cout << label << ": " << loud << " loud frames, worst " << worst
                  << " dB, over the file " << total << " dB\n";
      }
    }
  }
}

// The CLI's --postfilter: learned differs from classic, off is --exact, other names are refused.
TEST(EnhancerOption, CliChoosesTheOutputStage) {
  const std::string cli = std::string(LOWVOX_BINARY_DIR) + "/tools/lowvox";
  const fs::path dir =
      fs::temp_directory_path() / ("lowvox_enhancer_cli_" + std::to_string(getpid()));
  fs::create_directories(dir);
  const std::string input = "'" + test::DataPath("speech_en_us.wav") + "'";
  auto run = [&](const std::string& options, const std::string& name) {
    return test::RunCommand(cli + " transcode --quiet " + options + " " + input + " '" +
                            (dir / name).string() + "'");
  };
  ASSERT_EQ(run("--postfilter learned", "learned.wav").exitCode, 0);
  ASSERT_EQ(run("--postfilter classic", "classic.wav").exitCode, 0);
  ASSERT_EQ(run("--postfilter off", "off.wav").exitCode, 0);
  ASSERT_EQ(run("--exact", "exact.wav").exitCode, 0);
  const test::CommandRun bad = run("--postfilter neural", "bad.wav");
  EXPECT_NE(bad.exitCode, 0);
  EXPECT_FALSE(fs::exists(dir / "bad.wav"));
  const auto read = [&](const char* name) { return test::ReadFile((dir / name).string()); };
  EXPECT_NE(read("learned.wav"), read("classic.wav"));
  EXPECT_NE(read("learned.wav"), read("off.wav"));
  EXPECT_EQ(read("off.wav"), read("exact.wav"));
  fs::remove_all(dir);
}

// ---- The trainer ----

const std::string kTrainer = std::string(LOWVOX_BINARY_DIR) + "/tools/lowvox_trainer";
constexpr const char* kCorpus = "/usr/share/asterisk/sounds";

// The backward pass agrees with central differences.
TEST(EnhancerTrainer, GradientsAgreeWithDifferences) {
  const test::CommandRun run = test::RunCommand(kTrainer + " enhancer-gradient");
  EXPECT_EQ(run.exitCode, 0) << run.output;
}

// A small run (eight files, one epoch) twice with different thread counts gives the same source,
// and the check command replays it from its first line byte for byte. (The committed weights
// take minutes to replay: `lowvox_trainer enhancer-check`, outside the test suite.)
TEST(EnhancerTrainer, SmallRunReplaysByteForByte) {
  if (!fs::is_directory(kCorpus)) GTEST_SKIP() << "no prompt corpus at " << kCorpus;
  const fs::path dir =
      fs::temp_directory_path() / ("lowvox_enhancer_test_" + std::to_string(getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  const std::string options =
      " --max-files 8 --epochs 1 --batch 4 --segment 32 --warmup 4 --seed 3 --quiet";
  for (const char* name : {"a.cpp", "b.cpp"}) {
    const std::string threads = name[0] == 'a' ? " --threads 1" : " --threads 4";
    const test::CommandRun run = test::RunCommand(kTrainer + " enhancer-train" + options + threads +
                                                  " --out '" + (dir / name).string() + "'");
    ASSERT_EQ(run.exitCode, 0) << run.output;
  }
  auto body = [](const fs::path& p) {
    const std::vector<uint8_t> b = test::ReadFile(p.string());
    const std::string s(b.begin(), b.end());
    return s.substr(s.find('\n'));
  };
  EXPECT_EQ(body(dir / "a.cpp"), body(dir / "b.cpp"));
  const test::CommandRun check = test::RunCommand(kTrainer + " enhancer-check --quiet --weights '" +
                                                  (dir / "b.cpp").string() + "'");
  EXPECT_EQ(check.exitCode, 0) << check.output;
  // One changed weight is found.
  {
    std::vector<uint8_t> b = test::ReadFile((dir / "b.cpp").string());
    std::string s(b.begin(), b.end());
    const size_t at = s.find("f,", s.find("kEnhancerWeights"));
    ASSERT_NE(at, std::string::npos);
    s.insert(at, "1");
    std::ofstream((dir / "c.cpp").string(), std::ios::binary) << s;
  }
  const test::CommandRun bad = test::RunCommand(kTrainer + " enhancer-check --quiet --weights '" +
                                                (dir / "c.cpp").string() + "'");
  EXPECT_EQ(bad.exitCode, 1) << bad.output;
  fs::remove_all(dir);
}

}  // namespace
