// Coded streams on file descriptors: the Ogg writer (or bare coded blocks) on the way out, the
// stream reader (Ogg or legacy .lvx) on the way in, both from <lowvox/stream.hpp>.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "lowvox/stream.hpp"
#include "safe_output.h"

namespace lowvox::cli {

// Checks a --comment text the way the Ogg writer will; throws UsageError.
void CheckComment(const std::string& keyValue);

class CodedOutput {
 public:
  // raw: bare coded blocks, back to back, no framing. serial: the Ogg stream serial, random
  // when not given.
  CodedOutput(OutputFile& file, lowvox::Flavor flavor, bool raw, uint32_t inputRate,
              std::vector<std::string> comments, std::optional<uint32_t> serial);
  CodedOutput(const CodedOutput&) = delete;
  CodedOutput& operator=(const CodedOutput&) = delete;

  void Write(std::span<const uint8_t> block);
  // inputSamples: the 8 kHz samples the blocks code, which trims the decoded end.
  void Finish(uint64_t inputSamples);
  uint64_t bytes_written() const { return bytesWritten_; }

 private:
  // The stream's bytes, gathered and written to the file in large pieces.
  void Append(std::span<const uint8_t> bytes);
  void Flush();

  OutputFile& file_;
  lowvox::Flavor flavor_;
  bool raw_;
  uint32_t inputRate_;
  std::vector<std::string> comments_;
  std::optional<uint32_t> serial_;
  std::optional<lowvox::OggWriter> writer_;  // made at the first block
  std::vector<uint8_t> buffer_;
  uint64_t bytesWritten_ = 0;
};

class CodedInput {
 public:
  // Reads the stream headers from fd (not closed); throws DataError naming `name`. With
  // rawFlavor, fd holds bare coded blocks of that flavor (what encode --raw writes).
  CodedInput(int fd, const std::string& name,
             std::optional<lowvox::Flavor> rawFlavor = std::nullopt);
  CodedInput(const CodedInput&) = delete;
  CodedInput& operator=(const CodedInput&) = delete;

  const lowvox::StreamInfo& info() const { return info_; }
  lowvox::Flavor flavor() const { return static_cast<lowvox::Flavor>(info_.flavor); }
  // Next block into `block` (info().blockBytes bytes); false at the end. lost is set for a
  // block the stream is missing.
  bool Next(std::span<uint8_t> block, bool& lost);
  int64_t output_samples() const { return reader_ ? reader_->output_samples() : -1; }
  lowvox::StreamDamage damage() const;
  // Chained streams: moves to the next link (info(), damage(), comments() ... are then its
  // own); false at the end of the input. A link that cannot be read gets a warning and is
  // skipped.
  bool NextLink();
  int link() const { return link_; }  // 1 for the first
  std::string vendor() const { return reader_ ? reader_->vendor() : std::string(); }
  std::vector<std::string> comments() const {
    return reader_ ? reader_->comments() : std::vector<std::string>();
  }
  uint64_t bytes_read() const { return bytesRead_; }

 private:
  // Up to out.size() bytes from fd, 0 at its end; a failed read throws
  // lowvox::Error(LOWVOX_ERR_IO) and keeps errno for the message.
  std::size_t Read(std::span<uint8_t> out);
  std::string ErrorText(int error) const;

  int fd_;
  std::string name_;
  std::optional<lowvox::StreamReader> reader_;  // none for bare blocks
  lowvox::StreamInfo info_{};
  uint64_t bytesRead_ = 0;
  int readErrno_ = 0;
  bool rawTruncated_ = false;
  int link_ = 1;
};

}  // namespace lowvox::cli
