/*
 * Writes 8 kHz mono samples as raw PCM, as WAV or through libsndfile, at 8 kHz or resampled to
 * another rate. ChooseOutputFormat settles the format from the options and the file name, asking
 * libsndfile what it can write; the AudioOutput constructor then opens a libsndfile handle or
 * places a WAV header in buffer_. Write passes samples, resampled if need be, to Emit, which
 * counts them and sends them to the handle or to buffer_. Finish must follow the last Write: it
 * drains the resampler and buffer_, completes a WAV file's header and closes the handle, while the
 * destructor only releases resources.
 */
#include "audio_output.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <set>

#include "audio_input.h"
#include "errors.h"
#include "output_limits.h"
#include "wav_header.h"

namespace lowvox::cli {

namespace {

// A threshold, not a limit: Emit appends a whole block before comparing, so buffer_ can grow past
// it by up to a block.
constexpr std::size_t kBufferBytes = 1 << 16;
// CheckDataLength in the input code takes this value and above as an open length, so such a stream
// read back from a pipe gives no warning about missing data.
constexpr uint32_t kOpenDataBytes = 0x7FFFF000u;

std::string Lower(std::string s) {
  // std::tolower is undefined for negative values, which a plain char can hold; hence the cast.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// libsndfile's major format whose usual extension is `name`, or 0.
int MajorFormatFor(const std::string& name) {
  int count = 0;
  sf_command(nullptr, SFC_GET_FORMAT_MAJOR_COUNT, &count, sizeof count);
  for (int i = 0; i < count; ++i) {
    SF_FORMAT_INFO info{};
    // The field works both ways: the index goes in and libsndfile replaces it with the format
    // code. Names are compared exactly, so callers pass lower case, and the first match wins.
    info.format = i;
    sf_command(nullptr, SFC_GET_FORMAT_MAJOR, &info, sizeof info);
    if (info.extension != nullptr && name == info.extension) return info.format;
  }
  if (name == "aif") return SF_FORMAT_AIFF;
  // libsndfile names MPEG audio "m1a"; .mp3 is what people call it, where libsndfile can write
  // MPEG layer III at all.
  if (name == "mp3" || name == "m1a") {
    SF_INFO info{};
    info.samplerate = kCodecRate;
    info.channels = 1;
    info.format = SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III;
    return sf_format_check(&info) ? SF_FORMAT_MPEG : 0;
  }
  if (name == "ogg" || name == "oga" || name == "opus") return SF_FORMAT_OGG;
  return 0;
}

// The subtype to write 16-bit speech in: PCM where the container holds it, else the first
// codec the container takes.
int SubtypeFor(int major, const std::string& name) {
  // The order is the preference. FLAC takes PCM_16 at once, while Ogg refuses it and gets Vorbis.
  std::vector<int> preferred = {SF_FORMAT_PCM_16, SF_FORMAT_VORBIS,  SF_FORMAT_MPEG_LAYER_III,
                                SF_FORMAT_GSM610, SF_FORMAT_DWVW_16, SF_FORMAT_IMA_ADPCM};
  // An Ogg container accepts Vorbis as well, so Opus has to be tried first to be chosen at all.
  if (name == "opus") preferred.insert(preferred.begin(), SF_FORMAT_OPUS);
  for (int subtype : preferred) {
    SF_INFO info{};
    info.samplerate = kCodecRate;
    info.channels = 1;
    info.format = major | subtype;
    if (sf_format_check(&info)) return subtype;
  }
  return 0;
}

void PutLe(std::vector<uint8_t>& out, uint32_t v, int bytes) {
  // Lowest byte first: 0x7FFFF000 in 4 bytes becomes 00 F0 FF 7F. More than 4 bytes would shift a
  // 32-bit value too far.
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}


}  // namespace

std::string KnownOutputTypes() {
  int count = 0;
  sf_command(nullptr, SFC_GET_FORMAT_MAJOR_COUNT, &count, sizeof count);
  // The set sorts the names and merges formats that share an extension.
  std::set<std::string> known;
  for (int i = 0; i < count; ++i) {
    SF_FORMAT_INFO info{};
    info.format = i;
    sf_command(nullptr, SFC_GET_FORMAT_MAJOR, &info, sizeof info);
    // A container for which SubtypeFor finds no codec cannot be written here, so it is not
    // offered.
    if (info.extension == nullptr || SubtypeFor(info.format, info.extension) == 0) continue;
    known.insert(info.extension);
    if (info.format == SF_FORMAT_MPEG) known.insert("mp3");
  }
  std::string names;
  for (const std::string& name : known) names += (names.empty() ? "" : ", ") + name;
  return names;
}

std::string AudioTypeOfName(const std::string& outputName) {
  const std::size_t slash = outputName.find_last_of('/');
  const std::size_t dot = outputName.find_last_of('.');
  // The dot must belong to the last path component: "out.d/take" has no extension.
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "";
  const std::string ext = Lower(outputName.substr(dot + 1));
  // Turned away before libsndfile is asked, because MajorFormatFor would accept "ogg" and "oga" as
  // audio types.
  if (ext == "ogg" || ext == "oga" || ext == "lvx" || ext == "lvxb") return "";
  if (ext == "raw" || ext == "pcm") return ext;
  return MajorFormatFor(ext) != 0 ? ext : "";
}

OutputFormat ChooseOutputFormat(const std::string& outputName, const std::string& type, bool raw,
                                bool regularFile) {
  OutputFormat format;
  // The raw flag wins over the type, and the type over the file name's extension. With none of
  // these, as for "-", the output is WAV.
  std::string name = Lower(type);
  if (raw) name = "raw";
  if (name.empty()) {
    const std::size_t slash = outputName.find_last_of('/');
    const std::size_t dot = outputName.find_last_of('.');
    if (outputName != "-" && dot != std::string::npos &&
        (slash == std::string::npos || dot > slash)) {
      name = Lower(outputName.substr(dot + 1));
    } else {
      name = "wav";
    }
    // Reports a bad extension by quoting the file name; a bad explicit type goes on to the later
    // check, which quotes the type.
    if (MajorFormatFor(name) == 0 && name != "raw") {
      throw UsageError("cannot tell the output type from " + Quoted(outputName) +
                       "; name it with --type (" + KnownOutputTypes() + ")");
    }
  }
  format.name = name;
  if (name == "raw" || name == "pcm") {
    format.kind = OutputFormat::Kind::kRawPcm;
    return format;
  }
  const int major = MajorFormatFor(name);
  const int subtype = major != 0 ? SubtypeFor(major, name) : 0;
  if (subtype == 0) {
    throw UsageError("unknown output type '" + type + "' (known: " + KnownOutputTypes() + ")");
  }
  if (major == SF_FORMAT_WAV) {
    // WAV is written by this code, not by libsndfile. Finish can go back and fill in the lengths
    // only in a regular file; elsewhere the header has to leave them open from the start.
    format.kind = regularFile ? OutputFormat::Kind::kWavFile : OutputFormat::Kind::kWavStream;
    return format;
  }
  format.kind = OutputFormat::Kind::kSndfile;
  format.sndfileFormat = major | subtype;
  return format;
}

AudioOutput::AudioOutput(OutputFile& file, const OutputFormat& format, int rate)
    : file_(file), format_(format), rate_(rate) {
  if (format.kind == OutputFormat::Kind::kSndfile) {
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = 1;
    info.format = format.sndfileFormat;
    // libsndfile closes the descriptor it was given when opening fails: give it a copy.
    const int own = dup(file.fd());
    if (own < 0)
      throw DataError("cannot write " + Quoted(file.name()) + ": " + std::strerror(errno));
    sndfile_ = sf_open_fd(own, SFM_WRITE, &info, SF_TRUE);
    if (sndfile_ == nullptr) {
      throw DataError("cannot write " + format.name + " to " + Quoted(file.name()) + ": " +
                      sf_strerror(nullptr));
    }
  } else if (format.kind == OutputFormat::Kind::kWavFile) {
    // Sizes of 0 until Finish writes the real ones: a file cut short reads as empty.
    buffer_ = WavFileHeader(rate, 0);
  } else if (format.kind == OutputFormat::Kind::kWavStream) {
    // A WAV header whose lengths are left open the way sox leaves them on a pipe (the data
    // length 0x7FFFF000, the largest it writes): readers take the samples up to the end of the
    // stream.
    std::vector<uint8_t> h = {'R', 'I', 'F', 'F'};
    // The RIFF length counts what follows it: 4 bytes of "WAVE", 8 + 16 of the fmt chunk and 8 of
    // the data chunk's header make 36, plus the samples.
    PutLe(h, kOpenDataBytes + 36, 4);
    for (char c : std::string("WAVEfmt ")) h.push_back(static_cast<uint8_t>(c));
    PutLe(h, 16, 4);
    PutLe(h, 1, 2);  // PCM
    PutLe(h, 1, 2);  // mono
    PutLe(h, static_cast<uint32_t>(rate), 4);
    // Bytes per second, then bytes per frame and bits per sample: 16000, 2 and 16 at 8000 Hz.
    PutLe(h, static_cast<uint32_t>(rate) * 2, 4);
    PutLe(h, 2, 2);
    PutLe(h, 16, 2);
    for (char c : std::string("data")) h.push_back(static_cast<uint8_t>(c));
    PutLe(h, kOpenDataBytes, 4);
    buffer_ = std::move(h);
  }
  if (rate != kCodecRate) {
    soxr_error_t error = nullptr;
    const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
    resampler_ = soxr_create(kCodecRate, rate, 1, &error, &io, &quality, nullptr);
    if (resampler_ == nullptr || error != nullptr) {
      throw DataError(std::string("cannot resample: ") + (error != nullptr ? error : "soxr"));
    }
  }
}

// Bytes still in buffer_ and the resampler's tail are dropped here; writing them is left to
// Finish.
AudioOutput::~AudioOutput() {
  if (resampler_ != nullptr) soxr_delete(resampler_);
  if (sndfile_ != nullptr) sf_close(sndfile_);
}

void AudioOutput::FlushBuffer() {
  // With a libsndfile handle buffer_ is never filled, so Finish can call this for every format.
  if (buffer_.empty()) return;
  WriteAll(file_.fd(), buffer_.data(), buffer_.size(), file_.name());
  buffer_.clear();
}

void AudioOutput::Emit(std::span<const int16_t> samples) {
  if (samples.empty()) return;
  // Counts this block in before any of it is written, at 2 bytes per sample: 1000 frames written
  // and 500 to come are tested as 3000 bytes. A refused block leaves framesWritten_ unchanged.
  if (sndfile_ != nullptr &&
      !OutputFits(
          format_.sndfileFormat,
          2 * static_cast<uint64_t>(framesWritten_ + static_cast<int64_t>(samples.size())))) {
    throw DataError("cannot write " + Quoted(file_.name()) + ": the output would pass the " +
                    "4 GiB a " + format_.name +
                    " file can hold; write .wav (RF64 beyond 4 GiB), .w64, .caf or .flac");
  }
  framesWritten_ += static_cast<int64_t>(samples.size());
  if (sndfile_ != nullptr) {
    const sf_count_t n =
        sf_write_short(sndfile_, samples.data(), static_cast<sf_count_t>(samples.size()));
    if (n != static_cast<sf_count_t>(samples.size())) {
      // errno must be read straight after the failed write, before another call can change it.
      if (errno == EPIPE) DieOfBrokenPipe();
      throw DataError("cannot write " + Quoted(file_.name()) + ": " + sf_strerror(sndfile_));
    }
    return;
  }
  for (int16_t s : samples) {
    // Low byte first, as WAV and raw output need: -2 is 0xFFFE and goes out as FE FF.
    buffer_.push_back(static_cast<uint8_t>(s & 0xFF));
    buffer_.push_back(static_cast<uint8_t>((s >> 8) & 0xFF));
  }
  if (buffer_.size() >= kBufferBytes) FlushBuffer();
}

void AudioOutput::Write(std::span<const int16_t> samples) {
  if (resampler_ == nullptr) {
    Emit(samples);
    return;
  }
  in_.resize(samples.size());
  // The same scale as in ToPcm16, so a sample that passes through unchanged returns to its exact
  // value.
  for (std::size_t i = 0; i < samples.size(); ++i) in_[i] = samples[i] / 32768.0f;
  // Multiplying first keeps the fraction of the ratio: 100 samples at 11025 Hz give 137 + 256,
  // while 11025 / 8000 alone would round down to 1.
  out_.resize(samples.size() * static_cast<std::size_t>(rate_) / kCodecRate + 256);
  std::size_t consumed = 0;
  // soxr may take only part of the input per call, so this repeats until all is taken. A call that
  // makes no samples is harmless, as Emit ignores an empty block.
  while (consumed < in_.size()) {
    std::size_t used = 0, made = 0;
    const soxr_error_t error =
        soxr_process(resampler_, in_.data() + consumed, in_.size() - consumed, &used, out_.data(),
                     out_.size(), &made);
    if (error != nullptr) throw DataError(std::string("cannot resample: ") + error);
    consumed += used;
    pcm_.resize(made);
    for (std::size_t i = 0; i < made; ++i) pcm_[i] = ToPcm16(out_[i]);
    Emit(pcm_);
  }
}

void AudioOutput::Finish() {
  if (resampler_ != nullptr) {
    out_.resize(4096);
    for (;;) {
      std::size_t made = 0;
      // The null input declares the end of the audio to soxr, so no Write may follow. Calls repeat
      // until one gives nothing.
      const soxr_error_t error =
          soxr_process(resampler_, nullptr, 0, nullptr, out_.data(), out_.size(), &made);
      if (error != nullptr) throw DataError(std::string("cannot resample: ") + error);
      if (made == 0) break;
      pcm_.resize(made);
      for (std::size_t i = 0; i < made; ++i) pcm_[i] = ToPcm16(out_[i]);
      Emit(pcm_);
    }
  }
  // Must come before the header is rewritten: after a short recording the placeholder header is
  // still in buffer_, and flushing it later would put the zero lengths back over the real ones.
  FlushBuffer();
  if (format_.kind == OutputFormat::Kind::kWavFile && !finished_) {
    const std::vector<uint8_t> header =
        WavFileHeader(rate_, 2 * static_cast<uint64_t>(framesWritten_));
    // pwrite goes to offset 0 without moving the file position. The new header must be as long as
    // the placeholder, or it would run into the samples. For 8000 frames it declares 16000 data
    // bytes.
    if (pwrite(file_.fd(), header.data(), header.size(), 0) !=
        static_cast<ssize_t>(header.size())) {
      throw DataError("cannot write " + Quoted(file_.name()) + ": " + std::strerror(errno));
    }
  }
  finished_ = true;
  if (sndfile_ != nullptr) {
    SNDFILE* f = sndfile_;
    // Cleared before closing, so that the destructor does not close the handle again if the next
    // line throws.
    sndfile_ = nullptr;
    // libsndfile completes the file while closing it, so a failure here is a failed write.
    if (sf_close(f) != 0) throw DataError("cannot write " + Quoted(file_.name()));
  }
}

}  // namespace lowvox::cli
