// lowvox C++ stream API (C++20): RAII wrappers over <lowvox/stream.h>. The Ogg writer hands its
// pages to a std::function or a std::ostream; the reader takes its bytes from a std::function or
// a std::istream. Errors are thrown as lowvox::Error; an exception thrown by a callback is
// carried through the C layer and thrown again from the call that ran it.
#ifndef LOWVOX_STREAM_HPP
#define LOWVOX_STREAM_HPP

// The C++ API takes and gives std::span and needs C++20 (-std=c++20, or
// target_compile_features(app PRIVATE cxx_std_20)); older C++ and C use <lowvox/stream.h>, which
// needs only C99. (Anything past C++17 is taken: GCC 10 and Clang 10 report -std=c++20 as
// 201709 and 201707.)
#if (defined(_MSVC_LANG) ? _MSVC_LANG : __cplusplus) <= 201703L
#error "lowvox: <lowvox/stream.hpp> needs C++20 (-std=c++20, or cxx_std_20 in CMake)"
#endif

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <istream>
#include <memory>
#include <ostream>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "lowvox/lowvox.hpp"
#include "lowvox/stream.h"

namespace lowvox {

using StreamInfo = LowvoxStreamInfo;
using StreamDamage = LowvoxStreamDamage;

// StreamInfo::format.
inline constexpr int kStreamFormatOgg = LOWVOX_STREAM_FORMAT_OGG;
inline constexpr int kStreamFormatLvx = LOWVOX_STREAM_FORMAT_LVX;

namespace detail {
struct OggWriterDeleter {
  void operator()(LowvoxOggWriter* p) const noexcept { lowvox_ogg_writer_destroy(p); }
};
struct StreamReaderDeleter {
  void operator()(LowvoxStreamReader* p) const noexcept { lowvox_stream_reader_destroy(p); }
};
// A C++ sink behind a C write callback: an exception the sink throws is kept, the C layer sees a
// failed write, and Check throws the exception again from the call that ran the sink.
struct SinkState {
  std::function<void(std::span<const uint8_t>)> sink;
  std::exception_ptr failure;

  static int Write(void* user, const uint8_t* data, std::size_t bytes) {
    SinkState* state = static_cast<SinkState*>(user);
    try {
      state->sink(std::span<const uint8_t>(data, bytes));
      return 0;
    } catch (...) {
      state->failure = std::current_exception();
      return 1;
    }
  }
  void Check(int result) {
    if (failure) std::rethrow_exception(std::exchange(failure, nullptr));
    detail::Check(result);
  }
};
}  // namespace detail

class OggWriter {
 public:
  // Receives the stream's bytes, one whole page per call.
  using Sink = std::function<void(std::span<const uint8_t>)>;

  OggWriter(Flavor flavor, uint32_t inputRate, uint32_t serial, Sink sink)
      : flavor_(flavor), state_(std::make_unique<detail::SinkState>()) {
    state_->sink = std::move(sink);
    int error = LOWVOX_OK;
    handle_.reset(lowvox_ogg_writer_create(static_cast<int>(flavor), inputRate, serial,
                                           &detail::SinkState::Write, state_.get(), &error));
    if (!handle_) throw Error(error);
  }
  // Writes to a binary ostream, which must outlive the writer.
  OggWriter(Flavor flavor, uint32_t inputRate, uint32_t serial, std::ostream& out)
      : OggWriter(flavor, inputRate, serial, [&out](std::span<const uint8_t> bytes) {
          out.write(reinterpret_cast<const char*>(bytes.data()),
                    static_cast<std::streamsize>(bytes.size()));
          if (!out) throw Error(LOWVOX_ERR_IO);
        }) {}

  // "KEY=value"; only before the first block.
  void AddComment(const std::string& keyValue) {
    Run(lowvox_ogg_writer_add_comment(handle_.get(), keyValue.c_str()));
  }
  // One coded block (block_bytes() bytes).
  void WriteBlock(std::span<const uint8_t> block) {
    if (block.size() > 65535) throw Error(LOWVOX_ERR_BAD_ARG);
    Run(lowvox_ogg_writer_write_block(handle_.get(), block.data(), static_cast<int>(block.size())));
  }
  // Any number of whole blocks back to back.
  void WriteBlocks(std::span<const uint8_t> blocks) {
    const std::size_t size = BlockBytes(flavor_);
    if (blocks.size() % size != 0) throw Error(LOWVOX_ERR_BAD_ARG);
    for (std::size_t pos = 0; pos < blocks.size(); pos += size) {
      WriteBlock(blocks.subspan(pos, size));
    }
  }
  Flavor flavor() const noexcept { return flavor_; }
  std::size_t block_bytes() const { return BlockBytes(flavor_); }

  // Ends the stream; inputSamples is the length of the coded input.
  void Finish(uint64_t inputSamples) { Run(lowvox_ogg_writer_finish(handle_.get(), inputSamples)); }

 private:
  void Run(int result) { state_->Check(result); }

  Flavor flavor_;
  std::unique_ptr<detail::SinkState> state_;
  std::unique_ptr<LowvoxOggWriter, detail::OggWriterDeleter> handle_;
};

class StreamReader {
 public:
  // Fills the span with up to its size in bytes; returns the count, 0 at the end.
  using Source = std::function<std::size_t(std::span<uint8_t>)>;

  explicit StreamReader(Source source) : state_(std::make_unique<State>()) {
    state_->source = std::move(source);
    int error = LOWVOX_OK;
    handle_.reset(lowvox_stream_reader_open(&StreamReader::Read, state_.get(), &error));
    if (state_->failure) std::rethrow_exception(state_->failure);
    if (!handle_) throw Error(error);
  }
  // Reads a binary istream, which must outlive the reader; a read that fails before the end is
  // an I/O error.
  explicit StreamReader(std::istream& in)
      : StreamReader([&in](std::span<uint8_t> out) -> std::size_t {
          in.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(out.size()));
          if (in.bad()) throw Error(LOWVOX_ERR_IO);
          return static_cast<std::size_t>(in.gcount());
        }) {}

  StreamInfo info() const {
    StreamInfo result{};
    lowvox_stream_reader_info(handle_.get(), &result);
    return result;
  }
  Flavor flavor() const { return static_cast<Flavor>(info().flavor); }
  std::string vendor() const { return lowvox_stream_reader_vendor(handle_.get()); }
  std::vector<std::string> comments() const {
    std::vector<std::string> result;
    const int count = lowvox_stream_reader_comment_count(handle_.get());
    for (int i = 0; i < count; ++i)
      result.emplace_back(lowvox_stream_reader_comment(handle_.get(), i));
    return result;
  }

  // The next block into out (at least the block's size): false at the end of the link. lost is
  // set for a block known to be missing (out then holds zeros), to be decoded as a lost frame.
  bool NextBlock(std::span<uint8_t> out, bool& lost) {
    int lostFlag = 0;
    const int room = out.size() > 65535 ? 65535 : static_cast<int>(out.size());
    const int result = lowvox_stream_reader_next_block(handle_.get(), out.data(), room, &lostFlag);
    if (state_->failure) std::rethrow_exception(std::exchange(state_->failure, nullptr));
    detail::Check(result);
    lost = lostFlag != 0;
    return result > 0;
  }

  // Chained streams: skips the rest of the current link and opens the next one. True when a new
  // link is open (info, comments, output_samples and damage are now its own), false at the end
  // of the input. A link that cannot be read throws its lowvox::Error (NOT_LOWVOX, BAD_HEADER,
  // VERSION, TRUNCATED); calling again looks for the link after it.
  bool NextLink() {
    const int result = lowvox_stream_reader_next_link(handle_.get());
    if (state_->failure) std::rethrow_exception(std::exchange(state_->failure, nullptr));
    detail::Check(result);
    return result > 0;
  }

  // Decoded samples of the current link after the pre-skip, or -1 while not known.
  int64_t output_samples() const { return lowvox_stream_reader_output_samples(handle_.get()); }
  StreamDamage damage() const {
    StreamDamage result{};
    lowvox_stream_reader_damage(handle_.get(), &result);
    return result;
  }

 private:
  struct State {
    Source source;
    std::exception_ptr failure;
  };

  static long Read(void* user, uint8_t* data, std::size_t bytes) {
    State* state = static_cast<State*>(user);
    try {
      return static_cast<long>(state->source(std::span<uint8_t>(data, bytes)));
    } catch (...) {
      state->failure = std::current_exception();
      return -1;
    }
  }

  std::unique_ptr<State> state_;
  std::unique_ptr<LowvoxStreamReader, detail::StreamReaderDeleter> handle_;
};

}  // namespace lowvox

#endif  // LOWVOX_STREAM_HPP
