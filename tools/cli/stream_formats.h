// Coded streams on file descriptors: the Ogg writer (or bare coded blocks) on the way out, the
// stream reader (Ogg or legacy .lvx) on the way in, both from <lowvox/stream.h>.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "lowvox/stream.h"
#include "safe_output.h"

namespace lowvox::cli {

// Checks a --comment text the way the Ogg writer will; throws UsageError.
void CheckComment(const std::string& keyValue);

class CodedOutput {
 public:
  // raw: bare coded blocks, back to back, no framing. serial: the Ogg stream serial, random
  // when not given.
  CodedOutput(OutputFile& file, int flavor, bool raw, uint32_t inputRate,
              std::vector<std::string> comments, std::optional<uint32_t> serial);
  ~CodedOutput();
  CodedOutput(const CodedOutput&) = delete;
  CodedOutput& operator=(const CodedOutput&) = delete;

  void Write(const uint8_t* block, int bytes);
  // inputSamples: the 8 kHz samples the blocks code, which trims the decoded end.
  void Finish(uint64_t inputSamples);
  uint64_t bytes_written() const { return bytesWritten_; }

 private:
  static int WriteCallback(void* user, const uint8_t* data, size_t bytes);
  void Flush();

  OutputFile& file_;
  int flavor_;
  bool raw_;
  uint32_t inputRate_;
  std::vector<std::string> comments_;
  std::optional<uint32_t> serial_;
  LowvoxOggWriter* writer_ = nullptr;
  std::vector<uint8_t> buffer_;
  uint64_t bytesWritten_ = 0;
  std::string writeError_;
};

class CodedInput {
 public:
  // Reads the stream headers from fd (not closed); throws DataError naming `name`. With
  // rawFlavor, fd holds bare coded blocks of that flavor (what encode --raw writes).
  CodedInput(int fd, const std::string& name, std::optional<int> rawFlavor = std::nullopt);
  ~CodedInput();
  CodedInput(const CodedInput&) = delete;
  CodedInput& operator=(const CodedInput&) = delete;

  const LowvoxStreamInfo& info() const { return info_; }
  // Next block into `block` (info().blockBytes bytes); false at the end. *lost is set for a
  // block the stream is missing.
  bool Next(uint8_t* block, bool* lost);
  int64_t output_samples() const {
    return reader_ != nullptr ? lowvox_stream_reader_output_samples(reader_) : -1;
  }
  LowvoxStreamDamage damage() const;
  // Chained streams: moves to the next link (info(), damage(), comments() ... are then its
  // own); false at the end of the input. A link that cannot be read gets a warning and is
  // skipped.
  bool NextLink();
  int link() const { return link_; }  // 1 for the first
  std::string vendor() const;
  std::vector<std::string> comments() const;
  uint64_t bytes_read() const { return bytesRead_; }

 private:
  static long ReadCallback(void* user, uint8_t* data, size_t bytes);
  std::string ErrorText(int error) const;

  int fd_;
  std::string name_;
  LowvoxStreamReader* reader_ = nullptr;
  LowvoxStreamInfo info_{};
  uint64_t bytesRead_ = 0;
  int readErrno_ = 0;
  bool rawTruncated_ = false;
  int link_ = 1;
};

}  // namespace lowvox::cli
