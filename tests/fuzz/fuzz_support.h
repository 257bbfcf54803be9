// Shared pieces of the fuzz targets: reading typed values off the fuzz input, buffers with guard
// bytes after them, and the documented frame accounting of the decoders.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace lowvox::fuzz {

// Reports a broken property and stops (libFuzzer keeps the input as a finding).
[[noreturn]] inline void Fail(const char* what) {
  std::fprintf(stderr, "fuzz check failed: %s\n", what);
  std::abort();
}

inline void Check(bool ok, const char* what) {
  if (!ok) Fail(what);
}

// Reads values off the fuzz input; past its end every value is 0.
class FuzzInput {
 public:
  FuzzInput(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  bool Empty() const { return pos_ >= size_; }
  uint8_t U8() { return pos_ < size_ ? data_[pos_++] : 0; }
  uint16_t U16() { return static_cast<uint16_t>(U8() | U8() << 8); }
  uint32_t U32() { return static_cast<uint32_t>(U16()) | static_cast<uint32_t>(U16()) << 16; }
  // Fills n bytes from the input, and once it is used up from a generator seeded by what was read.
  void Fill(uint8_t* out, size_t n) {
    for (size_t i = 0; i < n; ++i) {
      if (pos_ < size_) {
        out[i] = data_[pos_++];
        state_ = state_ * 31u + out[i] + 1u;
      } else {
        state_ ^= state_ << 13;
        state_ ^= state_ >> 17;
        state_ ^= state_ << 5;
        out[i] = static_cast<uint8_t>(state_ >> 24);
      }
    }
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
  uint32_t state_ = 0x9E3779B9u;
};

// A frame-validity mask: all lost, all received, or (half the time) any 32 bits from the input.
inline uint32_t FrameMask(FuzzInput& in) {
  switch (in.U8() % 4) {
    case 0:
      return 0;
    case 1:
      return ~0u;
    default:
      return in.U32();
  }
}

// Fills n bytes with a fixed pseudo-random pattern of seed (for long inputs the fuzz data need not
// carry byte by byte).
inline void FillPattern(uint8_t* out, size_t n, uint32_t seed) {
  uint32_t x = seed * 2654435761u + 0x6D2B79F5u;
  for (size_t i = 0; i < n; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    out[i] = static_cast<uint8_t>(x >> 24);
  }
}

// A buffer of n elements followed by guard bytes that the code under test must never touch.
template <typename T>
class Guarded {
 public:
  static constexpr size_t kGuardBytes = 64;
  static constexpr uint8_t kGuard = 0xA5;
  explicit Guarded(size_t n, uint8_t fill = 0x5A)
      : n_(n), bytes_(n * sizeof(T) + kGuardBytes, fill) {
    std::memset(bytes_.data() + n * sizeof(T), kGuard, kGuardBytes);
  }
  T* data() { return reinterpret_cast<T*>(bytes_.data()); }
  size_t size() const { return n_; }
  const uint8_t* Bytes() const { return bytes_.data(); }
  bool GuardIntact() const {
    for (size_t i = n_ * sizeof(T); i < bytes_.size(); ++i) {
      if (bytes_[i] != kGuard) return false;
    }
    return true;
  }
  // Whether elements from..n-1 still hold the fill byte (nothing was written there).
  bool UntouchedFrom(size_t from, uint8_t fill = 0x5A) const {
    for (size_t i = from * sizeof(T); i < n_ * sizeof(T); ++i) {
      if (bytes_[i] != fill) return false;
    }
    return true;
  }

 private:
  size_t n_;
  std::vector<uint8_t> bytes_;
};

// The documented frame accounting of one decode call: the packet holds packetBytes * 8 / frameBits
// frames; frame i is good when bit i of the mask is set (none from the 33rd on). A lost frame, or
// a good one that finds no room left of maxFrames, adds to the pending count. A good frame with
// room first rebuilds the pending frames (the oldest dropped beyond room - 1) and then itself.
// Returns the frames produced and updates *pending.
inline int64_t ExpectedFrames(int frameBits, int64_t packetBytes, uint32_t mask, int64_t maxFrames,
                              int64_t* pending) {
  const int64_t frames = packetBytes * 8 / frameBits;
  int64_t produced = 0;
  for (int64_t i = 0; i < frames; ++i) {
    const bool good = i < 32 && ((mask >> i) & 1u) != 0;
    if (!good || produced >= maxFrames) {
      if (*pending < INT32_MAX) ++*pending;
      continue;
    }
    const int64_t room = maxFrames - produced;
    if (*pending > room - 1) *pending = room - 1;
    produced += *pending + 1;
    *pending = 0;
  }
  return produced;
}

}  // namespace lowvox::fuzz
