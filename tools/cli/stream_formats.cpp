#include "stream_formats.h"

#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "errors.h"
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

CodedOutput::CodedOutput(OutputFile& file, int flavor, bool raw, uint32_t inputRate,
                         std::vector<std::string> comments, std::optional<uint32_t> serial)
    : file_(file),
      flavor_(flavor),
      raw_(raw),
      inputRate_(inputRate),
      comments_(std::move(comments)),
      serial_(serial) {}

CodedOutput::~CodedOutput() {
  if (writer_ != nullptr) lowvox_ogg_writer_destroy(writer_);
}

int CodedOutput::WriteCallback(void* user, const uint8_t* data, size_t bytes) {
  auto* self = static_cast<CodedOutput*>(user);
  try {
    self->buffer_.insert(self->buffer_.end(), data, data + bytes);
    self->bytesWritten_ += bytes;
    if (self->buffer_.size() >= kBufferBytes) self->Flush();
    return 0;
  } catch (const std::exception& e) {
    self->writeError_ = e.what();
    return -1;
  }
}

void CodedOutput::Flush() {
  WriteAll(file_.fd(), buffer_.data(), buffer_.size(), file_.name());
  buffer_.clear();
}

void CodedOutput::Write(const uint8_t* block, int bytes) {
  if (raw_) {
    WriteCallback(this, block, static_cast<size_t>(bytes));
  } else {
    if (writer_ == nullptr) {
      int error = LOWVOX_OK;
      writer_ = lowvox_ogg_writer_create(flavor_, inputRate_, serial_ ? *serial_ : RandomSerial(),
                                         &CodedOutput::WriteCallback, this, &error);
      if (writer_ == nullptr)
        throw DataError(std::string("cannot start the stream: ") + lowvox_strerror(error));
      for (const std::string& c : comments_) {
        if (lowvox_ogg_writer_add_comment(writer_, c.c_str()) != LOWVOX_OK) CheckComment(c);
      }
    }
    if (lowvox_ogg_writer_write_block(writer_, block, bytes) < 0) {
      throw DataError(writeError_.empty() ? "cannot write " + Quoted(file_.name()) : writeError_);
    }
  }
  if (!writeError_.empty()) throw DataError(writeError_);
}

void CodedOutput::Finish(uint64_t inputSamples) {
  if (!raw_ && writer_ != nullptr) {
    if (lowvox_ogg_writer_finish(writer_, inputSamples) < 0) {
      throw DataError(writeError_.empty() ? "cannot write " + Quoted(file_.name()) : writeError_);
    }
  }
  if (!writeError_.empty()) throw DataError(writeError_);
  Flush();
}

CodedInput::CodedInput(int fd, const std::string& name, std::optional<int> rawFlavor)
    : fd_(fd), name_(name) {
  if (rawFlavor) {
    // Bare blocks carry no header: the flavor comes from the command line, the pre-skip is the
    // encoder's look-ahead and the length is what the blocks account for.
    info_.format = 0;
    info_.flavor = *rawFlavor;
    info_.blockSamples = lowvox_block_samples(*rawFlavor);
    info_.blockBytes = lowvox_block_bytes(*rawFlavor);
    info_.preSkip = LOWVOX_LOOKAHEAD;
    return;
  }
  int error = LOWVOX_OK;
  reader_ = lowvox_stream_reader_open(&CodedInput::ReadCallback, this, &error);
  if (reader_ == nullptr) throw DataError(Quoted(name) + ": " + ErrorText(error));
  lowvox_stream_reader_info(reader_, &info_);
}

std::string CodedInput::ErrorText(int error) const {
  // The library's own words, but for the two the tool can say more about.
  switch (error) {
    case LOWVOX_ERR_TRUNCATED:
      return "truncated: the stream ends before its headers are complete";
    case LOWVOX_ERR_IO:
      return std::string("read error: ") + std::strerror(readErrno_ != 0 ? readErrno_ : EIO);
    default:
      return lowvox_strerror(error);
  }
}

bool CodedInput::NextLink() {
  if (reader_ == nullptr) return false;
  for (;;) {
    const int result = lowvox_stream_reader_next_link(reader_);
    if (result == 0) return false;
    ++link_;
    if (result > 0) {
      lowvox_stream_reader_info(reader_, &info_);
      return true;
    }
    if (result == LOWVOX_ERR_IO || result == LOWVOX_ERR_ALLOC_FAIL || result == LOWVOX_ERR_BAD_ARG)
      throw DataError("cannot read " + Quoted(name_) + ": " + ErrorText(result));
    // A link of another codec, or a damaged one: it has no blocks; the next may.
    Warning(Quoted(name_) + ": link " + std::to_string(link_) + ": " + ErrorText(result) +
            "; skipped");
  }
}

CodedInput::~CodedInput() {
  if (reader_ != nullptr) lowvox_stream_reader_destroy(reader_);
}

long CodedInput::ReadCallback(void* user, uint8_t* data, size_t bytes) {
  auto* self = static_cast<CodedInput*>(user);
  for (;;) {
    const ssize_t n = read(self->fd_, data, bytes);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      self->readErrno_ = errno;
      return -1;
    }
    self->bytesRead_ += static_cast<uint64_t>(n);
    return static_cast<long>(n);
  }
}

bool CodedInput::Next(uint8_t* block, bool* lost) {
  if (reader_ == nullptr) {
    *lost = false;
    std::size_t got = 0;
    const std::size_t want = static_cast<std::size_t>(info_.blockBytes);
    while (got < want) {
      const long n = ReadCallback(this, block + got, want - got);
      if (n < 0) {
        throw DataError("cannot read " + Quoted(name_) + ": " + std::strerror(readErrno_));
      }
      if (n == 0) break;
      got += static_cast<std::size_t>(n);
    }
    if (got > 0 && got < want) rawTruncated_ = true;  // a part of a block at the end
    return got == want;
  }
  int isLost = 0;
  const int n = lowvox_stream_reader_next_block(reader_, block, info_.blockBytes, &isLost);
  if (n < 0) {
    throw DataError("cannot read " + Quoted(name_) + ": " +
                    std::strerror(readErrno_ != 0 ? readErrno_ : EIO));
  }
  *lost = isLost != 0;
  return n > 0;
}

LowvoxStreamDamage CodedInput::damage() const {
  LowvoxStreamDamage d{};
  if (reader_ == nullptr) {
    d.truncated = rawTruncated_ ? 1 : 0;
    return d;
  }
  lowvox_stream_reader_damage(reader_, &d);
  return d;
}

std::string CodedInput::vendor() const {
  if (reader_ == nullptr) return "";
  const char* v = lowvox_stream_reader_vendor(reader_);
  return v != nullptr ? v : "";
}

std::vector<std::string> CodedInput::comments() const {
  std::vector<std::string> out;
  if (reader_ == nullptr) return out;
  const int n = lowvox_stream_reader_comment_count(reader_);
  for (int i = 0; i < n; ++i) {
    const char* c = lowvox_stream_reader_comment(reader_, i);
    out.emplace_back(c != nullptr ? c : "");
  }
  return out;
}

}  // namespace lowvox::cli
