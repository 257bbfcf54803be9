// Steps shared by the tiers of one kernel (kernel_table.h). Everything here has internal linkage
// (static, or a template over a caller's local type), so a file compiled for a wider instruction
// set never lends its copy of a helper to code that runs on any processor.
#pragma once

#include <bit>
#include <cstdint>

#include "kernel/codec_constants.h"
#include "kernel/kernel_table.h"
#include "kernel/lp_filters.h"

namespace lowvox::steps {

// Whether two floats have the same bits (a zero's sign and a NaN's included).
static inline bool SameBits(float a, float b) {
  return std::bit_cast<uint32_t>(a) == std::bit_cast<uint32_t>(b);
}

// The value of a check that failed, through a branch the compiler keeps: folded into a select,
// the guess would wait on the check and the recurrence on its full chain again.
static inline float Corrected(float exact) {
  asm volatile("" : : : "memory");
  return exact;
}

// The FIR side sum of SynthesisFilterWithFir20 for one output: the 20 products in ascending k
// from +0.
static inline float Fir20(const float* in, const float* taps) {
  double f = 0.0;
  for (int32_t k = 0; k < 20; ++k) f += static_cast<double>(in[k]) * taps[k];
  return static_cast<float>(f);
}

// The start value 2^-floor(e/2) of InverseSqrt for x = m 2^e, m in [0.5, 1), from the biased
// exponent of a normal number.
static inline double InverseSqrtStart(int biased) {
  const int ex = biased - 1022;
  const int half = ex >= 0 ? ex / 2 : -((-ex + 1) / 2);
  return std::bit_cast<double>(static_cast<uint64_t>(1023 - half) << 52);
}

// The filtered vector at one more sample of delay, outputs n down to 1 (see NormalizedCorrelation):
// out[n] = in[n - 1] + e h[n]. out[0] is set by the caller.
static inline void DelayFilteredDownFrom(const float* in, float* out, const float* h, float e,
                                         int32_t n) {
  for (; n >= 1; --n) out[n] = static_cast<float>(in[n - 1] + static_cast<double>(e) * h[n]);
}

// Whether Interpolate20 may form four outputs together: only when none of them is an input of
// another, that is when the outputs lie at or before their inputs (each then reads inputs not
// yet overwritten, as in turn) or more than 22 floats after them (out[j] is first read by
// out[j + 4]).
static inline bool InterpolationQuadsKeepTheOrder(const float* x, const float* out) {
  const std::intptr_t gap =
      reinterpret_cast<std::intptr_t>(out) - reinterpret_cast<std::intptr_t>(x);
  return gap < static_cast<std::intptr_t>(sizeof(float)) ||
         gap > static_cast<std::intptr_t>(22 * sizeof(float));
}

// Four lanes from count (2..4): a short lane count repeats the last lane, whose outputs are then
// computed twice and stored with the same values.
static inline void PadLanes(const FilterLane* lanes, int32_t count, FilterLane padded[4]) {
  for (int32_t l = 0; l < 4; ++l) padded[l] = lanes[l < count ? l : count - 1];
}

// One step of SecondOrderFilter on the sample v, its memories in registers.
struct SectionState {
  double b0 = 0.0, b1 = 0.0, b2 = 0.0, a1 = 0.0, a2 = 0.0;
  float x1 = 0.0f, x2 = 0.0f, y1 = 0.0f, y2 = 0.0f;
};

static inline SectionState LoadSection(const SecondOrderSection& s) {
  SectionState st;
  st.b0 = s.b[0];
  st.b1 = s.b[1];
  st.b2 = s.b[2];
  st.a1 = s.a[1];
  st.a2 = s.a[2];
  st.x1 = s.xmem[0];
  st.x2 = s.xmem[1];
  st.y1 = s.ymem[0];
  st.y2 = s.ymem[1];
  return st;
}

static inline float SectionStep(SectionState& st, float v) {
  const double y = st.b2 * st.x2 + (st.a2 * st.y2 + st.a1 * st.y1) + st.b1 * st.x1 + st.b0 * v;
  st.x2 = st.x1;
  st.x1 = v;
  st.y2 = st.y1;
  st.y1 = static_cast<float>(y);
  return st.y1;
}

// SectionStep's output from its coefficients and the values before it, checked rather than
// followed: guessed with the newest output's product added last (one product, one addition and
// the rounding between two outputs instead of a product and four additions in a row), and formed
// again in SectionStep's order from the guesses before it; where the two differ the second one is
// taken, which is then SectionStep's value (the guesses it was formed from were checked before
// it). Nothing waits on the check but a branch that is all but never taken, so the checks go
// beside the recurrence.
static inline float CheckedSectionOutput(double b0, double b1, double b2, double a1, double a2,
                                         double x2, double x1, double v, double y2, double y1) {
  float y = static_cast<float>((((b2 * x2 + b1 * x1) + a2 * y2) + b0 * v) + a1 * y1);
  const float exact = static_cast<float>(b2 * x2 + (a2 * y2 + a1 * y1) + b1 * x1 + b0 * v);
  if (__builtin_expect(!SameBits(exact, y), 0)) y = Corrected(exact);
  return y;
}

// One step of SectionStep by CheckedSectionOutput.
static inline float CheckedSectionStep(SectionState& st, float v) {
  const float y =
      CheckedSectionOutput(st.b0, st.b1, st.b2, st.a1, st.a2, st.x2, st.x1, v, st.y2, st.y1);
  st.x2 = st.x1;
  st.x1 = v;
  st.y2 = st.y1;
  st.y1 = y;
  return y;
}

static inline void StoreSection(const SectionState& st, const SecondOrderSection& s) {
  s.xmem[0] = st.x1;
  s.xmem[1] = st.x2;
  s.ymem[0] = st.y1;
  s.ymem[1] = st.y2;
}

// The order-10 all-pole recurrence with its coefficients and its ten past outputs held in
// registers: Step(s) subtracts a[j] y[t - j] from s for j = 1..10 in ascending order, rounds the
// result to the float output y[t] and moves the history on. In an unnamed namespace, so that its
// member functions keep internal linkage like the rest of this file.
namespace {
struct AllPole10 {
  double a1, a2, a3, a4, a5, a6, a7, a8, a9, a10;
  // y1 is y[t-1], ..., y10 is y[t-10].
  double y1, y2, y3, y4, y5, y6, y7, y8, y9, y10;

  // a: the LP vector (a[0] not read); mem: the ten past outputs, oldest first.
  AllPole10(const float* a, const float* mem)
      : a1(a[1]),
        a2(a[2]),
        a3(a[3]),
        a4(a[4]),
        a5(a[5]),
        a6(a[6]),
        a7(a[7]),
        a8(a[8]),
        a9(a[9]),
        a10(a[10]),
        y1(mem[9]),
        y2(mem[8]),
        y3(mem[7]),
        y4(mem[6]),
        y5(mem[5]),
        y6(mem[4]),
        y7(mem[3]),
        y8(mem[2]),
        y9(mem[1]),
        y10(mem[0]) {}

  float Step(double s) {
    s = s - a1 * y1 - a2 * y2 - a3 * y3 - a4 * y4 - a5 * y5 - a6 * y6 - a7 * y7 - a8 * y8 -
        a9 * y9 - a10 * y10;
    const float out = static_cast<float>(s);
    y10 = y9, y9 = y8, y8 = y7, y7 = y6, y6 = y5, y5 = y4, y4 = y3, y3 = y2, y2 = y1, y1 = out;
    return out;
  }

  // mem = the ten newest outputs, oldest first. The history values are floats held as doubles,
  // so narrowing them back is exact.
  void Store(float* mem) const {
    const double newest[kLpOrder] = {y10, y9, y8, y7, y6, y5, y4, y3, y2, y1};
    for (int32_t k = 0; k < kLpOrder; ++k) mem[k] = static_cast<float>(newest[k]);
  }
};
}  // namespace

// The order-10 recurrence (AllPole10) on the inputs x; before step t it calls side(t)
// (independent work that fills the recurrence's latency; it may read side outputs stored in
// earlier steps). With kSection, y receives the section's outputs while mem keeps the
// recurrence's.
template <bool kSection, typename SideStep>
void Synthesis10Run(const float* a, const float* x, float* y, int32_t n, float* mem, int32_t update,
                    SideStep side, const SecondOrderSection* section) {
  AllPole10 pole(a, mem);
  SectionState hp;
  if (kSection) hp = LoadSection(*section);
  for (int32_t t = 0; t < n; ++t) {
    side(t);
    const float out = pole.Step(x[t]);
    y[t] = kSection ? SectionStep(hp, out) : out;
  }
  if (update != 0) pole.Store(mem);
  if (kSection) StoreSection(hp, *section);
}

// The steps one call of CheckedSynthesis10Run keeps in its history array before moving it down.
constexpr int32_t kCheckedChunk = 64;

// The recurrence of Synthesis10 (AllPole10, then SectionStep on its outputs when
// kSection), checked rather than followed step by step. Each output is first guessed with the
// newest product subtracted last, so that it waits on the output before it only through one
// product, one subtraction and the rounding instead of ten subtractions in a row; it is then
// formed again in the reference order from the guesses before it. Where the two differ the
// second one is taken, which is then the reference value (the guesses it was formed from were
// checked before it). Nothing waits on a check but a branch that is all but never taken, so the
// checks fill the recurrence's latency instead of adding to it. The ten coefficients, the two
// newest outputs and the section's state stay in registers; the older outputs are read back from
// an array on the stack, stored at least two steps before (so that no read waits on its store).
template <bool kSection, typename SideStep>
void CheckedSynthesis10Run(const float* a, const float* x, float* y, int32_t n, float* mem,
                           int32_t update, SideStep side, const SecondOrderSection* section) {
  const double a1 = a[1], a2 = a[2], a3 = a[3], a4 = a[4], a5 = a[5];
  const double a6 = a[6], a7 = a[7], a8 = a[8], a9 = a[9], a10 = a[10];
  // h[kLpOrder + t]: output t of the chunk as a double (exact); h[0..9] the ten before it.
  double h[kLpOrder + kCheckedChunk];
  for (int32_t k = 0; k < kLpOrder; ++k) h[k] = mem[k];
  SectionState hp;
  if (kSection) hp = LoadSection(*section);
  for (int32_t base = 0; base < n; base += kCheckedChunk) {
    const int32_t m = n - base < kCheckedChunk ? n - base : kCheckedChunk;
    double* ht = h + kLpOrder;
    double y1 = ht[-1], y2 = ht[-2];
    for (int32_t t = 0; t < m; ++t) {
      side(base + t);
      const double s = x[base + t];
      const double* p = ht + t;
      const double older = ((a10 * p[-10] + a9 * p[-9]) + (a8 * p[-8] + a7 * p[-7])) +
                           ((a6 * p[-6] + a5 * p[-5]) + (a4 * p[-4] + a3 * p[-3]));
      float out = static_cast<float>(((s - older) - a2 * y2) - a1 * y1);
      const float exact =
          static_cast<float>(s - a1 * y1 - a2 * y2 - a3 * p[-3] - a4 * p[-4] - a5 * p[-5] -
                             a6 * p[-6] - a7 * p[-7] - a8 * p[-8] - a9 * p[-9] - a10 * p[-10]);
      if (__builtin_expect(!SameBits(exact, out), 0)) out = Corrected(exact);
      y2 = y1;
      y1 = out;
      ht[t] = y1;
      y[base + t] = kSection ? CheckedSectionStep(hp, out) : out;
    }
    for (int32_t k = 0; k < kLpOrder; ++k) h[k] = h[m + k];
  }
  // The history holds floats as doubles, so narrowing it back is exact.
  if (update != 0) {
    for (int32_t k = 0; k < kLpOrder; ++k) mem[k] = static_cast<float>(h[k]);
  }
  if (kSection) StoreSection(hp, *section);
}

// The numerator of PoleZero10 (kernel_table.h) for one output: x[0] plus num[j] x[-j] for
// j = 1..10 in ascending order, in double.
static inline double PoleZeroNumerator(const float* x, const float* num) {
  double s = x[0];
  for (int32_t j = 1; j <= kLpOrder; ++j) s += static_cast<double>(num[j]) * x[-j];
  return s;
}

// The gain control of GainControlJob (kernel_table.h) one sample at a time, its recurrences in
// registers: Step(i) forms out[i]; Finish leaves the gain and the section's memories. The
// constant product move target is formed once (the same value every step), and the gain and the
// section's memories are held as doubles (floats widened, exactly); the section's sum is
// SectionStep's, in its order.
namespace {
struct GainControlSteps {
  const float* w;
  float* out;
  double keep, moveTarget;
  double g;
  bool withSection;
  double b0 = 0.0, b1 = 0.0, b2 = 0.0, a1 = 0.0, a2 = 0.0;
  double x1 = 0.0, x2 = 0.0, y1 = 0.0, y2 = 0.0;

  explicit GainControlSteps(const GainControlJob& job)
      : w(job.w),
        out(job.out),
        keep(job.keep),
        moveTarget(job.move * job.target),
        g(*job.gain),
        withSection(job.section != nullptr) {
    if (withSection) {
      const SecondOrderSection& s = *job.section;
      b0 = s.b[0], b1 = s.b[1], b2 = s.b[2], a1 = s.a[1], a2 = s.a[2];
      x1 = s.xmem[0], x2 = s.xmem[1], y1 = s.ymem[0], y2 = s.ymem[1];
    }
  }

  void Step(int32_t i) {
    g = static_cast<float>(keep * g + moveTarget);
    const float scaled = static_cast<float>(static_cast<double>(w[i]) * g);
    if (!withSection) {
      out[i] = scaled;
      return;
    }
    const double v = scaled;
    const float y = static_cast<float>(b2 * x2 + (a2 * y2 + a1 * y1) + b1 * x1 + b0 * v);
    x2 = x1;
    x1 = v;
    y2 = y1;
    y1 = y;
    out[i] = y;
  }

  void Finish(const GainControlJob& job) const {
    *job.gain = static_cast<float>(g);
    if (withSection) {
      const SecondOrderSection& s = *job.section;
      s.xmem[0] = static_cast<float>(x1);
      s.xmem[1] = static_cast<float>(x2);
      s.ymem[0] = static_cast<float>(y1);
      s.ymem[1] = static_cast<float>(y2);
    }
  }
};
}  // namespace

// GainControlSteps with the section checked rather than followed (CheckedSectionOutput). The
// gain's own recurrence is one product and one addition and is followed as it is. Without a
// section the steps are GainControlSteps'.
namespace {
struct CheckedGainControlSteps : GainControlSteps {
  explicit CheckedGainControlSteps(const GainControlJob& job) : GainControlSteps(job) {}

  void Step(int32_t i) {
    if (!withSection) {
      GainControlSteps::Step(i);
      return;
    }
    g = static_cast<float>(keep * g + moveTarget);
    const double v = static_cast<float>(static_cast<double>(w[i]) * g);
    const float y = CheckedSectionOutput(b0, b1, b2, a1, a2, x2, x1, v, y2, y1);
    x2 = x1;
    x1 = v;
    y2 = y1;
    y1 = y;
    out[i] = y;
  }
};
}  // namespace

// The impulse response of PoleZero10 (kernel_table.h): h[0..19] = the order-10
// recurrence with den from a zero memory on the inputs num[0..10], then zeros.
static inline void ImpulseResponse(const float* num, const float* den, float* h) {
  const float zeros[kLpOrder] = {};
  AllPole10 pole(den, zeros);
  for (int32_t t = 0; t < kPostfilterImpulseLength; ++t) {
    h[t] = pole.Step(t <= kLpOrder ? num[t] : 0.0f);
  }
}

// One sample of ToPcm (kernel_table.h). Limited before the conversion, so that no out-of-range
// value reaches it.
static inline int16_t ToPcmSample(float x) {
  const double r = static_cast<double>(x) + 0.5;
  if (r != r) return 0;  // NaN
  if (r >= 32767.0) return 32767;
  if (r <= -32768.0) return -32768;
  return static_cast<int16_t>(static_cast<int32_t>(r));
}

}  // namespace lowvox::steps
