// Scratch stack: the temporary vectors of the encoder and the decoder live on a downward-growing
// stack of floats instead of the heap or the machine stack. Every operation gives back exactly
// what it takes, so the top on return equals the top on entry.
#pragma once

#include <cassert>
#include <cstdint>

namespace lowvox {

inline constexpr int32_t kScratchAreaFloats = 8192;

// One direction's scratch memory. The element at index 8191 is the stack's ceiling and is never
// handed out, so an area offers 8191 usable floats below it.
struct ScratchArea {
  float data[kScratchAreaFloats];
};

struct ScratchStack {
  float* top = nullptr;     // next allocation ends just below this element
  float* bottom = nullptr;  // first float of the selected area (bound for debug checks)
};

// Points the stack at the top of an area (element 8191).
inline void SelectScratchArea(ScratchStack& stack, ScratchArea& area) {
  stack.top = &area.data[kScratchAreaFloats - 1];
  stack.bottom = &area.data[0];
}

// top <- top - n; returns the first float of the new n-float block.
inline float* ScratchAlloc(ScratchStack& stack, int32_t n) {
  assert(n >= 0);
  assert(stack.top - stack.bottom >= n && "scratch stack overflow");
  stack.top -= n;
  return stack.top;
}

// top <- top + n.
inline void ScratchRelease(ScratchStack& stack, int32_t n) {
  assert(n >= 0);
  assert(stack.top + n <= stack.bottom + (kScratchAreaFloats - 1) && "unbalanced scratch release");
  stack.top += n;
}

// Saves the top on construction and restores it on destruction: releases everything taken in
// between at once.
class ScratchMark {
 public:
  explicit ScratchMark(ScratchStack& stack) : stack_(stack), saved_(stack.top) {}
  ~ScratchMark() { stack_.top = saved_; }
  ScratchMark(const ScratchMark&) = delete;
  ScratchMark& operator=(const ScratchMark&) = delete;

 private:
  ScratchStack& stack_;
  float* saved_;
};

}  // namespace lowvox
