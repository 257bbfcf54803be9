#include "stream_formats.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "errors.h"

namespace lowvox::cli {

namespace {

constexpr std::size_t kBufferBytes = 1 << 16;

// The stream serial number: a hash of the first coded block, so the same input always gives
// the same file and two different streams are unlikely to share one.
uint32_t SerialFor(const uint8_t* block, int bytes) {
  uint32_t h = 2166136261u;
  for (int i = 0; i < bytes; ++i) h = (h ^ block[i]) * 16777619u;
  return h;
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
                         std::vector<std::string> comments)
    : file_(file),
      flavor_(flavor),
      raw_(raw),
      inputRate_(inputRate),
      comments_(std::move(comments)) {}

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
      writer_ = lowvox_ogg_writer_create(flavor_, inputRate_, SerialFor(block, bytes),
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

CodedInput::CodedInput(int fd, const std::string& name) : fd_(fd), name_(name) {
  int error = LOWVOX_OK;
  reader_ = lowvox_stream_reader_open(&CodedInput::ReadCallback, this, &error);
  if (reader_ == nullptr) {
    std::string why;
    switch (error) {
      case LOWVOX_ERR_NOT_LOWVOX:
        why = "not a lowvox stream";
        break;
      case LOWVOX_ERR_BAD_HEADER:
        why = "damaged stream header";
        break;
      case LOWVOX_ERR_VERSION:
        why = "unsupported stream version";
        break;
      case LOWVOX_ERR_TRUNCATED:
        why = "truncated: the stream ends before its headers are complete";
        break;
      case LOWVOX_ERR_IO:
        why = std::string("read error: ") + std::strerror(readErrno_ != 0 ? readErrno_ : EIO);
        break;
      default:
        why = lowvox_strerror(error);
        break;
    }
    throw DataError(Quoted(name) + ": " + why);
  }
  lowvox_stream_reader_info(reader_, &info_);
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
  lowvox_stream_reader_damage(reader_, &d);
  return d;
}

std::string CodedInput::vendor() const {
  const char* v = lowvox_stream_reader_vendor(reader_);
  return v != nullptr ? v : "";
}

std::vector<std::string> CodedInput::comments() const {
  std::vector<std::string> out;
  const int n = lowvox_stream_reader_comment_count(reader_);
  for (int i = 0; i < n; ++i) {
    const char* c = lowvox_stream_reader_comment(reader_, i);
    out.emplace_back(c != nullptr ? c : "");
  }
  return out;
}

}  // namespace lowvox::cli
