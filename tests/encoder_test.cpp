// The encoder's frame driver and its subframe target: impulse response against its inverse
// filters, the target of a subframe coded from rest, the pitch-field and lag-range rules against
// the decoder's reading of them, encoder and decoder in lockstep over real speech, the quality of
// encode -> decode, golden vectors, and hostile input.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "bitstream/frame.h"
#include "codebook/pulse_codebook.h"
#include "decoder/decoder_state.h"
#include "decoder/frame_decoder.h"
#include "encoder/encoder_state.h"
#include "encoder/frame_encoder.h"
#include "encoder/gain_quantizer.h"
#include "encoder/lp_analysis.h"
#include "encoder/subframe_target.h"
#include "kernel/adaptive_codebook.h"
#include "kernel/lp_filters.h"
#include "kernel/scratch_stack.h"
#include "lowvox/lowvox.hpp"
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

// Every pitch field the decoder can read comes back from the delay it decodes to: all 256
// subframe-0 indices, and all 32 relative indices within the window each of them opens.
TEST(PitchIndex, RoundTripsThroughTheDecoder) {
  for (uint32_t first = 0; first < 256; ++first) {
    PitchDecoderState decoder;
    ResetPitchDecoder(decoder);
    const PitchLag lag0 = DecodePitchLag(decoder, 0, first, 0);
    ASSERT_EQ(EncodePitchIndex(0, lag0.t0, lag0.frac, 0), first);
    const LagRange range = LaterSubframeLagRange(lag0.t0);
    for (uint32_t index = 0; index < 32; ++index) {
      const PitchLag lag = DecodePitchLag(decoder, 1 + index % 2, index, 0);
      ASSERT_GE(lag.t0, range.tMin - 1);
      ASSERT_LE(lag.t0, range.tMax + 1);
      ASSERT_EQ(EncodePitchIndex(1 + index % 2, lag.t0, lag.frac, range.tMin), index)
          << "first index " << first;
    }
  }
}

// The fixed-codebook and gain step of one subframe on inputs built as the frame driver builds
// them (impulse response of a random weighted filter, a real pulse prototype), with random target,
// adaptive vector and residual.
struct InnovationCase {
  float x[kSub], y1[kSub], v[kSub], p[kSub], hp[kSub], d[kSub], res[kSub];
  float G[5];
  float gp;
  float memory[4];
  int32_t resonance;
};

InnovationCase RandomInnovationCase(ScratchStack& stack, test::XorShift& rng) {
  InnovationCase k{};
  const WeightedFilters f = RandomFilters(rng);
  float h[kSub];
  ComputeImpulseResponse(stack, f.aq.data(), f.wN.data(), f.wD.data(), h);
  for (int32_t n = 0; n < kSub; ++n) {
    k.x[n] = static_cast<float>(3000.0 * rng.Uniform());
    k.v[n] = static_cast<float>(2000.0 * rng.Uniform());
    k.res[n] = static_cast<float>(2000.0 * rng.Uniform());
  }
  Convolve(k.v, h, k.y1, kSub);
  k.resonance = static_cast<int32_t>(rng.Next() % 4 == 0);
  k.gp = LimitPitchGain(ComputePitchGain(k.x, k.y1, k.G, kSub), k.resonance);
  float x2[kSub];
  SubtractScaled(k.x, x2, k.y1, k.gp, kSub);
  BuildPulsePrototype(stack, f.aq.data(), rng.Range(20, 143), k.p);
  Convolve(k.p, h, k.hp, kSub);
  BackwardCorrelate(x2, k.d, k.hp, kSub);
  for (float& m : k.memory) m = static_cast<float>(-14.0 + 12.0 * (rng.Uniform() + 1.0));
  return k;
}

struct InnovationOutcome {
  double weightedError;
  uint32_t fcbIndex[3];
  uint32_t gainIndex;
};

InnovationOutcome CodeInnovationOf(ScratchStack& stack, InnovationCase k, uint32_t mode,
                                   int32_t complexity) {
  const InnovationInputs in{mode, k.x, k.y1, k.v, k.p, k.hp, k.resonance, nullptr};
  float gc = 0.0f, c[kSub], z[kSub];
  InnovationOutcome out{};
  out.gainIndex = CodeInnovation(stack, complexity, in, k.res, k.d, k.gp, gc, k.G, k.memory,
                                 out.fcbIndex, c, z);
  out.weightedError = WeightedError(k.x, k.y1, z, k.gp, gc);
  return out;
}

// An encoder and a decoder joined by the packed bits of every frame.
class Link {
 public:
  explicit Link(uint32_t mode, int32_t complexity = 0) : mode_(mode) {
    config_.complexity = complexity;
    SelectScratchArea(stack_, *area_);
    ResetEncoder(encoder_);
    ResetDecoder(decoder_);
  }

  // Codes 144 samples, sends them through the bit packer and decodes them.
  void Step(const int16_t* pcm, int16_t* out) {
    FrameParams params{};
    params.mode = mode_;
    const float* top = stack_.top;
    EncodeFrame(stack_, encoder_, pcm, params, config_.complexity != 0 ? &config_ : nullptr);
    EXPECT_EQ(stack_.top, top);
    uint8_t bits[kFrameBufferBytes] = {};
    PackFrame(params, bits);
    FrameParams received{};
    UnpackFrame(received, bits, mode_ == 0 ? 1 : 0);
    DecodeFrame(stack_, decoder_, received, out, 0);
    last_ = params;
  }

  const EncoderState& encoder() const { return encoder_; }
  const DecoderState& decoder() const { return decoder_; }
  const FrameParams& last() const { return last_; }

 private:
  uint32_t mode_;
  EncodeFrameConfig config_;
  std::unique_ptr<ScratchArea> area_ = std::make_unique<ScratchArea>();
  ScratchStack stack_;
  EncoderState encoder_;
  DecoderState decoder_;
  FrameParams last_{};
};

bool SameFloats(const float* a, const float* b, int32_t n) {
  return std::memcmp(a, b, sizeof(float) * static_cast<size_t>(n)) == 0;
}

std::vector<int16_t> Fixture(const std::string& name) {
  std::vector<int16_t> pcm = test::ReadWavSamples(test::DataPath(name));
  EXPECT_GT(pcm.size(), 8000u) << name;
  pcm.resize((pcm.size() + 287) / 288 * 288 + 288, 0);  // whole blocks, and a flush block
  return pcm;
}

const char* const kFixtures[] = {"speech_en_us.wav", "speech_it_it.wav"};

// Both sides keep their own predictor memories and excitation; fed the same bits they must agree
// bit for bit after every frame, so that drift shows at the frame where it starts.
TEST(EncoderDecoderLockstep, MemoriesAgreeAfterEveryFrame) {
  for (const char* name : kFixtures) {
    const std::vector<int16_t> pcm = Fixture(name);
    for (const auto& [mode, complexity] :
         {std::pair{0u, 0}, {1u, 0}, {0u, 1}, {1u, 1}, {0u, LOWVOX_COMPLEXITY_FAST},
          {1u, LOWVOX_COMPLEXITY_FAST}}) {
      Link link(mode, complexity);
      int16_t out[144];
      for (size_t frame = 0; frame * 144 < pcm.size(); ++frame) {
        link.Step(&pcm[frame * 144], out);
        const EncoderState& e = link.encoder();
        const DecoderState& d = link.decoder();
        SCOPED_TRACE(std::string(name) + " mode " + std::to_string(mode) + " level " +
                     std::to_string(complexity) + " frame " + std::to_string(frame));
        ASSERT_TRUE(SameFloats(e.lsfPredictorMemory, d.lsf.predictorMemory, 10));
        ASSERT_TRUE(SameFloats(e.previousQuantizedLsp, d.previousLsp, 10));
        ASSERT_TRUE(SameFloats(e.gainPredictorMemory, d.gain.predictorMemory, 4));
        ASSERT_TRUE(SameFloats(e.excitationHistory, d.excitationHistory, 154));
      }
    }
  }
}

// The LP analysis and the LSF quantizer never look at the excitation, so both flavors send the
// same LSF fields for the same input.
TEST(EncodeFrame, LsfFieldsDoNotDependOnTheFlavor) {
  const std::vector<int16_t> pcm = Fixture("speech_it_it.wav");
  Link six(0), three(1);
  int16_t out[144];
  for (size_t frame = 0; frame * 144 < pcm.size(); ++frame) {
    six.Step(&pcm[frame * 144], out);
    three.Step(&pcm[frame * 144], out);
    for (int i = 0; i < 5; ++i) {
      ASSERT_EQ(six.last().lsfIndex[i], three.last().lsfIndex[i]) << "frame " << frame;
    }
  }
}

// Segmental SNR of out against ref over 144-sample segments of audible reference (RMS above 30),
// each limited to [-10, 35] dB; out sample n + delay lines up with reference sample n.
double SegmentalSnr(const std::vector<float>& ref, const std::vector<int16_t>& out, size_t delay) {
  double sum = 0.0;
  int count = 0;
  for (size_t start = 0; start + 144 + delay <= out.size() && start + 144 <= ref.size();
       start += 144) {
    double s = 0.0, e = 0.0;
    for (size_t i = start; i < start + 144; ++i) {
      const double err = static_cast<double>(ref[i]) - out[i + delay];
      s += static_cast<double>(ref[i]) * ref[i];
      e += err * err;
    }
    if (s / 144.0 < 900.0) continue;
    sum += std::clamp(10.0 * std::log10(s / (e + 1e-9)), -10.0, 35.0);
    ++count;
  }
  return count > 0 ? sum / count : -100.0;
}

// What the encoder sets out to code: the input through its pre-processing high-pass.
std::vector<float> Preprocessed(const std::vector<int16_t>& pcm) {
  std::vector<float> x(pcm.begin(), pcm.end());
  float inputMemory[2] = {}, outputMemory[2] = {};
  SecondOrderFilter(x.data(), static_cast<int32_t>(x.size()), kPreprocessDenominator,
                    kPreprocessNumerator, inputMemory, outputMemory);
  return x;
}

std::vector<int16_t> Transcode(const std::vector<int16_t>& pcm, Flavor flavor,
                               std::vector<uint8_t>* coded) {
  Encoder encoder(flavor);
  Decoder decoder(flavor);
  const size_t block = encoder.block_samples();
  std::vector<int16_t> out(pcm.size());
  std::vector<uint8_t> bytes(encoder.block_bytes());
  for (size_t pos = 0; pos + block <= pcm.size(); pos += block) {
    const size_t n = encoder.Encode({&pcm[pos], block}, bytes);
    if (coded != nullptr) coded->insert(coded->end(), bytes.begin(), bytes.begin() + n);
    EXPECT_EQ(decoder.Decode({bytes.data(), n}, ~0u, {&out[pos], block}), block);
  }
  return out;
}

// The encoder codes each frame 120 samples behind its input, and the decoder adds no delay.
constexpr size_t kCodecDelay = 120;

// Decoded speech follows the waveform the encoder codes (the high-passed input) at both rates,
// with a floor well below the measured 7 to 8.5 dB so that only a broken codec falls under it,
// and best at the delay the design says rather than a few samples or a subframe away.
TEST(EncodeDecode, ReproducesTheSpeechWaveform) {
  for (const char* name : kFixtures) {
    const std::vector<int16_t> pcm = Fixture(name);
    const std::vector<float> reference = Preprocessed(pcm);
    for (Flavor flavor : {Flavor::k6500, Flavor::k8500}) {
      const std::vector<int16_t> out = Transcode(pcm, flavor, nullptr);
      const double atDelay = SegmentalSnr(reference, out, kCodecDelay);
      EXPECT_GT(atDelay, 4.0) << name << " flavor " << static_cast<int>(flavor);
      for (size_t other : {kCodecDelay - 48, kCodecDelay - 3, kCodecDelay + 3, kCodecDelay + 48}) {
        EXPECT_GT(atDelay, SegmentalSnr(reference, out, other) + 1.0) << name << " delay " << other;
      }
    }
  }
}

// Golden vectors: the exact coded bytes and decoded samples of the two speech fixtures in both
// flavors. Any change to the bitstream or the numerics shows here; regenerate on purpose only,
// with LOWVOX_REGENERATE_GOLDEN=1, in a commit that says why.
TEST(GoldenVectors, CodedBytesAndDecodedSamplesAreUnchanged) {
  const bool write = test::RegeneratingGolden();
  for (const char* name : kFixtures) {
    const std::vector<int16_t> pcm = Fixture(name);
    const std::string stem = std::string(name).substr(0, std::strlen(name) - 4);
    for (Flavor flavor : {Flavor::k6500, Flavor::k8500}) {
      std::vector<uint8_t> coded;
      const std::vector<int16_t> decoded = Transcode(pcm, flavor, &coded);
      std::vector<uint8_t> samples;
      for (int16_t v : decoded) {
        samples.push_back(static_cast<uint8_t>(v & 0xFF));
        samples.push_back(static_cast<uint8_t>((static_cast<uint16_t>(v) >> 8) & 0xFF));
      }
      const std::string base = stem + ".flavor" + std::to_string(static_cast<int>(flavor));
      const std::string codedPath = test::DataPath(base + ".coded");
      const std::string decodedPath = test::DataPath(base + ".decoded.pcm");
      if (write) {
        std::ofstream(codedPath, std::ios::binary)
            .write(reinterpret_cast<const char*>(coded.data()),
                   static_cast<std::streamsize>(coded.size()));
        std::ofstream(decodedPath, std::ios::binary)
            .write(reinterpret_cast<const char*>(samples.data()),
                   static_cast<std::streamsize>(samples.size()));
      }
      const std::vector<uint8_t> goldenCoded = test::ReadFile(codedPath);
      const std::vector<uint8_t> goldenDecoded = test::ReadFile(decodedPath);
      ASSERT_FALSE(goldenCoded.empty()) << codedPath << " is missing";
      ASSERT_FALSE(goldenDecoded.empty()) << decodedPath << " is missing";
      ASSERT_EQ(coded.size(), goldenCoded.size()) << codedPath;
      const auto firstCoded = std::mismatch(coded.begin(), coded.end(), goldenCoded.begin());
      EXPECT_TRUE(firstCoded.first == coded.end())
          << codedPath << ": first difference at byte " << (firstCoded.first - coded.begin());
      ASSERT_EQ(samples.size(), goldenDecoded.size()) << decodedPath;
      const auto firstSample = std::mismatch(samples.begin(), samples.end(), goldenDecoded.begin());
      EXPECT_TRUE(firstSample.first == samples.end())
          << decodedPath << ": first difference at sample "
          << (firstSample.first - samples.begin()) / 2;
    }
  }
}

// The deeper level re-scores a candidate list that starts with the reference choice and keeps the
// lowest weighted error, so on the same subframe it is never worse than level 0, and on a fair
// share of subframes it is better.
TEST_F(SubframeTargetTest, DeeperLevelNeverRaisesTheWeightedError) {
  test::XorShift rng(21);
  for (uint32_t mode : {0u, 1u}) {
    int better = 0;
    constexpr int kTrials = 300;
    for (int trial = 0; trial < kTrials; ++trial) {
      const InnovationCase k = RandomInnovationCase(stack_, rng);
      const InnovationOutcome reference = CodeInnovationOf(stack_, k, mode, 0);
      const InnovationOutcome deeper = CodeInnovationOf(stack_, k, mode, 1);
      ASSERT_LE(deeper.weightedError, reference.weightedError) << "mode " << mode << " " << trial;
      if (deeper.weightedError < reference.weightedError) ++better;
      // The same inputs give the same choice.
      const InnovationOutcome again = CodeInnovationOf(stack_, k, mode, 1);
      ASSERT_EQ(std::memcmp(again.fcbIndex, deeper.fcbIndex, sizeof(again.fcbIndex)), 0);
      ASSERT_EQ(again.gainIndex, deeper.gainIndex);
    }
    EXPECT_GT(better, kTrials / 20) << "mode " << mode;
  }
}

// Through the public API: the deeper and the fast level each code the same input to the same
// bytes every time, to other bytes than level 0 (they search differently), and those bytes decode
// with the normal decoder to the speech waveform.
TEST(EncoderComplexity, OtherLevelsAreDeterministicAndDecode) {
  const std::vector<int16_t> pcm = Fixture("speech_en_us.wav");
  const std::vector<float> reference = Preprocessed(pcm);
  for (const auto& [flavor, level] :
       {std::pair{Flavor::k6500, 1}, {Flavor::k8500, 1}, {Flavor::k6500, LOWVOX_COMPLEXITY_FAST},
        {Flavor::k8500, LOWVOX_COMPLEXITY_FAST}}) {
    SCOPED_TRACE("level " + std::to_string(level));
    std::vector<uint8_t> coded[3];
    std::vector<int16_t> decoded[3];
    for (int run = 0; run < 3; ++run) {
      Encoder encoder(flavor, EncoderOptions{run == 0 ? LOWVOX_COMPLEXITY_REFERENCE : level});
      Decoder decoder(flavor);
      const size_t block = encoder.block_samples();
      decoded[run].resize(pcm.size());
      std::vector<uint8_t> bytes(encoder.block_bytes());
      for (size_t pos = 0; pos + block <= pcm.size(); pos += block) {
        const size_t n = encoder.Encode({&pcm[pos], block}, bytes);
        coded[run].insert(coded[run].end(), bytes.begin(), bytes.begin() + n);
        ASSERT_EQ(decoder.Decode({bytes.data(), n}, ~0u, {&decoded[run][pos], block}), block);
      }
    }
    const int f = static_cast<int>(flavor);
    EXPECT_EQ(coded[1], coded[2]) << "flavor " << f;
    EXPECT_NE(coded[0], coded[1]) << "flavor " << f;
    EXPECT_GT(SegmentalSnr(reference, decoded[1], kCodecDelay), 4.0) << "flavor " << f;
  }
}

bool AllFinite(const float* v, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    if (!std::isfinite(v[i])) return false;
  }
  return true;
}

bool EncoderFinite(const EncoderState& e) {
  return AllFinite(e.speechHistory, kSpeechHistory) && AllFinite(e.preprocessInput, 2) &&
         AllFinite(e.previousLsp, 10) && AllFinite(e.previousQuantizedLsp, 10) &&
         AllFinite(e.weightingMemory, 10) &&
         AllFinite(e.weightedSpeechHistory, kWeightedSpeechHistory) &&
         AllFinite(e.lsfPredictorMemory, 10) &&
         AllFinite(e.excitationHistory, kEncoderExcitationHistory) &&
         AllFinite(e.errorMemory, 10) && AllFinite(e.targetFilterMemory, 10) &&
         AllFinite(e.synthesisMemory, 10) && AllFinite(e.gainPredictorMemory, 4);
}

bool DecoderFinite(const DecoderState& d) {
  return AllFinite(d.previousLsp, 10) && AllFinite(d.synthesisMemory, 10) &&
         AllFinite(d.excitationHistory, kExcitationHistory) && AllFinite(d.outputFilterInput, 2) &&
         AllFinite(d.outputFilterOutput, 2) && AllFinite(d.lsf.previousLsf, 10) &&
         AllFinite(d.lsf.predictorMemory, 10) && AllFinite(d.gain.predictorMemory, 4) &&
         AllFinite(&d.gain.lastGp, 1) && AllFinite(&d.gain.lastGc, 1) &&
         AllFinite(&d.attenuation, 1);
}

// Whatever the samples, every frame is coded and decoded with finite memories on both sides
// (the sanitizer build checks the same runs for faults).
TEST(EncodeFrame, HostileInputKeepsEveryMemoryFinite) {
  struct Signal {
    const char* name;
    int16_t (*sample)(int32_t n, test::XorShift& rng);
  } const signals[] = {
      {"digital silence", [](int32_t, test::XorShift&) -> int16_t { return 0; }},
      {"DC +32767", [](int32_t, test::XorShift&) -> int16_t { return 32767; }},
      {"DC -32767", [](int32_t, test::XorShift&) -> int16_t { return -32767; }},
      {"DC -32768", [](int32_t, test::XorShift&) -> int16_t { return -32768; }},
      {"square, period 2",
       [](int32_t n, test::XorShift&) -> int16_t { return n % 2 ? 32767 : -32768; }},
      {"square, period 40",
       [](int32_t n, test::XorShift&) -> int16_t { return n % 40 < 20 ? 32767 : -32768; }},
      {"square, period 143",
       [](int32_t n, test::XorShift&) -> int16_t { return n % 143 < 71 ? 32767 : -32768; }},
      {"square, period 400",
       [](int32_t n, test::XorShift&) -> int16_t { return n % 400 < 200 ? 32767 : -32768; }},
      {"clicks every 97",
       [](int32_t n, test::XorShift&) -> int16_t { return n % 97 == 0 ? 32767 : 0; }},
      {"double clicks every 1000",
       [](int32_t n, test::XorShift&) -> int16_t {
         return n % 1000 == 0 ? 32767 : n % 1000 == 1 ? -32768 : 0;
       }},
      {"full-scale noise",
       [](int32_t, test::XorShift& rng) -> int16_t {
         return static_cast<int16_t>(rng.Range(-32768, 32767));
       }},
      {"DC after silence",
       [](int32_t n, test::XorShift&) -> int16_t { return n < 700 ? 0 : 32767; }},
  };
  for (const Signal& signal : signals) {
    for (const auto& [mode, complexity] :
         {std::pair{0u, 0}, {1u, 0}, {0u, 1}, {1u, 1}, {0u, LOWVOX_COMPLEXITY_FAST},
          {1u, LOWVOX_COMPLEXITY_FAST}}) {
      Link link(mode, complexity);
      test::XorShift rng(99);
      std::vector<int16_t> pcm(144);
      int16_t out[144];
      for (int32_t frame = 0; frame < 40; ++frame) {
        for (int32_t i = 0; i < 144; ++i) pcm[i] = signal.sample(frame * 144 + i, rng);
        link.Step(pcm.data(), out);
        const EncoderState& e = link.encoder();
        const DecoderState& d = link.decoder();
        ASSERT_TRUE(EncoderFinite(e) && DecoderFinite(d))
            << signal.name << " mode " << mode << " level " << complexity << " frame " << frame;
      }
    }
  }
}

}  // namespace
}  // namespace lowvox
