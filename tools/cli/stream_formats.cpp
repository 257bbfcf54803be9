#include "stream_formats.h"

#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "errors.h"
#include "library_errors.h"
#include "progress.h"

namespace lowvox::cli {

namespace {

constexpr std::size_t kBufferBytes = 1 << 16;

// A stream serial number from the system's random source, as Ogg expects: streams that are
// chained or multiplexed must differ in it, whatever audio they begin with.
uint32_t RandomSerial() {
  uint32_t serial = 0;
  uint8_t* p = reinterpret_cast<uint8_t*>(&serial);
  std::size_t got = 0;
  while (got < sizeof serial) {
    const ssize_t n = getrandom(p + got, sizeof serial - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0)
      throw DataError(std::string("cannot pick a stream serial: ") + std::strerror(errno));
    got += static_cast<std::size_t>(n);
  }
  return serial;
}

}  // namespace

void CheckComment(const std::string& keyValue) {
  const std::size_t eq = keyValue.find('=');
  bool ok = eq != std::string::npos && eq > 0;
  for (std::size_t i = 0; ok && i < eq; ++i) {
    const unsigned char c = static_cast<unsigned char>(keyValue[i]);
    ok = c >= 0x20 && c <= 0x7D;
  }
  if (!ok) {
    throw UsageError("--comment needs KEY=VALUE with a KEY of printable ASCII, got '" + keyValue +
                     "'");
  }
}

CodedOutput::CodedOutput(OutputFile& file, lowvox::Flavor flavor, bool raw, uint32_t inputRate,
                         std::vector<std::string> comments, std::optional<uint32_t> serial)
    : file_(file),
      flavor_(flavor),
      raw_(raw),
      inputRate_(inputRate),
      comments_(std::move(comments)),
      serial_(serial) {}

void CodedOutput::Append(std::span<const uint8_t> bytes) {
  buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
  bytesWritten_ += bytes.size();
  if (buffer_.size() >= kBufferBytes) Flush();
}

void CodedOutput::Flush() {
  WriteAll(file_.fd(), buffer_.data(), buffer_.size(), file_.name());
  buffer_.clear();
}

// A failure to write the file reaches here as the tool's own error, thrown by Append through the
// writer; what the writer itself refuses after that is reported as the write that failed.
void CodedOutput::Write(std::span<const uint8_t> block) {
  if (raw_) {
    Append(block);
    return;
  }
  if (!writer_) {
    const uint32_t serial = serial_ ? *serial_ : RandomSerial();
    try {
      writer_.emplace(flavor_, inputRate_, serial,
                      [this](std::span<const uint8_t> bytes) { Append(bytes); });
    } catch (const lowvox::Error& e) {
      Rethrow(e, "cannot start the stream");
    }
    for (const std::string& c : comments_) {
      try {
        writer_->AddComment(c);
      } catch (const lowvox::Error&) {
        CheckComment(c);  // a tag the header has no room for is left out
      }
    }
  }
  try {
    writer_->WriteBlock(block);
  } catch (const lowvox::Error&) {
    throw DataError("cannot write " + Quoted(file_.name()));
  }
}

void CodedOutput::Finish(uint64_t inputSamples) {
  if (writer_) {
    try {
      writer_->Finish(inputSamples);
    } catch (const lowvox::Error&) {
      throw DataError("cannot write " + Quoted(file_.name()));
    }
  }
  Flush();
}

CodedInput::CodedInput(int fd, const std::string& name, std::optional<lowvox::Flavor> rawFlavor)
    : fd_(fd), name_(name) {
  if (rawFlavor) {
    // Bare blocks carry no header: the flavor comes from the command line, the pre-skip is the
    // encoder's look-ahead and the length is what the blocks account for.
    info_.format = 0;
    info_.flavor = static_cast<int>(*rawFlavor);
    info_.blockSamples = static_cast<int>(lowvox::BlockSamples(*rawFlavor));
    info_.blockBytes = static_cast<int>(lowvox::BlockBytes(*rawFlavor));
    info_.preSkip = static_cast<int>(lowvox::kLookahead);
    return;
  }
  try {
    reader_.emplace([this](std::span<uint8_t> out) { return Read(out); });
  } catch (const lowvox::Error& e) {
    throw DataError(Quoted(name) + ": " + ErrorText(e.code()));
  }
  info_ = reader_->info();
}

std::string CodedInput::ErrorText(int error) const {
  // The library's own words, but for the two the tool can say more about.
  switch (error) {
    case LOWVOX_ERR_TRUNCATED:
      return "truncated: the stream ends before its headers are complete";
    case LOWVOX_ERR_IO:
      return std::string("read error: ") + std::strerror(readErrno_ != 0 ? readErrno_ : EIO);
    default:
      return lowvox::Error(error).what();
  }
}

bool CodedInput::NextLink() {
  if (!reader_) return false;
  for (;;) {
    try {
      if (!reader_->NextLink()) return false;
      ++link_;
      info_ = reader_->info();
      return true;
    } catch (const lowvox::Error& e) {
      ++link_;
      const int code = e.code();
      if (code == LOWVOX_ERR_IO || code == LOWVOX_ERR_ALLOC_FAIL || code == LOWVOX_ERR_BAD_ARG)
        throw DataError("cannot read " + Quoted(name_) + ": " + ErrorText(code));
      // A link of another codec, or a damaged one: it has no blocks; the next may.
      Warning(Quoted(name_) + ": link " + std::to_string(link_) + ": " + ErrorText(code) +
              "; skipped");
    }
  }
}

std::size_t CodedInput::Read(std::span<uint8_t> out) {
  for (;;) {
    const ssize_t n = read(fd_, out.data(), out.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      readErrno_ = errno;
      throw lowvox::Error(LOWVOX_ERR_IO);
    }
    bytesRead_ += static_cast<uint64_t>(n);
    return static_cast<std::size_t>(n);
  }
}

bool CodedInput::Next(std::span<uint8_t> block, bool& lost) {
  const std::span<uint8_t> want = block.first(static_cast<std::size_t>(info_.blockBytes));
  try {
    if (reader_) return reader_->NextBlock(want, lost);
    lost = false;
    std::size_t got = 0;
    while (got < want.size()) {
      const std::size_t n = Read(want.subspan(got));
      if (n == 0) break;
      got += n;
    }
    if (got > 0 && got < want.size()) rawTruncated_ = true;  // a part of a block at the end
    return got == want.size();
  } catch (const lowvox::Error&) {
    throw DataError("cannot read " + Quoted(name_) + ": " +
                    std::strerror(readErrno_ != 0 ? readErrno_ : EIO));
  }
}

lowvox::StreamDamage CodedInput::damage() const {
  if (reader_) return reader_->damage();
  lowvox::StreamDamage d{};
  d.truncated = rawTruncated_ ? 1 : 0;
  return d;
}

}  // namespace lowvox::cli
