/*
 * Pulls audio through libsndfile and hands it out as 8 kHz mono 16-bit samples. OpenFd and
 * OpenMemory each give libsndfile a source and finish in Start, which reports a failed open,
 * checks the header values, sizes the buffers and creates a resampler only when the rate is not 8
 * kHz. After that Read drains converted_ and calls Refill whenever it runs dry; Refill reads one
 * block, averages its channels into mono_ and copies or resamples that into converted_. inputDone_
 * marks the end of the source and flushed_ the end of the converted audio, and between the two the
 * resampler still gives up its tail.
 */
#include "audio_input.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "errors.h"
#include "messages.h"

namespace lowvox::cli {

namespace {

// Frames read from libsndfile per call, across all channels.
constexpr std::size_t kReadSamples = 16384;

}  // namespace

int16_t ToPcm16(float value) {
  // NaN and infinities become silence; converting a NaN to an integer is undefined.
  if (!std::isfinite(value)) return 0;
  double v = static_cast<double>(value) * 32768.0;
  // Clipping comes before rounding so that the result fits: 1.0 scales to 32768, is clipped to
  // 32767, becomes 32767.5 and truncates to 32767.
  v = v > 32767.0 ? 32767.0 : (v < -32768.0 ? -32768.0 : v);
  // The cast truncates toward zero, so the half is added away from zero: 2.5 gives 3 and -2.5
  // gives -3.
  return static_cast<int16_t>(v < 0 ? v - 0.5 : v + 0.5);
}

AudioInput::AudioInput(std::string name, const std::optional<RawFormat>& raw, WarningSink warn)
    : name_(std::move(name)), warn_(std::move(warn)) {
  // libsndfile takes the format, rate and channels from the caller only for SF_FORMAT_RAW;
  // otherwise info_ must stay zeroed so that the header is used.
  if (raw) {
    info_.format = SF_FORMAT_RAW | SF_FORMAT_PCM_16 | SF_ENDIAN_LITTLE;
    info_.samplerate = raw->rate;
    info_.channels = raw->channels;
  }
}

std::unique_ptr<AudioInput> AudioInput::OpenFd(int fd, const std::string& name,
                                               const std::optional<RawFormat>& raw,
                                               WarningSink warn) {
  std::unique_ptr<AudioInput> input(new AudioInput(name, raw, std::move(warn)));
  // libsndfile closes the descriptor it was given when opening fails, whatever it was told:
  // give it a copy of its own.
  const int own = dup(fd);
  if (own < 0) throw DataError("cannot read " + Quoted(name) + ": " + std::strerror(errno));
  // Only the choice of error message in Start depends on this; later code asks info_.seekable,
  // which is libsndfile's own finding.
  input->seekable_ = lseek(fd, 0, SEEK_CUR) >= 0;
  {
    const QuietThirdParty quiet;
    input->file_ = sf_open_fd(own, SFM_READ, &input->info_, SF_TRUE);
  }
  // Start throws on a failed open; the object is complete by then, so its destructor releases
  // whatever was acquired.
  input->Start();
  return input;
}

std::unique_ptr<AudioInput> AudioInput::OpenMemory(std::span<const uint8_t> bytes,
                                                   const std::string& name,
                                                   const std::optional<RawFormat>& raw,
                                                   WarningSink warn) {
  std::unique_ptr<AudioInput> input(new AudioInput(name, raw, std::move(warn)));
  // libsndfile keeps a pointer to memory_, which stays valid because it lives inside the heap
  // object: moving the unique_ptr does not move it.
  input->memory_.bytes = bytes;
  SF_VIRTUAL_IO& io = input->memoryIo_;
  io.get_filelen = [](void* user) -> sf_count_t {
    return static_cast<sf_count_t>(static_cast<MemoryFile*>(user)->bytes.size());
  };
  io.seek = [](sf_count_t offset, int whence, void* user) -> sf_count_t {
    auto* m = static_cast<MemoryFile*>(user);
    const sf_count_t size = static_cast<sf_count_t>(m->bytes.size());
    sf_count_t base = whence == SEEK_SET ? 0 : (whence == SEEK_CUR ? m->position : size);
    // The offset is compared with the room on either side instead of being added first, so a huge
    // value cannot overflow. With 100 bytes and the position at 40, SEEK_CUR accepts 60 (the very
    // end) and refuses 61, leaving the position alone.
    if (offset < -base || offset > size - base) return -1;
    m->position = base + offset;
    return m->position;
  };
  io.read = [](void* ptr, sf_count_t count, void* user) -> sf_count_t {
    auto* m = static_cast<MemoryFile*>(user);
    const sf_count_t size = static_cast<sf_count_t>(m->bytes.size());
    // Cuts the request to what is left: at position 90 of 100, a request for 16 gets 10, and the
    // next one gets 0, which means end of file.
    const sf_count_t n = std::max<sf_count_t>(0, std::min(count, size - m->position));
    if (n > 0) std::memcpy(ptr, m->bytes.data() + m->position, static_cast<std::size_t>(n));
    m->position += n;
    return n;
  };
  io.write = [](const void*, sf_count_t, void*) -> sf_count_t { return 0; };
  io.tell = [](void* user) -> sf_count_t { return static_cast<MemoryFile*>(user)->position; };
  {
    const QuietThirdParty quiet;
    input->file_ = sf_open_virtual(&io, SFM_READ, &input->info_, &input->memory_);
  }
  input->Start();
  return input;
}

AudioInput::~AudioInput() {
  if (resampler_ != nullptr) soxr_delete(resampler_);
  if (file_ != nullptr) sf_close(file_);
}

// Must run after the sf_open call, whose results in file_ and info_ it reads. It either leaves the
// object ready for Refill or throws DataError.
void AudioInput::Start() {
  if (file_ == nullptr) {
    // With no handle to ask, a null argument fetches the error of the failed open. The cases below
    // are told apart by words in that text, so they depend on libsndfile's wording; a text that
    // matches none is passed on as it is.
    const std::string why = sf_strerror(nullptr);
    if (!seekable_ && why.find("flac") != std::string::npos) {
      // libsndfile's FLAC reader needs to seek: on a pipe it loses its place ("lost sync").
      throw DataError("cannot read " + Quoted(name_) +
                      ": FLAC cannot be read from a pipe; give it as a file or a redirect "
                      "(< in.flac)");
    }
    if (why.find("possibly a pipe") != std::string::npos) {
      throw DataError("cannot read " + Quoted(name_) + ": it could not be read as a file");
    }
    if (why.find("not recognised") != std::string::npos) {
      throw DataError("cannot read " + Quoted(name_) +
                      ": not an audio format libsndfile reads (format not recognised)");
    }
    throw DataError("cannot read " + Quoted(name_) + ": " + why);
  }
  if (info_.channels < 1) throw DataError(Quoted(name_) + " has no audio channels");
  if (info_.samplerate < kMinInputRate || info_.samplerate > kMaxInputRate) {
    throw DataError(Quoted(name_) + ": sample rate " + std::to_string(info_.samplerate) +
                    " Hz is outside " + std::to_string(kMinInputRate) + ".." +
                    std::to_string(kMaxInputRate) + " Hz");
  }
  if (info_.seekable && info_.frames >= 0) declaredFrames_ = info_.frames;
  CheckDataLength();
  const std::size_t channels = static_cast<std::size_t>(info_.channels);
  // Holds a whole number of frames: 6 channels give 2730 frames, or 16380 floats. The minimum of 1
  // keeps room for a frame even with more channels than kReadSamples.
  interleaved_.resize(std::max<std::size_t>(1, kReadSamples / channels) * channels);
  mono_.resize(interleaved_.size() / channels);
  if (info_.samplerate != kCodecRate) {
    soxr_error_t error = nullptr;
    const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
    // One channel is enough because Refill mixes down to mono before resampling.
    resampler_ = soxr_create(info_.samplerate, kCodecRate, 1, &error, &io, &quality, nullptr);
    if (resampler_ == nullptr || error != nullptr) {
      throw DataError(std::string("cannot resample: ") + (error != nullptr ? error : "soxr"));
    }
  }
}

// libsndfile notes in its log when a file's data chunk runs past the end of the file
// ("data : 20000 (should be 956)"); sox warns about such files and so do we. On a pipe the
// shortfall only shows at the end, when fewer frames arrived than the header declared.
void AudioInput::CheckDataLength() {
  char log[8192] = {};
  sf_command(file_, SFC_GET_LOG_INFO, log, sizeof log);
  // The leading newline ties the match to the start of a log line; data + 1 then skips it. "data :
  // " is 7 characters long, which is why the numbers below are parsed from offset 7.
  const char* data = std::strstr(log, "\ndata : ");
  if (data == nullptr) return;
  const char* lineEnd = std::strchr(data + 1, '\n');
  const std::string line(data + 1, lineEnd != nullptr ? lineEnd : data + std::strlen(data));
  if (info_.seekable) {
    const std::size_t shouldBe = line.find("(should be ");
    if (shouldBe != std::string::npos && warn_) {
      const unsigned long long declared = std::strtoull(line.c_str() + 7, nullptr, 10);
      const unsigned long long held = std::strtoull(line.c_str() + shouldBe + 11, nullptr, 10);
      // A data chunk that is longer than declared also gets a "should be" note, but loses nothing,
      // so only a shortfall is reported.
      if (held < declared) {
        warn_(Quoted(name_) + ": the data chunk is shorter than its header says (" +
              std::to_string(declared) + " bytes declared, " + std::to_string(held) +
              " in the file); reading what is there");
      }
    }
    return;
  }
  // Only RIFF WAV data lengths count the samples alone, and only uncompressed samples have a
  // fixed size.
  if ((info_.format & SF_FORMAT_TYPEMASK) != SF_FORMAT_WAV &&
      (info_.format & SF_FORMAT_TYPEMASK) != SF_FORMAT_WAVEX) {
    return;
  }
  int sampleBytes = 0;
  switch (info_.format & SF_FORMAT_SUBMASK) {
    case SF_FORMAT_PCM_U8:
    case SF_FORMAT_PCM_S8:
      sampleBytes = 1;
      break;
    case SF_FORMAT_PCM_16:
      sampleBytes = 2;
      break;
    case SF_FORMAT_PCM_24:
      sampleBytes = 3;
      break;
    case SF_FORMAT_PCM_32:
    case SF_FORMAT_FLOAT:
      sampleBytes = 4;
      break;
    case SF_FORMAT_DOUBLE:
      sampleBytes = 8;
      break;
    default:
      return;
  }
  const unsigned long long declaredBytes = std::strtoull(line.c_str() + 7, nullptr, 10);
  // Headers written to a pipe leave the length open (0, or 0x7FFFF000 and above as sox and
  // others write); nothing to check then.
  if (declaredBytes == 0 || declaredBytes >= 0x7FFFF000ull) return;
  // For example, 32000 declared bytes of 16-bit stereo are 32000 / (2 * 2) = 8000 frames.
  const int64_t frames = static_cast<int64_t>(
      declaredBytes / static_cast<unsigned long long>(sampleBytes * info_.channels));
  // Values below -1 mean a count still to be compared: 8000 frames are stored as -8002, and even 0
  // becomes -2, distinct from the -1 of an unknown length. Refill undoes this at the end of the
  // input.
  declaredFrames_ = -2 - frames;  // checked at the end
}

std::vector<std::string> AudioInput::tags() const {
  static const struct {
    int type;
    const char* key;
  } kTags[] = {{SF_STR_TITLE, "TITLE"},     {SF_STR_ARTIST, "ARTIST"},
               {SF_STR_ALBUM, "ALBUM"},     {SF_STR_DATE, "DATE"},
               {SF_STR_GENRE, "GENRE"},     {SF_STR_TRACKNUMBER, "TRACKNUMBER"},
               {SF_STR_COMMENT, "COMMENT"}, {SF_STR_COPYRIGHT, "COPYRIGHT"},
               {SF_STR_LICENSE, "LICENSE"}};
  std::vector<std::string> out;
  if (file_ == nullptr) return out;
  for (const auto& tag : kTags) {
    const char* value = sf_get_string(file_, tag.type);
    // Absent and empty tags are left out; the rest keep the order of the table.
    if (value != nullptr && value[0] != '\0') out.push_back(std::string(tag.key) + "=" + value);
  }
  return out;
}

// Discards converted_, so it may be called only once that has been handed out. True means "call
// again", not "samples are ready": a resampler can swallow a block and give nothing yet. False
// means that the audio is over.
bool AudioInput::Refill() {
  converted_.clear();
  convertedPos_ = 0;
  if (flushed_) return false;
  const std::size_t channels = static_cast<std::size_t>(info_.channels);
  std::size_t frames = 0;
  if (!inputDone_) {
    sf_count_t got = 0;
    if ((info_.format & SF_FORMAT_TYPEMASK) == SF_FORMAT_MPEG) {
      const QuietThirdParty quiet;
      // The count is in frames, not floats: mono_.size() frames of all channels fill interleaved_
      // exactly.
      got = sf_readf_float(file_, interleaved_.data(), static_cast<sf_count_t>(mono_.size()));
    } else {
      got = sf_readf_float(file_, interleaved_.data(), static_cast<sf_count_t>(mono_.size()));
    }
    if (got < 0) throw DataError("cannot read " + Quoted(name_));
    frames = static_cast<std::size_t>(got);
    framesRead_ += got;
    // Only a read of 0 frames ends the input; a short block is processed like any other.
    if (got == 0) {
      inputDone_ = true;
      // Some formats (CAF, for one) give no samples at all when libsndfile cannot seek in them.
      const int container = info_.format & SF_FORMAT_TYPEMASK;
      // An input whose header promises no frames is accepted as empty, since info_.frames must be
      // positive here.
      if (framesRead_ == 0 && !info_.seekable && info_.frames > 0 && container != SF_FORMAT_RAW &&
          container != SF_FORMAT_WAV && container != SF_FORMAT_WAVEX) {
        throw DataError("cannot read " + Quoted(name_) +
                        ": its format (CAF, for one) gives no audio from a pipe; give it as a "
                        "file or a redirect (< in.caf)");
      }
      if (declaredFrames_ < -1) {
        // -8002 turns back into 8000; the reset to -1 then marks the length as unknown.
        const int64_t declared = -2 - declaredFrames_;
        declaredFrames_ = -1;
        if (framesRead_ < declared && warn_) {
          warn_(Quoted(name_) + ": the data chunk is shorter than its header says (" +
                std::to_string(declared) + " frames declared, " + std::to_string(framesRead_) +
                " read)");
        }
      }
    }
    for (std::size_t i = 0; i < frames; ++i) {
      double sum = 0.0;
      for (std::size_t c = 0; c < channels; ++c) sum += interleaved_[i * channels + c];
      const double v = sum / static_cast<double>(channels);
      // A bad sample is silenced here, before the resampler's filter could spread it over its
      // neighbours. Stereo 0.5 and -0.25 average to 0.125.
      mono_[i] = std::isfinite(v) ? static_cast<float>(v) : 0.0f;
    }
  }
  if (resampler_ == nullptr) {
    // Nothing is held back without a resampler, so the end of the input is also the end of the
    // output.
    if (inputDone_) flushed_ = true;
    converted_.assign(mono_.begin(), mono_.begin() + static_cast<std::ptrdiff_t>(frames));
    return !converted_.empty() || !flushed_;
  }
  // The resampler takes the whole chunk (or, at the end, gives its tail) in as many calls as
  // its output room needs.
  const double ratio = static_cast<double>(kCodecRate) / info_.samplerate;
  // Room for one block's output plus a margin: 16384 mono frames at 48000 Hz need 2730, so 2986
  // floats.
  std::vector<float> out(static_cast<std::size_t>(static_cast<double>(mono_.size()) * ratio) + 256);
  std::size_t consumed = 0;
  for (;;) {
    std::size_t used = 0, made = 0;
    // A null input tells soxr that no more will come, so it gives out what its filter still holds.
    const soxr_error_t error =
        inputDone_ ? soxr_process(resampler_, nullptr, 0, nullptr, out.data(), out.size(), &made)
                   : soxr_process(resampler_, mono_.data() + consumed, frames - consumed, &used,
                                  out.data(), out.size(), &made);
    if (error != nullptr) throw DataError(std::string("cannot resample: ") + error);
    consumed += used;
    converted_.insert(converted_.end(), out.begin(),
                      out.begin() + static_cast<std::ptrdiff_t>(made));
    if (inputDone_) {
      // Only a call that makes nothing proves the tail is spent. If the loop stops earlier,
      // flushed_ stays false and the next Refill skips reading and goes on flushing.
      if (made == 0) {
        flushed_ = true;
        break;
      }
      if (converted_.size() >= out.size()) break;  // hand these out first, flush more later
    } else if (consumed >= frames) {
      break;
    }
  }
  return !converted_.empty() || !flushed_;
}

std::size_t AudioInput::Read(std::span<int16_t> out) {
  std::size_t n = 0;
  while (n < out.size()) {
    // The loop tests again after a successful Refill because converted_ may still be empty.
    if (convertedPos_ == converted_.size()) {
      if (!Refill()) break;
      continue;
    }
    // With 100 samples wanted and 60 waiting, 60 are taken, Refill runs, and 40 more follow; the
    // remainder waits at convertedPos_ for the next Read.
    const std::size_t take = std::min(out.size() - n, converted_.size() - convertedPos_);
    for (std::size_t i = 0; i < take; ++i) out[n + i] = ToPcm16(converted_[convertedPos_ + i]);
    convertedPos_ += take;
    n += take;
  }
  return n;
}

}  // namespace lowvox::cli
