#include "commands.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <memory>
#include <set>
#include <thread>

#include "audio_output.h"
#include "errors.h"
#include "lowvox/lowvox.h"
#include "lowvox/stream.h"
#include "progress.h"
#include "safe_output.h"
#include "stream_formats.h"

namespace lowvox::cli {

namespace {

// Room for one lowvox_decode call: the decoder writes at most this many frames per call, the
// rebuilt lost frames included.
constexpr int kMaxDecodeFrames = 256;

// An input file descriptor: standard input for "-".
class InputFile {
 public:
  explicit InputFile(const std::string& path) : name_(path) {
    if (path == "-") {
      fd_ = STDIN_FILENO;
      return;
    }
    fd_ = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) throw DataError("cannot open " + Quoted(path) + ": " + std::strerror(errno));
    owned_ = true;
    struct stat st;
    if (fstat(fd_, &st) == 0) {
      if (S_ISDIR(st.st_mode)) {
        close(fd_);
        owned_ = false;
        throw DataError("cannot read " + Quoted(path) + ": it is a directory");
      }
      if (S_ISREG(st.st_mode)) size_ = static_cast<int64_t>(st.st_size);
    }
  }
  ~InputFile() {
    if (owned_) close(fd_);
  }
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;
  int fd() const { return fd_; }
  int64_t size() const { return size_; }  // -1 when not a regular file

 private:
  std::string name_;
  int fd_ = -1;
  bool owned_ = false;
  int64_t size_ = -1;
};

const char* BitrateName(int flavor) {
  return flavor == LOWVOX_FLAVOR_6500 ? "6.5 kbit/s" : "8.5 kbit/s";
}

std::string Seconds(double s) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2f s", s);
  return text;
}

std::string Speed(double x) {
  char text[32];
  std::snprintf(text, sizeof text, "%.0fx realtime", x);
  return text;
}

std::unique_ptr<AudioInput> OpenAudio(const InputFile& file, const std::string& name,
                                      const EncodeSettings& settings) {
  return AudioInput::OpenFd(file.fd(), name, settings.rawInput,
                            [](const std::string& text) { Warning(text); });
}

double DeclaredSeconds(const AudioInput& audio) {
  return audio.declared_frames() >= 0
             ? static_cast<double>(audio.declared_frames()) / audio.input_rate()
             : -1.0;
}

struct EncoderDeleter {
  void operator()(LowvoxEncoder* e) const { lowvox_encoder_destroy(e); }
};
struct DecoderDeleter {
  void operator()(LowvoxDecoder* d) const { lowvox_decoder_destroy(d); }
};

std::unique_ptr<LowvoxEncoder, EncoderDeleter> MakeEncoder(int flavor, int complexity) {
  LowvoxEncoderOptions options;
  lowvox_encoder_options_init(&options);
  options.complexity = complexity;
  int error = LOWVOX_OK;
  std::unique_ptr<LowvoxEncoder, EncoderDeleter> encoder(
      lowvox_encoder_create_with_options(flavor, &options, &error));
  if (!encoder)
    throw DataError(std::string("cannot create the encoder: ") + lowvox_strerror(error));
  return encoder;
}

std::unique_ptr<LowvoxDecoder, DecoderDeleter> MakeDecoder(int flavor, int postfilter) {
  LowvoxDecoderOptions options;
  lowvox_decoder_options_init(&options);
  options.postfilter = postfilter;
  int error = LOWVOX_OK;
  std::unique_ptr<LowvoxDecoder, DecoderDeleter> decoder(
      lowvox_decoder_create_with_options(flavor, &options, &error));
  if (!decoder)
    throw DataError(std::string("cannot create the decoder: ") + lowvox_strerror(error));
  return decoder;
}

// Reads the input block by block and codes it; the input is followed by zeros until the last
// input sample has passed the encoder's look-ahead and the last block is full. Returns the
// number of input samples (at 8 kHz).
template <typename OnBlock>
uint64_t EncodeAudio(AudioInput& audio, int flavor, int complexity, Progress& progress,
                     OnBlock onBlock) {
  auto encoder = MakeEncoder(flavor, complexity);
  const int blockSamples = lowvox_block_samples(flavor);
  const int blockBytes = lowvox_block_bytes(flavor);
  std::vector<int16_t> pcm(static_cast<std::size_t>(blockSamples));
  uint8_t block[64];
  uint64_t samples = 0;
  uint64_t coded = 0;
  bool ended = false;
  while (!ended || coded < samples + LOWVOX_PRESKIP) {
    std::size_t got = 0;
    if (!ended) {
      got = audio.Read(pcm);
      samples += got;
      ended = got < pcm.size();
    }
    std::fill(pcm.begin() + static_cast<std::ptrdiff_t>(got), pcm.end(), int16_t{0});
    if (ended && got == 0 && coded >= samples + LOWVOX_PRESKIP) break;
    const int n = lowvox_encode(encoder.get(), pcm.data(), blockSamples, block, sizeof block);
    if (n != blockBytes) throw DataError(std::string("encoder failed: ") + lowvox_strerror(n));
    coded += static_cast<uint64_t>(blockSamples);
    onBlock(block, blockBytes);
    const double fraction = audio.declared_frames() > 0
                                ? static_cast<double>(audio.frames_read()) /
                                      static_cast<double>(audio.declared_frames())
                                : -1.0;
    progress.Update(static_cast<double>(samples) / kCodecRate, fraction);
  }
  return samples;
}

// Decodes coded blocks to the output, aligned with the encoder's input: the first preSkip
// samples are dropped, lost blocks are concealed, and the end is trimmed (or padded) to the
// length the stream declares.
class BlockDecoder {
 public:
  BlockDecoder(int flavor, int postfilter, int preSkip, AudioOutput& output)
      : decoder_(MakeDecoder(flavor, postfilter)),
        framesPerBlock_(lowvox_block_samples(flavor) / LOWVOX_FRAME_SAMPLES),
        blockSamples_(lowvox_block_samples(flavor)),
        blockBytes_(lowvox_block_bytes(flavor)),
        toSkip_(preSkip),
        preSkip_(preSkip),
        output_(output),
        pcm_(static_cast<std::size_t>(kMaxDecodeFrames) * LOWVOX_FRAME_SAMPLES) {}

  void Add(const uint8_t* block, bool lost) {
    ++blocks_;
    if (lost) {
      lostFrames_ += framesPerBlock_;
      // The decoder only counts the loss now; it rebuilds the frames when the next good block
      // comes.
      lowvox_decode(decoder_.get(), block, blockBytes_, 0u, pcm_.data(),
                    static_cast<int>(pcm_.size()));
      return;
    }
    const int pending = lowvox_decoder_pending_lost_frames(decoder_.get());
    const int n = lowvox_decode(decoder_.get(), block, blockBytes_, (1u << framesPerBlock_) - 1u,
                                pcm_.data(), static_cast<int>(pcm_.size()));
    if (n < 0) throw DataError(std::string("decoder failed: ") + lowvox_strerror(n));
    // The decoder drops the oldest pending lost frames when a gap is longer than one call's room
    // (and keeps a good frame that found no room as lost, still pending): silence takes the
    // place of the dropped ones so that what follows stays aligned.
    const int stillPending = lowvox_decoder_pending_lost_frames(decoder_.get());
    const int64_t due =
        (static_cast<int64_t>(pending) + framesPerBlock_ - stillPending) * LOWVOX_FRAME_SAMPLES;
    if (n < due) KeepSilence(due - n);
    Keep(pcm_.data(), n);
    EmitAllBut(blockSamples_);
  }

  // declared: the samples the stream declares after the pre-skip, or -1 when unknown.
  void Finish(int64_t declared) {
    if (declared >= 0) {
      // Never more than the blocks account for, so a damaged length field costs nothing.
      const int64_t accounted = std::max<int64_t>(0, blocks_ * blockSamples_ - preSkip_);
      const int64_t target = std::min(declared, accounted);
      const int64_t keep = std::max<int64_t>(
          0, std::min<int64_t>(static_cast<int64_t>(held_.size()), target - emitted_));
      held_.resize(static_cast<std::size_t>(keep));
      Emit(held_.size());
      WriteZeros(target - emitted_);
    } else {
      Emit(held_.size());
    }
  }

  int64_t lost_frames() const { return lostFrames_; }
  int64_t samples() const { return emitted_; }
  int64_t blocks() const { return blocks_; }

 private:
  // Appends decoded samples after the pre-skip.
  void Keep(const int16_t* samples, int64_t n) {
    const int64_t skip = std::min<int64_t>(toSkip_, n);
    toSkip_ -= skip;
    held_.insert(held_.end(), samples + skip, samples + n);
  }
  // Silence in place of dropped frames, written straight out (a gap can be minutes long): what
  // was held back goes first, since more blocks have come.
  void KeepSilence(int64_t n) {
    const int64_t skip = std::min<int64_t>(toSkip_, n);
    toSkip_ -= skip;
    n -= skip;
    Emit(held_.size());
    WriteZeros(n);
  }
  void WriteZeros(int64_t n) {
    static const int16_t kZeros[4096] = {};
    while (n > 0) {
      const int64_t chunk = std::min<int64_t>(n, 4096);
      output_.Write(std::span<const int16_t>(kZeros, static_cast<std::size_t>(chunk)));
      emitted_ += chunk;
      n -= chunk;
    }
  }
  // The end trim is less than one block, so everything but the newest block can go out now.
  void EmitAllBut(int64_t keep) {
    if (static_cast<int64_t>(held_.size()) > keep)
      Emit(held_.size() - static_cast<std::size_t>(keep));
  }
  void Emit(std::size_t n) {
    output_.Write(std::span<const int16_t>(held_.data(), n));
    held_.erase(held_.begin(), held_.begin() + static_cast<std::ptrdiff_t>(n));
    emitted_ += static_cast<int64_t>(n);
  }

  std::unique_ptr<LowvoxDecoder, DecoderDeleter> decoder_;
  int framesPerBlock_, blockSamples_, blockBytes_;
  int64_t toSkip_, preSkip_;
  AudioOutput& output_;
  std::vector<int16_t> pcm_;
  std::vector<int16_t> held_;
  int64_t emitted_ = 0, blocks_ = 0, lostFrames_ = 0;
};

// A seeded drop pattern over coded blocks: with burst length B, each block outside a burst
// starts one with the probability that makes the long-run share of lost blocks `percent`.
class LossPattern {
 public:
  explicit LossPattern(const PacketLoss& loss) : burst_(loss.burst), state_(loss.seed) {
    const double f = loss.percent / 100.0;
    start_ = f >= 1.0 ? 1.0 : f / (f + loss.burst * (1.0 - f));
  }
  bool NextLost() {
    if (remaining_ > 0) {
      --remaining_;
      return true;
    }
    if (Uniform() < start_) {
      remaining_ = burst_ - 1;
      return true;
    }
    return false;
  }

 private:
  // splitmix64: the same numbers on every platform.
  double Uniform() {
    uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    z ^= z >> 31;
    return static_cast<double>(z >> 11) * (1.0 / 9007199254740992.0);
  }
  int burst_;
  int remaining_ = 0;
  double start_;
  uint64_t state_;
};

std::string DamageText(const LowvoxStreamDamage& d) {
  std::string text;
  if (d.gaps > 0) text += std::to_string(d.gaps) + " gap(s)";
  if (d.damagedPages > 0)
    text += (text.empty() ? "" : ", ") + std::to_string(d.damagedPages) + " damaged page(s)";
  if (d.truncated) text += (text.empty() ? "" : ", ") + std::string("stream cut short");
  return text;
}

// The decoder's output stage: the reference output with --exact, else --postfilter's choice.
int OutputStage(const DecodeSettings& s) {
  return s.exact ? 0 : s.postfilter;
}

std::string PostfilterText(const DecodeSettings& s) {
  if (s.exact) return "reference output (--exact, no postfilter)";
  if (s.postfilter == 0) return "reference output (--postfilter off)";
  return s.postfilter == 2 ? "learned enhancement on" : "postfilter on";
}

}  // namespace

void Encode(const std::string& input, const std::string& output, const EncodeSettings& settings) {
  CheckNotSameFile(input, output);
  InputFile in(input);
  auto audio = OpenAudio(in, input, settings);
  OutputFile out(output);
  CodedOutput coded(out, settings.flavor, settings.rawBlocks,
                    static_cast<uint32_t>(audio->input_rate()), settings.comments);
  Progress progress(!settings.quiet, DeclaredSeconds(*audio));
  const uint64_t samples =
      EncodeAudio(*audio, settings.flavor, settings.complexity, progress,
                  [&](const uint8_t* block, int bytes) { coded.Write(block, bytes); });
  coded.Finish(samples);
  out.Commit();
  const double seconds = static_cast<double>(samples) / kCodecRate;
  const double speed = progress.Speed(seconds);
  progress.Clear();
  Summary(settings.quiet, Quoted(input) + " -> " + Quoted(output) + ": " + Seconds(seconds) +
                              " at " + BitrateName(settings.flavor) + ", " +
                              std::to_string(coded.bytes_written()) + " bytes, " + Speed(speed));
}

void Decode(const std::string& input, const std::string& output, const DecodeSettings& settings) {
  CheckNotSameFile(input, output);
  InputFile in(input);
  CodedInput stream(in.fd(), input);
  const LowvoxStreamInfo& info = stream.info();
  OutputFile out(output);
  const OutputFormat format =
      ChooseOutputFormat(output, settings.type, settings.rawPcm, out.regular());
  AudioOutput audio(out, format, settings.rate);
  BlockDecoder decoder(info.flavor, OutputStage(settings), info.preSkip, audio);
  std::optional<LossPattern> loss;
  if (settings.loss) loss.emplace(*settings.loss);
  Progress progress(!settings.quiet, -1.0);
  std::vector<uint8_t> block(static_cast<std::size_t>(info.blockBytes));
  bool lost = false;
  int64_t dropped = 0;
  while (stream.Next(block.data(), &lost)) {
    if (!lost && loss && loss->NextLost()) {
      lost = true;
      ++dropped;
    } else if (lost && loss) {
      loss->NextLost();  // the pattern runs over every block, whatever the stream lost
    }
    decoder.Add(block.data(), lost);
    progress.Update(static_cast<double>(decoder.blocks() * info.blockSamples) / kCodecRate,
                    in.size() > 0
                        ? static_cast<double>(stream.bytes_read()) / static_cast<double>(in.size())
                        : -1.0);
  }
  decoder.Finish(stream.output_samples());
  audio.Finish();
  out.Commit();
  const double seconds = static_cast<double>(decoder.samples()) / kCodecRate;
  const double speed = progress.Speed(seconds);
  progress.Clear();
  const LowvoxStreamDamage damage = stream.damage();
  const int64_t framesPerBlock = info.blockSamples / LOWVOX_FRAME_SAMPLES;
  const int64_t streamLost = decoder.lost_frames() - dropped * framesPerBlock;
  if (streamLost > 0 || damage.truncated || damage.damagedPages > 0) {
    const std::string details = DamageText(damage);
    Warning(Quoted(input) + ": " + std::to_string(streamLost) + " frame(s) lost and concealed" +
            (details.empty() ? "" : " (" + details + ")"));
  }
  std::string text = Quoted(input) + " -> " + Quoted(output) + ": " + Seconds(seconds) + ", " +
                     PostfilterText(settings);
  if (settings.rate != kCodecRate) text += ", " + std::to_string(settings.rate) + " Hz";
  if (loss)
    text += ", " + std::to_string(dropped * framesPerBlock) + " frame(s) dropped by --packet-loss";
  Summary(settings.quiet, text + ", " + Speed(speed));
}

void Transcode(const std::string& input, const std::string& output, const EncodeSettings& encode,
               const DecodeSettings& decode) {
  CheckNotSameFile(input, output);
  InputFile in(input);
  auto audio = OpenAudio(in, input, encode);
  OutputFile out(output);
  const OutputFormat format = ChooseOutputFormat(output, decode.type, decode.rawPcm, out.regular());
  AudioOutput pcm(out, format, decode.rate);
  BlockDecoder decoder(encode.flavor, OutputStage(decode), LOWVOX_PRESKIP, pcm);
  Progress progress(!encode.quiet, DeclaredSeconds(*audio));
  const uint64_t samples =
      EncodeAudio(*audio, encode.flavor, encode.complexity, progress,
                  [&](const uint8_t* block, int) { decoder.Add(block, false); });
  decoder.Finish(static_cast<int64_t>(samples));
  pcm.Finish();
  out.Commit();
  const double seconds = static_cast<double>(samples) / kCodecRate;
  const double speed = progress.Speed(seconds);
  progress.Clear();
  Summary(encode.quiet, Quoted(input) + " -> " + Quoted(output) + ": " + Seconds(seconds) +
                            " through " + BitrateName(encode.flavor) + ", " +
                            PostfilterText(decode) + ", " + Speed(speed));
}

void Info(const std::optional<std::string>& file) {
  if (!file) {
    std::printf("%s\n", lowvox_version_string());
    for (int flavor : {LOWVOX_FLAVOR_6500, LOWVOX_FLAVOR_8500}) {
      std::printf("flavor %d: %s, %d samples -> %d bytes per block\n", flavor, BitrateName(flavor),
                  lowvox_block_samples(flavor), lowvox_block_bytes(flavor));
    }
    std::printf("encoder: complexity %d..%d, default %d (0 = the reference search)\n",
                LOWVOX_COMPLEXITY_MIN, LOWVOX_COMPLEXITY_MAX, kDefaultComplexity);
    std::printf(
        "decoder: postfilter on by default; --exact gives the reference output, --postfilter "
        "learned the learned enhancement\n");
    return;
  }
  InputFile in(*file);
  CodedInput stream(in.fd(), *file);
  const LowvoxStreamInfo& info = stream.info();
  std::vector<uint8_t> block(static_cast<std::size_t>(info.blockBytes));
  bool lost = false;
  int64_t blocks = 0, lostBlocks = 0;
  while (stream.Next(block.data(), &lost)) {
    ++blocks;
    if (lost) ++lostBlocks;
  }
  const LowvoxStreamDamage damage = stream.damage();
  const int64_t declared = stream.output_samples();
  const int64_t samples =
      declared >= 0 ? declared : std::max<int64_t>(0, blocks * info.blockSamples - info.preSkip);
  const double bitsPerSecond = 8.0 * info.blockBytes * kCodecRate / info.blockSamples;
  std::printf("file:         %s\n", file->c_str());
  std::printf("format:       %s, version %d\n",
              info.format == LOWVOX_STREAM_FORMAT_OGG ? "Ogg lowvox" : "legacy .lvx", info.version);
  std::printf("flavor:       %d (%s, %d samples -> %d bytes per block)\n", info.flavor,
              BitrateName(info.flavor), info.blockSamples, info.blockBytes);
  std::printf("bit rate:     %.0f bit/s\n", bitsPerSecond);
  std::printf("duration:     %.3f s (%" PRId64 " samples at 8000 Hz%s)\n",
              static_cast<double>(samples) / kCodecRate, samples,
              declared >= 0 ? "" : "; the stream does not declare its length");
  std::printf("pre-skip:     %d samples\n", info.preSkip);
  if (info.inputRate != 0) {
    std::printf("input rate:   %u Hz\n", info.inputRate);
  } else {
    std::printf("input rate:   unknown\n");
  }
  const std::string vendor = stream.vendor();
  if (!vendor.empty()) std::printf("vendor:       %s\n", vendor.c_str());
  for (const std::string& c : stream.comments()) std::printf("tag:          %s\n", c.c_str());
  std::printf("blocks:       %" PRId64 "\n", blocks);
  std::printf("lost frames:  %" PRId64 "\n",
              lostBlocks * (info.blockSamples / LOWVOX_FRAME_SAMPLES));
  std::printf("damage:       %" PRId64 " gap(s), %" PRId64 " damaged page(s)%s\n", damage.gaps,
              damage.damagedPages, damage.truncated ? ", cut short" : "");
  std::printf("decoder:      postfilter on by default (--exact for the reference output)\n");
}

int Lockstep(const std::string& input, const EncodeSettings& settings) {
  InputFile in(input);
  auto audio = OpenAudio(in, input, settings);
  auto encoder = MakeEncoder(settings.flavor, settings.complexity);
  auto decoder = MakeDecoder(settings.flavor, false);
  const int blockSamples = lowvox_block_samples(settings.flavor);
  const int framesPerBlock = blockSamples / LOWVOX_FRAME_SAMPLES;
  std::vector<int16_t> pcm(static_cast<std::size_t>(blockSamples));
  std::vector<int16_t> out(static_cast<std::size_t>(kMaxDecodeFrames) * LOWVOX_FRAME_SAMPLES);
  uint8_t block[64];
  int64_t frames = 0;
  while (audio->Read(pcm) == pcm.size()) {
    const int bytes = lowvox_encode(encoder.get(), pcm.data(), blockSamples, block, sizeof block);
    lowvox_decode(decoder.get(), block, bytes, (1u << framesPerBlock) - 1u, out.data(),
                  static_cast<int>(out.size()));
    uint64_t e = 0, d = 0;
    lowvox_encoder_memory_digest(encoder.get(), &e);
    lowvox_decoder_memory_digest(decoder.get(), &d);
    if (e != d) {
      std::printf("%s: encoder and decoder memories differ after frame %" PRId64 "\n",
                  input.c_str(), frames + framesPerBlock - 1);
      return kExitDrift;
    }
    frames += framesPerBlock;
  }
  std::printf("%s: %" PRId64 " frames, encoder and decoder memories agree after every frame\n",
              input.c_str(), frames);
  return 0;
}

int RunBatch(const std::vector<std::string>& inputs, const std::string& outputDir,
             const std::string& extension, int threads, bool quiet,
             const std::function<void(const std::string&, const std::string&)>& job) {
  struct stat st;
  if (stat(outputDir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    throw DataError("output directory " + Quoted(outputDir) + " does not exist");
  }
  std::vector<std::string> outputs;
  std::set<std::string> seen;
  for (const std::string& input : inputs) {
    if (input == "-") throw UsageError("standard input cannot be one of several inputs");
    std::string base = input.substr(input.find_last_of('/') + 1);
    const std::size_t dot = base.find_last_of('.');
    if (dot != std::string::npos && dot > 0) base.resize(dot);
    const std::string output = outputDir + "/" + base + "." + extension;
    if (!seen.insert(output).second) {
      throw UsageError("two inputs would both be written to " + Quoted(output));
    }
    outputs.push_back(output);
  }
  std::atomic<std::size_t> next{0};
  std::atomic<int> failed{0};
  auto worker = [&] {
    for (std::size_t i; (i = next.fetch_add(1)) < inputs.size();) {
      try {
        job(inputs[i], outputs[i]);
      } catch (const std::exception& e) {
        ++failed;
        Summary(false, e.what());
      }
    }
  };
  std::vector<std::thread> pool;
  const int count = std::max(1, std::min<int>(threads, static_cast<int>(inputs.size())));
  for (int t = 0; t < count; ++t) pool.emplace_back(worker);
  for (std::thread& t : pool) t.join();
  Summary(quiet, std::to_string(inputs.size() - static_cast<std::size_t>(failed.load())) + " of " +
                     std::to_string(inputs.size()) + " file(s) done" +
                     (failed > 0 ? ", " + std::to_string(failed.load()) + " failed" : ""));
  return failed > 0 ? kExitData : 0;
}

}  // namespace lowvox::cli
