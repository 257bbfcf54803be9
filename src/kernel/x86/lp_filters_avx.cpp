// The AVX tier of the filter kernels (kernel_table.h): four sums per register, each lane adding
// its terms in the reference order (no fused multiply-add). Compiled with -mavx (see avx.h).
#include <algorithm>

#include "kernel/lp_filters.h"
#include "kernel/x86/avx.h"

#if defined(LOWVOX_X86_KERNELS)

namespace lowvox::avx {

namespace {

// The convolution's terms x[i] h[m - i], i = 0..m, of the outputs m = n..n+3 in the lanes of s,
// ascending i: term i of every lane that has it (all lanes while i <= n; from i = n + 1 on, the
// lanes m >= i). A lane without the term keeps its sum as it is (a blend, not an added zero, so
// that no value of the inputs can change it). hd must be readable from hd[-3] on.
template <int32_t kPast>
static inline __m256d ConvolveTerm(__m256d s, const double* xd, const double* hd, int32_t n,
                                   int32_t i) {
  const __m256d t = _mm256_add_pd(s, _mm256_mul_pd(_mm256_set1_pd(xd[i]),
                                                   _mm256_loadu_pd(hd + n - i)));
  if constexpr (kPast == 0) {
    return t;
  } else {
    return _mm256_blend_pd(s, t, (0xF << kPast) & 0xF);
  }
}

// The last three terms of the block n: lane l has the terms up to i = n + l.
static inline __m256d ConvolveLastTerms(__m256d s, const double* xd, const double* hd, int32_t n) {
  s = ConvolveTerm<1>(s, xd, hd, n, n + 1);
  s = ConvolveTerm<2>(s, xd, hd, n, n + 2);
  return ConvolveTerm<3>(s, xd, hd, n, n + 3);
}

// Blocks of four outputs n..n+3 in AVX registers, each lane adding its terms in ascending i; three
// blocks n, n + 4, n + 8 side by side (three chains of additions in flight, one broadcast of x[i]
// for the three), the later blocks going on alone over the terms the earlier ones do not have.
// xd, hd: the inputs widened to double, hd readable from hd[-3] on. Returns the first output not
// formed.
int32_t ConvolveBlocks(const double* xd, const double* hd, float* y, int32_t from, int32_t length) {
  int32_t n = from;
  for (; n + 11 < length; n += 12) {
    __m256d s0 = _mm256_setzero_pd(), s1 = _mm256_setzero_pd(), s2 = _mm256_setzero_pd();
    for (int32_t i = 0; i <= n; ++i) {
      const __m256d xi = _mm256_set1_pd(xd[i]);
      s0 = _mm256_add_pd(s0, _mm256_mul_pd(xi, _mm256_loadu_pd(hd + n - i)));
      s1 = _mm256_add_pd(s1, _mm256_mul_pd(xi, _mm256_loadu_pd(hd + n + 4 - i)));
      s2 = _mm256_add_pd(s2, _mm256_mul_pd(xi, _mm256_loadu_pd(hd + n + 8 - i)));
    }
    s0 = ConvolveLastTerms(s0, xd, hd, n);
    for (int32_t i = n + 1; i <= n + 4; ++i) {
      const __m256d xi = _mm256_set1_pd(xd[i]);
      s1 = _mm256_add_pd(s1, _mm256_mul_pd(xi, _mm256_loadu_pd(hd + n + 4 - i)));
      s2 = _mm256_add_pd(s2, _mm256_mul_pd(xi, _mm256_loadu_pd(hd + n + 8 - i)));
    }
    s1 = ConvolveLastTerms(s1, xd, hd, n + 4);
    for (int32_t i = n + 5; i <= n + 8; ++i) s2 = ConvolveTerm<0>(s2, xd, hd, n + 8, i);
    s2 = ConvolveLastTerms(s2, xd, hd, n + 8);
    StoreQuad(y + n, s0);
    StoreQuad(y + n + 4, s1);
    StoreQuad(y + n + 8, s2);
  }
  for (; n + 3 < length; n += 4) {
    __m256d s = _mm256_setzero_pd();
    for (int32_t i = 0; i <= n; ++i) s = ConvolveTerm<0>(s, xd, hd, n, i);
    StoreQuad(y + n, ConvolveLastTerms(s, xd, hd, n));
  }
  return n;
}

// Autocorrelation lags k..k+3 of y (length samples) in one AVX register over their common
// terms, ascending n; each lag then adds its own last terms in turn.
void AutocorrelateBlock(const float* y, int32_t length, int32_t k, float* r) {
  const int32_t common = length - k - 3;
  __m256d s = _mm256_setzero_pd();
  for (int32_t n = 0; n < common; ++n) {
    s = _mm256_add_pd(
        s, _mm256_mul_pd(_mm256_set1_pd(y[n]), _mm256_cvtps_pd(_mm_loadu_ps(y + n + k))));
  }
  double lane[4];
  _mm256_storeu_pd(lane, s);
  for (int32_t m = 0; m < 4; ++m) {
    for (int32_t n = common; n < length - k - m; ++n) {
      lane[m] += static_cast<double>(y[n]) * y[n + k + m];
    }
    r[k + m] = static_cast<float>(lane[m]);
  }
}

// Four neighbouring FIR-20 side sums out[0..3] of in[0..22] (steps::Fir20 in each lane), tapsD
// the taps widened to double.
static inline void Fir20Quad(const float* in, const double* tapsD, float* out) {
  __m256d f = _mm256_setzero_pd();
#pragma GCC unroll 20
  for (int32_t k = 0; k < 20; ++k) {
    f = _mm256_add_pd(f, _mm256_mul_pd(LoadQuad(in + k), _mm256_broadcast_sd(tapsD + k)));
  }
  StoreQuad(out, f);
}

// Whether the side sums of SynthesisFilterWithFir20 may go four at a time: n a multiple of four
// and no side output an input of the next three (OutputsMayBePaired of lp_filters.h with a
// reach of 23, written out here so that this file emits no copy of an inline function with
// external linkage).
static inline bool SideQuads(const float* sideIn, const float* side, int32_t n) {
  if (sideIn == nullptr || n % 4 != 0) return false;
  const std::intptr_t gap =
      reinterpret_cast<std::intptr_t>(side) - reinterpret_cast<std::intptr_t>(sideIn);
  return gap < static_cast<std::intptr_t>(sizeof(float)) ||
         gap > static_cast<std::intptr_t>(23 * sizeof(float));
}

// The four lanes in one register, lane l filtering lanes[l]: half the instructions per step of
// the SSE2 form. Each step is checked rather than followed (steps::CheckedSynthesis10Run in
// four lanes): guessed with the newest product subtracted last, formed again in the reference
// order from the guesses before it, and taken from the second form where any lane's bits differ.
// The two newest outputs stay in registers and the older ones are read back from an array on the
// stack, stored at least two steps before; the coefficients are read from memory. The side sums
// of SynthesisFilterWithFir20 go beside them (kSide), and with kSection lane 3's outputs pass the
// section in the same step (steps::CheckedSectionStep).
template <bool kSide, bool kSection>
void SynthesisLanes4AvxWith(const FilterLane* lanes, int32_t n, int32_t update, const float* sideIn,
                            float* side, const float* taps, bool pairs,
                            const SecondOrderSection* section) {
  constexpr int32_t kChunk = 64;
  alignas(32) double c[kLpOrder][4];
  // hist[kLpOrder + t]: the four lanes' outputs of step t of the chunk, hist[0..9] the ten
  // before it (lane l's mem, oldest first).
  alignas(32) double hist[kLpOrder + kChunk][4];
  for (int32_t k = 0; k < kLpOrder; ++k) {
    for (int32_t l = 0; l < 4; ++l) {
      c[k][l] = lanes[l].a[k + 1];
      hist[k][l] = lanes[l].mem[k];
    }
  }
  steps::SectionState hp;
  if (kSection) hp = steps::LoadSection(*section);
  int32_t base = 0;
  __m256d y1 = _mm256_load_pd(hist[kLpOrder - 1]), y2 = _mm256_load_pd(hist[kLpOrder - 2]);
  auto step = [&](int32_t t) __attribute__((always_inline)) {
    const int32_t i = kLpOrder + t - base;
    const __m256d v =
        _mm256_set_pd(lanes[3].x[t], lanes[2].x[t], lanes[1].x[t], lanes[0].x[t]);
    auto term = [&](int32_t k) __attribute__((always_inline)) {
      return _mm256_mul_pd(_mm256_load_pd(c[k]), _mm256_load_pd(hist[i - 1 - k]));
    };
    const __m256d older = _mm256_add_pd(
        _mm256_add_pd(_mm256_add_pd(term(9), term(8)), _mm256_add_pd(term(7), term(6))),
        _mm256_add_pd(_mm256_add_pd(term(5), term(4)), _mm256_add_pd(term(3), term(2))));
    const __m256d p1 = _mm256_mul_pd(_mm256_load_pd(c[0]), y1);
    const __m256d p2 = _mm256_mul_pd(_mm256_load_pd(c[1]), y2);
    __m128 o = _mm256_cvtpd_ps(_mm256_sub_pd(_mm256_sub_pd(_mm256_sub_pd(v, older), p2), p1));
    __m256d e = _mm256_sub_pd(_mm256_sub_pd(v, p1), p2);
#pragma GCC unroll 8
    for (int32_t k = 2; k < kLpOrder; ++k) e = _mm256_sub_pd(e, term(k));
    const __m128 exact = _mm256_cvtpd_ps(e);
    if (__builtin_expect(!SameBits(exact, o), 0)) o = Corrected(exact);
    y2 = y1;
    y1 = _mm256_cvtps_pd(o);
    _mm256_store_pd(hist[i], y1);
    alignas(16) float out[4];
    _mm_store_ps(out, o);
    for (int32_t l = 0; l < 3; ++l) lanes[l].y[t] = out[l];
    lanes[3].y[t] = kSection ? steps::CheckedSectionStep(hp, out[3]) : out[3];
    if (i == kLpOrder + kChunk - 1) {
      // The chunk is full: its last ten steps become the history in front of the next one.
      std::copy_n(&hist[kChunk][0], 4 * kLpOrder, &hist[0][0]);
      base += kChunk;
    }
  };
  if (kSide && SideQuads(sideIn, side, n)) {
    // The side sums four at a time every fourth step, as in Synthesis10.
    double tapsD[20];
    for (int32_t k = 0; k < 20; ++k) tapsD[k] = taps[k];
    for (int32_t t = 0; t < n; ++t) {
      if (t % 4 == 3) Fir20Quad(sideIn + t - 3, tapsD, side + t - 3);
      step(t);
    }
  } else {
    simd::RunWithSideSums<kSide, simd::Fir20Pair>(n, sideIn, side, taps, pairs, step);
  }
  if (kSection) steps::StoreSection(hp, *section);
  if (update == 0) return;
  // The history holds floats as doubles, so narrowing it back is exact.
  const int32_t last = kLpOrder + n - base;  // one past the newest step in hist
  for (int32_t k = 0; k < kLpOrder; ++k) {
    for (int32_t l = 0; l < 4; ++l) {
      lanes[l].mem[k] = static_cast<float>(hist[last - kLpOrder + k][l]);
    }
  }
}

template <bool kSide>
void SynthesisLanes4Avx(const FilterLane* lanes, int32_t n, int32_t update, const float* sideIn,
                        float* side, const float* taps, bool pairs) {
  SynthesisLanes4AvxWith<kSide, false>(lanes, n, update, sideIn, side, taps, pairs, nullptr);
}

}  // namespace

void Synthesis10(const float* a, const float* x, float* y, int32_t n, float* mem, int32_t update,
                 const float* sideIn, float* side, const float* taps, bool pairs,
                 const SecondOrderSection* section) {
  // The checked steps of the recurrence (steps::CheckedSynthesis10Run), with the side sums four
  // at a time every fourth step where they may go so; else as the SSE2 form.
  auto none = [](int32_t) {};
  if (sideIn == nullptr) {
    if (section != nullptr) {
      steps::CheckedSynthesis10Run<true>(a, x, y, n, mem, update, none, section);
    } else {
      steps::CheckedSynthesis10Run<false>(a, x, y, n, mem, update, none, nullptr);
    }
    return;
  }
  if (!SideQuads(sideIn, side, n)) {
    sse2::Synthesis10(a, x, y, n, mem, update, sideIn, side, taps, pairs, section);
    return;
  }
  double tapsD[20];
  for (int32_t k = 0; k < 20; ++k) tapsD[k] = taps[k];
  auto quads = [&](int32_t t) {
    if (t % 4 == 3) Fir20Quad(sideIn + t - 3, tapsD, side + t - 3);
  };
  if (section != nullptr) {
    steps::CheckedSynthesis10Run<true>(a, x, y, n, mem, update, quads, section);
  } else {
    steps::CheckedSynthesis10Run<false>(a, x, y, n, mem, update, quads, nullptr);
  }
}

void SynthesisLanes(const FilterLane* lanes, int32_t count, int32_t n, int32_t update,
                    const float* sideIn, float* side, const float* taps, bool pairs) {
  simd::RunSynthesisLanes(lanes, count, n, update, sideIn, side, taps, pairs, sse2::SynthesisLanes,
                          SynthesisLanes4Avx<true>, SynthesisLanes4Avx<false>);
}

void SynthesisLanesThenSection(const FilterLane* lanes, int32_t count, int32_t n, int32_t update,
                               const float* sideIn, float* side, const float* taps, bool pairs,
                               const SecondOrderSection& section) {
  // Four lanes: the section in the loop. Fewer: padded lanes would repeat the last one's
  // outputs, so the section follows the loop.
  if (count != 4) {
    SynthesisLanes(lanes, count, n, update, sideIn, side, taps, pairs);
    SecondOrderFilter(lanes[count - 1].y, n, section.a, section.b, section.xmem, section.ymem);
  } else if (sideIn != nullptr) {
    SynthesisLanes4AvxWith<true, true>(lanes, n, update, sideIn, side, taps, pairs, &section);
  } else {
    SynthesisLanes4AvxWith<false, true>(lanes, n, update, sideIn, side, taps, pairs, &section);
  }
}

void Convolve(const float* x, const float* h, float* y, int32_t from, int32_t length) {
  int32_t n = from;
  // hd[-3..-1] are read for lanes that keep their sums; zeros, so that no value is undefined.
  double xd[simd::kWidenedLength], hPadded[simd::kWidenedLength + 4] = {};
  double* hd = hPadded + 4;
  if (simd::WidenInputs(x, h, length, xd, hd)) n = ConvolveBlocks(xd, hd, y, from, length);
  sse2::Convolve(x, h, y, n, length);
}

void AnalysisFilter10(const float* a, const float* x, float* y, int32_t from, int32_t length) {
  // Outputs n..n+3 in the four lanes, each adding its terms in ascending i; two blocks side by side.
  __m256d c[kLpOrder + 1];
  for (int32_t i = 1; i <= kLpOrder; ++i) c[i] = _mm256_set1_pd(a[i]);
  int32_t n = from;
  for (; n + 7 < length; n += 8) {
    __m256d s0 = LoadQuad(x + n), s1 = LoadQuad(x + n + 4);
    for (int32_t i = 1; i <= kLpOrder; ++i) {
      s0 = _mm256_add_pd(s0, _mm256_mul_pd(c[i], LoadQuad(x + n - i)));
      s1 = _mm256_add_pd(s1, _mm256_mul_pd(c[i], LoadQuad(x + n + 4 - i)));
    }
    StoreQuad(y + n, s0);
    StoreQuad(y + n + 4, s1);
  }
  for (; n + 3 < length; n += 4) {
    __m256d s = LoadQuad(x + n);
    for (int32_t i = 1; i <= kLpOrder; ++i) {
      s = _mm256_add_pd(s, _mm256_mul_pd(c[i], LoadQuad(x + n - i)));
    }
    StoreQuad(y + n, s);
  }
  sse2::AnalysisFilter10(a, x, y, n, length);
}

void BackwardCorrelate(const float* x, float* d, const float* h, int32_t from, int32_t length) {
  int32_t n = from;
  double xd[simd::kWidenedLength], hd[simd::kWidenedLength], dd[simd::kWidenedLength];
  if (simd::WidenInputs(x, h, length, xd, hd)) {
    n = BackwardCorrelateBlocks(xd, hd, dd, from, length);
    for (int32_t m = from; m < n; ++m) d[m] = static_cast<float>(dd[m]);
  }
  sse2::BackwardCorrelate(x, d, h, n, length);
}

void Autocorrelate(const float* y, int32_t length, int32_t from, int32_t order, float* r) {
  int32_t k = from;
  for (; k + 3 <= order && length - k - 3 > 0; k += 4) AutocorrelateBlock(y, length, k, r);
  sse2::Autocorrelate(y, length, k, order, r);
}

}  // namespace lowvox::avx

#endif  // LOWVOX_X86_KERNELS
