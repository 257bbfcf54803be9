// lowvox command-line tool: code WAV files to lowvox streams and back.
//
//   lowvox info                              flavors, sizes and descriptions
//   lowvox encode [-f F] in.wav out.lvx      WAV -> lowvox stream
//   lowvox decode in.lvx out.wav             lowvox stream -> WAV
//   lowvox transcode [-f F] in.wav out.wav   encode and decode in one go (what a listener hears)
//   lowvox lockstep [-f F] in.wav            check that encoder and decoder memories agree
//
// Input WAV files must be 16-bit-capable PCM at 8000 Hz mono, or --resample converts any rate
// and channel count libsndfile reads. Outputs are written to a temporary file and renamed into
// place, so a failed run never leaves a half-written output.
#include <CLI/CLI.hpp>
#include <sndfile.h>
#include <soxr.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "bitstream/frame.h"
#include "decoder/frame_decoder.h"
#include "encoder/frame_encoder.h"
#include "lowvox/codec.h"
#include "lowvox/lowvox.hpp"

namespace {

constexpr int kSampleRate = 8000;
// EncodeSamples pads the input by this amount, ReadStream demands that the blocks cover it, and
// DecodeBlocks drops it again, so the three have to agree on the value.
constexpr std::size_t kCodecDelay = 120;  // the encoder codes each frame 120 samples late
constexpr char kMagic[4] = {'L', 'V', 'O', 'X'};
constexpr uint8_t kStreamVersion = 1;
// Bytes 0-3 hold the magic, 4 the version, 5 the flavor, 6-7 zeros and 8-11 the sample count, low
// byte first. WriteStream and ReadStream each spell this layout out by hand, so a change has to be
// made in both.
constexpr std::size_t kHeaderBytes = 12;
// A stream file holds at most this many samples (about 37 hours), which bounds every buffer.
constexpr uint32_t kMaxStreamSamples = 1u << 30;

// Carries a message for the user: main prints it to stderr and exits with 1.
struct Failure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// A file written beside its destination and renamed into place on Commit; removed otherwise.
class AtomicOutput {
 public:
  // temp_ is built from path_ because the parameter has already been moved from. Members are
  // initialized in declaration order, so path_ must stay declared before temp_. Appending a suffix
  // to the full path keeps the temporary file in the destination's directory, so the rename stays
  // within one directory.
  explicit AtomicOutput(std::string path) : path_(std::move(path)), temp_(path_ + ".lowvox-tmp") {}
  // Also runs while an exception unwinds, which is how a Failure thrown before Commit gets rid of
  // a partial file. If the file was never created, std::remove fails and that is ignored.
  ~AtomicOutput() {
    if (!committed_) std::remove(temp_.c_str());
  }
  const std::string& temp_path() const { return temp_; }
  // Call this after the temporary file has been closed and its writes checked, since the
  // destination name points at the data from here on. If the rename fails, committed_ stays false
  // and the destructor still removes the temporary file.
  void Commit() {
    if (std::rename(temp_.c_str(), path_.c_str()) != 0) {
      throw Failure("cannot write '" + path_ + "': " + std::strerror(errno));
    }
    committed_ = true;
  }

 private:
  std::string path_, temp_;
  bool committed_ = false;
};

// Maps any number but 0 to k8500, so callers restrict the value to 0 or 1 first: main through the
// option's range check, ReadStream through its header check.
lowvox::Flavor ParseFlavor(int flavor) {
  return flavor == 0 ? lowvox::Flavor::k6500 : lowvox::Flavor::k8500;
}

// Converts interleaved float audio to 8 kHz mono.
std::vector<float> Resample(const std::vector<float>& interleaved, int channels, int rate) {
  // One output sample per frame of interleaved input. channels must be at least 1, which ReadWav
  // has checked before calling.
  std::vector<float> mono(interleaved.size() / static_cast<std::size_t>(channels));
  for (std::size_t i = 0; i < mono.size(); ++i) {
    double sum = 0.0;
    for (int c = 0; c < channels; ++c) sum += interleaved[i * static_cast<std::size_t>(channels) + c];
    // Averaging rather than summing keeps the mix within the range of its channels: 0.5 and 0.25
    // give 0.375.
    mono[i] = static_cast<float>(sum / channels);
  }
  // Audio already at 8 kHz bypasses soxr, so 16-bit mono input passes through ReadWav with its
  // sample values unchanged.
  if (rate == kSampleRate) return mono;
  const double ratio = static_cast<double>(kSampleRate) / rate;
  // The 16 extra samples leave room for rounding in the output length: 16000 samples at 16 kHz
  // give 8000 + 16 = 8016 places. soxr reports the number really produced in done, and the vector
  // is cut to that below.
  std::vector<float> out(static_cast<std::size_t>(mono.size() * ratio) + 16);
  std::size_t done = 0;
  const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
  // The null I/O specification selects soxr's default of interleaved 32-bit float, which matches
  // the vectors passed in and out.
  const soxr_error_t error = soxr_oneshot(rate, kSampleRate, 1, mono.data(), mono.size(), nullptr,
                                          out.data(), out.size(), &done, nullptr, &quality, nullptr);
  if (error != nullptr) throw Failure(std::string("resampling failed: ") + error);
  out.resize(done);
  return out;
}

// Returns the whole file as 8 kHz mono 16-bit samples. Without resample, any other rate or channel
// count is an error rather than a silent conversion.
std::vector<int16_t> ReadWav(const std::string& path, bool resample) {
  SF_INFO info{};
  SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
  if (file == nullptr) throw Failure("cannot open '" + path + "': " + sf_strerror(nullptr));
  // Closes the file on each way out, including the throws below.
  struct Closer {
    SNDFILE* f;
    ~Closer() { sf_close(f); }
  } closer{file};
  if (info.channels < 1 || info.samplerate < 1 || info.frames < 0) {
    throw Failure("'" + path + "' has no usable audio");
  }
  if (!resample && (info.samplerate != kSampleRate || info.channels != 1)) {
    throw Failure("'" + path + "' is " + std::to_string(info.samplerate) + " Hz with " +
                  std::to_string(info.channels) +
                  " channel(s); lowvox codes 8000 Hz mono (use --resample to convert)");
  }
  // Length is compared in seconds so that the limit applies to the 8 kHz result whatever the input
  // rate, and before the frame count is used to size a buffer. The limit of 2^30 samples is about
  // 134218 seconds.
  const double seconds = static_cast<double>(info.frames) / info.samplerate;
  if (seconds * kSampleRate > kMaxStreamSamples) throw Failure("'" + path + "' is too long");
  std::vector<float> interleaved(static_cast<std::size_t>(info.frames) *
                                 static_cast<std::size_t>(info.channels));
  const sf_count_t got = sf_readf_float(file, interleaved.data(), info.frames);
  if (got < 0) throw Failure("cannot read '" + path + "'");
  // A file can deliver fewer frames than its header announces; the unread tail is cut off here so
  // that it isn't coded as silence. sf_readf_float counts frames, hence the multiplication by
  // channels.
  interleaved.resize(static_cast<std::size_t>(got) * static_cast<std::size_t>(info.channels));
  const std::vector<float> mono = Resample(interleaved, info.channels, info.samplerate);
  std::vector<int16_t> pcm(mono.size());
  for (std::size_t i = 0; i < mono.size(); ++i) {
    // libsndfile scales integer formats to the range -1 to 1, and this undoes it. Full scale 1.0
    // becomes 32768, which does not fit in int16_t, so clamping has to come before the cast.
    double v = mono[i] * 32768.0;
    v = v > 32767.0 ? 32767.0 : (v < -32768.0 ? -32768.0 : v);
    // The cast truncates toward zero, so moving half a step away from zero first rounds to
    // nearest: 2.6 becomes 3.1 and then 3, -2.6 becomes -3.1 and then -3.
    pcm[i] = static_cast<int16_t>(v < 0 ? v - 0.5 : v + 0.5);
  }
  return pcm;
}

void WriteWav(const std::string& path, const std::vector<int16_t>& pcm) {
  // Declared before the file is opened, so every throw below also removes the temporary file.
  AtomicOutput output(path);
  SF_INFO info{};
  info.samplerate = kSampleRate;
  info.channels = 1;
  info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
  SNDFILE* file = sf_open(output.temp_path().c_str(), SFM_WRITE, &info);
  if (file == nullptr) throw Failure("cannot write '" + path + "': " + sf_strerror(nullptr));
  const sf_count_t wrote = sf_write_short(file, pcm.data(), static_cast<sf_count_t>(pcm.size()));
  // Closing comes before the checks: the handle is released even when the write fell short, and an
  // error while finishing the file is caught before Commit.
  const int closed = sf_close(file);
  if (wrote != static_cast<sf_count_t>(pcm.size()) || closed != 0) {
    throw Failure("cannot write '" + path + "'");
  }
  output.Commit();
}

// Codes pcm into blocks. The input is followed by enough silence that the last input sample
// reaches a coded frame despite the encoder's look-ahead.
std::vector<uint8_t> EncodeSamples(const std::vector<int16_t>& pcm, lowvox::Flavor flavor) {
  lowvox::Encoder encoder(flavor);
  const std::size_t block = encoder.block_samples();
  const std::size_t total = pcm.size() + kCodecDelay;
  // Rounds up to whole blocks. With 240-sample blocks, for example, 1000 input samples give 1120
  // in total and 1359 / 240 = 5 blocks. Empty input still yields at least one block because the
  // delay alone has to be covered, and ReadStream relies on that coverage.
  const std::size_t blocks = (total + block - 1) / block;
  std::vector<int16_t> padded(blocks * block, 0);
  std::copy(pcm.begin(), pcm.end(), padded.begin());
  std::vector<uint8_t> coded(blocks * encoder.block_bytes());
  // One encoder takes the blocks in signal order, and each result lands at the same block index in
  // coded.
  for (std::size_t b = 0; b < blocks; ++b) {
    encoder.Encode(std::span(padded).subspan(b * block, block),
                   std::span(coded).subspan(b * encoder.block_bytes(), encoder.block_bytes()));
  }
  return coded;
}

// Decodes whole blocks and removes the codec delay, giving `samples` samples aligned with the
// original input.
std::vector<int16_t> DecodeBlocks(const std::vector<uint8_t>& coded, lowvox::Flavor flavor,
                                  std::size_t samples) {
  lowvox::Decoder decoder(flavor);
  const std::size_t blockBytes = lowvox::BlockBytes(flavor);
  const std::size_t blockSamples = lowvox::BlockSamples(flavor);
  // Leftover bytes that do not fill a block are ignored here; ReadStream has already refused
  // streams that contain any.
  const std::size_t blocks = coded.size() / blockBytes;
  std::vector<int16_t> decoded(blocks * blockSamples);
  std::size_t written = 0;
  for (std::size_t b = 0; b < blocks; ++b) {
    // Output is appended at the count returned so far, so the samples stay contiguous even if a
    // call yields less than a full block.
    written += decoder.Decode(std::span(coded).subspan(b * blockBytes, blockBytes), 0xFFFFFFFFu,
                              std::span(decoded).subspan(written));
  }
  decoded.resize(written);
  std::vector<int16_t> aligned(samples, 0);
  // Output sample 0 is decoded sample 120. If the decoder produced too little, the remainder keeps
  // the zeros it was created with, so the result has the requested length in any case.
  for (std::size_t i = 0; i < samples && i + kCodecDelay < decoded.size(); ++i) {
    aligned[i] = decoded[i + kCodecDelay];
  }
  return aligned;
}

// Writes the low byte first whatever the host's byte order: 0x01020304 goes out as 04 03 02 01.
// ReadStream assembles it the same way.
void PutU32(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

void WriteStream(const std::string& path, lowvox::Flavor flavor, uint32_t samples,
                 const std::vector<uint8_t>& coded) {
  std::vector<uint8_t> header(kMagic, kMagic + 4);
  header.push_back(kStreamVersion);
  header.push_back(static_cast<uint8_t>(flavor));
  header.push_back(0);
  header.push_back(0);
  PutU32(header, samples);
  AtomicOutput output(path);
  {
    std::ofstream out(output.temp_path(), std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(header.data()), static_cast<std::streamsize>(header.size()));
    out.write(reinterpret_cast<const char*>(coded.data()), static_cast<std::streamsize>(coded.size()));
    // Closing explicitly flushes the buffer, and a failure there sets the stream's error state.
    // The single test below therefore covers opening, both writes and the flush.
    out.close();
    if (!out) throw Failure("cannot write '" + path + "': " + std::strerror(errno));
  }
  output.Commit();
}

struct Stream {
  lowvox::Flavor flavor;
  uint32_t samples;
  std::vector<uint8_t> coded;
};

// Loads the whole file and validates it before returning, so DecodeBlocks can rely on whole blocks
// and a sample count that the data covers.
Stream ReadStream(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw Failure("cannot open '" + path + "': " + std::strerror(errno));
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The size test has to come first: it makes reading the magic and the header bytes up to index
  // 11 valid.
  if (bytes.size() < kHeaderBytes || std::memcmp(bytes.data(), kMagic, 4) != 0) {
    throw Failure("'" + path + "' is not a lowvox stream");
  }
  if (bytes[4] != kStreamVersion) {
    throw Failure("'" + path + "' has unsupported stream version " + std::to_string(bytes[4]));
  }
  if (bytes[5] > 1 || bytes[6] != 0 || bytes[7] != 0) {
    throw Failure("'" + path + "' has an invalid stream header");
  }
  Stream stream;
  stream.flavor = ParseFlavor(bytes[5]);
  // The casts come before the shifts because a uint8_t is promoted to signed int, where a high
  // byte moved up by 24 bits could reach the sign bit.
  stream.samples = static_cast<uint32_t>(bytes[8]) | static_cast<uint32_t>(bytes[9]) << 8 |
                   static_cast<uint32_t>(bytes[10]) << 16 | static_cast<uint32_t>(bytes[11]) << 24;
  stream.coded.assign(bytes.begin() + kHeaderBytes, bytes.end());
  const std::size_t blockBytes = lowvox::BlockBytes(stream.flavor);
  const std::size_t blockSamples = lowvox::BlockSamples(stream.flavor);
  if (stream.coded.size() % blockBytes != 0) {
    throw Failure("'" + path + "' is truncated: " + std::to_string(stream.coded.size() % blockBytes) +
                  " stray bytes after the last whole block");
  }
  const std::size_t blocks = stream.coded.size() / blockBytes;
  // The declared count later sizes DecodeBlocks' output, so it is held against the cap and the
  // data here. A count of 1000 needs blocks for 1120 samples, and a header with no blocks is
  // refused even when it declares 0.
  if (stream.samples > kMaxStreamSamples ||
      static_cast<std::size_t>(stream.samples) + kCodecDelay > blocks * blockSamples) {
    throw Failure("'" + path + "' is truncated: it declares " + std::to_string(stream.samples) +
                  " samples but holds " + std::to_string(blocks) + " blocks");
  }
  return stream;
}

// FNV-1a over the bytes of float arrays.
class Digest {
 public:
  void Add(const float* v, std::size_t n) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(v);
    // Works on the bytes of the floats, so digests match for bit-identical memories and rounding
    // differences count as differences. Even 0.0 and -0.0 are told apart.
    for (std::size_t i = 0; i < n * sizeof(float); ++i) hash_ = (hash_ ^ bytes[i]) * 1099511628211ull;
  }
  uint64_t value() const { return hash_; }

 private:
  uint64_t hash_ = 1469598103934665603ull;
};

// The memories encoder and decoder each keep a copy of: LSF predictor, quantized LSP vector, gain
// predictor and excitation history.
uint64_t SharedMemoryDigest(const lowvox::EncoderState& e) {
  Digest d;
  d.Add(e.lsfPredictorMemory, 10);
  d.Add(e.previousQuantizedLsp, 10);
  d.Add(e.gainPredictorMemory, 4);
  d.Add(e.excitationHistory, 154);
  return d.value();
}

// Must add the same memories in the same order and lengths as the encoder overload, 178 floats in
// all, or the digests would differ for equal contents.
uint64_t SharedMemoryDigest(const lowvox::DecoderState& s) {
  Digest d;
  d.Add(s.lsf.predictorMemory, 10);
  d.Add(s.previousLsp, 10);
  d.Add(s.gain.predictorMemory, 4);
  d.Add(s.excitationHistory, 154);
  return d.value();
}

// Codes the signal frame by frame through the bit stream and compares the digests of both sides'
// memories after every frame; returns the number of the first frame where they differ, or -1.
long CheckLockstep(const std::vector<int16_t>& pcm, lowvox::Flavor flavor, std::size_t& frames) {
  static lowvox::ScratchArea area;
  lowvox::ScratchStack stack;
  lowvox::SelectScratchArea(stack, area);
  // The states are static and so survive between calls, which is why both are reset before the
  // first frame. It also means the function must not run on two threads at once.
  static lowvox::EncoderState encoder;
  static lowvox::DecoderState decoder;
  lowvox::ResetEncoder(encoder);
  lowvox::ResetDecoder(decoder);
  const uint16_t flavorNumber = static_cast<uint16_t>(flavor);
  // Samples after the last whole frame are not checked. Input shorter than one frame gives 0
  // frames and a result of -1.
  frames = pcm.size() / lowvox::kFrameLength;
  int16_t out[lowvox::kFrameLength];
  for (std::size_t k = 0; k < frames; ++k) {
    lowvox::FrameParams params{};
    // The mode bit runs opposite to the flavor number: flavor 0 uses mode 1 and flavor 1 uses mode
    // 0.
    params.mode = flavorNumber == 0 ? 1u : 0u;
    lowvox::EncodeFrame(stack, encoder, &pcm[k * lowvox::kFrameLength], params);
    uint8_t bits[lowvox::kFrameBufferBytes] = {};
    lowvox::PackFrame(params, bits);
    // The decoder gets a fresh structure filled from the packed bits, not params, so a value lost
    // or altered in packing shows up as a difference in memories.
    lowvox::FrameParams received{};
    lowvox::UnpackFrame(received, bits, flavorNumber);
    lowvox::DecodeFrame(stack, decoder, received, out, 0);
    // Frame numbers count from 0. Stopping at the first difference matters because the memories
    // carry over and later frames would inherit it.
    if (SharedMemoryDigest(encoder) != SharedMemoryDigest(decoder)) return static_cast<long>(k);
  }
  return -1;
}

void PrintInfo() {
  std::printf("%s\n", lowvox_version_string());
  std::printf("GetNumberOfFlavors: %u, GetNumberOfKTFlavors: %u\n", GetNumberOfFlavors(),
              GetNumberOfKTFlavors());
  for (uint16_t flavor = 0; flavor < 2; ++flavor) {
    uint32_t samples = 0, bytes = 0;
    // The flavor is selected before InitEncoder is asked for the block sizes, so the order of
    // these two calls matters.
    SetFlavor(flavor);
    InitEncoder(0, 0, &samples, &bytes);
    uint16_t size = 0;
    // The answer buffer is only valid until the next query: copy the name out first.
    const uint8_t* namePtr = GetFlavorProperty(flavor, 8, &size);
    const std::string name = namePtr != nullptr ? reinterpret_cast<const char*>(namePtr) : "";
    uint32_t rate = 0;
    uint16_t rateSize = 0;
    // The rate is taken only from a 4-byte answer, read low byte first; otherwise it prints as 0.
    if (const uint8_t* p = GetFlavorProperty(flavor, 1, &rateSize); p != nullptr && rateSize == 4) {
      rate = static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
             static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
    }
    std::printf("flavor %u: %u samples -> %u bytes per Encode call, %u bit/s, \"%s\"\n", flavor,
                samples, bytes, rate, name.c_str());
  }
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"lowvox: narrowband speech codec (8 kHz mono, 6.5 or 8.5 kbit/s)"};
  // Exactly one subcommand is required, so the subcommands can share the variables below without
  // getting in each other's way.
  app.require_subcommand(1);

  int flavor = 0;
  bool resample = false;
  std::string input, output;

  auto* info = app.add_subcommand("info", "Show the flavors and what the entry points report");
  auto* encode = app.add_subcommand("encode", "Code a WAV file into a lowvox stream");
  auto* decode = app.add_subcommand("decode", "Decode a lowvox stream into a WAV file");
  auto* transcode = app.add_subcommand("transcode", "Code and decode a WAV file");
  auto* lockstep = app.add_subcommand(
      "lockstep", "Check frame by frame that encoder and decoder memories agree");
  // decode is left out because it takes the flavor from the stream header and always writes 8 kHz
  // mono.
  for (auto* sub : {encode, transcode, lockstep}) {
    sub->add_option("-f,--flavor", flavor, "0 = 6.5 kbit/s, 1 = 8.5 kbit/s")
        ->check(CLI::Range(0, 1))
        ->capture_default_str();
    sub->add_flag("--resample", resample, "convert any sample rate and channel count to 8 kHz mono");
  }
  for (auto* sub : {encode, decode, transcode, lockstep}) {
    sub->add_option("input", input, "input file")->required();
    if (sub != lockstep) sub->add_option("output", output, "output file")->required();
  }

  // On a parse error or a help request this macro returns from main with CLI11's own exit code.
  CLI11_PARSE(app, argc, argv);
  try {
    if (info->parsed()) {
      PrintInfo();
    } else if (encode->parsed()) {
      const std::vector<int16_t> pcm = ReadWav(input, resample);
      // The narrowing cast has room to spare, since ReadWav limits the length to about 2^30
      // samples.
      WriteStream(output, ParseFlavor(flavor), static_cast<uint32_t>(pcm.size()),
                  EncodeSamples(pcm, ParseFlavor(flavor)));
      std::printf("%s: %zu samples -> %s (flavor %d)\n", input.c_str(), pcm.size(), output.c_str(),
                  flavor);
    } else if (decode->parsed()) {
      const Stream stream = ReadStream(input);
      WriteWav(output, DecodeBlocks(stream.coded, stream.flavor, stream.samples));
      std::printf("%s -> %s: %u samples\n", input.c_str(), output.c_str(), stream.samples);
    } else if (transcode->parsed()) {
      const std::vector<int16_t> pcm = ReadWav(input, resample);
      const lowvox::Flavor f = ParseFlavor(flavor);
      // Passing the input length back in makes the output as long as the input, with the delay
      // removed, so the two can be compared sample by sample.
      WriteWav(output, DecodeBlocks(EncodeSamples(pcm, f), f, pcm.size()));
      std::printf("%s -> %s: %zu samples through flavor %d (%s)\n", input.c_str(), output.c_str(),
                  pcm.size(), flavor, flavor == 0 ? "6.5 kbit/s" : "8.5 kbit/s");
    } else if (lockstep->parsed()) {
      std::size_t frames = 0;
      const long first = CheckLockstep(ReadWav(input, resample), ParseFlavor(flavor), frames);
      if (first >= 0) {
        std::printf("%s: encoder and decoder memories differ after frame %ld\n", input.c_str(), first);
        // A separate exit code lets scripts tell a mismatch from an error, which gives 1.
        return 3;
      }
      std::printf("%s: %zu frames, encoder and decoder memories agree after every frame\n",
                  input.c_str(), frames);
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "lowvox: %s\n", e.what());
    return 1;
  }
  return 0;
}
