// Audio input: any file libsndfile reads (or raw 16-bit little-endian PCM), from a file, a pipe
// or memory, converted block by block to 8 kHz mono 16-bit samples. Memory stays bounded
// whatever the input's length: libsndfile and libsoxr are driven through their streaming calls.
#pragma once

#include <sndfile.h>
#include <soxr.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace lowvox::cli {

inline constexpr int kCodecRate = 8000;
// Input sample rates accepted; anything outside is refused before any audio is read, which also
// bounds the work a tiny input can cause (at most 8 output samples per input frame).
inline constexpr int kMinInputRate = 1000;
inline constexpr int kMaxInputRate = 768000;

struct RawFormat {  // headerless input: 16-bit little-endian signed PCM
  int rate = 0;
  int channels = 0;
};

// Called with warnings about the input that do not stop it from being read.
using WarningSink = std::function<void(const std::string&)>;

class AudioInput {
 public:
  // Opens an input on a file descriptor (not closed by the reader). `name` appears in messages.
  // Throws DataError for input that cannot be used.
  static std::unique_ptr<AudioInput> OpenFd(int fd, const std::string& name,
                                            const std::optional<RawFormat>& raw, WarningSink warn);
  // Opens an input held in memory (the bytes must outlive the reader).
  static std::unique_ptr<AudioInput> OpenMemory(std::span<const uint8_t> bytes,
                                                const std::string& name,
                                                const std::optional<RawFormat>& raw,
                                                WarningSink warn);
  ~AudioInput();
  AudioInput(const AudioInput&) = delete;
  AudioInput& operator=(const AudioInput&) = delete;

  int input_rate() const { return info_.samplerate; }
  int input_channels() const { return info_.channels; }
  // Input frames the header declares, or -1 when unknown (a pipe).
  int64_t declared_frames() const { return declaredFrames_; }
  // Input frames read so far (before conversion to 8 kHz).
  int64_t frames_read() const { return framesRead_; }
  // The input's tags (title, artist, ... of a FLAC, WAV or Ogg file) as Vorbis-comment
  // "KEY=value" texts: TITLE, ARTIST, ALBUM, DATE, GENRE, TRACKNUMBER, COMMENT, COPYRIGHT,
  // LICENSE.
  std::vector<std::string> tags() const;

  // Fills out with up to out.size() 8 kHz mono samples; returns the count, fewer only at the
  // end of the input (0 once it is exhausted). Throws DataError on a read error.
  std::size_t Read(std::span<int16_t> out);

 private:
  struct MemoryFile {
    std::span<const uint8_t> bytes;
    sf_count_t position = 0;
  };
  // A headerless input is described to libsndfile by its raw format; any other is found from its
  // header.
  AudioInput(std::string name, const std::optional<RawFormat>& raw, WarningSink warn);
  void Start();
  bool Refill();
  void CheckDataLength();

  std::string name_;
  WarningSink warn_;
  SF_INFO info_{};
  SNDFILE* file_ = nullptr;
  soxr_t resampler_ = nullptr;
  MemoryFile memory_;
  SF_VIRTUAL_IO memoryIo_{};
  bool seekable_ = true;  // false for a pipe
  int64_t declaredFrames_ = -1;
  int64_t framesRead_ = 0;
  bool inputDone_ = false;  // libsndfile has nothing more
  bool flushed_ = false;    // the resampler has given its tail
  std::vector<float> interleaved_;
  std::vector<float> mono_;
  std::vector<float> converted_;  // 8 kHz samples not yet handed out
  std::size_t convertedPos_ = 0;
};

// Float in [-1, 1) to a 16-bit sample, rounded half away from zero and clipped.
int16_t ToPcm16(float value);

}  // namespace lowvox::cli
