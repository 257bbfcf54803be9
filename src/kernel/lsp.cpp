#include "kernel/lsp.h"

#include <bit>
#include <cmath>
#include <type_traits>

namespace lowvox {

namespace {

// The frequencies' cosines below 4000 Hz, where the angle x is in [0, pi]: cos x = -sin(x - pi/2)
// by the sine's series to the 21st power on |x - pi/2| <= pi/2 (the next term is below 2e-18),
// pi/2 in two parts so that x - pi/2 keeps its low bits. The result is within a few units of the
// double's last place of the cosine, so it rounds to the same float as the library's cosine
// unless it lies within 64 such units of a halfway point between two floats: those (about one
// angle in 2^22) and every frequency outside the range take the library's cosine. Every float
// frequency in [0, 4000] Hz was checked to give the library's float.
constexpr double kHalfPiHigh = 1.5707963267948966;    // the double nearest pi/2
constexpr double kHalfPiLow = 6.123233995736766e-17;  // pi/2 - kHalfPiHigh
constexpr float kSeriesTopHz = 4000.0f;

double SineSeries(double y) {
  const double y2 = y * y;
  double p = 1.0 / 51090942171709440000.0;  // 1/21!
  p = p * y2 - 1.0 / 121645100408832000.0;   // 1/19!
  p = p * y2 + 1.0 / 355687428096000.0;      // 1/17!
  p = p * y2 - 1.0 / 1307674368000.0;        // 1/15!
  p = p * y2 + 1.0 / 6227020800.0;           // 1/13!
  p = p * y2 - 1.0 / 39916800.0;             // 1/11!
  p = p * y2 + 1.0 / 362880.0;               // 1/9!
  p = p * y2 - 1.0 / 5040.0;                 // 1/7!
  p = p * y2 + 1.0 / 120.0;                  // 1/5!
  p = p * y2 - 1.0 / 6.0;                    // 1/3!
  return y + (y * y2) * p;
}

float LsfCosine(float lsf) {
  const double x = static_cast<double>(lsf) * kHzToRadians;
  if (!(lsf >= 0.0f && lsf <= kSeriesTopHz)) return static_cast<float>(std::cos(x));
  const double c = -SineSeries((x - kHalfPiHigh) - kHalfPiLow);
  // The 29 low bits are what the rounding to float drops: near 2^28 the double is near a
  // halfway point.
  const uint64_t bits = std::bit_cast<uint64_t>(c);
  const int64_t fromHalfway = static_cast<int64_t>(bits & 0x1FFFFFFFu) - 0x10000000;
  if (fromHalfway < 64 && fromHalfway > -64) return static_cast<float>(std::cos(x));
  return static_cast<float>(c);
}

}  // namespace

void LsfToLsp(const float* lsf, float* lsp) {
  for (int32_t i = 0; i < 9; ++i) lsp[i] = LsfCosine(lsf[i]);
  lsp[9] = static_cast<float>(static_cast<double>(lsf[9]) * kLsfCoefficientInverse);
}

namespace {

// LspPolynomial's recurrence; with a constant n its loops unroll.
template <typename N>
inline void LspPolynomialSteps(const float* q, float* f, N n) {
  f[0] = 1.0f;
  f[1] = static_cast<float>(-2.0 * q[0]);
  for (int32_t i = 2; i <= n; ++i) {
    const float b = static_cast<float>(-2.0 * q[2 * (i - 1)]);
    f[i] = static_cast<float>(2.0 * f[i - 2] + static_cast<double>(b) * f[i - 1]);
    for (int32_t j = i - 1; j >= 2; --j) {
      f[j] = static_cast<float>((static_cast<double>(b) * f[j - 1] + f[j - 2]) + f[j]);
    }
    f[1] = static_cast<float>(static_cast<double>(f[1]) + b);
  }
}

}  // namespace

void LspPolynomial(const float* q, float* f, int32_t n) {
  LspPolynomialSteps(q, f, n);
}

namespace {

// LspToLpc on values kept in locals: with its loops unrolled the polynomials stay in registers
// (no scratch to store and reload between steps), so the conversions of a frame's subframes can
// run side by side.
inline void ConvertLspToLpc(const float* lsp, float* a) {
  float f1[6], f2[5];
  const double k = lsp[9];
  LspPolynomialSteps(&lsp[0], f1, std::integral_constant<int32_t, 5>{});
  LspPolynomialSteps(&lsp[1], f2, std::integral_constant<int32_t, 4>{});
  for (int32_t i = 4; i >= 2; --i) f2[i] = static_cast<float>(static_cast<double>(f2[i]) - f2[i - 2]);
  for (int32_t i = 0; i <= 4; ++i) {
    f1[i] = static_cast<float>((k + 1.0) * f1[i]);
    f2[i] = static_cast<float>((1.0 - k) * f2[i]);
  }
  a[0] = 1.0f;
  for (int32_t i = 1; i <= 4; ++i) {
    a[i] = static_cast<float>((static_cast<double>(f1[i]) + f2[i]) * 0.5);
    a[10 - i] = static_cast<float>((static_cast<double>(f1[i]) - f2[i]) * 0.5);
  }
  a[5] = static_cast<float>((k + 1.0) * f1[5] * 0.5);
  a[10] = lsp[9];
}

}  // namespace

void LspToLpc(const float* lsp, float* a, int32_t m) {
  (void)m;  // the representation is defined for order 10 only
  ConvertLspToLpc(lsp, a);
}

void InterpolateLsp(const float* lspNew, const float* lspOld, float* a, int32_t nSub) {
  if (nSub <= 0) return;
  float t[kLspSize];
  const float step = static_cast<float>(1.0 / nSub);
  float wNew = static_cast<float>(0.5 * step);
  float wOld = static_cast<float>(1.0 - wNew);
  for (int32_t s = 0; s < nSub; ++s) {
    for (int32_t i = 0; i < kLspSize; ++i) {
      t[i] = static_cast<float>(static_cast<double>(lspOld[i]) * wOld +
                                static_cast<double>(lspNew[i]) * wNew);
    }
    ConvertLspToLpc(t, a + 11 * s);
    wNew = static_cast<float>(static_cast<double>(wNew) + step);
    wOld = static_cast<float>(1.0 - wNew);
  }
}

void StabilizeLsf(float* lsf, float gap, int32_t m, float range) {
  if (m - 1 > 1) {
    for (int32_t j = 0; j <= m - 3; ++j) {
      if (lsf[j] > lsf[j + 1]) {
        const float tmp = lsf[j];
        lsf[j] = lsf[j + 1];
        lsf[j + 1] = tmp;
      }
    }
  }
  float lo = gap;
  for (int32_t j = 0; j <= m - 2; ++j) {
    if (lsf[j] < lo) lsf[j] = lo;
    lo = static_cast<float>(static_cast<double>(lsf[j]) + gap);
  }
  const float low = static_cast<float>(-0.5 * range);
  const float high = static_cast<float>(0.8 * range);
  if (lsf[m - 1] < low) lsf[m - 1] = low;
  if (lsf[m - 1] > high) lsf[m - 1] = high;
}

}  // namespace lowvox
