// The codec's arithmetic is defined for the default floating-point environment: round to
// nearest, no flush-to-zero, the x87 unit (which some maths libraries use on 32-bit x86) at its
// default precision. Hosts may change these (some graphics runtimes set the x87 unit to single
// precision; a host may pick another rounding mode), which would change the coded bits and the
// decoded samples. Each coding entry point therefore runs in the default environment and hands
// the host's own environment back on return.
//
// On x86 the two control registers are saved and set directly: not every C runtime's
// fesetenv(FE_DFL_ENV) resets, or restores, the SSE control register.
#pragma once

#include <cstdint>

#if defined(__GNUC__) && (defined(__i386__) || defined(__x86_64__))
#include <xmmintrin.h>
#define LOWVOX_X86_FLOAT_CONTROL 1
#else
#include <cfenv>
#endif

namespace lowvox {

class DefaultFloatEnvironment {
 public:
#ifdef LOWVOX_X86_FLOAT_CONTROL
  DefaultFloatEnvironment() {
    __asm__ volatile("fnstcw %0" : "=m"(savedX87_));
    savedSse_ = _mm_getcsr();
    const uint16_t x87 = kDefaultX87;
    __asm__ volatile("fldcw %0" : : "m"(x87));
    _mm_setcsr(kDefaultSse);
  }
  ~DefaultFloatEnvironment() {
    __asm__ volatile("fldcw %0" : : "m"(savedX87_));
    _mm_setcsr(savedSse_);
  }
#else
  DefaultFloatEnvironment() {
    std::fegetenv(&saved_);
    std::fesetenv(FE_DFL_ENV);
  }
  ~DefaultFloatEnvironment() { std::fesetenv(&saved_); }
#endif
  DefaultFloatEnvironment(const DefaultFloatEnvironment&) = delete;
  DefaultFloatEnvironment& operator=(const DefaultFloatEnvironment&) = delete;

 private:
#ifdef LOWVOX_X86_FLOAT_CONTROL
  // x87: all exceptions masked, 64-bit precision, round to nearest. SSE: all exceptions masked,
  // round to nearest, no flush-to-zero, no denormals-are-zero.
  static constexpr uint16_t kDefaultX87 = 0x037F;
  static constexpr uint32_t kDefaultSse = 0x1F80;
  uint16_t savedX87_;
  uint32_t savedSse_;
#else
  std::fenv_t saved_;
#endif
};

}  // namespace lowvox
