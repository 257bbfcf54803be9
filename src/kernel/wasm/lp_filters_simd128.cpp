// The WebAssembly tier of the filter kernels (kernel_table.h): the SSE2 tier's forms on f64x2
// registers, two sums per register, each lane adding its terms in the reference order.
#include "kernel/lp_filters.h"
#include "kernel/wasm/simd128_pairs.h"

#if defined(LOWVOX_WASM_KERNELS)

namespace lowvox::wasm {

namespace {

// The longest run of the forms whose outputs go to lines on the stack.
constexpr int32_t kLineSteps = 64;

}  // namespace

void Synthesis10(const float* a, const float* x, float* y, int32_t n, float* mem, int32_t update,
                 const float* sideIn, float* side, const float* taps, bool pairs,
                 const SecondOrderSection* section) {
  // The checked recurrence (steps::CheckedSynthesis10Run), which carries only the two newest
  // outputs in registers: V8 keeps the ten outputs and ten coefficients of the plain one in
  // fewer registers, and moved the ones it spilled from slot to slot at every step.
  simd::Synthesis10WithSidePairs<simd128::Fir20Pair>(a, x, y, n, mem, update, sideIn, side, taps,
                                                     pairs, section);
}

namespace {

using simd128::LoadPair;
using simd128::Pair;

// Four lanes in two registers, lanes 2r and 2r + 1 in register r, each lane subtracting its own
// terms in the order of the reference loop (see the SSE2 tier); the outputs in lines
// (AllPole10PairLine; in V8 their checked form, as in Synthesis10, was slower). The side sums of
// SynthesisFilterWithFir20 go beside them (kSide), and with kSection lane 3's outputs pass the
// section in the same step (steps::CheckedSectionStep, as in Synthesis10), its line keeping the
// recurrence's outputs.
template <bool kSide, bool kSection>
void SynthesisLanes4With(const FilterLane* lanes, int32_t n, int32_t update, const float* sideIn,
                         float* side, const float* taps, bool pairs,
                         const SecondOrderSection* section) {
  Pair lowLine[kLpOrder + kLineSteps], highLine[kLpOrder + kLineSteps];
  simd128::AllPole10PairLine low(lanes[0].a, lanes[0].mem, lanes[1].a, lanes[1].mem, lowLine);
  simd128::AllPole10PairLine high(lanes[2].a, lanes[2].mem, lanes[3].a, lanes[3].mem, highLine);
  // The lanes' arrays in locals: the outputs' stores could otherwise rewrite the lanes.
  const float* x[4] = {lanes[0].x, lanes[1].x, lanes[2].x, lanes[3].x};
  float* y[4] = {lanes[0].y, lanes[1].y, lanes[2].y, lanes[3].y};
  steps::SectionState hp;
  if (kSection) hp = steps::LoadSection(*section);
  simd::RunWithSideSums<kSide, simd128::Fir20Pair>(n, sideIn, side, taps, pairs, [&](int32_t t) {
    const v128_t o0 = low.Step(Pair{x[0][t], x[1][t]}, t);
    const v128_t o1 = high.Step(Pair{x[2][t], x[3][t]}, t);
    y[0][t] = wasm_f32x4_extract_lane(o0, 0);
    y[1][t] = wasm_f32x4_extract_lane(o0, 1);
    y[2][t] = wasm_f32x4_extract_lane(o1, 0);
    const float last = wasm_f32x4_extract_lane(o1, 1);
    y[3][t] = kSection ? steps::CheckedSectionStep(hp, last) : last;
  });
  if (kSection) steps::StoreSection(hp, *section);
  if (update == 0) return;
  low.Store(n, lanes[0].mem, lanes[1].mem);
  high.Store(n, lanes[2].mem, lanes[3].mem);
}

template <bool kSide>
void SynthesisLanes4(const FilterLane* lanes, int32_t n, int32_t update, const float* sideIn,
                     float* side, const float* taps, bool pairs) {
  SynthesisLanes4With<kSide, false>(lanes, n, update, sideIn, side, taps, pairs, nullptr);
}

}  // namespace

void SynthesisLanes(const FilterLane* lanes, int32_t count, int32_t n, int32_t update,
                    const float* sideIn, float* side, const float* taps, bool pairs) {
  // Runs longer than the lines take the reference form (the coder's are a subframe long).
  if (count > 1 && n > kLineSteps) {
    reference::SynthesisLanes(lanes, count, n, update, sideIn, side, taps, pairs);
    return;
  }
  simd::RunPairedSynthesisLanes<simd128::Fir20Pair>(lanes, count, n, update, sideIn, side, taps,
                                                    pairs, SynthesisLanes4<true>,
                                                    SynthesisLanes4<false>);
}

void SynthesisLanesThenSection(const FilterLane* lanes, int32_t count, int32_t n, int32_t update,
                               const float* sideIn, float* side, const float* taps, bool pairs,
                               const SecondOrderSection& section) {
  // Four lanes within the lines: the section in the loop. Otherwise the section follows the
  // lanes (padded lanes would repeat the last one's outputs).
  if (count != 4 || n > kLineSteps) {
    SynthesisLanes(lanes, count, n, update, sideIn, side, taps, pairs);
    SecondOrderFilter(lanes[count - 1].y, n, section.a, section.b, section.xmem, section.ymem);
  } else if (sideIn != nullptr) {
    SynthesisLanes4With<true, true>(lanes, n, update, sideIn, side, taps, pairs, &section);
  } else {
    SynthesisLanes4With<false, true>(lanes, n, update, sideIn, side, taps, pairs, &section);
  }
}

void AnalysisFilter10(const float* a, const float* x, float* y, int32_t from, int32_t length) {
  // Outputs n..n+7 in four registers of two lanes (the AVX tier's two blocks of four side by
  // side), then n and n + 1 in one; each lane adds its terms in ascending i.
  double c[kLpOrder + 1];
  for (int32_t i = 1; i <= kLpOrder; ++i) c[i] = a[i];
  int32_t n = from;
  for (; n + 7 < length; n += 8) {
    Pair s0 = LoadPair(x + n), s1 = LoadPair(x + n + 2), s2 = LoadPair(x + n + 4),
         s3 = LoadPair(x + n + 6);
#pragma clang loop unroll(full)
    for (int32_t i = 1; i <= kLpOrder; ++i) {
      s0 = s0 + c[i] * LoadPair(x + n - i);
      s1 = s1 + c[i] * LoadPair(x + n + 2 - i);
      s2 = s2 + c[i] * LoadPair(x + n + 4 - i);
      s3 = s3 + c[i] * LoadPair(x + n + 6 - i);
    }
    simd128::StorePair(y + n, s0);
    simd128::StorePair(y + n + 2, s1);
    simd128::StorePair(y + n + 4, s2);
    simd128::StorePair(y + n + 6, s3);
  }
  for (; n + 1 < length; n += 2) {
    Pair s = LoadPair(x + n);
    for (int32_t i = 1; i <= kLpOrder; ++i) s = s + c[i] * LoadPair(x + n - i);
    simd128::StorePair(y + n, s);
  }
  reference::AnalysisFilter10(a, x, y, n, length);
}

namespace {

// A block of four convolution outputs n..n+3: lo the outputs n, n + 1, hi n + 2, n + 3.
struct ConvolveQuad {
  Pair lo = {}, hi = {};
};

// {a[0], b[1]}: lane 0 kept, lane 1 taken from b.
inline Pair KeepLow(Pair a, Pair b) {
  return reinterpret_cast<Pair>(
      wasm_i64x2_shuffle(reinterpret_cast<v128_t>(a), reinterpret_cast<v128_t>(b), 0, 3));
}

// The convolution's term x[i] h[m - i] of the outputs m = n..n+3 of block s (the AVX tier's
// ConvolveTerm): every lane while kPast is 0, else the lanes m >= n + kPast; a lane without the
// term keeps its sum as it is (taken from before the addition, not an added zero).
template <int32_t kPast>
inline void ConvolveTerm(ConvolveQuad& s, const double* xd, const double* hd, int32_t n,
                         int32_t i) {
  const Pair xi = simd128::Splat(xd[i]);
  if constexpr (kPast == 0) {
    s.lo = s.lo + xi * simd128::LoadDoubles(hd + n - i);
    s.hi = s.hi + xi * simd128::LoadDoubles(hd + n + 2 - i);
  } else if constexpr (kPast == 1) {
    s.lo = KeepLow(s.lo, s.lo + xi * simd128::LoadDoubles(hd + n - i));
    s.hi = s.hi + xi * simd128::LoadDoubles(hd + n + 2 - i);
  } else if constexpr (kPast == 2) {
    s.hi = s.hi + xi * simd128::LoadDoubles(hd + n + 2 - i);
  } else {
    s.hi = KeepLow(s.hi, s.hi + xi * simd128::LoadDoubles(hd + n + 2 - i));
  }
}

// The last three terms of the block n: lane l has the terms up to i = n + l.
inline void ConvolveLastTerms(ConvolveQuad& s, const double* xd, const double* hd, int32_t n) {
  ConvolveTerm<1>(s, xd, hd, n, n + 1);
  ConvolveTerm<2>(s, xd, hd, n, n + 2);
  ConvolveTerm<3>(s, xd, hd, n, n + 3);
}

inline void StoreConvolveQuad(float* y, const ConvolveQuad& s) {
  simd128::StorePair(y, s.lo);
  simd128::StorePair(y + 2, s.hi);
}

// The AVX tier's ConvolveBlocks on pairs of lanes: three blocks of four outputs n, n + 4, n + 8
// side by side (six chains of additions in flight, one splat of x[i] for all), the later blocks
// going on alone over the terms the earlier ones do not have; then single blocks of four. Each
// lane adds its terms in ascending i. xd, hd: the inputs widened to double, hd readable from
// hd[-3] on. Returns the first output not formed.
int32_t ConvolveBlocks(const double* xd, const double* hd, float* y, int32_t from, int32_t length) {
  int32_t n = from;
  for (; n + 11 < length; n += 12) {
    ConvolveQuad s0, s1, s2;
    for (int32_t i = 0; i <= n; ++i) {
      // ConvolveTerm<0> of the three blocks, their terms read at constant offsets from one
      // address (as offsets of the loads, not an address formed for each in V8).
      const Pair xi = simd128::Splat(xd[i]);
      const double* q = hd + n - i;  // q[m - n] = hd[m - i]
      s0.lo = s0.lo + xi * simd128::LoadDoubles(q);
      s0.hi = s0.hi + xi * simd128::LoadDoubles(q + 2);
      s1.lo = s1.lo + xi * simd128::LoadDoubles(q + 4);
      s1.hi = s1.hi + xi * simd128::LoadDoubles(q + 6);
      s2.lo = s2.lo + xi * simd128::LoadDoubles(q + 8);
      s2.hi = s2.hi + xi * simd128::LoadDoubles(q + 10);
    }
    ConvolveLastTerms(s0, xd, hd, n);
    for (int32_t i = n + 1; i <= n + 4; ++i) {
      ConvolveTerm<0>(s1, xd, hd, n + 4, i);
      ConvolveTerm<0>(s2, xd, hd, n + 8, i);
    }
    ConvolveLastTerms(s1, xd, hd, n + 4);
    for (int32_t i = n + 5; i <= n + 8; ++i) ConvolveTerm<0>(s2, xd, hd, n + 8, i);
    ConvolveLastTerms(s2, xd, hd, n + 8);
    StoreConvolveQuad(y + n, s0);
    StoreConvolveQuad(y + n + 4, s1);
    StoreConvolveQuad(y + n + 8, s2);
  }
  for (; n + 3 < length; n += 4) {
    ConvolveQuad s;
    for (int32_t i = 0; i <= n; ++i) ConvolveTerm<0>(s, xd, hd, n, i);
    ConvolveLastTerms(s, xd, hd, n);
    StoreConvolveQuad(y + n, s);
  }
  return n;
}

}  // namespace

void Convolve(const float* x, const float* h, float* y, int32_t from, int32_t length) {
  int32_t n = from;
  // hd[-3..-1] are read for lanes that keep their sums; zeros, so that no value is undefined.
  double xd[simd::kWidenedLength], hPadded[simd::kWidenedLength + 4] = {};
  double* hd = hPadded + 4;
  if (simd::WidenInputs(x, h, length, xd, hd)) n = ConvolveBlocks(xd, hd, y, from, length);
  // Outputs n and n + 1 in the two lanes over the terms i = 0..n, ascending; output n + 1 then
  // adds its last term x[n + 1] h[0] alone.
  for (; n + 1 < length; n += 2) {
    Pair s = {};
    for (int32_t i = 0; i <= n; ++i) s = s + static_cast<double>(x[i]) * LoadPair(h + n - i);
    y[n] = static_cast<float>(s[0]);
    y[n + 1] = static_cast<float>(s[1] + static_cast<double>(x[n + 1]) * h[0]);
  }
  reference::Convolve(x, h, y, n, length);
}

namespace {

// Sums in kRegs registers over a shared index k, ascending from +0: register r adds term(r, k)
// for k = 0..ends[r]-1 (ends non-increasing in r), the registers dropping out one by one as
// their terms end, so that up to kRegs chains of additions are in flight (six at most: with
// more, V8 keeps a sum in memory).
template <int32_t kRegs, typename Term>
__attribute__((always_inline)) inline void ShrinkingSums(Pair* s, const int32_t* ends, Term term) {
  int32_t k = 0;
#pragma clang loop unroll(full)
  for (int32_t live = kRegs; live > 0; --live) {
    for (; k < ends[live - 1]; ++k) {
#pragma clang loop unroll(full)
      for (int32_t r = 0; r < live; ++r) s[r] = s[r] + term(r, k);
    }
  }
}

constexpr int32_t kBlockRegs = 6;

// BackwardCorrelate's outputs from n on in blocks of twelve, register r the outputs n + 2r and
// n + 2r + 1 over their common terms; the first of each then adds its last term alone. xd, hd:
// the inputs widened. Returns the first output not formed.
int32_t BackwardCorrelateBlocks(const double* xd, const double* hd, float* d, int32_t n,
                                int32_t length) {
  for (; n + 2 * kBlockRegs <= length; n += 2 * kBlockRegs) {
    Pair s[kBlockRegs] = {};
    int32_t ends[kBlockRegs];
    for (int32_t r = 0; r < kBlockRegs; ++r) ends[r] = length - n - 2 * r - 1;
    ShrinkingSums<kBlockRegs>(s, ends, [&](int32_t r, int32_t k) {
      return simd128::LoadDoubles(xd + n + 2 * r + k) * hd[k];
    });
#pragma clang loop unroll(full)
    for (int32_t r = 0; r < kBlockRegs; ++r) {
      d[n + 2 * r] = static_cast<float>(s[r][0] + xd[length - 1] * hd[ends[r]]);
      d[n + 2 * r + 1] = static_cast<float>(s[r][1]);
    }
  }
  return n;
}

// Autocorrelate's lags from k on in blocks of twelve, register r the lags k + 2r and k + 2r + 1
// over their common terms; the first of each then adds its last term alone. The block's last
// lag may be one past order: formed (its terms lie inside y) but not stored. yd: y widened.
// Returns the first lag not formed.
int32_t AutocorrelateBlocks(const double* yd, int32_t length, int32_t k, int32_t order, float* r) {
  for (; k + 2 * kBlockRegs - 2 <= order && length - k - 2 * kBlockRegs + 1 > 0;
       k += 2 * kBlockRegs) {
    Pair s[kBlockRegs] = {};
    int32_t ends[kBlockRegs];
    for (int32_t g = 0; g < kBlockRegs; ++g) ends[g] = length - k - 2 * g - 1;
    ShrinkingSums<kBlockRegs>(s, ends, [&](int32_t g, int32_t n) {
      return yd[n] * simd128::LoadDoubles(yd + n + k + 2 * g);
    });
#pragma clang loop unroll(full)
    for (int32_t g = 0; g < kBlockRegs; ++g) {
      r[k + 2 * g] = static_cast<float>(s[g][0] + yd[ends[g]] * yd[length - 1]);
      if (k + 2 * g + 1 <= order) r[k + 2 * g + 1] = static_cast<float>(s[g][1]);
    }
  }
  return k;
}

}  // namespace

void BackwardCorrelate(const float* x, float* d, const float* h, int32_t from, int32_t length) {
  int32_t n = from;
  double xd[simd::kWidenedLength], hd[simd::kWidenedLength];
  if (simd::WidenInputs(x, h, length, xd, hd)) n = BackwardCorrelateBlocks(xd, hd, d, n, length);
  // d[n] and d[n + 1] in the two lanes over their common terms k = 0..length - 2 - n, ascending;
  // d[n] then adds its last term alone.
  for (; n + 1 < length; n += 2) {
    Pair s = {};
    const int32_t common = length - 1 - n;
    for (int32_t k = 0; k < common; ++k) s = s + LoadPair(x + n + k) * static_cast<double>(h[k]);
    d[n] = static_cast<float>(s[0] + static_cast<double>(x[n + common]) * h[common]);
    d[n + 1] = static_cast<float>(s[1]);
  }
  reference::BackwardCorrelate(x, d, h, n, length);
}

void Autocorrelate(const float* y, int32_t length, int32_t from, int32_t order, float* r) {
  int32_t k = from;
  constexpr int32_t kRoom = 512;
  if (length <= kRoom) {
    double yd[kRoom];
    for (int32_t n = 0; n < length; ++n) yd[n] = y[n];
    k = AutocorrelateBlocks(yd, length, k, order, r);
  }
  // r[k] and r[k + 1] in the two lanes over their common terms, ascending n; r[k] then adds its
  // last term alone.
  for (; k + 1 <= order && length - k - 1 > 0; k += 2) {
    const int32_t common = length - k - 1;
    Pair s = {};
    for (int32_t n = 0; n < common; ++n) s = s + static_cast<double>(y[n]) * LoadPair(y + n + k);
    r[k] = static_cast<float>(s[0] + static_cast<double>(y[common]) * y[common + k]);
    r[k + 1] = static_cast<float>(s[1]);
  }
  reference::Autocorrelate(y, length, k, order, r);
}

void InverseSqrtPair(double x0, double x1, double& y0, double& y1) {
  simd128::InverseSqrtPair(x0, x1, y0, y1);
}

}  // namespace lowvox::wasm

#endif  // LOWVOX_WASM_KERNELS
