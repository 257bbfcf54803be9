// lowvox C++ file API (C++20): RAII wrappers over <lowvox/file.h>. lowvox::OggEncoder takes PCM
// and writes an Ogg file to a path or a sink; lowvox::OggFile reads one from a path or a
// std::istream (seekable when the stream is) and returns PCM, seeks, and tells lengths, tags and
// damage. Errors are thrown as lowvox::Error; an exception thrown by a sink or a stream is carried
// through the C layer and thrown again from the call that ran it.
#ifndef LOWVOX_FILE_HPP
#define LOWVOX_FILE_HPP

#if (defined(_MSVC_LANG) ? _MSVC_LANG : __cplusplus) <= 201703L
#error "lowvox: <lowvox/file.hpp> needs C++20 (-std=c++20, or cxx_std_20 in CMake)"
#endif

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <istream>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "lowvox/file.h"
#include "lowvox/lowvox.hpp"
#include "lowvox/stream.hpp"

namespace lowvox {

namespace detail {
struct OggEncoderDeleter {
  void operator()(LowvoxOggEncoder* p) const noexcept { lowvox_ogg_encoder_destroy(p); }
};
struct OggFileDeleter {
  void operator()(LowvoxOggFile* p) const noexcept { lowvox_ogg_file_destroy(p); }
};
inline int64_t Check64(int64_t result) {
  if (result < 0) throw Error(static_cast<int>(result));
  return result;
}
}  // namespace detail

// 8 kHz mono PCM in, an Ogg lowvox stream out. Call Drain() to complete it: a path output only
// appears then, and an encoder destroyed before leaves nothing behind.
class OggEncoder {
 public:
  using Sink = std::function<void(std::span<const uint8_t>)>;

  OggEncoder(const std::string& path, Flavor flavor, const EncoderOptions& options = {})
      : state_(std::make_unique<detail::SinkState>()) {
    const LowvoxEncoderOptions raw = detail::RawOptions(options);
    int error = LOWVOX_OK;
    handle_.reset(
        lowvox_ogg_encoder_create_file(path.c_str(), static_cast<int>(flavor), &raw, &error));
    if (!handle_) throw Error(error);
  }
  OggEncoder(Sink sink, Flavor flavor, const EncoderOptions& options = {})
      : state_(std::make_unique<detail::SinkState>()) {
    state_->sink = std::move(sink);
    const LowvoxEncoderOptions raw = detail::RawOptions(options);
    int error = LOWVOX_OK;
    handle_.reset(lowvox_ogg_encoder_create_callbacks(&detail::SinkState::Write, state_.get(),
                                                      static_cast<int>(flavor), &raw, &error));
    if (!handle_) throw Error(error);
  }

  // Before the first samples.
  void SetInputRate(uint32_t rate) { Run(lowvox_ogg_encoder_set_input_rate(handle_.get(), rate)); }
  void SetSerial(uint32_t serial) { Run(lowvox_ogg_encoder_set_serial(handle_.get(), serial)); }
  void AddComment(const std::string& keyValue) {
    Run(lowvox_ogg_encoder_add_comment(handle_.get(), keyValue.c_str()));
  }
  void Write(std::span<const int16_t> pcm) {
    Run(lowvox_ogg_encoder_write(handle_.get(), pcm.data(), pcm.size()));
  }
  void Drain() { Run(lowvox_ogg_encoder_drain(handle_.get())); }

 private:
  void Run(int result) { state_->Check(result); }

  std::unique_ptr<detail::SinkState> state_;
  std::unique_ptr<LowvoxOggEncoder, detail::OggEncoderDeleter> handle_;
};

// An Ogg lowvox file read as PCM, link after link.
class OggFile {
 public:
  explicit OggFile(const std::string& path, const DecoderOptions& options = {})
      : state_(std::make_unique<State>()) {
    const LowvoxDecoderOptions raw = detail::RawOptions(options);
    int error = LOWVOX_OK;
    handle_.reset(lowvox_ogg_file_open_path(path.c_str(), &raw, &error));
    if (!handle_) throw Error(error);
  }
  // Reads a binary istream, which must outlive the reader; seekable when tellg works on it.
  explicit OggFile(std::istream& in, const DecoderOptions& options = {})
      : state_(std::make_unique<State>()) {
    state_->in = &in;
    const LowvoxDecoderOptions raw = detail::RawOptions(options);
    const LowvoxFileCallbacks callbacks{&OggFile::Read, &OggFile::Seek, &OggFile::Tell};
    int error = LOWVOX_OK;
    handle_.reset(lowvox_ogg_file_open_callbacks(&callbacks, state_.get(), &raw, &error));
    if (state_->failure) std::rethrow_exception(state_->failure);
    if (!handle_) throw Error(error);
  }

  bool seekable() const { return lowvox_ogg_file_seekable(handle_.get()) == 1; }
  int link_count() const { return lowvox_ogg_file_link_count(handle_.get()); }
  int current_link() const { return lowvox_ogg_file_current_link(handle_.get()); }
  // Samples of a link, or of the whole file for -1; seekable input only.
  int64_t pcm_total(int link = -1) const {
    return detail::Check64(lowvox_ogg_file_pcm_total(handle_.get(), link));
  }
  StreamInfo info(int link = -1) const {
    StreamInfo result{};
    detail::Check(lowvox_ogg_file_info(handle_.get(), link, &result));
    return result;
  }
  std::vector<std::string> comments(int link = -1) const {
    std::vector<std::string> result;
    const int count = detail::Check(lowvox_ogg_file_comment_count(handle_.get(), link));
    for (int i = 0; i < count; ++i)
      result.emplace_back(lowvox_ogg_file_comment(handle_.get(), link, i));
    return result;
  }
  std::optional<std::string> tag(const std::string& key, int link = -1) const {
    const char* value = lowvox_ogg_file_tag(handle_.get(), link, key.c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  }
  StreamDamage damage(int link = -1) const {
    StreamDamage result{};
    detail::Check(lowvox_ogg_file_damage(handle_.get(), link, &result));
    return result;
  }

  // Up to out.size() samples; 0 at the end of the last link.
  std::size_t Read(std::span<int16_t> out) {
    const int room = out.size() > 1 << 20 ? 1 << 20 : static_cast<int>(out.size());
    const int result = lowvox_ogg_file_read(handle_.get(), out.data(), room, nullptr);
    Rethrow();
    return static_cast<std::size_t>(detail::Check(result));
  }
  // The rest of the file.
  std::vector<int16_t> ReadAll() {
    std::vector<int16_t> all;
    std::vector<int16_t> buffer(4096);
    while (const std::size_t n = Read(buffer))
      all.insert(all.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n));
    return all;
  }
  void Seek(int64_t sample) {
    const int result = lowvox_ogg_file_seek(handle_.get(), sample);
    Rethrow();
    detail::Check(result);
  }
  int64_t Tell() const { return lowvox_ogg_file_tell(handle_.get()); }

 private:
  struct State {
    std::istream* in = nullptr;
    std::exception_ptr failure;
  };
  static long Read(void* user, uint8_t* data, std::size_t bytes) {
    State* state = static_cast<State*>(user);
    try {
      state->in->read(reinterpret_cast<char*>(data), static_cast<std::streamsize>(bytes));
      if (state->in->bad()) throw Error(LOWVOX_ERR_IO);
      return static_cast<long>(state->in->gcount());
    } catch (...) {
      state->failure = std::current_exception();
      return -1;
    }
  }
  static int Seek(void* user, int64_t offset) {
    State* state = static_cast<State*>(user);
    state->in->clear();
    state->in->seekg(static_cast<std::streamoff>(offset));
    return state->in->fail() ? -1 : 0;
  }
  static int64_t Tell(void* user) {
    State* state = static_cast<State*>(user);
    return static_cast<int64_t>(state->in->tellg());
  }
  void Rethrow() {
    if (state_->failure) std::rethrow_exception(std::exchange(state_->failure, nullptr));
  }

  std::unique_ptr<State> state_;
  std::unique_ptr<LowvoxOggFile, detail::OggFileDeleter> handle_;
};

}  // namespace lowvox

#endif  // LOWVOX_FILE_HPP
