// The command-line tool: a table of invocations with their exit codes, messages and outputs.
// Failing runs must leave no output file behind, not even a partial one.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "run_command.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;

const std::string kTool = std::string(LOWVOX_BINARY_DIR) + "/tools/lowvox";

using ToolRun = lowvox::test::CommandRun;

ToolRun RunTool(const std::string& args) { return lowvox::test::RunCommand(kTool + " " + args); }

void WriteBytes(const fs::path& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// A canonical PCM WAV file with the given format and a short ramp of samples.
std::vector<uint8_t> MakeWav(uint32_t rate, uint16_t channels, uint16_t bits, uint32_t frames) {
  const uint32_t dataBytes = frames * channels * (bits / 8);
  std::vector<uint8_t> w;
  auto put = [&](uint32_t v, int n) {
    for (int i = 0; i < n; ++i) w.push_back(static_cast<uint8_t>(v >> (8 * i)));
  };
  w.insert(w.end(), {'R', 'I', 'F', 'F'});
  put(36 + dataBytes, 4);
  w.insert(w.end(), {'W', 'A', 'V', 'E', 'f', 'm', 't', ' '});
  put(16, 4);
  put(1, 2);
  put(channels, 2);
  put(rate, 4);
  put(rate * channels * (bits / 8), 4);
  put(channels * (bits / 8), 2);
  put(bits, 2);
  w.insert(w.end(), {'d', 'a', 't', 'a'});
  put(dataBytes, 4);
  for (uint32_t i = 0; i < dataBytes; ++i) w.push_back(static_cast<uint8_t>(i * 37));
  return w;
}

class CliTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(kTool)) GTEST_SKIP() << "the lowvox tool was not built";
    dir_ = fs::temp_directory_path() / ("lowvox-cli-" + std::to_string(getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  void TearDown() override {
    if (!dir_.empty()) fs::remove_all(dir_);
  }
  std::string P(const std::string& name) const { return (dir_ / name).string(); }
  // No file other than the inputs, in particular no temporary file, is left in the directory.
  bool OnlyInputsLeft(const std::vector<std::string>& inputs) const {
    for (const auto& entry : fs::directory_iterator(dir_)) {
      const std::string name = entry.path().filename().string();
      if (std::find(inputs.begin(), inputs.end(), name) == inputs.end()) return false;
    }
    return true;
  }
  fs::path dir_;
};

TEST_F(CliTest, EncodeDecodeAndTranscodeRoundTrip) {
  const std::string speech = lowvox::test::DataPath("speech_en_us.wav");
  for (int flavor : {0, 1}) {
    const std::string f = std::to_string(flavor);
    ToolRun enc = RunTool("encode -f " + f + " " + speech + " " + P("s" + f + ".lvx"));
    ASSERT_EQ(enc.exitCode, 0) << enc.output;
    const auto bytes = fs::file_size(P("s" + f + ".lvx"));
    const std::size_t samples = lowvox::test::ReadWavSamples(speech).size();
    const std::size_t block = flavor == 0 ? 288 : 144, blockBytes = flavor == 0 ? 29 : 19;
    EXPECT_EQ(bytes, 12 + (samples + 120 + block - 1) / block * blockBytes);
    ToolRun dec = RunTool("decode " + P("s" + f + ".lvx") + " " + P("s" + f + ".wav"));
    ASSERT_EQ(dec.exitCode, 0) << dec.output;
    EXPECT_EQ(lowvox::test::ReadWavSamples(P("s" + f + ".wav")).size(), samples);
    ToolRun trans = RunTool("transcode -f " + f + " " + speech + " " + P("t" + f + ".wav"));
    ASSERT_EQ(trans.exitCode, 0) << trans.output;
    // Transcoding is encoding then decoding.
    EXPECT_EQ(lowvox::test::ReadFile(P("t" + f + ".wav")), lowvox::test::ReadFile(P("s" + f + ".wav")));
    ToolRun lock = RunTool("lockstep -f " + f + " " + speech);
    EXPECT_EQ(lock.exitCode, 0) << lock.output;
    EXPECT_NE(lock.output.find("agree after every frame"), std::string::npos) << lock.output;
  }
  ToolRun info = RunTool("info");
  EXPECT_EQ(info.exitCode, 0);
  EXPECT_NE(info.output.find("flavor 1: 144 samples -> 19 bytes"), std::string::npos) << info.output;
}

TEST_F(CliTest, BadInputIsRefusedWithAMessageAndNoOutput) {
  WriteBytes(P("stereo.wav"), MakeWav(8000, 2, 16, 800));
  WriteBytes(P("wide.wav"), MakeWav(16000, 1, 16, 1600));
  WriteBytes(P("garbage.wav"), std::vector<uint8_t>(300, 0x5A));
  WriteBytes(P("empty.lvx"), {});
  WriteBytes(P("notlvx.lvx"), std::vector<uint8_t>(100, 0x11));
  std::vector<uint8_t> header = {'L', 'V', 'O', 'X', 1, 1, 0, 0, 100, 0, 0, 0};
  std::vector<uint8_t> partial = header;
  partial.resize(header.size() + 19 + 7, 0);  // one block and 7 stray bytes
  WriteBytes(P("partial.lvx"), partial);
  std::vector<uint8_t> overclaim = header;
  overclaim[8] = 0xFF;
  overclaim[9] = 0xFF;
  overclaim.resize(header.size() + 19 * 2, 0);  // claims 65535 samples, holds two blocks
  WriteBytes(P("overclaim.lvx"), overclaim);
  std::vector<uint8_t> version = header;
  version[4] = 9;
  WriteBytes(P("version.lvx"), version);
  std::vector<uint8_t> flavor = header;
  flavor[5] = 2;
  WriteBytes(P("flavor.lvx"), flavor);
  const std::vector<std::string> inputs = {"stereo.wav", "wide.wav",  "garbage.wav",
                                           "empty.lvx",  "notlvx.lvx", "partial.lvx",
                                           "overclaim.lvx", "version.lvx", "flavor.lvx"};

  struct Case {
    std::string args;
    std::string message;
  };
  const Case cases[] = {
      {"encode " + P("missing.wav") + " " + P("out.lvx"), "cannot open"},
      {"encode " + P("stereo.wav") + " " + P("out.lvx"), "8000 Hz mono"},
      {"encode " + P("wide.wav") + " " + P("out.lvx"), "16000 Hz"},
      {"encode " + P("garbage.wav") + " " + P("out.lvx"), "cannot open"},
      {"transcode " + P("stereo.wav") + " " + P("out.wav"), "--resample"},
      {"decode " + P("missing.lvx") + " " + P("out.wav"), "cannot open"},
      {"decode " + P("empty.lvx") + " " + P("out.wav"), "not a lowvox stream"},
      {"decode " + P("notlvx.lvx") + " " + P("out.wav"), "not a lowvox stream"},
      {"decode " + P("partial.lvx") + " " + P("out.wav"), "truncated"},
      {"decode " + P("overclaim.lvx") + " " + P("out.wav"), "truncated"},
      {"decode " + P("version.lvx") + " " + P("out.wav"), "version"},
      {"decode " + P("flavor.lvx") + " " + P("out.wav"), "invalid stream header"},
      {"encode -f 2 " + P("wide.wav") + " " + P("out.lvx"), "not in range"},
      {"encode " + P("wide.wav"), "required"},
      {"frobnicate", "subcommand"},
      {"", "subcommand"},
      {"encode --resample " + P("wide.wav") + " " + P("no-such-dir") + "/out.lvx", "cannot write"},
  };
  for (const Case& c : cases) {
    const ToolRun run = RunTool(c.args);
    EXPECT_NE(run.exitCode, 0) << c.args;
    EXPECT_NE(run.exitCode, -1) << c.args << " did not exit normally";
    EXPECT_NE(run.output.find(c.message), std::string::npos) << c.args << "\n" << run.output;
    EXPECT_TRUE(OnlyInputsLeft(inputs)) << c.args;
  }
}

TEST_F(CliTest, ResampleConvertsOtherRatesAndChannels) {
  WriteBytes(P("stereo16k.wav"), MakeWav(16000, 2, 16, 16000));
  const ToolRun run = RunTool("transcode --resample -f 1 " + P("stereo16k.wav") + " " + P("out.wav"));
  ASSERT_EQ(run.exitCode, 0) << run.output;
  const std::size_t n = lowvox::test::ReadWavSamples(P("out.wav")).size();
  EXPECT_NEAR(static_cast<double>(n), 8000.0, 16.0);
}

}  // namespace
