// lowvox C++ API: RAII encoder and decoder objects over the reentrant C API, and the seeded loss
// model of <lowvox/loss.h>. Each object owns its own state, so many streams can run at once in
// one process (one object per thread at a time). Errors are thrown as lowvox::Error, which
// carries the library's LOWVOX_ERR_* code.
#ifndef LOWVOX_LOWVOX_HPP
#define LOWVOX_LOWVOX_HPP

// The C++ API takes and gives std::span and needs C++20 (-std=c++20, or
// target_compile_features(app PRIVATE cxx_std_20)); older C++ and C use <lowvox/lowvox.h>, which
// needs only C99. (Anything past C++17 is taken: GCC 10 and Clang 10 report -std=c++20 as
// 201709 and 201707.)
#if (defined(_MSVC_LANG) ? _MSVC_LANG : __cplusplus) <= 201703L
#error "lowvox: <lowvox/lowvox.hpp> needs C++20 (-std=c++20, or cxx_std_20 in CMake)"
#endif

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>

#include "lowvox/loss.h"
#include "lowvox/lowvox.h"

namespace lowvox {

enum class Flavor : int {
  k6500 = LOWVOX_FLAVOR_6500,  // 6.5 kbit/s: 288 samples -> 29 bytes per block
  k8500 = LOWVOX_FLAVOR_8500,  // 8.5 kbit/s: 144 samples -> 19 bytes per block
};

inline constexpr std::size_t kFrameSamples = LOWVOX_FRAME_SAMPLES;
inline constexpr std::size_t kLookahead = LOWVOX_LOOKAHEAD;
inline constexpr std::size_t kDecoderDelay = LOWVOX_DECODER_DELAY;
inline constexpr std::size_t kConcealmentDelay = LOWVOX_CONCEALMENT_DELAY;

// Encoder complexity levels (EncoderOptions::complexity); every level codes the same bitstream.
inline constexpr int kComplexityFast = LOWVOX_COMPLEXITY_FAST;
inline constexpr int kComplexityReference = LOWVOX_COMPLEXITY_REFERENCE;
inline constexpr int kComplexityMin = LOWVOX_COMPLEXITY_MIN;
inline constexpr int kComplexityMax = LOWVOX_COMPLEXITY_MAX;

// "lowvox x.y.z".
inline const char* VersionString() noexcept { return lowvox_version_string(); }

// A failure the library reports: code() is its LOWVOX_ERR_* code (those of <lowvox/lowvox.h>
// and, for streams and files, <lowvox/stream.h>), what() the library's text for it.
class Error : public std::runtime_error {
 public:
  explicit Error(int code) : std::runtime_error(lowvox_strerror(code)), code_(code) {}
  int code() const noexcept { return code_; }

 private:
  int code_;
};

inline std::size_t BlockSamples(Flavor flavor) {
  return static_cast<std::size_t>(lowvox_block_samples(static_cast<int>(flavor)));
}
inline std::size_t BlockBytes(Flavor flavor) {
  return static_cast<std::size_t>(lowvox_block_bytes(static_cast<int>(flavor)));
}

namespace detail {
inline int Check(int result) {
  if (result < 0) throw Error(result);
  return result;
}
struct EncoderDeleter {
  void operator()(LowvoxEncoder* p) const noexcept { lowvox_encoder_destroy(p); }
};
struct DecoderDeleter {
  void operator()(LowvoxDecoder* p) const noexcept { lowvox_decoder_destroy(p); }
};
}  // namespace detail

// Options chosen at creation. The defaults are the reference coder (the reference search, no
// postfilter), whose output is the reference output bit for bit, as the golden vectors and the
// host entry points give it; the lowvox CLI picks complexity 1 and the postfilter for listening.
// See the options records in <lowvox/lowvox.h>.
struct EncoderOptions {
  // LOWVOX_COMPLEXITY_MIN..LOWVOX_COMPLEXITY_MAX; 1 searches deeper, LOWVOX_COMPLEXITY_FAST (-1)
  // less, for speed
  int complexity = LOWVOX_COMPLEXITY_REFERENCE;
};

struct DecoderOptions {
  bool postfilter = false;  // adaptive postfilter after synthesis (changes every sample)
  bool learned = false;     // learned enhancement after synthesis (instead of the postfilter)
};

namespace detail {
inline LowvoxEncoderOptions RawOptions(const EncoderOptions& options) {
  LowvoxEncoderOptions raw;
  lowvox_encoder_options_init(&raw);
  raw.complexity = options.complexity;
  return raw;
}
// The learned enhancement takes the postfilter's place when both are asked for.
inline LowvoxDecoderOptions RawOptions(const DecoderOptions& options) {
  LowvoxDecoderOptions raw;
  lowvox_decoder_options_init(&raw);
  raw.postfilter = options.learned ? 2 : (options.postfilter ? 1 : 0);
  return raw;
}
}  // namespace detail

class Encoder {
 public:
  explicit Encoder(Flavor flavor, const EncoderOptions& options = {}) : flavor_(flavor) {
    const LowvoxEncoderOptions raw = detail::RawOptions(options);
    int error = LOWVOX_OK;
    handle_.reset(lowvox_encoder_create_with_options(static_cast<int>(flavor), &raw, &error));
    if (!handle_) throw Error(error);
  }

  Flavor flavor() const noexcept { return flavor_; }
  std::size_t block_samples() const { return BlockSamples(flavor_); }
  std::size_t block_bytes() const { return BlockBytes(flavor_); }

  // Codes one block (block_samples() samples) into out; returns the bytes written.
  std::size_t Encode(std::span<const int16_t> pcm, std::span<uint8_t> out) {
    return static_cast<std::size_t>(detail::Check(
        lowvox_encode(handle_.get(), pcm.data(), static_cast<int>(pcm.size()), out.data(),
                      static_cast<int>(out.size() > 65535 ? 65535 : out.size()))));
  }

  void Reset() { detail::Check(lowvox_encoder_reset(handle_.get())); }

  // A digest of the predictor memories encoder and decoder both keep: after the same blocks, all
  // frames received, it equals the decoder's memory_digest() whatever the complexity and the
  // decoder's output stage; a difference means the two sides have drifted apart. After a lost
  // frame or a damaged block the two differ for a while; the memories forget, so they may
  // agree again later.
  uint64_t memory_digest() const {
    uint64_t digest = 0;
    detail::Check(lowvox_encoder_memory_digest(handle_.get(), &digest));
    return digest;
  }

 private:
  Flavor flavor_;
  std::unique_ptr<LowvoxEncoder, detail::EncoderDeleter> handle_;
};

class Decoder {
 public:
  explicit Decoder(Flavor flavor, const DecoderOptions& options = {}) : flavor_(flavor) {
    const LowvoxDecoderOptions raw = detail::RawOptions(options);
    int error = LOWVOX_OK;
    handle_.reset(lowvox_decoder_create_with_options(static_cast<int>(flavor), &raw, &error));
    if (!handle_) throw Error(error);
  }

  Flavor flavor() const noexcept { return flavor_; }
  std::size_t block_samples() const { return BlockSamples(flavor_); }
  std::size_t block_bytes() const { return BlockBytes(flavor_); }

  // Decodes a packet of back-to-back frames; bit i of frameMask marks frame i as received.
  // Returns the samples written to pcm (144 per produced frame).
  std::size_t Decode(std::span<const uint8_t> packet, uint32_t frameMask, std::span<int16_t> pcm) {
    if (packet.size() > 65535) throw Error(LOWVOX_ERR_PACKET_TOO_LONG);
    const std::size_t room = pcm.size() > (1u << 30) ? (1u << 30) : pcm.size();
    return static_cast<std::size_t>(
        detail::Check(lowvox_decode(handle_.get(), packet.data(), static_cast<int>(packet.size()),
                                    frameMask, pcm.data(), static_cast<int>(room))));
  }

  // Conceals the pending lost frames now (end of stream, end of a talk spurt, playout deadline);
  // returns the samples written. Frames that do not fit in pcm stay pending.
  std::size_t Drain(std::span<int16_t> pcm) {
    const std::size_t room = pcm.size() > (1u << 30) ? (1u << 30) : pcm.size();
    return static_cast<std::size_t>(
        detail::Check(lowvox_decoder_drain(handle_.get(), pcm.data(), static_cast<int>(room))));
  }

  int pending_lost_frames() const { return lowvox_decoder_pending_lost_frames(handle_.get()); }

  void Reset() { detail::Check(lowvox_decoder_reset(handle_.get())); }

  // The decoder's side of Encoder::memory_digest().
  uint64_t memory_digest() const {
    uint64_t digest = 0;
    detail::Check(lowvox_decoder_memory_digest(handle_.get(), &digest));
    return digest;
  }

 private:
  Flavor flavor_;
  std::unique_ptr<LowvoxDecoder, detail::DecoderDeleter> handle_;
};

// The seeded burst channel of <lowvox/loss.h> (docs/loss-model.md): the same percent, mean burst
// and seed lose the same blocks here as in every other program using the library.
class LossModel {
 public:
  // percent (0..100) of the blocks lost in the long run, in bursts of meanBurst (>= 1) blocks on
  // average; a value out of range throws Error(LOWVOX_ERR_BAD_ARG).
  LossModel(double percent, double meanBurst, uint64_t seed) {
    detail::Check(lowvox_loss_init(&model_, percent, meanBurst, seed));
  }

  // Whether the next block is lost; each call draws once from the generator.
  bool NextLost() { return detail::Check(lowvox_loss_next(&model_)) != 0; }

 private:
  LowvoxLossModel model_{};
};

}  // namespace lowvox

#endif  // LOWVOX_LOWVOX_HPP
