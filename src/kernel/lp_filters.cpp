/*
 * Computes linear-prediction filters, correlations and an inverse square root in two layers. The
 * functions in the inner namespace are plain scalar loops that fix each result; the outer ones
 * take the codec's calls, settle special cases such as an empty run or an order other than 10, and
 * pass the rest through Kernels(). Filter and correlation sums build up in double and are rounded
 * to float once per output, so the order of the terms is part of the result.
 */
#include "kernel/lp_filters.h"

#include <bit>
#include <cmath>
#include <cstdint>

#include "kernel/kernel_steps.h"
#include "kernel/kernel_table.h"
#include "kernel/kernel_tiers.h"

namespace lowvox {

// The reference forms: the definitions every tier reproduces bit for bit.
namespace reference {

// The pairs flag is ignored because forming one side output at a time is valid for either value.
// The section choice becomes a template argument, made once before the loop.
void Synthesis10(const float* a, const float* x, float* y, int32_t n, float* mem, int32_t update,
                 const float* sideIn, float* side, const float* taps, bool /*pairs*/,
                 const SecondOrderSection* section) {
  auto fir = [&](int32_t t) { side[t] = steps::Fir20(sideIn + t, taps); };
  auto none = [](int32_t) {};
  if (sideIn != nullptr) {
    if (section != nullptr) {
      steps::Synthesis10Run<true>(a, x, y, n, mem, update, fir, section);
    } else {
      steps::Synthesis10Run<false>(a, x, y, n, mem, update, fir, nullptr);
    }
  } else if (section != nullptr) {
    steps::Synthesis10Run<true>(a, x, y, n, mem, update, none, section);
  } else {
    steps::Synthesis10Run<false>(a, x, y, n, mem, update, none, nullptr);
  }
}

void SynthesisLanes(const FilterLane* lanes, int32_t count, int32_t n, int32_t update,
                    const float* sideIn, float* side, const float* taps, bool pairs) {
  // The lanes and the side sums are independent, so one after the other gives the same values.
  for (int32_t l = 0; l < count; ++l) {
    // The lanes get no side input, or the side sums would be formed once per lane.
    Synthesis10(lanes[l].a, lanes[l].x, lanes[l].y, n, lanes[l].mem, update, nullptr, nullptr,
                nullptr, pairs, nullptr);
  }
  if (sideIn != nullptr) {
    // Ascending t matters: side may lie inside the range sideIn reads, so a stored sum can be an
    // input of a later one.
    for (int32_t t = 0; t < n; ++t) side[t] = steps::Fir20(sideIn + t, taps);
  }
}

void SynthesisLanesThenSection(const FilterLane* lanes, int32_t count, int32_t n, int32_t update,
                               const float* sideIn, float* side, const float* taps, bool pairs,
                               const SecondOrderSection& section) {
  SynthesisLanes(lanes, count, n, update, sideIn, side, taps, pairs);
  // The section overwrites y, so it must wait until the recurrence, which feeds on its own
  // unfiltered outputs, has run over all n samples. Needs count of at least 1.
  lowvox::SecondOrderFilter(lanes[count - 1].y, n, section.a, section.b, section.xmem,
                            section.ymem);
}

// Reads back to x[from - 10], so ten samples of history must lie in front of x when from is 0.
void AnalysisFilter10(const float* a, const float* x, float* y, int32_t from, int32_t length) {
  for (int32_t n = from; n < length; ++n) {
    double s = x[n];
    for (int32_t i = 1; i <= kLpOrder; ++i) s += static_cast<double>(a[i]) * x[n - i];
    y[n] = static_cast<float>(s);
  }
}

// Starting late skips outputs, not terms: with from = 36 and length = 40 only y[36..39] are
// written, yet each sum still starts at x[0].
void Convolve(const float* x, const float* h, float* y, int32_t from, int32_t length) {
  for (int32_t n = from; n < length; ++n) {
    double s = 0.0;
    for (int32_t i = 0; i <= n; ++i) s += static_cast<double>(x[i]) * h[n - i];
    y[n] = static_cast<float>(s);
  }
}

void BackwardCorrelate(const float* x, float* d, const float* h, int32_t from, int32_t length) {
  for (int32_t n = from; n < length; ++n) {
    double s = 0.0;
    // The sum shortens as n grows: for length = 40, d[38] is x[38] h[0] + x[39] h[1].
    for (int32_t k = 0; k < length - n; ++k) s += static_cast<double>(x[n + k]) * h[k];
    d[n] = static_cast<float>(s);
  }
}

void Autocorrelate(const float* y, int32_t length, int32_t from, int32_t order, float* r) {
  for (int32_t k = from; k <= order; ++k) {
    double s = 0.0;
    for (int32_t n = 0; n < length - k; ++n) s += static_cast<double>(y[n]) * y[n + k];
    r[k] = static_cast<float>(s);
  }
}

void InverseSqrtPair(double x0, double x1, double& y0, double& y1) {
  y0 = InverseSqrt(x0);
  y1 = InverseSqrt(x1);
}

}  // namespace reference

void SynthesisFilterWithFir20(const float* a, const float* x, float* y, int32_t n, float* mem,
                              const float* sideIn, float* side, const float* taps,
                              const SecondOrderSection* section) {
  // Side outputs two at a time unless side[t - 1] is an input of side[t].
  const bool pairs = n % 2 == 0 && OutputsMayBePaired(side, sideIn, 20);
  // Pairing depends on the distance: with side = sideIn + 20, side[0] is the last input of
  // side[1], so pairs is false; at sideIn + 21 it is no longer read there and an even n allows
  // pairs.
  Kernels().synthesis10(a, x, y, n, mem, 1, sideIn, side, taps, pairs, section);
}

void SynthesisFilterThenSection(const float* a, const float* x, float* y, int32_t n, float* mem,
                                const SecondOrderSection& section) {
  Kernels().synthesis10(a, x, y, n, mem, 1, nullptr, nullptr, nullptr, false, &section);
}

void SynthesisFilter(ScratchStack& stack, const float* a, int32_t m, const float* x, float* y,
                     int32_t n, float* mem, int32_t update) {
  if (n <= 0) return;
  if (m == kLpOrder) {
    Kernels().synthesis10(a, x, y, n, mem, update, nullptr, nullptr, nullptr, false, nullptr);
    return;
  }
  const int32_t size = (m > 0 ? m : 0) + n;
  float* w = ScratchAlloc(stack, size);
  // The history sits directly in front of the new outputs in w, so the recurrence reads both with
  // one index and storing into y cannot disturb it, even where mem lies inside y.
  for (int32_t i = 0; i < m; ++i) w[i] = mem[i];
  for (int32_t t = 0; t < n; ++t) {
    double s = x[t];
    for (int32_t j = 1; j <= m; ++j) s -= static_cast<double>(a[j]) * w[m + t - j];
    const float out = static_cast<float>(s);
    w[m + t] = out;
    y[t] = out;
  }
  if (update != 0 && m >= 1) {
    // Also right when n < m: for m = 10 and n = 4, mem[0..5] takes the old mem[4..9] and mem[6..9]
    // the four new outputs.
    for (int32_t i = 0; i < m; ++i) mem[i] = w[n + i];
  }
  ScratchRelease(stack, size);
}

void SynthesisFilterLanes(const FilterLane* lanes, int32_t count, int32_t n, int32_t update) {
  if (n <= 0 || count <= 0) return;
  Kernels().synthesisLanes(lanes, count, n, update, nullptr, nullptr, nullptr, false);
}

void SynthesisFilterLanesWithFir20(const FilterLane* lanes, int32_t count, int32_t n,
                                   int32_t update, const float* sideIn, float* side,
                                   const float* taps) {
  if (n <= 0 || count <= 0) return;
  const bool pairs = n % 2 == 0 && OutputsMayBePaired(side, sideIn, 20);
  Kernels().synthesisLanes(lanes, count, n, update, sideIn, side, taps, pairs);
}

void SynthesisFilterLanesThenSection(const FilterLane* lanes, int32_t count, int32_t n,
                                     int32_t update, const float* sideIn, float* side,
                                     const float* taps, const SecondOrderSection& section) {
  // The kernel picks its last lane as lanes[count - 1], so a count of zero must not reach it.
  if (n <= 0 || count <= 0) return;
  const bool pairs = sideIn != nullptr && n % 2 == 0 && OutputsMayBePaired(side, sideIn, 20);
  Kernels().synthesisLanesThenSection(lanes, count, n, update, sideIn, side, taps, pairs, section);
}

void SecondOrderFilter(float* x, int32_t n, const float a[3], const float b[3], float xmem[2],
                       float ymem[2]) {
  float x1 = xmem[0], x2 = xmem[1], y1 = ymem[0], y2 = ymem[1];
  for (int32_t t = 0; t < n; ++t) {
    // The feedback pair is summed first, in its own parentheses; regrouping the terms can change
    // the rounding and so the output bits.
    const double y = static_cast<double>(b[2]) * x2 +
                     (static_cast<double>(a[2]) * y2 + static_cast<double>(a[1]) * y1) +
                     static_cast<double>(b[1]) * x1 + static_cast<double>(b[0]) * x[t];
    x2 = x1;
    // x[t] must be saved before the output replaces it below.
    x1 = x[t];
    y2 = y1;
    // The feedback uses the output as rounded to float, the same value that is stored.
    y1 = static_cast<float>(y);
    x[t] = y1;
  }
  xmem[0] = x1;
  xmem[1] = x2;
  ymem[0] = y1;
  ymem[1] = y2;
}

void WeightLpc(const float* a, float* ap, float gamma, int32_t m) {
  ap[0] = a[0];
  double f = gamma;
  for (int32_t i = 1; i <= m; ++i) {
    // The power stays in double and is never rounded to float: gamma = 0.5 scales a[3] by 0.125.
    ap[i] = static_cast<float>(static_cast<double>(a[i]) * f);
    f *= gamma;
  }
}

void AnalysisFilter(const float* a, int32_t m, const float* x, float* y, int32_t length) {
  if (m == kLpOrder) {
    Kernels().analysisFilter10(a, x, y, 0, length);
    return;
  }
  for (int32_t n = 0; n < length; ++n) {
    double s = x[n];
    for (int32_t i = 1; i <= m; ++i) s += static_cast<double>(a[i]) * x[n - i];
    y[n] = static_cast<float>(s);
  }
}

void Autocorrelate(const float* y, int32_t length, int32_t order, float* r) {
  Kernels().autocorrelate(y, length, 0, order, r);
}

void Convolve(const float* x, const float* h, float* y, int32_t length) {
  Kernels().convolve(x, h, y, 0, length);
}

void SubtractScaled(const float* x, float* out, const float* y, float g, int32_t length) {
  for (int32_t n = 0; n < length; ++n) {
    // Each step touches index n alone, so out may be x or y itself.
    out[n] = static_cast<float>(static_cast<double>(x[n]) - static_cast<double>(g) * y[n]);
  }
}

void BackwardCorrelate(const float* x, float* d, const float* h, int32_t length) {
  Kernels().backwardCorrelate(x, d, h, 0, length);
}

double InverseSqrt(double x) {
  // The start value 2^-floor(e/2) for x = m 2^e, m in [0.5, 1): read from the exponent bits for
  // normal numbers; zeros, subnormals, infinities and NaN take the library route.
  const uint64_t bits = std::bit_cast<uint64_t>(x);
  const int biased = static_cast<int>((bits >> 52) & 0x7FFu);
  double y;
  if (biased != 0 && biased != 0x7FF) {
    y = steps::InverseSqrtStart(biased);
  } else {
    int ex = 0;
    std::frexp(x, &ex);
    // Half the exponent, rounded toward minus infinity, as an arithmetic shift does.
    const int half = ex >= 0 ? ex / 2 : -((-ex + 1) / 2);
    // For the smallest subnormal, 2^-1074, ex is -1073 and half is -537, giving the start 2^537;
    // plain division would truncate to -536.
    y = std::ldexp(1.0, -half);
  }
  // For normal positive x the start keeps x y^2 within [0.5, 2), where the steps converge: x = 8
  // starts at 0.25, with x y^2 = 0.5. Zero starts at 1 and each step multiplies by 1.5, so the
  // result is the finite 7.59375.
  for (int i = 0; i < 5; ++i) y = y * (1.5 - 0.5 * x * y * y);
  return y;
}

void InverseSqrtPair(double x0, double x1, double& y0, double& y1) {
  Kernels().inverseSqrtPair(x0, x1, y0, y1);
}

}  // namespace lowvox
