// The command-line tool, driven as a user drives it: tables of invocations with their exit codes,
// the key words of their messages and the files they leave, plus the round trips (files, pipes,
// devices) whose bytes must agree. Failing runs must leave no output file behind, not even a
// partial or temporary one.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sndfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "lowvox/lowvox.h"
#include "output_limits.h"
#include "wav_header.h"
#include "run_command.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

const std::string kTool = std::string(LOWVOX_BINARY_DIR) + "/tools/lowvox";

using ToolRun = lowvox::test::CommandRun;

ToolRun RunTool(const std::string& args) {
  return lowvox::test::RunCommand(kTool + " " + args);
}

void WriteBytes(const fs::path& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

void PutLe(Bytes& w, uint32_t v, int n) {
  for (int i = 0; i < n; ++i) w.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// A canonical PCM WAV file with the given format and a short ramp of samples; dataBytes, when
// given, is what the header declares (possibly more than it holds).
Bytes MakeWav(uint32_t rate, uint16_t channels, uint16_t bits, uint32_t frames,
              int64_t declaredDataBytes = -1) {
  const uint32_t dataBytes = frames * channels * (bits / 8);
  const uint32_t declared =
      declaredDataBytes >= 0 ? static_cast<uint32_t>(declaredDataBytes) : dataBytes;
  Bytes w = {'R', 'I', 'F', 'F'};
  PutLe(w, 36 + declared, 4);
  w.insert(w.end(), {'W', 'A', 'V', 'E', 'f', 'm', 't', ' '});
  PutLe(w, 16, 4);
  PutLe(w, 1, 2);
  PutLe(w, channels, 2);
  PutLe(w, rate, 4);
  PutLe(w, rate * channels * (bits / 8), 4);
  PutLe(w, channels * (bits / 8), 2);
  PutLe(w, bits, 2);
  w.insert(w.end(), {'d', 'a', 't', 'a'});
  PutLe(w, declared, 4);
  for (uint32_t i = 0; i < dataBytes; ++i) w.push_back(static_cast<uint8_t>(i * 37));
  return w;
}

// ---- Ogg pages, to damage streams the way storage and networks do ----

struct Page {
  std::size_t offset, size, bodyOffset;
};

std::vector<Page> OggPages(const Bytes& b) {
  std::vector<Page> pages;
  std::size_t pos = 0;
  while (pos + 27 <= b.size() && std::memcmp(&b[pos], "OggS", 4) == 0) {
    const std::size_t segments = b[pos + 26];
    if (pos + 27 + segments > b.size()) break;
    std::size_t body = 0;
    for (std::size_t i = 0; i < segments; ++i) body += b[pos + 27 + i];
    pages.push_back({pos, 27 + segments + body, pos + 27 + segments});
    pos += 27 + segments + body;
  }
  return pages;
}

// The Ogg page checksum (CRC-32, polynomial 0x04C11DB7, no reflection, initial value 0).
void FixPageCrc(Bytes& b, const Page& page) {
  for (int i = 22; i < 26; ++i) b[page.offset + i] = 0;
  uint32_t crc = 0;
  for (std::size_t i = 0; i < page.size; ++i) {
    crc ^= static_cast<uint32_t>(b[page.offset + i]) << 24;
    for (int k = 0; k < 8; ++k) crc = (crc & 0x80000000u) ? (crc << 1) ^ 0x04C11DB7u : crc << 1;
  }
  for (int i = 0; i < 4; ++i) b[page.offset + 22 + i] = static_cast<uint8_t>(crc >> (8 * i));
}

// The stream with one byte of the identification header (on the first page) changed.
Bytes WithIdByte(Bytes b, std::size_t index, uint8_t value) {
  const Page first = OggPages(b).at(0);
  b[first.bodyOffset + index] = value;
  FixPageCrc(b, first);
  return b;
}

// The stream without pages [from, to).
Bytes WithoutPages(const Bytes& b, std::size_t from, std::size_t to) {
  const std::vector<Page> pages = OggPages(b);
  Bytes out(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(pages.at(from).offset));
  out.insert(out.end(), b.begin() + static_cast<std::ptrdiff_t>(pages.at(to).offset), b.end());
  return out;
}

// An Ogg file's bytes with the stream serial and the page checksums (which cover it) zeroed:
// the serial is random, everything else in a stream depends on the input alone.
Bytes StreamBytes(const std::string& path) {
  Bytes b = lowvox::test::ReadFile(path);
  for (const Page& page : OggPages(b)) {
    for (int i : {14, 15, 16, 17, 22, 23, 24, 25}) b[page.offset + i] = 0;
  }
  return b;
}

// A legacy .lvx file: "LVOX", version 1, flavor, two zero bytes, the sample count (u32 LE),
// then the coded blocks of the samples followed by enough zeros to cover the look-ahead.
Bytes MakeLvx(const std::vector<int16_t>& pcm, int flavor) {
  Bytes out = {'L', 'V', 'O', 'X', 1, static_cast<uint8_t>(flavor), 0, 0};
  PutLe(out, static_cast<uint32_t>(pcm.size()), 4);
  LowvoxEncoder* encoder = lowvox_encoder_create(flavor, nullptr);
  const std::size_t block = static_cast<std::size_t>(lowvox_block_samples(flavor));
  const std::size_t blocks = (pcm.size() + 120 + block - 1) / block;
  std::vector<int16_t> padded(blocks * block, 0);
  std::copy(pcm.begin(), pcm.end(), padded.begin());
  uint8_t coded[64];
  for (std::size_t k = 0; k < blocks; ++k) {
    const int n =
        lowvox_encode(encoder, &padded[k * block], static_cast<int>(block), coded, sizeof coded);
    out.insert(out.end(), coded, coded + n);
  }
  lowvox_encoder_destroy(encoder);
  return out;
}

// 16-bit samples of any file libsndfile reads, with its rate and channel count.
struct Audio {
  int rate = 0, channels = 0;
  std::vector<int16_t> samples;
};
Audio ReadAudio(const std::string& path) {
  Audio a;
  SF_INFO info{};
  SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
  if (f == nullptr) return a;
  a.rate = info.samplerate;
  a.channels = info.channels;
  std::vector<int16_t> buffer(4096 * static_cast<std::size_t>(info.channels));
  sf_count_t n;
  while ((n = sf_readf_short(f, buffer.data(), 4096)) > 0) {
    a.samples.insert(a.samples.end(), buffer.begin(), buffer.begin() + n * info.channels);
  }
  sf_close(f);
  return a;
}

class CliTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(kTool)) GTEST_SKIP() << "the lowvox tool was not built";
    dir_ = fs::temp_directory_path() /
           ("lowvox-cli-" + std::to_string(getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    speech_ = lowvox::test::DataPath("speech_en_us.wav");
  }
  void TearDown() override {
    if (!dir_.empty()) {
      fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::add);
      fs::remove_all(dir_);
    }
  }
  std::string P(const std::string& name) const { return (dir_ / name).string(); }
  // Writes the bundled speech `copies` times over as one 8 kHz WAV file P(name).
  void WriteRepeatedSpeech(const std::string& name, int copies) const {
    const std::vector<int16_t> speech = lowvox::test::ReadWavSamples(speech_);
    Bytes wav = MakeWav(8000, 1, 16, 0);
    for (int copy = 0; copy < copies; ++copy) {
      for (int16_t v : speech) PutLe(wav, static_cast<uint16_t>(v), 2);
    }
    const uint32_t dataBytes = static_cast<uint32_t>(wav.size() - 44);
    for (int i = 0; i < 4; ++i) {
      wav[40 + i] = static_cast<uint8_t>(dataBytes >> (8 * i));
      wav[4 + i] = static_cast<uint8_t>((dataBytes + 36) >> (8 * i));
    }
    WriteBytes(P(name), wav);
  }
  // Runs a shell command line with stdout to `stdoutFile` (empty: discarded) and returns what
  // it printed on stderr.
  static ToolRun RunShellSplit(const std::string& command, const std::string& stdoutFile = "") {
    return lowvox::test::RunCommand("(" + command + " >" +
                                    (stdoutFile.empty() ? std::string("/dev/null") : stdoutFile) +
                                    ") 2>&1");
  }
  // The same for the tool with these arguments.
  static ToolRun RunSplit(const std::string& args, const std::string& stdoutFile = "") {
    return RunShellSplit(kTool + " " + args, stdoutFile);
  }
  // No file other than the inputs, in particular no temporary file, is left in the directory.
  std::string LeftOver(const std::vector<std::string>& inputs) const {
    std::string extra;
    for (const auto& entry : fs::directory_iterator(dir_)) {
      const std::string name = entry.path().filename().string();
      if (std::find(inputs.begin(), inputs.end(), name) == inputs.end()) extra += name + " ";
    }
    return extra;
  }
  fs::path dir_;
  std::string speech_;
};

TEST_F(CliTest, EncodeDecodeAndTranscodeRoundTrip) {
  const std::vector<int16_t> input = lowvox::test::ReadWavSamples(speech_);
  for (int flavor : {0, 1}) {
    const std::string f = std::to_string(flavor);
    ToolRun enc = RunTool("encode -f " + f + " " + speech_ + " " + P("s" + f + ".ogg"));
    ASSERT_EQ(enc.exitCode, 0) << enc.output;
    ToolRun dec = RunTool("decode " + P("s" + f + ".ogg") + " " + P("s" + f + ".wav"));
    ASSERT_EQ(dec.exitCode, 0) << dec.output;
    // The decoded file is aligned with the input and exactly as long.
    EXPECT_EQ(lowvox::test::ReadWavSamples(P("s" + f + ".wav")).size(), input.size());
    ToolRun trans = RunTool("transcode -f " + f + " " + speech_ + " " + P("t" + f + ".wav"));
    ASSERT_EQ(trans.exitCode, 0) << trans.output;
    // Transcoding is encoding then decoding.
    EXPECT_EQ(lowvox::test::ReadFile(P("t" + f + ".wav")),
              lowvox::test::ReadFile(P("s" + f + ".wav")));
    ToolRun lock = RunTool("lockstep -f " + f + " " + speech_);
    EXPECT_EQ(lock.exitCode, 0) << lock.output;
    EXPECT_NE(lock.output.find("agree after every frame"), std::string::npos) << lock.output;
  }
  // The flavor number and the bit rate name the same stream.
  ASSERT_EQ(RunTool("encode -q --bitrate 8.5 " + speech_ + " " + P("b.ogg")).exitCode, 0);
  EXPECT_EQ(StreamBytes(P("b.ogg")), StreamBytes(P("s1.ogg")));
  // Tags go into the comment header, one --comment each, and info lists them.
  ASSERT_EQ(RunTool("encode -q --comment TITLE=Hello --comment ARTIST=Two\\ words " + speech_ +
                    " " + P("tags.ogg"))
                .exitCode,
            0);
  const ToolRun tags = RunTool("info " + P("tags.ogg"));
  EXPECT_NE(tags.output.find("tag:          TITLE=Hello\ntag:          ARTIST=Two words"),
            std::string::npos)
      << tags.output;
  ToolRun info = RunTool("info");
  EXPECT_EQ(info.exitCode, 0);
  EXPECT_NE(info.output.find("flavor 1: 8.5 kbit/s, 144 samples -> 19 bytes"), std::string::npos)
      << info.output;
  EXPECT_NE(info.output.find("postfilter on by default"), std::string::npos) << info.output;
}

TEST_F(CliTest, HelpAndVersionExitZeroAndDocumentTheExitCodes) {
  for (const char* args : {"--help", "-h", "encode --help", "decode -h"}) {
    const ToolRun run = RunTool(args);
    EXPECT_EQ(run.exitCode, 0) << args;
    EXPECT_NE(run.output.find("Usage"), std::string::npos) << args << run.output;
  }
  const ToolRun help = RunTool("--help");
  EXPECT_NE(help.output.find("Exit status"), std::string::npos) << help.output;
  EXPECT_NE(help.output.find("lowvox: --bitrate must be 6.5 or 8.5"), std::string::npos);
  const ToolRun decodeHelp = RunTool("decode --help");
  EXPECT_NE(decodeHelp.output.find("--exact"), std::string::npos);
  EXPECT_NE(decodeHelp.output.find("postfilter"), std::string::npos);
  for (const char* args : {"--version", "-V"}) {
    const ToolRun run = RunTool(args);
    EXPECT_EQ(run.exitCode, 0) << args;
    EXPECT_NE(run.output.find(lowvox_version_string()), std::string::npos) << run.output;
  }
}

// Every way an input, an output or a command line can be wrong: the exit code (1 for the
// command line, 2 for data and files), one line on stderr naming the problem, and nothing
// left behind.
TEST_F(CliTest, BadInputsOutputsAndArgumentsAreRefusedWithAMessageAndNoOutput) {
  ASSERT_EQ(RunTool("encode -q " + speech_ + " " + P("good.ogg")).exitCode, 0);
  const Bytes good = lowvox::test::ReadFile(P("good.ogg"));
  const std::vector<Page> pages = OggPages(good);
  ASSERT_GE(pages.size(), 5u);
  WriteBytes(P("empty.wav"), {});
  const std::string text = "this is not audio\n";
  WriteBytes(P("text.wav"), Bytes(text.begin(), text.end()));
  Bytes wav = MakeWav(8000, 1, 16, 800);
  WriteBytes(P("cut30.wav"), Bytes(wav.begin(), wav.begin() + 30));
  WriteBytes(P("nochannels.wav"), MakeWav(8000, 0, 16, 0));
  WriteBytes(P("rate0.wav"), MakeWav(0, 1, 16, 800));
  // A 1 Hz file of 100 000 frames would be 800 000 samples at 8 kHz: refused at once instead.
  WriteBytes(P("rate1.wav"), MakeWav(1, 1, 16, 100000));
  WriteBytes(P("rate900k.wav"), MakeWav(900000, 1, 16, 800));
  WriteBytes(P("empty.ogg"), {});
  WriteBytes(P("magic.ogg"), WithIdByte(good, 0, 'X'));
  WriteBytes(P("version.ogg"), WithIdByte(good, 8, 9));
  WriteBytes(P("flavor.ogg"), WithIdByte(good, 9, 7));
  WriteBytes(P("blocksize.ogg"), WithIdByte(good, 10, 100));
  WriteBytes(P("cutheader.ogg"),
             Bytes(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(pages[0].size / 2)));
  WriteBytes(P("onlyid.ogg"),
             Bytes(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(pages[1].offset)));
  Bytes lvx = {'L', 'V', 'O', 'X', 9, 0, 0, 0, 0, 0, 0, 0};
  WriteBytes(P("version.lvx"), lvx);
  fs::create_symlink("good.ogg", P("alias.ogg"));
  fs::create_directories(P("subdir"));
  fs::create_directories(P("locked"));
  fs::permissions(P("locked"), fs::perms::owner_read | fs::perms::owner_exec);
  // Root writes into any directory; /proc takes no new files from anyone.
  const std::string unwritable =
      geteuid() == 0 ? "/proc/lowvox-test.ogg" : P("locked") + "/out.ogg";
  const std::vector<std::string> inputs = {
      "good.ogg",    "empty.wav",  "text.wav",      "cut30.wav",     "nochannels.wav",
      "rate0.wav",   "rate1.wav",  "rate900k.wav",  "empty.ogg",     "magic.ogg",
      "version.ogg", "flavor.ogg", "blocksize.ogg", "cutheader.ogg", "onlyid.ogg",
      "version.lvx", "alias.ogg",  "subdir",        "locked"};

  struct Case {
    std::string args;
    int exitCode;
    std::string message;
  };
  const std::string out = " " + P("out.ogg");
  const std::string wavOut = " " + P("out.wav");
  const Case cases[] = {
      {"encode " + P("missing.wav") + out, 2, "cannot open"},
      {"encode " + P("empty.wav") + out, 2, "cannot read"},
      {"encode " + P("text.wav") + out, 2, "cannot read"},
      {"encode " + P("cut30.wav") + out, 2, "cannot read"},
      {"encode " + P("nochannels.wav") + out, 2, "channel"},
      {"encode " + P("rate0.wav") + out, 2, "cannot read"},
      {"encode " + P("rate1.wav") + out, 2, "sample rate 1 Hz is outside 1000..768000"},
      {"encode " + P("rate900k.wav") + out, 2, "outside 1000..768000"},
      {"decode " + P("missing.ogg") + wavOut, 2, "cannot open"},
      {"decode " + P("empty.ogg") + wavOut, 2, "truncated"},
      {"decode " + P("text.wav") + wavOut, 2, "not a lowvox stream"},
      {"decode " + P("magic.ogg") + wavOut, 2, "not a lowvox stream"},
      {"decode " + P("version.ogg") + wavOut, 2, "unsupported stream version"},
      {"decode " + P("version.lvx") + wavOut, 2, "unsupported stream version"},
      {"decode " + P("flavor.ogg") + wavOut, 2, "damaged stream header"},
      {"decode " + P("blocksize.ogg") + wavOut, 2, "damaged stream header"},
      {"decode " + P("cutheader.ogg") + wavOut, 2, "truncated"},
      {"decode " + P("onlyid.ogg") + wavOut, 2, "truncated"},
      {"info " + P("flavor.ogg"), 2, "damaged stream header"},
      {"encode " + speech_ + " " + unwritable, 2, "cannot write"},
      {"encode " + speech_ + " " + P("no-such-dir") + "/out.ogg", 2, "cannot write"},
      {"encode " + speech_ + " " + P("subdir"), 2, "is a directory"},
      {"encode " + P("subdir") + out, 2, "directory"},
      {"decode " + P("good.ogg") + " " + P("good.ogg"), 2, "is the input file"},
      {"encode " + P("text.wav") + " " + P("text.wav"), 2, "is the input file"},
      {"decode " + P("good.ogg") + " " + P("alias.ogg"), 2, "is the input file"},
      {"encode --bitrate 7 " + speech_ + out, 1, "--bitrate must be 6.5 or 8.5"},
      {"encode -f 2 " + speech_ + out, 1, "--flavor must be 0 or 1"},
      {"encode -f 0 --bitrate 8.5 " + speech_ + out, 1, "disagree"},
      {"encode --complexity 9 " + speech_ + out, 1, "--complexity must be"},
      {"encode --complexity=-2 " + speech_ + out, 1, "--complexity must be"},
      {"encode --comment NOEQUALS " + speech_ + out, 1, "KEY=VALUE"},
      {"encode --raw-input " + speech_ + out, 1, "--raw-input needs --rate"},
      {"encode --raw-input --rate 1 --channels 1 " + speech_ + out, 1, "--rate must be"},
      {"encode --raw-input --rate 8000 --channels 0 " + speech_ + out, 1, "--channels must be"},
      {"encode --rate 8000 " + speech_ + out, 1, "--raw-input"},
      {"decode --rate 0 " + P("good.ogg") + wavOut, 1, "--rate must be"},
      {"decode --type nonsense " + P("good.ogg") + wavOut, 1, "unknown output type"},
      {"decode " + P("good.ogg") + " " + P("out.nonsense"), 1, "--type"},
      {"decode --packet-loss 10 " + P("good.ogg") + wavOut, 1, "--seed"},
      {"decode --packet-loss 120 --seed 1 " + P("good.ogg") + wavOut, 1, "--packet-loss must be"},
      {"decode --packet-loss 10 --burst 0 --seed 1 " + P("good.ogg") + wavOut, 1,
       "--burst must be"},
      {"decode --seed 1 " + P("good.ogg") + wavOut, 1, "--packet-loss"},
      {"encode --frobnicate " + speech_ + out, 1, "--frobnicate"},
      {"encode --bitrat 8.5 " + speech_ + out, 1, "did you mean --bitrate?"},
      {"decode --exat " + P("good.ogg") + wavOut, 1, "did you mean --exact?"},
      {"encode --serial -1 " + speech_ + out, 1, "--serial must be"},
      {"decode --raw-input " + P("good.ogg") + wavOut, 1, "--raw-input needs --bitrate"},
      {"decode --bitrate 6.5 " + P("good.ogg") + wavOut, 1, "describe --raw-input"},
      {"encode " + speech_, 1, "needs an input and an output"},
      {"encode -j 2 " + speech_ + out, 1, "-o DIR"},
      {"transcode", 1, "needs an input and an output"},
      {"transcode " + speech_, 1, "needs an input and an output"},
      {"lockstep", 1, "needs one input"},
      {"info " + P("good.ogg") + " " + P("missing.ogg"), 2, "cannot open"},
      {"lockstep " + P("text.wav"), 2, "cannot read"},
      {"transcode " + P("rate1.wav") + wavOut, 2, "outside 1000..768000"},
      {"frobnicate", 1, "unknown command 'frobnicate'"},
      {"", 1, "no command"},
  };
  for (const Case& c : cases) {
    const ToolRun run = RunSplit(c.args);
    EXPECT_EQ(run.exitCode, c.exitCode) << c.args << "\n" << run.output;
    EXPECT_NE(run.output.find(c.message), std::string::npos) << c.args << "\n" << run.output;
    // One line, in the tool's own words.
    EXPECT_EQ(run.output.rfind("lowvox: ", 0), 0u) << c.args << "\n" << run.output;
    EXPECT_EQ(std::count(run.output.begin(), run.output.end(), '\n'), 1) << c.args << "\n"
                                                                         << run.output;
    EXPECT_EQ(LeftOver(inputs), "") << c.args;
  }
  EXPECT_EQ(lowvox::test::ReadFile(P("good.ogg")), good);
}

// Streams that lost pages decode to their full length with the gap concealed; a stream cut
// short decodes what it holds. Both say so on stderr, and info counts what is missing.
TEST_F(CliTest, DamagedStreamsDecodeWhatIsThereAtTheirLength) {
  const std::size_t inputSamples = lowvox::test::ReadWavSamples(speech_).size();
  ASSERT_EQ(RunTool("encode -q -f 1 " + speech_ + " " + P("good.ogg")).exitCode, 0);
  const Bytes good = lowvox::test::ReadFile(P("good.ogg"));
  const std::vector<Page> pages = OggPages(good);
  ASSERT_GE(pages.size(), 6u);  // id, comments, then pages of 56 blocks each
  WriteBytes(P("gap.ogg"), WithoutPages(good, 3, 4));
  Bytes corrupt = good;
  corrupt[pages[3].bodyOffset + 5] ^= 0xFF;  // fails its checksum
  WriteBytes(P("crc.ogg"), corrupt);
  WriteBytes(P("cut.ogg"),
             Bytes(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(pages[3].offset +
                                                                            pages[3].size / 2)));

  ASSERT_EQ(RunTool("decode -q " + P("good.ogg") + " " + P("good.wav")).exitCode, 0);
  const std::vector<int16_t> clean = lowvox::test::ReadWavSamples(P("good.wav"));
  for (const std::string& name : std::vector<std::string>{"gap", "crc"}) {
    const ToolRun run = RunSplit("decode -q " + P(name + ".ogg") + " " + P(name + ".wav"));
    EXPECT_EQ(run.exitCode, 0) << run.output;
    EXPECT_NE(run.output.find("56 frame(s) lost"), std::string::npos) << name << run.output;
    const std::vector<int16_t> decoded = lowvox::test::ReadWavSamples(P(name + ".wav"));
    ASSERT_EQ(decoded.size(), inputSamples) << name;
    // Before the gap the output is the clean decoding, sample for sample; the gap itself is
    // concealed, not silent.
    const std::size_t gapStart = 56 * 144 - 120;
    EXPECT_TRUE(std::equal(decoded.begin(), decoded.begin() + gapStart, clean.begin())) << name;
    double energy = 0;
    for (std::size_t i = gapStart; i < gapStart + 56 * 144; ++i) energy += std::abs(decoded[i]);
    EXPECT_GT(energy, 0.0) << name;
    const ToolRun info = RunTool("info " + P(name + ".ogg"));
    EXPECT_EQ(info.exitCode, 0) << info.output;
    EXPECT_NE(info.output.find("lost frames:  56"), std::string::npos) << info.output;
  }
  const ToolRun cut = RunSplit("decode -q " + P("cut.ogg") + " " + P("cut.wav"));
  EXPECT_EQ(cut.exitCode, 0) << cut.output;
  EXPECT_NE(cut.output.find("cut short"), std::string::npos) << cut.output;
  const std::vector<int16_t> partial = lowvox::test::ReadWavSamples(P("cut.wav"));
  // The whole pages before the cut decode as in the clean stream; the blocks of the cut page
  // that its header announces come out concealed.
  ASSERT_GE(partial.size(), 2 * 56 * 144 - 120);
  EXPECT_LT(partial.size(), inputSamples);
  EXPECT_TRUE(std::equal(partial.begin(), partial.begin() + 56 * 144 - 120, clean.begin()));
  EXPECT_NE(RunTool("info " + P("cut.ogg")).output.find("cut short"), std::string::npos);
}

// The number after `key` in `text`, or -1.
int64_t NumberAfter(const std::string& text, const std::string& key) {
  const std::size_t at = text.find(key);
  if (at == std::string::npos) return -1;
  return std::strtoll(text.c_str() + at + key.size(), nullptr, 10);
}

// A stream cut anywhere: decode and info agree on the duration and on the lost frames, the
// message's counts are what the output holds, lost frames at the cut are concealed (drained at
// the end), and a cut that leaves no audio is an error with nothing written.
TEST_F(CliTest, StreamsCutAnywhereDecodeToWhatInfoReports) {
  for (int flavor : {0, 1}) {
    const std::string f = std::to_string(flavor);
    ASSERT_EQ(RunTool("encode -q -f " + f + " " + speech_ + " " + P("full.ogg")).exitCode, 0);
    const Bytes full = lowvox::test::ReadFile(P("full.ogg"));
    const int framesPerBlock = flavor == 0 ? 2 : 1;
    int noAudio = 0, concealedAtEnd = 0;
    for (std::size_t cut = 97; cut < full.size(); cut += 97) {
      const std::string what = "flavor " + f + " cut at " + std::to_string(cut);
      WriteBytes(P("cut.ogg"),
                 Bytes(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(cut)));
      const ToolRun info = RunTool("info " + P("cut.ogg"));
      const ToolRun dec = RunSplit("decode " + P("cut.ogg") + " " + P("cut.wav"));
      if (info.exitCode != 0) {  // the headers are cut: both refuse
        EXPECT_EQ(info.exitCode, 2) << what << info.output;
        EXPECT_EQ(dec.exitCode, 2) << what << dec.output;
        EXPECT_NE(dec.output.find("truncated"), std::string::npos) << what << dec.output;
        EXPECT_FALSE(fs::exists(P("cut.wav"))) << what;
        continue;
      }
      const std::size_t open = info.output.find("s (", info.output.find("duration:"));
      const int64_t infoSamples = std::strtoll(info.output.c_str() + open + 3, nullptr, 10);
      long long lost = -1, concealed = -1, dropped = -1;
      ASSERT_EQ(std::sscanf(info.output.c_str() + info.output.find("lost frames:"),
                            "lost frames: %lld (%lld concealed, %lld dropped)", &lost, &concealed,
                            &dropped),
                3)
          << info.output;
      EXPECT_EQ(lost, concealed + dropped);
      if (info.output.find("no audio") != std::string::npos) {
        ++noAudio;
        EXPECT_EQ(infoSamples, 0) << what;
        EXPECT_EQ(dec.exitCode, 2) << what << dec.output;
        EXPECT_NE(dec.output.find("no audio"), std::string::npos) << what << dec.output;
        EXPECT_FALSE(fs::exists(P("cut.wav"))) << what;
        // On a pipe too, not a byte: not even a WAV header.
        EXPECT_EQ(RunSplit("decode " + P("cut.ogg") + " -", P("piped.wav")).exitCode, 2) << what;
        EXPECT_EQ(fs::file_size(P("piped.wav")), 0u) << what;
        continue;
      }
      ASSERT_EQ(dec.exitCode, 0) << what << dec.output;
      const std::vector<int16_t> decoded = lowvox::test::ReadWavSamples(P("cut.wav"));
      EXPECT_EQ(static_cast<int64_t>(decoded.size()), infoSamples) << what << info.output;
      EXPECT_EQ(NumberAfter(dec.output, "s ("), infoSamples) << what << dec.output;
      if (lost > 0) {
        EXPECT_NE(dec.output.find(std::to_string(lost) +
                                  " frame(s) lost: " + std::to_string(concealed) + " concealed"),
                  std::string::npos)
            << what << dec.output << info.output;
        if (dropped > 0) {
          EXPECT_NE(dec.output.find(std::to_string(dropped) + " dropped"), std::string::npos)
              << what << dec.output;
        }
        // The concealed frames are in the output: the blocks at the end are not left out.
        EXPECT_GE(static_cast<int64_t>(decoded.size()),
                  concealed * 144 - 144 * framesPerBlock - 120)
            << what;
        ++concealedAtEnd;
      }
      EXPECT_NE(dec.output.find("cut short"), std::string::npos) << what << dec.output;
      fs::remove(P("cut.wav"));
    }
    EXPECT_GT(noAudio, 0);
    EXPECT_GT(concealedAtEnd, 0);
  }
}

TEST_F(CliTest, FilesPipesAndDevicesGiveTheSameBytes) {
  const std::string in = speech_;
  ASSERT_EQ(RunTool("encode -q " + in + " " + P("file.ogg")).exitCode, 0);
  const Bytes ogg = StreamBytes(P("file.ogg"));
  // Standard input and output, and /dev/stdout, carry the same stream.
  ToolRun run = RunSplit("encode - - <" + in, P("pipe.ogg"));
  ASSERT_EQ(run.exitCode, 0) << run.output;
  EXPECT_EQ(StreamBytes(P("pipe.ogg")), ogg);
  run = RunSplit("encode -q " + in + " /dev/stdout | cat", P("devstdout.ogg"));
  ASSERT_EQ(run.exitCode, 0) << run.output;
  EXPECT_EQ(StreamBytes(P("devstdout.ogg")), ogg);
  // Raw PCM input with its format on the command line is the same audio.
  const std::vector<int16_t> pcm = lowvox::test::ReadWavSamples(in);
  Bytes raw;
  for (int16_t s : pcm) PutLe(raw, static_cast<uint16_t>(s), 2);
  WriteBytes(P("speech.raw"), raw);
  ASSERT_EQ(RunTool("encode -q --raw-input --rate 8000 --channels 1 " + P("speech.raw") + " " +
                    P("raw.ogg"))
                .exitCode,
            0);
  EXPECT_EQ(StreamBytes(P("raw.ogg")), ogg);

  // Decoding: a file gets a complete WAV header, a pipe an open-ended one; the samples agree,
  // and so does raw PCM.
  ASSERT_EQ(RunTool("decode -q " + P("file.ogg") + " " + P("file.wav")).exitCode, 0);
  run = RunSplit("decode - - <" + P("file.ogg") + " | cat", P("pipe.wav"));
  ASSERT_EQ(run.exitCode, 0) << run.output;
  const std::vector<int16_t> fromFile = lowvox::test::ReadWavSamples(P("file.wav"));
  ASSERT_EQ(fromFile.size(), pcm.size());
  const Bytes pipeWav = lowvox::test::ReadFile(P("pipe.wav"));
  ASSERT_EQ(pipeWav.size(), 44 + 2 * pcm.size());
  // Open-ended, as sox leaves a header it cannot go back to.
  EXPECT_EQ(std::memcmp(pipeWav.data() + 40, "\x00\xF0\xFF\x7F", 4), 0);
  const Bytes fileWav = lowvox::test::ReadFile(P("file.wav"));
  EXPECT_EQ(Bytes(pipeWav.begin() + 44, pipeWav.end()),
            Bytes(fileWav.end() - static_cast<std::ptrdiff_t>(2 * pcm.size()), fileWav.end()));
  ASSERT_EQ(RunTool("decode -q --raw " + P("file.ogg") + " " + P("file.pcm")).exitCode, 0);
  EXPECT_EQ(lowvox::test::ReadFile(P("file.pcm")), Bytes(pipeWav.begin() + 44, pipeWav.end()));
  // A full pipe round trip: WAV out of one tool into the next.
  ASSERT_EQ(RunTool("encode -q " + P("file.wav") + " " + P("twice.ogg")).exitCode, 0);
  run = RunSplit("decode -q " + P("file.ogg") + " - | " + kTool + " encode -q - -",
                 P("piped-twice.ogg"));
  ASSERT_EQ(run.exitCode, 0) << run.output;
  EXPECT_EQ(StreamBytes(P("piped-twice.ogg")), StreamBytes(P("twice.ogg")));

  // Devices are written, never replaced.
  for (const std::string& args :
       {"encode -q " + in + " /dev/null", "decode -q " + P("file.ogg") + " /dev/null",
        "decode -q " + P("file.ogg") + " /dev/stdout"}) {
    run = RunSplit(args);
    EXPECT_EQ(run.exitCode, 0) << args << run.output;
  }
  struct stat st;
  ASSERT_EQ(stat("/dev/null", &st), 0);
  EXPECT_TRUE(S_ISCHR(st.st_mode));
  ASSERT_EQ(lstat("/dev/stdout", &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  // Only data goes to stdout: the summary goes to stderr.
  run = RunSplit("encode " + in + " " + P("quiet.ogg"), P("stdout.txt"));
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_NE(run.output.find("6.5 kbit/s"), std::string::npos) << run.output;
  EXPECT_TRUE(lowvox::test::ReadFile(P("stdout.txt")).empty());
  EXPECT_EQ(RunSplit("encode -q " + in + " " + P("quiet.ogg")).output, "");
}

// sox on either side of a pipe: what it writes is read as from the file, and what the tool
// writes sox reads without complaint.
TEST_F(CliTest, SoxPipesInterwork) {
  if (lowvox::test::RunCommand("command -v sox").exitCode != 0)
    GTEST_SKIP() << "sox is not installed";
  ASSERT_EQ(RunTool("encode -q " + speech_ + " " + P("file.ogg")).exitCode, 0);
  ToolRun run =
      RunShellSplit("sox " + speech_ + " -t wav - | " + kTool + " encode -q - -", P("sox.ogg"));
  ASSERT_EQ(run.exitCode, 0) << run.output;
  EXPECT_EQ(StreamBytes(P("sox.ogg")), StreamBytes(P("file.ogg")));
  // sox's open-ended header, when it does not know the length either.
  ASSERT_EQ(RunTool("decode -q --raw " + P("file.ogg") + " " + P("file.pcm")).exitCode, 0);
  run = RunShellSplit("cat " + P("file.pcm") +
                          " | sox -V1 -t raw -r 8000 -e signed -b 16 -c 1 - -t wav - | " + kTool +
                          " encode -q - -",
                      P("sox-open.ogg"));
  ASSERT_EQ(run.exitCode, 0) << run.output;
  ASSERT_EQ(RunTool("encode -q --raw-input --rate 8000 --channels 1 " + P("file.pcm") + " " +
                    P("pcm.ogg"))
                .exitCode,
            0);
  EXPECT_EQ(StreamBytes(P("sox-open.ogg")), StreamBytes(P("pcm.ogg")));
  run = RunSplit("decode -q " + P("file.ogg") + " - | sox -t wav - " + P("sox.wav"));
  ASSERT_EQ(run.exitCode, 0) << run.output;
  EXPECT_EQ(run.output, "");  // no warning from sox
  ASSERT_EQ(RunTool("decode -q " + P("file.ogg") + " " + P("file.wav")).exitCode, 0);
  EXPECT_EQ(lowvox::test::ReadWavSamples(P("sox.wav")),
            lowvox::test::ReadWavSamples(P("file.wav")));
}

TEST_F(CliTest, OutputsAreReplacedWhole) {
  // A symlink planted at a predictable temporary name is never followed.
  WriteBytes(P("victim"), {1, 2, 3});
  fs::create_symlink(P("victim"), P("out.ogg.lowvox-tmp"));
  ASSERT_EQ(RunTool("encode -q " + speech_ + " " + P("out.ogg")).exitCode, 0);
  EXPECT_EQ(lowvox::test::ReadFile(P("victim")), Bytes({1, 2, 3}));
  EXPECT_TRUE(fs::is_symlink(P("out.ogg.lowvox-tmp")));
  const Bytes ogg = StreamBytes(P("out.ogg"));
  ASSERT_GT(ogg.size(), 100u);
  // A symlinked output is written through to its target and stays a symlink.
  fs::create_directories(P("real"));
  WriteBytes(P("real/target.ogg"), {9});
  fs::create_symlink("real/target.ogg", P("link.ogg"));
  ASSERT_EQ(RunTool("encode -q " + speech_ + " " + P("link.ogg")).exitCode, 0);
  EXPECT_TRUE(fs::is_symlink(P("link.ogg")));
  EXPECT_EQ(StreamBytes(P("real/target.ogg")), ogg);
  // A FIFO is written in place.
  ASSERT_EQ(mkfifo(P("fifo").c_str(), 0600), 0);
  const ToolRun fifo =
      lowvox::test::RunCommand("(cat " + P("fifo") + " >" + P("from-fifo.ogg") + " &) ; " + kTool +
                               " encode -q " + speech_ + " " + P("fifo") + "; wait");
  EXPECT_EQ(fifo.exitCode, 0) << fifo.output;
  struct stat st;
  ASSERT_EQ(lstat(P("fifo").c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  // An interrupted run leaves nothing: the input arrives slowly through a pipe, and SIGINT
  // comes while the output is still being written.
  const ToolRun interrupted = lowvox::test::RunCommand(
      "cd " + dir_.string() + " && ( (cat " + speech_ + "; sleep 3; cat " + speech_ + ") | " +
      kTool + " encode -q - partial.ogg & sleep 1; kill -INT $!; wait $!; echo status=$? )");
  EXPECT_NE(interrupted.output.find("status=130"), std::string::npos) << interrupted.output;
  for (const auto& entry : fs::directory_iterator(dir_)) {
    EXPECT_EQ(entry.path().filename().string().find("partial"), std::string::npos) << entry.path();
  }
}

TEST_F(CliTest, AnyInputFormatIsConvertedToNarrowbandMono) {
  // 48 kHz stereo FLAC, 1.5 s of two tones, needs no option.
  SF_INFO info{};
  info.samplerate = 48000;
  info.channels = 2;
  info.format = SF_FORMAT_FLAC | SF_FORMAT_PCM_16;
  SNDFILE* f = sf_open(P("tones.flac").c_str(), SFM_WRITE, &info);
  ASSERT_NE(f, nullptr) << sf_strerror(nullptr);
  std::vector<int16_t> frames(2 * 72000);
  for (std::size_t i = 0; i < 72000; ++i) {
    frames[2 * i] = static_cast<int16_t>(8000 * std::sin(2 * M_PI * 440.0 * i / 48000));
    frames[2 * i + 1] = static_cast<int16_t>(8000 * std::sin(2 * M_PI * 700.0 * i / 48000));
  }
  sf_writef_short(f, frames.data(), 72000);
  sf_close(f);
  const ToolRun enc = RunTool("encode -q " + P("tones.flac") + " " + P("tones.ogg"));
  ASSERT_EQ(enc.exitCode, 0) << enc.output;
  const ToolRun info1 = RunTool("info " + P("tones.ogg"));
  EXPECT_NE(info1.output.find("input rate:   48000 Hz"), std::string::npos) << info1.output;
  EXPECT_NE(info1.output.find("12000 samples"), std::string::npos) << info1.output;
  // Decoding follows the extension and resamples on request.
  ASSERT_EQ(RunTool("decode -q --rate 16000 " + P("tones.ogg") + " " + P("tones16k.flac")).exitCode,
            0);
  const Audio back = ReadAudio(P("tones16k.flac"));
  EXPECT_EQ(back.rate, 16000);
  EXPECT_EQ(back.channels, 1);
  EXPECT_NEAR(static_cast<double>(back.samples.size()), 24000.0, 2.0);
  ASSERT_EQ(RunTool("decode -q --type au " + P("tones.ogg") + " " + P("tones.data")).exitCode, 0);
  EXPECT_EQ(ReadAudio(P("tones.data")).samples.size(), 12000u);

  // libsndfile gives no samples of some formats on a pipe: refused, not coded as silence.
  ASSERT_EQ(RunTool("decode -q " + P("tones.ogg") + " " + P("tones.caf")).exitCode, 0);
  ToolRun piped = RunSplit("encode -q - " + P("caf.ogg") + " <" + P("tones.caf"));
  EXPECT_EQ(piped.exitCode, 0) << piped.output;
  piped = RunShellSplit("cat " + P("tones.caf") + " | " + kTool + " encode -q - " + P("caf.ogg"));
  EXPECT_EQ(piped.exitCode, 2) << piped.output;
  EXPECT_NE(piped.output.find("from a pipe"), std::string::npos) << piped.output;
  // An empty headerless input is an empty stream.
  piped = RunShellSplit(": | " + kTool + " encode -q --raw-input --rate 8000 --channels 1 - " +
                        P("none.ogg"));
  EXPECT_EQ(piped.exitCode, 0) << piped.output;
  EXPECT_NE(RunTool("info " + P("none.ogg")).output.find("(0 samples"), std::string::npos);

  // A WAV whose data chunk is shorter than its header says is read, with a warning, from a
  // file and from a pipe.
  WriteBytes(P("short.wav"), MakeWav(8000, 1, 16, 800, 20000));
  for (const std::string& source : {P("short.wav"), "- <" + P("short.wav")}) {
    const ToolRun run = RunSplit("encode -q " + source + " " + P("short.ogg"));
    EXPECT_EQ(run.exitCode, 0) << run.output;
    EXPECT_NE(run.output.find("warning"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("shorter than its header"), std::string::npos) << run.output;
  }
}

TEST_F(CliTest, PacketLossIsSeededAndKeepsTheLength) {
  ASSERT_EQ(RunTool("encode -q " + speech_ + " " + P("s.ogg")).exitCode, 0);
  ASSERT_EQ(RunTool("decode -q " + P("s.ogg") + " " + P("clean.wav")).exitCode, 0);
  const std::string lossy = "decode -q --packet-loss 10 --seed ";
  ASSERT_EQ(RunTool(lossy + "1 " + P("s.ogg") + " " + P("a.wav")).exitCode, 0);
  ASSERT_EQ(RunTool(lossy + "1 " + P("s.ogg") + " " + P("b.wav")).exitCode, 0);
  ASSERT_EQ(RunTool(lossy + "2 " + P("s.ogg") + " " + P("c.wav")).exitCode, 0);
  ASSERT_EQ(RunTool(lossy + "1 --burst 4 " + P("s.ogg") + " " + P("d.wav")).exitCode, 0);
  ASSERT_EQ(
      RunTool("decode -q --packet-loss 0 --seed 1 " + P("s.ogg") + " " + P("none.wav")).exitCode,
      0);
  const Bytes a = lowvox::test::ReadFile(P("a.wav"));
  EXPECT_EQ(a, lowvox::test::ReadFile(P("b.wav")));
  EXPECT_NE(a, lowvox::test::ReadFile(P("c.wav")));
  EXPECT_NE(a, lowvox::test::ReadFile(P("d.wav")));
  EXPECT_NE(a, lowvox::test::ReadFile(P("clean.wav")));
  EXPECT_EQ(lowvox::test::ReadFile(P("none.wav")), lowvox::test::ReadFile(P("clean.wav")));
  for (const char* name : {"a.wav", "c.wav", "d.wav"}) {
    EXPECT_EQ(lowvox::test::ReadFile(P(name)).size(), lowvox::test::ReadFile(P("clean.wav")).size())
        << name;
  }
  // Bursts longer than the decoder rebuilds in one call (256 frames) keep the length too: 48 s
  // of speech, bursts around 128 blocks of two frames.
  WriteRepeatedSpeech("long.wav", 15);
  ASSERT_EQ(RunTool("encode -q " + P("long.wav") + " " + P("long.ogg")).exitCode, 0);
  for (const char* burst : {"127", "128", "129", "200"}) {
    ASSERT_EQ(RunTool("decode -q --packet-loss 40 --burst " + std::string(burst) + " --seed 5 " +
                      P("long.ogg") + " " + P("burst.wav"))
                  .exitCode,
              0);
    EXPECT_EQ(lowvox::test::ReadWavSamples(P("burst.wav")).size(),
              15 * lowvox::test::ReadWavSamples(speech_).size())
        << burst;
  }
  // The summary says how much was dropped.
  const ToolRun run = RunSplit("decode --packet-loss 10 --seed 1 " + P("s.ogg") + " " + P("e.wav"));
  EXPECT_NE(run.output.find("dropped by --packet-loss"), std::string::npos) << run.output;
}

TEST_F(CliTest, LegacyLvxFilesStillDecode) {
  const std::vector<int16_t> pcm = lowvox::test::ReadWavSamples(speech_);
  for (int flavor : {0, 1}) {
    const std::string f = std::to_string(flavor);
    WriteBytes(P("old" + f + ".lvx"), MakeLvx(pcm, flavor));
    // The same blocks in Ogg: the reference search gives the blocks lowvox_encode gives.
    ASSERT_EQ(
        RunTool("encode -q --complexity 0 -f " + f + " " + speech_ + " " + P("new" + f + ".ogg"))
            .exitCode,
        0);
    ASSERT_EQ(RunTool("decode -q " + P("old" + f + ".lvx") + " " + P("old" + f + ".wav")).exitCode,
              0);
    ASSERT_EQ(RunTool("decode -q " + P("new" + f + ".ogg") + " " + P("new" + f + ".wav")).exitCode,
              0);
    EXPECT_EQ(lowvox::test::ReadWavSamples(P("old" + f + ".wav")).size(), pcm.size());
    EXPECT_EQ(lowvox::test::ReadFile(P("old" + f + ".wav")),
              lowvox::test::ReadFile(P("new" + f + ".wav")));
    const ToolRun info = RunTool("info " + P("old" + f + ".lvx"));
    EXPECT_NE(info.output.find("legacy .lvx"), std::string::npos) << info.output;
  }
}

// The fast level, written either way a negative value can be given, codes other blocks than the
// reference search (seen in the exact decodes, the streams' serials being random).
TEST_F(CliTest, FastComplexityIsAccepted) {
  ASSERT_EQ(RunTool("encode -q --complexity 0 " + speech_ + " " + P("ref.ogg")).exitCode, 0);
  ASSERT_EQ(RunTool("decode -q --exact " + P("ref.ogg") + " " + P("ref.wav")).exitCode, 0);
  for (const char* option : {"--complexity -1", "--complexity=-1"}) {
    const ToolRun run = RunSplit("encode -q " + std::string(option) + " " + speech_ + " " +
                                 P("fast.ogg"));
    ASSERT_EQ(run.exitCode, 0) << option << ": " << run.output;
    ASSERT_EQ(RunTool("decode -q --exact " + P("fast.ogg") + " " + P("fast.wav")).exitCode, 0);
    const std::vector<int16_t> fast = lowvox::test::ReadWavSamples(P("fast.wav"));
    EXPECT_EQ(fast.size(), lowvox::test::ReadWavSamples(P("ref.wav")).size()) << option;
    EXPECT_NE(fast, lowvox::test::ReadWavSamples(P("ref.wav"))) << option;
  }
}

TEST_F(CliTest, PostfilterIsOnByDefaultAndExactGivesTheReference) {
  ASSERT_EQ(RunTool("encode -q " + speech_ + " " + P("s.ogg")).exitCode, 0);
  const ToolRun normal = RunSplit("decode " + P("s.ogg") + " " + P("pf.wav"));
  const ToolRun exact = RunSplit("decode --exact " + P("s.ogg") + " " + P("exact.wav"));
  EXPECT_NE(normal.output.find("postfilter on"), std::string::npos) << normal.output;
  EXPECT_NE(exact.output.find("reference output"), std::string::npos) << exact.output;
  // The reference output is what the library's decoder gives with its default options.
  const Bytes ogg = StreamBytes(P("s.ogg"));
  ASSERT_EQ(RunTool("encode -q --raw " + speech_ + " " + P("s.blocks")).exitCode, 0);
  const Bytes blocks = lowvox::test::ReadFile(P("s.blocks"));
  ASSERT_EQ(blocks.size() % 29, 0u);
  LowvoxDecoder* decoder = lowvox_decoder_create(0, nullptr);
  std::vector<int16_t> decoded;
  int16_t out[288];
  for (std::size_t k = 0; k < blocks.size(); k += 29) {
    const int n = lowvox_decode(decoder, &blocks[k], 29, 3u, out, 288);
    decoded.insert(decoded.end(), out, out + n);
  }
  lowvox_decoder_destroy(decoder);
  const std::vector<int16_t> fromTool = lowvox::test::ReadWavSamples(P("exact.wav"));
  ASSERT_EQ(fromTool.size(), lowvox::test::ReadWavSamples(speech_).size());
  EXPECT_TRUE(std::equal(fromTool.begin(), fromTool.end(), decoded.begin() + 120));
}

TEST_F(CliTest, BatchCodesManyFilesAndReportsEachFailure) {
  fs::create_directories(P("in"));
  fs::create_directories(P("out"));
  fs::copy_file(speech_, P("in/one.wav"));
  WriteBytes(P("in/two.wav"), MakeWav(16000, 2, 16, 16000));
  WriteBytes(P("in/bad.wav"), {1, 2, 3});
  ToolRun run = RunSplit("encode -j 3 " + P("in/one.wav") + " " + P("in/two.wav") + " " +
                         P("in/bad.wav") + " " + P("in/missing.wav") + " -o " + P("out"));
  EXPECT_EQ(run.exitCode, 2) << run.output;
  EXPECT_NE(run.output.find("bad.wav"), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("missing.wav"), std::string::npos) << run.output;
  EXPECT_EQ(run.output.find("one.wav"), std::string::npos) << run.output;
  EXPECT_EQ(LeftOver({"in", "out"}), "");
  std::vector<std::string> made;
  for (const auto& e : fs::directory_iterator(P("out")))
    made.push_back(e.path().filename().string());
  std::sort(made.begin(), made.end());
  EXPECT_EQ(made, std::vector<std::string>({"one.ogg", "two.ogg"}));
  // The same bytes as one file at a time.
  ASSERT_EQ(RunTool("encode -q " + P("in/two.wav") + " " + P("two.ogg")).exitCode, 0);
  EXPECT_EQ(StreamBytes(P("out/two.ogg")), StreamBytes(P("two.ogg")));
  run = RunSplit("decode -q -j 2 " + P("out/one.ogg") + " " + P("out/two.ogg") + " -o " + P("in"));
  EXPECT_EQ(run.exitCode, 0) << run.output;
  EXPECT_EQ(lowvox::test::ReadWavSamples(P("in/one.wav")).size(),
            lowvox::test::ReadWavSamples(speech_).size());
}

// The conveniences of the command line: bare blocks decode, tags travel from the input, names
// that say another format get a warning, each command's help is its own, info compares files.
TEST_F(CliTest, CommandLineConveniences) {
  // What encode --raw writes, decode --raw-input reads: the same audio as the Ogg stream, up to
  // the end the bare blocks cannot declare.
  ASSERT_EQ(RunTool("encode -q --raw -f 1 " + speech_ + " " + P("s.blocks")).exitCode, 0);
  ASSERT_EQ(RunTool("encode -q -f 1 " + speech_ + " " + P("s.ogg")).exitCode, 0);
  ASSERT_EQ(
      RunTool("decode -q --raw-input --bitrate 8.5 " + P("s.blocks") + " " + P("raw.wav")).exitCode,
      0);
  ASSERT_EQ(RunTool("decode -q " + P("s.ogg") + " " + P("ogg.wav")).exitCode, 0);
  const std::vector<int16_t> fromBlocks = lowvox::test::ReadWavSamples(P("raw.wav"));
  const std::vector<int16_t> fromOgg = lowvox::test::ReadWavSamples(P("ogg.wav"));
  ASSERT_GE(fromBlocks.size(), fromOgg.size());
  EXPECT_LT(fromBlocks.size(), fromOgg.size() + 144 + 120);
  EXPECT_TRUE(std::equal(fromOgg.begin(), fromOgg.end(), fromBlocks.begin()));
  // A cut block at the end is reported.
  Bytes blocks = lowvox::test::ReadFile(P("s.blocks"));
  blocks.resize(blocks.size() - 5);
  WriteBytes(P("cut.blocks"), blocks);
  ToolRun run = RunSplit("decode -q --raw-input -f 1 " + P("cut.blocks") + " " + P("cut.wav"));
  EXPECT_EQ(run.exitCode, 0) << run.output;
  EXPECT_NE(run.output.find("cut short"), std::string::npos) << run.output;

  // Tags of a FLAC input become the stream's comments; --title replaces the input's title.
  SF_INFO info{};
  info.samplerate = 8000;
  info.channels = 1;
  info.format = SF_FORMAT_FLAC | SF_FORMAT_PCM_16;
  SNDFILE* f = sf_open(P("tagged.flac").c_str(), SFM_WRITE, &info);
  ASSERT_NE(f, nullptr);
  sf_set_string(f, SF_STR_TITLE, "Old title");
  sf_set_string(f, SF_STR_ARTIST, "Some One");
  sf_set_string(f, SF_STR_ALBUM, "Collection");
  const std::vector<int16_t> pcm = lowvox::test::ReadWavSamples(speech_);
  sf_write_short(f, pcm.data(), static_cast<sf_count_t>(pcm.size()));
  sf_close(f);
  ASSERT_EQ(RunTool("encode -q --title New " + P("tagged.flac") + " " + P("tagged.ogg")).exitCode,
            0);
  const ToolRun tags = RunTool("info " + P("tagged.ogg"));
  EXPECT_NE(tags.output.find("tag:          ARTIST=Some One\n"), std::string::npos) << tags.output;
  EXPECT_NE(tags.output.find("tag:          ALBUM=Collection\n"), std::string::npos) << tags.output;
  EXPECT_NE(tags.output.find("tag:          TITLE=New\n"), std::string::npos) << tags.output;
  EXPECT_EQ(tags.output.find("Old title"), std::string::npos) << tags.output;
  ASSERT_EQ(
      RunTool("encode -q --artist X --comment ARTIST=Y " + speech_ + " " + P("two.ogg")).exitCode,
      0);
  const ToolRun two = RunTool("info " + P("two.ogg"));
  EXPECT_NE(two.output.find("ARTIST=Y"), std::string::npos) << two.output;
  EXPECT_NE(two.output.find("ARTIST=X"), std::string::npos) << two.output;

  // A coded stream under an audio format's name is written, with a warning; .ogg gets none.
  for (const std::string name : {"coded.wav", "coded.flac", "coded.raw"}) {
    run = RunSplit("encode -q " + speech_ + " " + P(name));
    EXPECT_EQ(run.exitCode, 0) << run.output;
    EXPECT_NE(run.output.find("warning: '" + P(name) + "': writing an Ogg lowvox stream under a ."),
              std::string::npos)
        << run.output;
  }
  EXPECT_EQ(RunSplit("encode -q " + speech_ + " " + P("coded.ogg")).output, "");
  EXPECT_NE(RunSplit("encode -q --raw " + speech_ + " " + P("blocks.wav"))
                .output.find("bare coded blocks under a .wav name"),
            std::string::npos);

  // .mp3 is MPEG layer III where libsndfile writes it.
  SF_INFO mp3{};
  mp3.samplerate = 8000;
  mp3.channels = 1;
  mp3.format = SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III;
  if (sf_format_check(&mp3)) {
    run = RunSplit("decode -q " + P("s.ogg") + " " + P("s.mp3"));
    ASSERT_EQ(run.exitCode, 0) << run.output;
    SF_INFO back{};
    SNDFILE* m = sf_open(P("s.mp3").c_str(), SFM_READ, &back);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(back.format & SF_FORMAT_TYPEMASK, SF_FORMAT_MPEG);
    sf_close(m);
    // Damaged MPEG input: libmpg123's own notes stay off stderr; lowvox's words only.
    Bytes bad = lowvox::test::ReadFile(P("s.mp3"));
    for (std::size_t i = 600; i + 8 < bad.size(); i += 300) {
      const uint8_t junk[] = {0x00, 0xFF, 0x13, 0x37, 0xAA, 0x55, 0x00, 0x01};
      std::copy(junk, junk + 8, bad.begin() + static_cast<std::ptrdiff_t>(i));
    }
    WriteBytes(P("bad.mp3"), bad);
    Bytes riffx = lowvox::test::ReadFile(P("s.mp3"));
    std::copy_n("RIFX", 4, riffx.begin());
    WriteBytes(P("riffx.wav"), riffx);
    for (const std::string& in : {P("bad.mp3"), P("riffx.wav")}) {
      run = RunSplit("encode -q " + in + " " + P("bad.ogg"));
      EXPECT_EQ(run.output.find("mpg123"), std::string::npos) << run.output;
      EXPECT_EQ(run.output.find("Note:"), std::string::npos) << run.output;
      if (!run.output.empty()) {
        EXPECT_EQ(run.output.rfind("lowvox: ", 0), 0u) << run.output;
      }
    }
  }

  // Each command's help is its own: the exit codes in one line, not the whole footer; the
  // defaults that differ from the library's say why.
  const ToolRun top = RunTool("--help");
  EXPECT_NE(top.output.find("--exact give it"), std::string::npos) << top.output;
  // The commands as the top help lists them: "  NAME   summary" lines under "Subcommands:".
  std::vector<std::string> commands;
  {
    std::istringstream lines(top.output);
    bool listed = false;
    for (std::string line; std::getline(lines, line);) {
      if (line == "Subcommands:") {
        listed = true;
      } else if (listed && line.starts_with("  ") && line.size() > 2 && line[2] != ' ') {
        commands.push_back(line.substr(2, line.find(' ', 2) - 2));
      } else if (listed) {
        break;
      }
    }
  }
  EXPECT_EQ(commands.size(), 5u) << top.output;
  for (const std::string& command : commands) {
    const ToolRun help = RunTool(command + " --help");
    EXPECT_EQ(help.exitCode, 0) << command;
    EXPECT_EQ(help.output.find("lowvox: unknown command 'bogus'"), std::string::npos)
        << command << help.output;
    EXPECT_NE(help.output.find("Exit status"), std::string::npos) << command << help.output;
  }
  EXPECT_NE(RunTool("encode --help").output.find("the library's default (0, the reference search)"),
            std::string::npos);
  EXPECT_NE(RunTool("decode --help").output.find("the library's decoder leaves it off"),
            std::string::npos);

  // info on several files: one report each, or one line each with -q; sizes and overhead.
  run = RunTool("info " + P("s.ogg") + " " + P("tagged.ogg"));
  EXPECT_EQ(run.exitCode, 0) << run.output;
  EXPECT_NE(run.output.find("file:         " + P("s.ogg")), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("file:         " + P("tagged.ogg")), std::string::npos) << run.output;
  const std::string size = std::to_string(fs::file_size(P("s.ogg")));
  EXPECT_NE(run.output.find("size:         " + size + " bytes: "), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("bytes of overhead"), std::string::npos) << run.output;
  run = RunSplit("info -q " + P("s.ogg") + " " + P("missing.ogg") + " " + P("tagged.ogg"),
                 P("info.txt"));
  EXPECT_EQ(run.exitCode, 2);
  EXPECT_NE(run.output.find("cannot open"), std::string::npos) << run.output;
  const Bytes lines = lowvox::test::ReadFile(P("info.txt"));
  const std::string text(lines.begin(), lines.end());
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2) << text;
  EXPECT_EQ(text.rfind(P("s.ogg") + ": 3.", 0), 0u) << text;
  EXPECT_NE(text.find(size + " bytes"), std::string::npos) << text;

  // -o DIR is made when missing, parents and all.
  run = RunSplit("encode -q -j 2 " + P("tagged.flac") + " " + speech_ + " -o " + P("new/coded"));
  EXPECT_EQ(run.exitCode, 0) << run.output;
  EXPECT_TRUE(fs::exists(P("new/coded/tagged.ogg")));
  EXPECT_TRUE(fs::exists(P("new/coded/speech_en_us.ogg")));
}

// Pipes and terminals: formats libsndfile cannot read from a pipe are refused in lowvox's words,
// a closed output pipe ends the run quietly as it ends sox, and binary data never goes to a
// terminal.
TEST_F(CliTest, PipesAndTerminals) {
  ASSERT_EQ(RunTool("encode -q " + speech_ + " " + P("s.ogg")).exitCode, 0);
  ASSERT_EQ(RunTool("decode -q " + P("s.ogg") + " " + P("s.flac")).exitCode, 0);
  ASSERT_EQ(RunTool("decode -q " + P("s.ogg") + " " + P("s.caf")).exitCode, 0);
  for (const char* type : {"flac", "caf"}) {
    const std::string in = P(std::string("s.") + type);
    ToolRun run = RunShellSplit("cat " + in + " | " + kTool + " encode -q - " + P("x.ogg"));
    EXPECT_EQ(run.exitCode, 2) << run.output;
    EXPECT_NE(run.output.find("from a pipe; give it as a file or a redirect"), std::string::npos)
        << run.output;
    EXPECT_EQ(run.output.find("lost sync"), std::string::npos) << run.output;
    EXPECT_EQ(std::count(run.output.begin(), run.output.end(), '\n'), 1) << run.output;
    run = RunSplit("encode -q - " + P("x.ogg") + " <" + in);  // a redirect is a file
    EXPECT_EQ(run.exitCode, 0) << run.output;
  }
  // A reader that stops early: no message, and the status of a process SIGPIPE ended (as sox).
  WriteRepeatedSpeech("long.wav", 20);
  ASSERT_EQ(RunTool("encode -q " + P("long.wav") + " " + P("long.ogg")).exitCode, 0);
  // (Decoding: the 1 MB of audio outgrows the pipe's buffer.)
  for (const std::string& args :
       {"decode " + P("long.ogg") + " -", "decode --raw " + P("long.ogg") + " -",
        "decode --rate 48000 --type au " + P("long.ogg") + " -"}) {
    const ToolRun bash =
        lowvox::test::RunCommand("bash -c '" + kTool + " " + args +
                                 " | head -c 100 >/dev/null; echo status=${PIPESTATUS[0]}'");
    EXPECT_EQ(bash.output, "status=141\n") << args;
  }
  // A terminal as the output, as standard output or by its name: refused, nothing written.
  const int master = posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
    GTEST_SKIP() << "no pseudo-terminal";
  }
  const std::string tty = ptsname(master);
  for (const std::string& args :
       {"encode " + speech_ + " - >" + tty, "decode " + P("s.ogg") + " " + tty,
        "decode --raw " + P("s.ogg") + " - >" + tty}) {
    const ToolRun run = lowvox::test::RunCommand("(" + kTool + " " + args + ")");
    EXPECT_EQ(run.exitCode, 2) << args << run.output;
    EXPECT_NE(run.output.find("is a terminal: not writing binary data to it"), std::string::npos)
        << args << run.output;
  }
  fcntl(master, F_SETFL, O_NONBLOCK);
  char buffer[256];
  EXPECT_LE(read(master, buffer, sizeof buffer), 0);  // nothing reached the terminal
  close(master);
}

// Many outputs at once: an interrupt removes every temporary file, however many are open;
// two inputs whose outputs resolve to one file (a symlink) are refused before anything is
// written; a file root rewrites keeps its owner.
TEST_F(CliTest, BatchOutputsAreCleanedUpAndResolved) {
  fs::create_directories(P("in"));
  fs::create_directories(P("out"));
  // 300 inputs that send a WAV header and a little audio, then stall: every job has its
  // temporary output open when SIGINT comes.
  const Bytes head = MakeWav(8000, 1, 16, 500, 16000);
  WriteBytes(P("head.wav"), head);
  std::string inputs;
  for (int i = 0; i < 300; ++i) {
    const std::string fifo = P("in/" + std::to_string(i) + ".wav");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    inputs += " " + fifo;
  }
  const ToolRun run = lowvox::test::RunCommand(
      "cd " + dir_.string() + " && for f in in/*.wav; do (cat head.wav; sleep 6) >$f & done; " +
      kTool + " encode -q -j 300" + inputs + " -o out & pid=$!; " +
      "for t in $(seq 50); do [ $(ls -A out | wc -l) -ge 300 ] && break; sleep 0.1; done; " +
      "echo open=$(ls -A out | wc -l); kill -INT $pid; wait $pid; echo status=$?; "
      "echo left=$(ls -A out | wc -l); kill $(jobs -p) 2>/dev/null; true");
  EXPECT_NE(run.output.find("open=300\n"), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("status=130\n"), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("left=0\n"), std::string::npos) << run.output;
  for (const auto& entry : fs::directory_iterator(P("out"))) ADD_FAILURE() << entry.path();

  // out/y.ogg is a symlink to out/x.ogg: the inputs x.wav and y.wav would write one file.
  fs::create_directories(P("a"));
  fs::create_directories(P("b"));
  fs::copy_file(speech_, P("a/x.wav"));
  fs::copy_file(speech_, P("b/y.wav"));
  fs::create_symlink("x.ogg", P("out/y.ogg"));
  ToolRun dup = RunSplit("encode -q " + P("a/x.wav") + " " + P("b/y.wav") + " -o " + P("out"));
  EXPECT_EQ(dup.exitCode, 1) << dup.output;
  EXPECT_NE(dup.output.find("two inputs would both be written to"), std::string::npos)
      << dup.output;
  EXPECT_FALSE(fs::exists(P("out/x.ogg")));
  // The same once x.ogg exists (then by device and inode), and through a hard link.
  ASSERT_EQ(RunTool("encode -q " + speech_ + " " + P("out/x.ogg")).exitCode, 0);
  dup = RunSplit("encode -q " + P("a/x.wav") + " " + P("b/y.wav") + " -o " + P("out"));
  EXPECT_EQ(dup.exitCode, 1) << dup.output;
  fs::remove(P("out/y.ogg"));
  fs::create_hard_link(P("out/x.ogg"), P("out/y.ogg"));
  dup = RunSplit("encode -q " + P("a/x.wav") + " " + P("b/y.wav") + " -o " + P("out"));
  EXPECT_EQ(dup.exitCode, 1) << dup.output;

  // Root rewriting another user's file gives it back to that user (as install -p does).
  if (geteuid() != 0) return;
  WriteBytes(P("theirs.ogg"), {1});
  ASSERT_EQ(chown(P("theirs.ogg").c_str(), 12345, 23456), 0);
  ASSERT_EQ(chmod(P("theirs.ogg").c_str(), 0640), 0);
  ASSERT_EQ(RunTool("encode -q " + speech_ + " " + P("theirs.ogg")).exitCode, 0);
  struct stat st;
  ASSERT_EQ(stat(P("theirs.ogg").c_str(), &st), 0);
  EXPECT_GT(st.st_size, 1);
  EXPECT_EQ(st.st_uid, 12345u);
  EXPECT_EQ(st.st_gid, 23456u);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
}

// Ogg serials come from the system's random source: two streams that begin alike (here, the
// same input) differ in it and so can be chained; --serial pins it.
TEST_F(CliTest, SerialsAreRandomUnlessGiven) {
  auto serial = [](const std::string& path) {
    const Bytes b = lowvox::test::ReadFile(path);
    return b.size() < 18 ? 0u
                         : static_cast<uint32_t>(b[14] | b[15] << 8 | b[16] << 16 |
                                                 static_cast<uint32_t>(b[17]) << 24);
  };
  ASSERT_EQ(RunTool("encode -q " + speech_ + " " + P("a.ogg")).exitCode, 0);
  ASSERT_EQ(RunTool("encode -q " + speech_ + " " + P("b.ogg")).exitCode, 0);
  EXPECT_NE(serial(P("a.ogg")), serial(P("b.ogg")));
  EXPECT_EQ(StreamBytes(P("a.ogg")), StreamBytes(P("b.ogg")));
  ASSERT_EQ(RunTool("encode -q --serial 305419896 " + speech_ + " " + P("c.ogg")).exitCode, 0);
  ASSERT_EQ(RunTool("encode -q --serial 305419896 " + speech_ + " " + P("d.ogg")).exitCode, 0);
  EXPECT_EQ(serial(P("c.ogg")), 305419896u);
  EXPECT_EQ(lowvox::test::ReadFile(P("c.ogg")), lowvox::test::ReadFile(P("d.ogg")));
  // Every page of a stream carries its serial.
  const Bytes c = lowvox::test::ReadFile(P("c.ogg"));
  for (const Page& page : OggPages(c)) {
    EXPECT_EQ(std::memcmp(&c[page.offset + 14], "\x78\x56\x34\x12", 4), 0) << page.offset;
  }
}

// Outputs past 4 GiB: WAV files keep room for a ds64 chunk and become RF64 when their sizes
// would not fit RIFF's 32 bits, and stay plain PCM WAV below; the 32-bit containers are refused
// before their sizes would wrap. The header and the limits are checked here directly, so that no
// test writes gigabytes.
TEST_F(CliTest, LargeOutputsNeverGetAWrappedHeader) {
  using lowvox::cli::OutputByteLimit;
  using lowvox::cli::OutputFits;
  const uint64_t fourGiB = uint64_t{1} << 32;
  for (int major : {SF_FORMAT_RF64, SF_FORMAT_W64, SF_FORMAT_CAF, SF_FORMAT_FLAC, SF_FORMAT_RAW}) {
    EXPECT_EQ(OutputByteLimit(major | SF_FORMAT_PCM_16), 0u) << major;
    EXPECT_TRUE(OutputFits(major | SF_FORMAT_PCM_16, 10 * fourGiB)) << major;
  }
  for (int major : {SF_FORMAT_WAV, SF_FORMAT_AIFF, SF_FORMAT_AU, SF_FORMAT_WAVEX}) {
    EXPECT_TRUE(OutputFits(major | SF_FORMAT_PCM_16, fourGiB / 2)) << major;
    EXPECT_FALSE(OutputFits(major | SF_FORMAT_PCM_16, fourGiB - 1)) << major;
    EXPECT_LT(OutputByteLimit(major | SF_FORMAT_PCM_16), fourGiB) << major;
  }
  // The WAV header at the sizes where RIFF's 32 bits end, and far beyond.
  auto le32 = [](const std::vector<uint8_t>& h, std::size_t at) {
    return uint32_t{h[at]} | uint32_t{h[at + 1]} << 8 | uint32_t{h[at + 2]} << 16 |
           uint32_t{h[at + 3]} << 24;
  };
  auto le64 = [&](const std::vector<uint8_t>& h, std::size_t at) {
    return uint64_t{le32(h, at)} | uint64_t{le32(h, at + 4)} << 32;
  };
  using lowvox::cli::WavFileHeader;
  const uint64_t lastPlain = 0xFFFFFFFFu - 72 - 1;  // even, with RIFF's size at 0xFFFFFFFE
  for (const uint64_t data : {uint64_t{0}, uint64_t{2}, lastPlain, lastPlain + 2, 5 * fourGiB}) {
    const std::vector<uint8_t> h = WavFileHeader(48000, data);
    ASSERT_EQ(h.size(), 80u);
    const bool rf64 = data > lastPlain;
    EXPECT_EQ(std::memcmp(h.data(), rf64 ? "RF64" : "RIFF", 4), 0) << data;
    EXPECT_EQ(std::memcmp(h.data() + 12, rf64 ? "ds64" : "JUNK", 4), 0) << data;
    EXPECT_EQ(le32(h, 16), 28u);
    EXPECT_EQ(std::memcmp(h.data() + 48, "fmt ", 4), 0);
    EXPECT_EQ(h[56] | h[57] << 8, 1) << "plain PCM, not the extensible format tag";
    EXPECT_EQ(le32(h, 60), 48000u);
    EXPECT_EQ(std::memcmp(h.data() + 72, "data", 4), 0);
    if (rf64) {
      EXPECT_EQ(le32(h, 4), 0xFFFFFFFFu);
      EXPECT_EQ(le32(h, 76), 0xFFFFFFFFu);
      EXPECT_EQ(le64(h, 20), data + 72) << "ds64 RIFF size";
      EXPECT_EQ(le64(h, 28), data) << "ds64 data size";
      EXPECT_EQ(le64(h, 36), data / 2) << "ds64 sample frames";
    } else {
      EXPECT_EQ(uint64_t{le32(h, 4)}, data + 72);
      EXPECT_EQ(uint64_t{le32(h, 76)}, data);
    }
  }
  // A short WAV output is a plain PCM RIFF WAVE file that readers take as before.
  ASSERT_EQ(RunTool("encode -q " + speech_ + " " + P("s.ogg")).exitCode, 0);
  ASSERT_EQ(RunTool("decode -q " + P("s.ogg") + " " + P("s.wav")).exitCode, 0);
  const Bytes wav = lowvox::test::ReadFile(P("s.wav"));
  ASSERT_GT(wav.size(), 12u);
  EXPECT_EQ(std::memcmp(wav.data(), "RIFF", 4), 0);
  EXPECT_EQ(std::memcmp(wav.data() + 8, "WAVE", 4), 0);
  ASSERT_GT(wav.size(), 80u);
  EXPECT_EQ(wav[56] | wav[57] << 8, 1);
  EXPECT_EQ(std::memcmp(wav.data() + 72, "data", 4), 0);
  EXPECT_EQ(uint64_t{le32(wav, 76)}, wav.size() - 80);
  const Audio back = ReadAudio(P("s.wav"));
  EXPECT_EQ(back.samples.size(), lowvox::test::ReadWavSamples(speech_).size());
  EXPECT_EQ(back.samples, lowvox::test::ReadWavSamples(P("s.wav")));
}

// Chained streams (cat a.ogg b.ogg): every link decodes, each with its own flavor, to what it
// decodes to alone; a link of another codec is skipped with a warning; info reports each link.
TEST_F(CliTest, ChainedStreamsDecodeEveryLink) {
  ASSERT_EQ(RunTool("encode -q -f 0 " + speech_ + " " + P("a.ogg")).exitCode, 0);
  ASSERT_EQ(RunTool("encode -q -f 1 --title B " + speech_ + " " + P("b.ogg")).exitCode, 0);
  ASSERT_EQ(RunTool("decode -q " + P("a.ogg") + " " + P("a.wav")).exitCode, 0);
  ASSERT_EQ(RunTool("decode -q " + P("b.ogg") + " " + P("b.wav")).exitCode, 0);
  // An Ogg Vorbis link between them, where libsndfile writes Vorbis.
  SF_INFO vorbis{};
  vorbis.samplerate = 8000;
  vorbis.channels = 1;
  vorbis.format = SF_FORMAT_OGG | SF_FORMAT_VORBIS;
  const bool withVorbis = sf_format_check(&vorbis) != 0;
  if (withVorbis) {
    SNDFILE* f = sf_open(P("v.ogg").c_str(), SFM_WRITE, &vorbis);
    ASSERT_NE(f, nullptr);
    const std::vector<int16_t> pcm = lowvox::test::ReadWavSamples(speech_);
    sf_write_short(f, pcm.data(), static_cast<sf_count_t>(pcm.size()));
    sf_close(f);
  }
  Bytes chain = lowvox::test::ReadFile(P("a.ogg"));
  if (withVorbis) {
    const Bytes v = lowvox::test::ReadFile(P("v.ogg"));
    chain.insert(chain.end(), v.begin(), v.end());
  }
  const Bytes b = lowvox::test::ReadFile(P("b.ogg"));
  chain.insert(chain.end(), b.begin(), b.end());
  WriteBytes(P("chain.ogg"), chain);

  const ToolRun run = RunSplit("decode " + P("chain.ogg") + " " + P("chain.wav"));
  ASSERT_EQ(run.exitCode, 0) << run.output;
  std::vector<int16_t> expected = lowvox::test::ReadWavSamples(P("a.wav"));
  const std::vector<int16_t> second = lowvox::test::ReadWavSamples(P("b.wav"));
  expected.insert(expected.end(), second.begin(), second.end());
  EXPECT_EQ(lowvox::test::ReadWavSamples(P("chain.wav")), expected);
  EXPECT_NE(run.output.find("chained links"), std::string::npos) << run.output;
  if (withVorbis) {
    EXPECT_NE(run.output.find("link 2: not a lowvox stream; skipped"), std::string::npos)
        << run.output;
  }
  const ToolRun info = RunTool("info " + P("chain.ogg"));
  EXPECT_EQ(info.exitCode, 0) << info.output;
  EXPECT_NE(
      info.output.find("links:        2 chained, " + std::to_string(expected.size() / 8000) + "."),
      std::string::npos)
      << info.output;
  EXPECT_NE(info.output.find("(" + std::to_string(expected.size()) + " samples"), std::string::npos)
      << info.output;
  EXPECT_NE(info.output.find("flavor:       1 (8.5 kbit/s"), std::string::npos) << info.output;
  EXPECT_NE(info.output.find("tag:          TITLE=B"), std::string::npos) << info.output;
  EXPECT_NE(RunTool("info -q " + P("chain.ogg")).output.find("2 chained links"), std::string::npos);
}

// Hostile and damaged streams (the stream reader's seed corpus): decode and info agree on the
// length; pages each claiming a 599 s gap cost no more than the concealment budget allows; a
// real 60 s gap keeps its timing; a damaged page costs only its own blocks.
TEST_F(CliTest, HostileStreamsCostBoundedOutputAndAgreeWithInfo) {
  const fs::path corpus =
      fs::path(lowvox::test::DataPath("speech_en_us.wav")).parent_path().parent_path() / "fuzz" /
      "corpus" / "stream_reader_fuzzer";
  struct Case {
    std::string file;
    double minSeconds, maxSeconds;
    std::string message;
  };
  const Case cases[] = {
      // 100 pages of one block each: at most 120 s plus 4 times the audio could be concealed.
      {"ogg_granule_bomb", 0.5, 120.0 + 5 * 100 * 144 / 8000.0, "discontinuity"},
      {"ogg_gap_60s", 60.0, 70.0, "concealed"},
      {"ogg_segment_count_flipped", 6.0, 6.1, "56 frame(s) lost: 56 concealed"},
      {"ogg_body_past_end", 6.0, 6.1, "56 frame(s) lost: 56 concealed"},
      {"ogg_sequence_jump", 6.0, 6.1, "1 gap(s)"},
  };
  for (const Case& c : cases) {
    const std::string in = (corpus / c.file).string();
    if (!fs::exists(in)) {
      ADD_FAILURE() << "missing seed " << in;
      continue;
    }
    const ToolRun info = RunTool("info " + in);
    const ToolRun dec = RunSplit("decode " + in + " " + P("out.wav"));
    ASSERT_EQ(dec.exitCode, 0) << c.file << dec.output;
    const std::vector<int16_t> decoded = lowvox::test::ReadWavSamples(P("out.wav"));
    const std::size_t open = info.output.find("s (", info.output.find("duration:"));
    EXPECT_EQ(static_cast<int64_t>(decoded.size()),
              std::strtoll(info.output.c_str() + open + 3, nullptr, 10))
        << c.file << info.output;
    EXPECT_GE(decoded.size() / 8000.0, c.minSeconds) << c.file;
    EXPECT_LE(decoded.size() / 8000.0, c.maxSeconds) << c.file;
    EXPECT_NE(dec.output.find(c.message), std::string::npos) << c.file << dec.output;
  }
  const ToolRun bomb = RunTool("info " + (corpus / "ogg_granule_bomb").string());
  EXPECT_NE(bomb.output.find("discontinuity(ies): gaps beyond the concealment budget"),
            std::string::npos)
      << bomb.output;
}

}  // namespace
