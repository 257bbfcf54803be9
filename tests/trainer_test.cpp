// The trained code tables and the trainer that makes them: the facts the decoder and the
// searches rely on hold for the committed tables over their whole index space, a small training
// run replays byte for byte, and training's frame step codes exactly as the reference one.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "kernel/gain_table.h"
#include "kernel/lsf_decoder.h"
#include "kernel/lsf_tables.h"
#include "run_command.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;

// --- The committed tables -------------------------------------------------------------------

struct GivenPair {
  int32_t table;  // LSF split 0..4, or -1 for the gain codebook
  int32_t index;
  float value[2];
};

const GivenPair kGivenEntries[] = {
    {0, 0, {9.6611f, -7.441f}},        {0, 1, {53.6831f, -35.7114f}},
    {0, 63, {-149.9389f, -257.9664f}}, {1, 0, {32.3566f, 7.7616f}},
    {1, 1, {-88.8753f, 13.5594f}},     {1, 127, {-350.3195f, 10.4657f}},
    {2, 0, {31.3333f, 7.893f}},        {2, 1, {-275.8037f, -506.9654f}},
    {2, 127, {-225.3832f, 171.1295f}}, {3, 0, {-4.575f, -28.5798f}},
    {3, 1, {89.9571f, 36.0766f}},      {3, 127, {259.5522f, 63.0307f}},
    {4, 0, {-60.7406f, 10.1888f}},     {4, 1, {14.4275f, 82.7965f}},
    {4, 31, {236.94f, -88.1981f}},     {-1, 0, {0.03523f, 0.16154f}},
    {-1, 1, {0.049223f, 0.448359f}},   {-1, 2, {0.057443f, 0.809043f}},
    {-1, 3, {0.072434f, 1.760306f}},   {-1, 63, {0.756587f, 0.893078f}},
    {-1, 64, {0.767797f, 0.499246f}},  {-1, 103, {1.000013f, 0.967498f}},
    {-1, 119, {1.15f, 7.999f}},        {-1, 126, {1.252236f, 2.778535f}},
    {-1, 127, {1.301176f, 1.923126f}},
};

TEST(TrainedTables, GivenEntriesStayExactlyAtTheirIndices) {
  const float mean[10] = {378.34238f, 575.89545f, 974.59033f, 1444.8749f, 1809.4308f,
                          2258.499f,  2609.0881f, 3025.1072f, 3291.4497f, 96.4561f};
  for (int i = 0; i < 10; ++i) EXPECT_EQ(lowvox::kLsfMean[i], mean[i]) << "mean element " << i;
  const int32_t sizes[5] = {64, 128, 128, 128, 32};
  for (int j = 0; j < 5; ++j) EXPECT_EQ(lowvox::kLsfCodebookSizes[j], sizes[j]);
  EXPECT_EQ(lowvox::kGainCodebookEntries, 128);
  for (const GivenPair& g : kGivenEntries) {
    const float* entry =
        g.table < 0 ? lowvox::kGainCodebook[g.index] : lowvox::kLsfCodebooks[g.table][g.index];
    EXPECT_EQ(entry[0], g.value[0]) << "table " << g.table << " entry " << g.index;
    EXPECT_EQ(entry[1], g.value[1]) << "table " << g.table << " entry " << g.index;
  }
}

TEST(TrainedTables, GainTableKeepsTheOrderTheSearchRelyOn) {
  const auto& t = lowvox::kGainCodebook;
  for (int32_t j = 0; j < lowvox::kGainCodebookSize; ++j) {
    SCOPED_TRACE("entry " + std::to_string(j));
    if (j > 0) {
      EXPECT_GT(t[j][0], t[j - 1][0]);
    }                              // ascending gp
    EXPECT_GE(t[j][1], 0.16154f);  // gamma positive, in its stated range
    EXPECT_LE(t[j][1], 7.999f);
    if (j < 103) {
      EXPECT_LE(t[j][0], 1.0f);
    }
    if (j >= 103) {
      EXPECT_GT(t[j][0], 1.0f);
    }
    if (j >= 32 && j <= 69) {
      EXPECT_LT(t[j][0], 0.95f);
    }
    if (j >= 32 && j <= 95) {
      EXPECT_LT(t[j][0], 1.2f);
    }
  }
  // The search windows of the edge cases: an incoming gp of 1.2 moves past every entry of
  // 32..95, and of 0.95 with the resonance flag past every entry of 32..69.
  int32_t below12 = 0, below095 = 0;
  for (int32_t j = 32; j <= 95; ++j) below12 += t[j][0] < 1.2f ? 1 : 0;
  for (int32_t j = 32; j <= 69; ++j) below095 += t[j][0] < 0.95f ? 1 : 0;
  EXPECT_EQ(below12, 64);
  EXPECT_EQ(below095, 38);
}

// Interval bounds on what the LSF decoder can produce from the committed tables: the predictor
// memory, the sum before stabilization and the stabilized vector, closed under good frames
// (any indices) and lost frames (any indices of the next good frame, any previous vector the
// decoder can have reached). Reordering and spacing are monotone in every input, so their
// outputs at the interval ends bound their outputs inside.
struct Reach {
  std::array<double, 10> memLow{}, memHigh{}, outLow{}, outHigh{};
};

std::array<double, 10> Stabilized(std::array<double, 10> v) {
  for (int j = 0; j < 8; ++j) {
    if (v[j] > v[j + 1]) std::swap(v[j], v[j + 1]);
  }
  double low = 50.0;
  for (int j = 0; j < 9; ++j) {
    v[j] = std::max(v[j], low);
    low = v[j] + 50.0;
  }
  v[9] = std::clamp(v[9], -325.0, 520.0);
  return v;
}

Reach ComputeReach() {
  std::array<double, 10> cLow, cHigh, mean;
  for (int i = 0; i < 10; ++i) {
    mean[i] = lowvox::kLsfMean[i];
    cLow[i] = 1e9;
    cHigh[i] = -1e9;
    for (int32_t e = 0; e < lowvox::kLsfCodebookSizes[i / 2]; ++e) {
      const double v = lowvox::kLsfCodebooks[i / 2][e][i % 2];
      cLow[i] = std::min(cLow[i], v);
      cHigh[i] = std::max(cHigh[i], v);
    }
  }
  const double a = 0.33f, lostA = 0.108900011f, lostScale = 0.5988024f;
  Reach r;
  std::array<double, 10> prevLow = mean, prevHigh = mean, sumLow = mean, sumHigh = mean;
  for (int iteration = 0; iteration < 100000; ++iteration) {
    double change = 0.0;
    auto widen = [&change](double& lo, double& hi, double newLo, double newHi) {
      change = std::max({change, lo - newLo, newHi - hi});
      lo = std::min(lo, newLo);
      hi = std::max(hi, newHi);
    };
    Reach next = r;
    for (int i = 0; i < 10; ++i) {
      widen(sumLow[i], sumHigh[i], mean[i] + a * r.memLow[i] + cLow[i],
            mean[i] + a * r.memHigh[i] + cHigh[i]);
      widen(next.memLow[i], next.memHigh[i], cLow[i], cHigh[i]);
      widen(sumLow[i], sumHigh[i],
            lostScale * (prevLow[i] - mean[i] - lostA * r.memHigh[i] + cLow[i]) + mean[i],
            lostScale * (prevHigh[i] - mean[i] - lostA * r.memLow[i] + cHigh[i]) + mean[i]);
      const double k = lostScale * lostA + a;
      widen(next.memLow[i], next.memHigh[i],
            lostScale * (prevLow[i] - mean[i] + cLow[i]) - k * r.memHigh[i],
            lostScale * (prevHigh[i] - mean[i] + cHigh[i]) - k * r.memLow[i]);
    }
    next.outLow = Stabilized(sumLow);
    next.outHigh = Stabilized(sumHigh);
    for (int i = 0; i < 10; ++i) widen(prevLow[i], prevHigh[i], next.outLow[i], next.outHigh[i]);
    r = next;
    if (change < 1e-9) break;
  }
  return r;
}

TEST(TrainedTables, EveryDecodableLsfVectorStaysInsideTheBand) {
  const Reach reach = ComputeReach();
  // The spacing step leaves the vector ordered, so the ninth frequency is the highest one.
  EXPECT_LT(reach.outHigh[8], 4000.0)
      << "the decoder can be driven to " << reach.outHigh[8] << " Hz before any limit of its own";
  for (int i = 0; i < 9; ++i) EXPECT_GE(reach.outLow[i], 50.0 * (i + 1));
}

// The bound above is only as good as its model of the decoder: random index sequences with
// random losses, half of them pushed to the extreme entries, must never leave it.
TEST(TrainedTables, TheDecoderStaysWithinTheBandBound) {
  const Reach reach = ComputeReach();
  lowvox::test::XorShift rng(20240611);
  // Per split the entries holding the largest and smallest value of each element.
  std::array<std::array<uint32_t, 4>, 5> extremes{};
  for (int j = 0; j < 5; ++j) {
    for (int k = 0; k < 2; ++k) {
      uint32_t lo = 0, hi = 0;
      for (int32_t e = 1; e < lowvox::kLsfCodebookSizes[j]; ++e) {
        if (lowvox::kLsfCodebooks[j][e][k] < lowvox::kLsfCodebooks[j][lo][k]) lo = e;
        if (lowvox::kLsfCodebooks[j][e][k] > lowvox::kLsfCodebooks[j][hi][k]) hi = e;
      }
      extremes[j][2 * k] = lo;
      extremes[j][2 * k + 1] = hi;
    }
  }
  double highest = 0.0;
  for (int run = 0; run < 200; ++run) {
    lowvox::LsfDecoderState state;
    lowvox::ResetLsfDecoder(state);
    const bool push = run % 2 == 1;
    const int32_t lossPercent = rng.Range(0, 60);
    for (int frame = 0; frame < 200; ++frame) {
      uint32_t indices[5];
      const uint32_t pattern = rng.Next();
      for (int j = 0; j < 5; ++j) {
        indices[j] = push && (pattern >> j & 1u)
                         ? extremes[j][rng.Range(0, 3)]
                         : static_cast<uint32_t>(rng.Range(0, lowvox::kLsfCodebookSizes[j] - 1));
      }
      const int32_t lost = rng.Range(0, 99) < lossPercent ? 1 : 0;
      float lsp[10];
      lowvox::DecodeLsf(state, indices, lsp, lost);
      for (int i = 0; i < 9; ++i) {
        ASSERT_LE(state.previousLsf[i], reach.outHigh[i] + 1e-3) << "element " << i;
        ASSERT_GE(state.previousLsf[i], reach.outLow[i] - 1e-3) << "element " << i;
        if (i > 0) {
          ASSERT_LT(lsp[i], lsp[i - 1]) << "frequencies out of order";
        }
      }
      for (int i = 0; i < 10; ++i) {
        ASSERT_LE(state.predictorMemory[i], reach.memHigh[i] + 1e-3) << "memory " << i;
        ASSERT_GE(state.predictorMemory[i], reach.memLow[i] - 1e-3) << "memory " << i;
      }
      highest = std::max(highest, static_cast<double>(state.previousLsf[8]));
    }
  }
  EXPECT_LT(highest, 4000.0);
}

// --- The trainer ----------------------------------------------------------------------------

const std::string kTrainer = std::string(LOWVOX_BINARY_DIR) + "/tools/lowvox_trainer";

using TrainerResult = lowvox::test::CommandRun;

TrainerResult RunIn(const fs::path& dir, const std::string& args) {
  return lowvox::test::RunCommand("cd '" + dir.string() + "' && " + kTrainer + " " + args);
}

std::string ReadText(const fs::path& path) {
  const std::vector<uint8_t> bytes = lowvox::test::ReadFile(path.string());
  return std::string(bytes.begin(), bytes.end());
}

std::string Fixtures() {
  return "'" + lowvox::test::DataPath("speech_en_us.wav") + "' '" +
         lowvox::test::DataPath("speech_it_it.wav") + "'";
}

class TrainerRun : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() /
            ("lowvox_trainer_test_" + std::to_string(getpid()) + "_" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  void TearDown() override { fs::remove_all(root_); }
  fs::path root_;
};

// Two runs on the same small corpus with the same seed, one single-threaded and one not, in
// different directories: the table sources agree byte for byte below their command line.
TEST_F(TrainerRun, SmallCorpusRunReplaysByteForByte) {
  const std::string options =
      "--seed 7 --lsf-passes 4 --gain-runs 2 --gain-inner 2 --levels 0,-6 --quiet --out-dir .";
  std::vector<std::string> sources[2];
  for (int k = 0; k < 2; ++k) {
    const fs::path dir = root_ / (k == 0 ? "a" : "b");
    fs::create_directories(dir);
    const std::string threads = k == 0 ? " --threads 1 " : " --threads 3 ";
    const TrainerResult run = RunIn(dir, "train " + options + threads + Fixtures());
    ASSERT_EQ(run.exitCode, 0) << run.output;
    EXPECT_NE(run.output.find("LSF spectral distortion on the training files"), std::string::npos)
        << run.output;
    for (const char* name : {"lsf_tables.cpp", "gain_table.cpp"}) {
      const std::string text = ReadText(dir / name);
      const std::size_t firstLine = text.find('\n');
      ASSERT_NE(firstLine, std::string::npos) << name;
      EXPECT_EQ(text.rfind("// Generated by lowvox_trainer", 0), 0u) << name;
      EXPECT_NE(text.substr(0, firstLine).find("lowvox_trainer train " + options + threads),
                std::string::npos)
          << "the first line names the command: " << text.substr(0, firstLine);
      sources[k].push_back(text.substr(firstLine));
    }
  }
  EXPECT_EQ(sources[0][0], sources[1][0]) << "LSF tables differ";
  EXPECT_EQ(sources[0][1], sources[1][1]) << "gain table differs";
}

// Training runs the library's frame step with candidate tables and a gain recorder; with the
// compiled tables handed over that way it must code every frame of both flavors as the reference
// EncodeFrame does.
TEST_F(TrainerRun, ItsEncoderCodesAsTheLibraryDoes) {
  const TrainerResult run = RunIn(root_, "check --quiet " + Fixtures());
  EXPECT_EQ(run.exitCode, 0) << run.output;
}

TEST_F(TrainerRun, ReportGivesDistortionAndBothFlavors) {
  const TrainerResult run = RunIn(root_, "report --quiet " + Fixtures());
  ASSERT_EQ(run.exitCode, 0) << run.output;
  for (const char* line : {"files                        2", "LSF spectral distortion",
                           "segmental SNR, flavor 0", "segmental SNR, flavor 1"}) {
    EXPECT_NE(run.output.find(line), std::string::npos) << line << " in\n" << run.output;
  }
}

// The prompt sets are installed under the bare language name by older packages and under the
// voice's own name by newer ones; both give the same language-named corpus, so the held-out list
// and the split stay the same. A second Italian voice beside the trained one is not taken in.
TEST_F(TrainerRun, CorpusIsNamedByLanguageInEitherDirectoryLayout) {
  const std::string speech = lowvox::test::DataPath("speech_en_us.wav");
  for (const bool voiceNamed : {false, true}) {
    const fs::path root = root_ / (voiceNamed ? "voice-named" : "language-named");
    const char* const dirs[2][3] = {{"en_US", "es_MX", "it_IT"},
                                    {"en_US_f_Allison", "es_MX_f_Allison", "it_IT_m_Carlo"}};
    for (const char* dir : dirs[voiceNamed ? 1 : 0]) {
      fs::create_directories(root / dir / "digits");
      for (int i = 0; i < 10; ++i) {
        fs::copy_file(speech, root / dir / (i < 5 ? "" : "digits") / (std::to_string(i) + ".wav"));
      }
    }
    if (voiceNamed) fs::create_directories(root / "it_IT_f_Menardi");
    const TrainerResult split = RunIn(root_, "split --corpus-root '" + root.string() + "'");
    ASSERT_EQ(split.exitCode, 0) << split.output;
    EXPECT_NE(split.output.find("(3 of 30)"), std::string::npos) << split.output;
    std::vector<std::string> held;
    for (std::size_t at = 0; (at = split.output.find('\n', at)) != std::string::npos;) {
      const std::size_t end = split.output.find('\n', ++at);
      const std::string line = split.output.substr(at, end - at);
      if (!line.empty() && line[0] != '#') held.push_back(line);
    }
    ASSERT_EQ(held.size(), 3u) << split.output;
    EXPECT_EQ(held[0].rfind("en_US/", 0), 0u) << held[0];
    EXPECT_EQ(held[1].rfind("es_MX/", 0), 0u) << held[1];
    EXPECT_EQ(held[2].rfind("it_IT/", 0), 0u) << held[2];
    // The language-named list is read from whichever directory holds the voice.
    const TrainerResult report = RunIn(
        root_, "report --quiet --corpus-root '" + root.string() + "' " + held[0] + " " + held[2]);
    EXPECT_EQ(report.exitCode, 0) << report.output;
    EXPECT_NE(report.output.find("files                        2"), std::string::npos)
        << report.output;
  }
  const TrainerResult none = RunIn(root_, "split --corpus-root '" + root_.string() + "'");
  EXPECT_EQ(none.exitCode, 1);
  EXPECT_NE(none.output.find("no corpus directory for en_US"), std::string::npos) << none.output;
}

TEST_F(TrainerRun, UnreadableInputFailsWithItsName) {
  const TrainerResult run = RunIn(root_, "report --quiet no-such-file.wav");
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_NE(run.output.find("no-such-file.wav"), std::string::npos) << run.output;
}

}  // namespace
