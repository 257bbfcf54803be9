#include "commands.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <set>
#include <thread>

#include "audio_output.h"
#include "errors.h"
#include "library_errors.h"
#include "lowvox/lowvox.hpp"
#include "lowvox/stream.hpp"
#include "progress.h"
#include "safe_output.h"
#include "stream_formats.h"

namespace lowvox::cli {

namespace {

// Room for one Decoder::Decode call: the decoder writes at most this many frames per call, the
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

const char* BitrateName(lowvox::Flavor flavor) {
  return flavor == lowvox::Flavor::k6500 ? "6.5 kbit/s" : "8.5 kbit/s";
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

lowvox::Encoder MakeEncoder(lowvox::Flavor flavor, int complexity) {
  try {
    return lowvox::Encoder(flavor, {.complexity = complexity});
  } catch (const lowvox::Error& e) {
    Rethrow(e, "cannot create the encoder");
  }
}

// stage: 0 the reference output, 1 the classical postfilter, 2 the learned enhancement.
lowvox::Decoder MakeDecoder(lowvox::Flavor flavor, int stage) {
  try {
    return lowvox::Decoder(flavor, {.postfilter = stage == 1, .learned = stage == 2});
  } catch (const lowvox::Error& e) {
    Rethrow(e, "cannot create the decoder");
  }
}

// Decoded samples held back from the output until the end, for the trim to the declared length:
// one block of end padding plus what gaps rounded up to whole blocks add (a second is ample).
constexpr int64_t kEndHoldSamples = kCodecRate;

// The length a link declares less what its discontinuities left out (blocks not delivered at
// all), or -1 when it declares none.
int64_t OutputDeclared(int64_t declared, const lowvox::StreamDamage& damage, int blockSamples) {
  if (declared < 0) return -1;
  return std::max<int64_t>(0, declared - damage.droppedBlocks * blockSamples);
}

// The decoded samples a stream gives after its pre-skip: what its blocks account for, or less
// when the stream declares less (never more, so a damaged length field costs nothing), and
// never less than what had to go out before the end was known. Decode writes exactly this many
// and info reports it.
int64_t OutputSamples(int64_t blocks, int blockSamples, int preSkip, int64_t declared) {
  const int64_t accounted = std::max<int64_t>(0, blocks * blockSamples - preSkip);
  if (declared < 0) return accounted;
  return std::max(std::min(declared, accounted), accounted - kEndHoldSamples);
}

// Reads the input block by block and codes it; the input is followed by zeros until the last
// input sample has passed the encoder's look-ahead and the last block is full. Returns the
// number of input samples (at 8 kHz).
template <typename OnBlock>
uint64_t EncodeAudio(AudioInput& audio, lowvox::Flavor flavor, int complexity, Progress& progress,
                     OnBlock onBlock) {
  lowvox::Encoder encoder = MakeEncoder(flavor, complexity);
  std::vector<int16_t> pcm(encoder.block_samples());
  std::vector<uint8_t> block(encoder.block_bytes());
  uint64_t samples = 0;
  uint64_t coded = 0;
  bool ended = false;
  while (!ended || coded < samples + lowvox::kLookahead) {
    std::size_t got = 0;
    if (!ended) {
      got = audio.Read(pcm);
      samples += got;
      ended = got < pcm.size();
    }
    std::fill(pcm.begin() + static_cast<std::ptrdiff_t>(got), pcm.end(), int16_t{0});
    if (ended && got == 0 && coded >= samples + lowvox::kLookahead) break;
    try {
      encoder.Encode(pcm, block);
    } catch (const lowvox::Error& e) {
      Rethrow(e, "encoder failed");
    }
    coded += pcm.size();
    onBlock(std::span<const uint8_t>(block));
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
//
// Every block the stream delivers takes its place in the output, so the output is as long as
// the blocks account for. A lost frame after a good one is concealed from the newest good frame
// (by the next good block or, at the end of the stream and in gaps longer than one call's room,
// by draining the decoder). Lost frames before the first good frame cannot be had: they are
// counted as dropped and written as silence, which keeps what follows in its place. Nothing is
// written until the first good block has come, so a stream that holds no audio at all writes
// nothing.
class BlockDecoder {
 public:
  BlockDecoder(lowvox::Flavor flavor, int stage, int preSkip, AudioOutput& output)
      : decoder_(MakeDecoder(flavor, stage)),
        framesPerBlock_(static_cast<int>(decoder_.block_samples() / lowvox::kFrameSamples)),
        blockSamples_(static_cast<int>(decoder_.block_samples())),
        blockBytes_(decoder_.block_bytes()),
        toSkip_(preSkip),
        preSkip_(preSkip),
        output_(output),
        pcm_(static_cast<std::size_t>(kMaxDecodeFrames) * lowvox::kFrameSamples) {}

  // block: block_bytes() bytes.
  void Add(std::span<const uint8_t> block, bool lost) {
    ++blocks_;
    block = block.first(blockBytes_);
    if (lost) {
      // The decoder only counts the loss now; it rebuilds the frames when the next good block
      // comes. Before any good block the count is all there is (a plain counter, whatever the
      // gap's length).
      Decode(block, 0u);
      // A gap longer than one call's room is concealed now, so that no frame is ever dropped
      // for want of room.
      if (anyGood_ && decoder_.pending_lost_frames() + framesPerBlock_ > kMaxDecodeFrames)
        Drain();
      return;
    }
    if (!anyGood_) Drain();  // silence for the frames nothing came before
    anyGood_ = true;
    const int pending = decoder_.pending_lost_frames();
    const std::size_t n = Decode(block, (1u << framesPerBlock_) - 1u);
    concealedFrames_ += pending;
    goodFrames_ += framesPerBlock_;
    Keep(pcm_.data(), static_cast<int64_t>(n));
    EmitAllBut(kEndHoldSamples);
  }

  // declared: the samples the stream declares after the pre-skip, or -1 when unknown.
  void Finish(int64_t declared) {
    if (!anyGood_) return;  // no audio: the caller reports it, nothing is written
    Drain();                // lost frames at the end come out concealed
    const int64_t target = OutputSamples(blocks_, blockSamples_, preSkip_, declared);
    const int64_t keep = std::max<int64_t>(
        0, std::min<int64_t>(static_cast<int64_t>(held_.size()), target - emitted_));
    held_.resize(static_cast<std::size_t>(keep));
    Emit(held_.size());
    WriteZeros(target - emitted_);
  }

  bool any_good() const { return anyGood_; }
  int64_t concealed_frames() const { return concealedFrames_; }
  int64_t dropped_frames() const { return droppedFrames_; }
  int64_t lost_frames() const { return concealedFrames_ + droppedFrames_; }
  int64_t samples() const { return emitted_; }
  int64_t blocks() const { return blocks_; }

 private:
  // Writes out the pending lost frames: concealed from the newest good frame, or silence (and
  // counted as dropped) before the first one.
  void Drain() {
    for (;;) {
      std::size_t n = 0;
      try {
        n = decoder_.Drain(pcm_);
      } catch (const lowvox::Error& e) {
        Rethrow(e, "decoder failed");
      }
      if (n == 0) return;
      (anyGood_ ? concealedFrames_ : droppedFrames_) +=
          static_cast<int64_t>(n / lowvox::kFrameSamples);
      Keep(pcm_.data(), static_cast<int64_t>(n));
      EmitAllBut(kEndHoldSamples);
    }
  }
  // The samples the packet's frames give into pcm_ (frameMask: bit i set for a frame received).
  std::size_t Decode(std::span<const uint8_t> block, uint32_t frameMask) {
    try {
      return decoder_.Decode(block, frameMask, pcm_);
    } catch (const lowvox::Error& e) {
      Rethrow(e, "decoder failed");
    }
  }
  // Appends decoded samples after the pre-skip.
  void Keep(const int16_t* samples, int64_t n) {
    const int64_t skip = std::min<int64_t>(toSkip_, n);
    toSkip_ -= skip;
    held_.insert(held_.end(), samples + skip, samples + n);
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
  // Everything but the newest kEndHoldSamples can go out now.
  void EmitAllBut(int64_t keep) {
    if (static_cast<int64_t>(held_.size()) > keep)
      Emit(held_.size() - static_cast<std::size_t>(keep));
  }
  void Emit(std::size_t n) {
    output_.Write(std::span<const int16_t>(held_.data(), n));
    held_.erase(held_.begin(), held_.begin() + static_cast<std::ptrdiff_t>(n));
    emitted_ += static_cast<int64_t>(n);
  }

  lowvox::Decoder decoder_;
  int framesPerBlock_, blockSamples_;
  std::size_t blockBytes_;
  int64_t toSkip_, preSkip_;
  AudioOutput& output_;
  std::vector<int16_t> pcm_;
  std::vector<int16_t> held_;
  int64_t emitted_ = 0, blocks_ = 0, goodFrames_ = 0, concealedFrames_ = 0, droppedFrames_ = 0;
  bool anyGood_ = false;
};

// The library's seeded burst channel (lowvox::LossModel, docs/loss-model.md): the same percent,
// burst and seed drop the same blocks here, on the web page and in any program using it.
lowvox::LossModel MakeLossModel(const PacketLoss& loss) {
  try {
    return lowvox::LossModel(loss.percent, loss.burst, loss.seed);
  } catch (const lowvox::Error&) {
    throw UsageError("--packet-loss and --burst are out of range");
  }
}

std::string DamageText(const lowvox::StreamDamage& d) {
  std::string text;
  if (d.gaps > 0) text += std::to_string(d.gaps) + " gap(s)";
  if (d.damagedPages > 0)
    text += (text.empty() ? "" : ", ") + std::to_string(d.damagedPages) + " damaged page(s)";
  if (d.truncated) text += (text.empty() ? "" : ", ") + std::string("stream cut short");
  return text;
}

bool StreamDamaged(const lowvox::StreamDamage& d) {
  return d.gaps > 0 || d.damagedPages > 0 || d.truncated;
}

// "N frame(s) lost: C concealed, D dropped (details)": what the output holds in their place.
std::string LossText(int64_t concealed, int64_t dropped, const lowvox::StreamDamage& damage,
                     int64_t framesPerBlock) {
  std::string text;
  if (concealed + dropped > 0) {
    text = std::to_string(concealed + dropped) + " frame(s) lost: " + std::to_string(concealed) +
           " concealed";
    if (dropped > 0)
      text += ", " + std::to_string(dropped) + " dropped (no earlier audio to conceal them from)";
  }
  if (damage.droppedBlocks > 0) {
    text += (text.empty() ? "" : "; ") + std::to_string(damage.droppedBlocks * framesPerBlock) +
            " frame(s) dropped and left out at " + std::to_string(damage.discontinuities) +
            " discontinuity(ies) (gaps beyond the concealment budget)";
  }
  const std::string details = DamageText(damage);
  if (text.empty()) return details;
  return details.empty() ? text : text + " (" + details + ")";
}

std::string NoAudioText(int64_t lostFrames, const lowvox::StreamDamage& damage) {
  std::string text = lostFrames > 0 ? "all " + std::to_string(lostFrames) + " frame(s) are lost"
                                    : "the stream holds no frames";
  const std::string details = DamageText(damage);
  return details.empty() ? text : text + " (" + details + ")";
}

// The input's tags carried into the stream, each unless the command line gives the same key.
std::vector<std::string> MergeTags(const std::vector<std::string>& input,
                                   const std::vector<std::string>& given) {
  auto key = [](const std::string& c) {
    std::string k = c.substr(0, c.find('='));
    for (char& ch : k) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    return k;
  };
  std::vector<std::string> out;
  for (const std::string& t : input) {
    const bool overridden = std::any_of(given.begin(), given.end(),
                                        [&](const std::string& g) { return key(g) == key(t); });
    if (!overridden) out.push_back(t);
  }
  out.insert(out.end(), given.begin(), given.end());
  return out;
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
  const std::string named = AudioTypeOfName(output);
  if (!named.empty()) {
    Warning(Quoted(output) + ": writing " +
            (settings.rawBlocks ? std::string("bare coded blocks") : "an Ogg lowvox stream") +
            " under a ." + named + " name (" + named +
            " audio is what decode writes; .ogg is the usual name)");
  }
  OutputFile out(output);
  CodedOutput coded(out, settings.flavor, settings.rawBlocks,
                    static_cast<uint32_t>(audio->input_rate()),
                    MergeTags(audio->tags(), settings.comments), settings.serial);
  Progress progress(!settings.quiet, DeclaredSeconds(*audio));
  const uint64_t samples =
      EncodeAudio(*audio, settings.flavor, settings.complexity, progress,
                  [&](std::span<const uint8_t> block) { coded.Write(block); });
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
  CodedInput stream(in.fd(), input, settings.rawBlocksFlavor);
  OutputFile out(output);
  const OutputFormat format =
      ChooseOutputFormat(output, settings.type, settings.rawPcm, out.regular());
  AudioOutput audio(out, format, settings.rate);
  std::optional<lowvox::LossModel> loss;
  if (settings.loss) loss.emplace(MakeLossModel(*settings.loss));
  Progress progress(!settings.quiet, -1.0);
  // Every link of a chained stream (cat a.ogg b.ogg) in turn, each with a decoder of its own:
  // each link's encoder started afresh, and its flavor may differ.
  int64_t samples = 0, framesSoFar = 0, dropped = 0, droppedBefore = 0;
  int links = 0, silentLinks = 0;
  std::vector<std::string> warnings;
  do {
    const lowvox::StreamInfo& info = stream.info();
    ++links;
    BlockDecoder decoder(stream.flavor(), OutputStage(settings), info.preSkip, audio);
    std::vector<uint8_t> block(static_cast<std::size_t>(info.blockBytes));
    bool lost = false;
    droppedBefore = dropped;
    while (stream.Next(block, lost)) {
      if (!lost && loss && loss->NextLost()) {
        lost = true;
        ++dropped;
      } else if (lost && loss) {
        loss->NextLost();  // the pattern runs over every block, whatever the stream lost
      }
      decoder.Add(block, lost);
      progress.Update(
          static_cast<double>(framesSoFar * static_cast<int64_t>(lowvox::kFrameSamples) +
                              decoder.blocks() * info.blockSamples) /
              kCodecRate,
          in.size() > 0 ? static_cast<double>(stream.bytes_read()) / static_cast<double>(in.size())
                        : -1.0);
    }
    const lowvox::StreamDamage damage = stream.damage();
    const int64_t framesPerBlock = info.blockSamples / static_cast<int>(lowvox::kFrameSamples);
    const std::string where =
        Quoted(input) +
        (links > 1 || stream.link() > 1 ? ": link " + std::to_string(stream.link()) : "") + ": ";
    framesSoFar += decoder.blocks() * framesPerBlock;
    if (!decoder.any_good()) {
      if (decoder.blocks() > 0 || StreamDamaged(damage)) {
        ++silentLinks;
        warnings.push_back(where +
                           "no audio: " + NoAudioText(decoder.blocks() * framesPerBlock, damage));
      }
      continue;
    }
    decoder.Finish(OutputDeclared(stream.output_samples(), damage, info.blockSamples));
    samples += decoder.samples();
    // Frames --packet-loss dropped on purpose are not the stream's damage (they come after a
    // good frame or not, as the stream's own losses do; the summary counts them apart).
    const int64_t ownDrops = (dropped - droppedBefore) * framesPerBlock;
    const int64_t streamConcealed = std::max<int64_t>(0, decoder.concealed_frames() - ownDrops);
    if (decoder.lost_frames() - ownDrops > 0 || StreamDamaged(damage)) {
      warnings.push_back(
          where + LossText(streamConcealed, decoder.dropped_frames(), damage, framesPerBlock));
    }
  } while (stream.NextLink());
  if (samples == 0 && silentLinks > 0) {
    // Nothing has been written: the output is removed (or, on a pipe, left without a byte).
    if (warnings.size() == 1) throw DataError(warnings[0]);
    for (std::size_t i = 0; i + 1 < warnings.size(); ++i) Warning(warnings[i]);
    throw DataError(warnings.back());
  }
  audio.Finish();
  out.Commit();
  const double seconds = static_cast<double>(samples) / kCodecRate;
  const double speed = progress.Speed(seconds);
  progress.Clear();
  for (const std::string& w : warnings) Warning(w);
  std::string text = Quoted(input) + " -> " + Quoted(output) + ": " + Seconds(seconds) + " (" +
                     std::to_string(samples) + " samples" +
                     (links > 1 ? " from " + std::to_string(links) + " chained links" : "") +
                     "), " + PostfilterText(settings);
  if (settings.rate != kCodecRate) text += ", " + std::to_string(settings.rate) + " Hz";
  const int64_t framesPerLossBlock =
      stream.info().blockSamples / static_cast<int>(lowvox::kFrameSamples);
  if (loss)
    text +=
        ", " + std::to_string(dropped * framesPerLossBlock) + " frame(s) dropped by --packet-loss";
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
  BlockDecoder decoder(encode.flavor, OutputStage(decode), static_cast<int>(lowvox::kLookahead),
                       pcm);
  Progress progress(!encode.quiet, DeclaredSeconds(*audio));
  const uint64_t samples =
      EncodeAudio(*audio, encode.flavor, encode.complexity, progress,
                  [&](std::span<const uint8_t> block) { decoder.Add(block, false); });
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

void Info() {
  std::printf("%s\n", lowvox::VersionString());
  for (lowvox::Flavor flavor : {lowvox::Flavor::k6500, lowvox::Flavor::k8500}) {
    std::printf("flavor %d: %s, %zu samples -> %zu bytes per block\n", static_cast<int>(flavor),
                BitrateName(flavor), lowvox::BlockSamples(flavor), lowvox::BlockBytes(flavor));
  }
  std::printf("encoder: complexity %d..%d, default %d (0 = the reference search, %d = the fast "
              "search)\n",
              lowvox::kComplexityMin, lowvox::kComplexityMax, kDefaultComplexity,
              lowvox::kComplexityFast);
  std::printf(
      "decoder: postfilter on by default; --exact gives the reference output, --postfilter "
      "learned the learned enhancement\n");
}

namespace {

// What info reports of one link, counted as decode counts: lost blocks before the first good
// one cannot be concealed, a link with no good block gives no audio.
struct LinkReport {
  lowvox::StreamInfo info{};
  lowvox::StreamDamage damage{};
  std::string vendor;
  std::vector<std::string> comments;
  int64_t blocks = 0, goodBlocks = 0, concealedBlocks = 0, droppedBlocks = 0;
  int64_t declared = -1, samples = 0;
  bool noAudio = false;
};

LinkReport ReadLink(CodedInput& stream) {
  LinkReport r;
  r.info = stream.info();
  r.vendor = stream.vendor();
  r.comments = stream.comments();
  std::vector<uint8_t> block(static_cast<std::size_t>(r.info.blockBytes));
  bool lost = false;
  while (stream.Next(block, lost)) {
    ++r.blocks;
    if (!lost) {
      ++r.goodBlocks;
    } else if (r.goodBlocks > 0) {
      ++r.concealedBlocks;
    } else {
      ++r.droppedBlocks;
    }
  }
  r.damage = stream.damage();
  r.declared = stream.output_samples();
  r.noAudio = r.goodBlocks == 0 && (r.blocks > 0 || StreamDamaged(r.damage));
  r.samples = r.noAudio ? 0
                        : OutputSamples(r.blocks, r.info.blockSamples, r.info.preSkip,
                                        OutputDeclared(r.declared, r.damage, r.info.blockSamples));
  return r;
}

void PrintLink(const LinkReport& r) {
  const lowvox::StreamInfo& info = r.info;
  const int64_t framesPerBlock = info.blockSamples / static_cast<int>(lowvox::kFrameSamples);
  std::printf("duration:     %.3f s (%" PRId64 " samples at 8000 Hz%s)\n",
              static_cast<double>(r.samples) / kCodecRate, r.samples,
              r.noAudio         ? "; no audio: every frame is lost"
              : r.declared >= 0 ? ""
                                : "; the stream does not declare its length");
  std::printf("pre-skip:     %d samples\n", info.preSkip);
  if (info.inputRate != 0) {
    std::printf("input rate:   %u Hz\n", info.inputRate);
  } else {
    std::printf("input rate:   unknown\n");
  }
  if (!r.vendor.empty()) std::printf("vendor:       %s\n", r.vendor.c_str());
  for (const std::string& c : r.comments) std::printf("tag:          %s\n", c.c_str());
  std::printf("blocks:       %" PRId64 "\n", r.blocks);
  std::printf("lost frames:  %" PRId64 " (%" PRId64 " concealed, %" PRId64 " dropped)\n",
              (r.concealedBlocks + r.droppedBlocks) * framesPerBlock,
              r.concealedBlocks * framesPerBlock, r.droppedBlocks * framesPerBlock);
  std::printf("damage:       %" PRId64 " gap(s), %" PRId64 " damaged page(s)%s\n", r.damage.gaps,
              r.damage.damagedPages, r.damage.truncated ? ", cut short" : "");
  if (r.damage.discontinuities > 0) {
    std::printf("left out:     %" PRId64 " frame(s) at %" PRId64
                " discontinuity(ies): gaps beyond the concealment budget\n",
                r.damage.droppedBlocks * framesPerBlock, r.damage.discontinuities);
  }
}

void PrintCoding(const lowvox::StreamInfo& info) {
  std::printf("format:       %s, version %d\n",
              info.format == lowvox::kStreamFormatOgg ? "Ogg lowvox" : "legacy .lvx", info.version);
  std::printf("flavor:       %d (%s, %d samples -> %d bytes per block)\n", info.flavor,
              BitrateName(static_cast<lowvox::Flavor>(info.flavor)), info.blockSamples,
              info.blockBytes);
}

}  // namespace

void InfoFile(const std::string& file, bool quiet) {
  InputFile in(file);
  CodedInput stream(in.fd(), file);
  std::vector<LinkReport> links;
  do {
    links.push_back(ReadLink(stream));
  } while (stream.NextLink());
  int64_t samples = 0, payload = 0, lostFrames = 0;
  bool anyAudio = false;
  for (const LinkReport& r : links) {
    samples += r.samples;
    payload += r.goodBlocks * r.info.blockBytes;
    lostFrames +=
        (r.concealedBlocks + r.droppedBlocks) *
        (r.info.blockSamples / static_cast<int>(lowvox::kFrameSamples));
    anyAudio = anyAudio || !r.noAudio;
  }
  const bool noAudio = !anyAudio && std::any_of(links.begin(), links.end(),
                                                [](const LinkReport& r) { return r.noAudio; });
  const int64_t fileBytes = in.size() >= 0 ? in.size() : static_cast<int64_t>(stream.bytes_read());
  const double seconds = static_cast<double>(samples) / kCodecRate;
  const lowvox::StreamInfo& first = links.front().info;
  if (quiet) {
    std::printf(
        "%s: %.3f s, %s, %" PRId64 " bytes%s%s%s\n", file.c_str(), seconds,
        BitrateName(static_cast<lowvox::Flavor>(first.flavor)), fileBytes,
        links.size() > 1 ? (", " + std::to_string(links.size()) + " chained links").c_str() : "",
        lostFrames > 0 ? (", " + std::to_string(lostFrames) + " lost frame(s)").c_str() : "",
        noAudio ? ", no audio" : "");
    return;
  }
  std::printf("file:         %s\n", file.c_str());
  if (links.size() == 1) PrintCoding(first);
  std::printf("bit rate:     %.0f bit/s", 8.0 * first.blockBytes * kCodecRate / first.blockSamples);
  if (seconds > 0)
    std::printf(" (whole file: %.0f bit/s)", 8.0 * static_cast<double>(fileBytes) / seconds);
  std::printf("\n");
  std::printf("size:         %" PRId64 " bytes: %" PRId64 " bytes of coded blocks, %" PRId64
              " bytes of overhead (%.1f%%)\n",
              fileBytes, payload, fileBytes - payload,
              fileBytes > 0 ? 100.0 * static_cast<double>(fileBytes - payload) /
                                  static_cast<double>(fileBytes)
                            : 0.0);
  if (links.size() == 1) {
    PrintLink(links.front());
  } else {
    std::printf("links:        %zu chained, %.3f s in all (%" PRId64 " samples at 8000 Hz)\n",
                links.size(), seconds, samples);
    for (std::size_t i = 0; i < links.size(); ++i) {
      std::printf("link %zu:\n", i + 1);
      PrintCoding(links[i].info);
      PrintLink(links[i]);
    }
  }
  std::printf("decoder:      postfilter on by default (--exact for the reference output)\n");
}

int Lockstep(const std::string& input, const EncodeSettings& settings) {
  InputFile in(input);
  auto audio = OpenAudio(in, input, settings);
  lowvox::Encoder encoder = MakeEncoder(settings.flavor, settings.complexity);
  lowvox::Decoder decoder = MakeDecoder(settings.flavor, 0);
  const int framesPerBlock = static_cast<int>(encoder.block_samples() / lowvox::kFrameSamples);
  std::vector<int16_t> pcm(encoder.block_samples());
  std::vector<int16_t> out(encoder.block_samples());
  std::vector<uint8_t> block(encoder.block_bytes());
  int64_t frames = 0;
  while (audio->Read(pcm) == pcm.size()) {
    bool agree = false;
    try {
      encoder.Encode(pcm, block);
      decoder.Decode(block, (1u << framesPerBlock) - 1u, out);
      agree = encoder.memory_digest() == decoder.memory_digest();
    } catch (const lowvox::Error& e) {
      Rethrow(e, "lockstep failed");
    }
    if (!agree) {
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
  // The directory is made when missing, parents and all (as mkdir -p).
  std::error_code error;
  std::filesystem::create_directories(outputDir, error);
  struct stat st;
  if (stat(outputDir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    throw DataError("cannot write to " + Quoted(outputDir) + ": " +
                    (error ? error.message() : std::string("not a directory")));
  }
  // Two outputs are the same when they resolve to the same file: by device and inode when it
  // exists, else by the path its symlinks lead to, made absolute.
  std::vector<std::string> outputs;
  std::set<std::string> seen;
  std::set<std::pair<dev_t, ino_t>> seenFiles;
  for (const std::string& input : inputs) {
    if (input == "-") throw UsageError("standard input cannot be one of several inputs");
    std::string base = input.substr(input.find_last_of('/') + 1);
    const std::size_t dot = base.find_last_of('.');
    if (dot != std::string::npos && dot > 0) base.resize(dot);
    const std::string output = outputDir + "/" + base + "." + extension;
    const std::string resolved =
        std::filesystem::weakly_canonical(ResolveLinks(output), error).string();
    dev_t device;
    ino_t inode;
    const bool exists = FileIdentity(output, device, inode);
    if (!seen.insert(error ? output : resolved).second ||
        (exists && !seenFiles.insert({device, inode}).second)) {
      throw UsageError("two inputs would both be written to " + Quoted(output) +
                       (resolved != output && !error ? " (" + Quoted(resolved) + ")" : ""));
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
