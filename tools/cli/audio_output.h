// Audio output: decoded 8 kHz samples written as any format libsndfile writes (chosen by the
// output's extension or by name), optionally resampled with libsoxr, or as raw 16-bit
// little-endian PCM. On a pipe or device, WAV is written with an open-ended header, as sox does.
#pragma once

#include <sndfile.h>
#include <soxr.h>

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "safe_output.h"

namespace lowvox::cli {

struct OutputFormat {
  // kWavFile: WAV to a regular file, written here rather than by libsndfile, so that a file
  // under 4 GiB is plain PCM WAV that every reader takes and a longer one becomes RF64.
  enum class Kind { kSndfile, kWavFile, kWavStream, kRawPcm } kind = Kind::kWavStream;
  int sndfileFormat = 0;  // major | subtype, for kSndfile
  std::string name;       // "wav", "flac", ... for messages
};

// The format for an output: `type` (a libsndfile name such as "wav" or "flac", "raw" for
// headerless PCM) when given, else the output name's extension, else WAV. Throws UsageError for
// a type libsndfile does not know.
OutputFormat ChooseOutputFormat(const std::string& outputName, const std::string& type, bool raw,
                                bool regularFile);

// The audio format an output name's extension stands for ("wav", "flac", "raw", ...), or "" when
// it names none or names a coded stream (.ogg, .oga, .lvx): encode warns when it would write
// a coded stream under an audio format's name.
std::string AudioTypeOfName(const std::string& outputName);

// The libsndfile format names, for --help and messages.
std::string KnownOutputTypes();

class AudioOutput {
 public:
  // rate: the output sample rate (8000, or anything else to resample).
  AudioOutput(OutputFile& file, const OutputFormat& format, int rate);
  ~AudioOutput();
  AudioOutput(const AudioOutput&) = delete;
  AudioOutput& operator=(const AudioOutput&) = delete;

  void Write(std::span<const int16_t> samples);  // 8 kHz samples
  void Finish();                                 // flushes the resampler and the file

  int64_t frames_written() const { return framesWritten_; }

 private:
  void Emit(std::span<const int16_t> samples);
  void FlushBuffer();

  OutputFile& file_;
  OutputFormat format_;
  int rate_;
  SNDFILE* sndfile_ = nullptr;
  soxr_t resampler_ = nullptr;
  std::vector<uint8_t> buffer_;  // raw and WAV-stream bytes waiting to be written
  std::vector<float> in_, out_;
  std::vector<int16_t> pcm_;
  int64_t framesWritten_ = 0;
  bool finished_ = false;
};

}  // namespace lowvox::cli
