// The enhancer's own elementary functions, in double precision from additions, multiplications,
// divisions, frexp and ldexp only (all exact or correctly rounded in IEEE arithmetic), so they
// give the same bits on every platform, unlike the C library's.
#pragma once

#include <cmath>

namespace lowvox::enhancer_math {

// e^x; |x| limited to 80. Range reduction x = k ln 2 + r, |r| <= ln2 / 2, then a degree-11
// Taylor polynomial (relative error below 1e-13).
inline double Exp(double x) {
  if (x != x) return x;
  if (x > 80.0) x = 80.0;
  if (x < -80.0) x = -80.0;
  constexpr double kLog2e = 1.4426950408889634;
  constexpr double kLn2Hi = 0.693147180369123816490;  // ln 2 split so k * hi is exact
  constexpr double kLn2Lo = 1.90821492927058770002e-10;
  const double k = std::floor(x * kLog2e + 0.5);
  const double r = (x - k * kLn2Hi) - k * kLn2Lo;
  double p = 1.0 / 39916800.0;
  p = p * r + 1.0 / 3628800.0;
  p = p * r + 1.0 / 362880.0;
  p = p * r + 1.0 / 40320.0;
  p = p * r + 1.0 / 5040.0;
  p = p * r + 1.0 / 720.0;
  p = p * r + 1.0 / 120.0;
  p = p * r + 1.0 / 24.0;
  p = p * r + 1.0 / 6.0;
  p = p * r + 0.5;
  p = p * r + 1.0;
  p = p * r + 1.0;
  return std::ldexp(p, static_cast<int>(k));
}

// Natural logarithm of x > 0 (0 and below give -745, NaN stays NaN). x = m 2^e with
// m in [sqrt(1/2), sqrt(2)), log m = 2 atanh((m - 1) / (m + 1)) by its series to s^15.
inline double Log(double x) {
  if (x != x) return x;
  if (x <= 0.0) return -745.0;
  if (x > 1.0e300) x = 1.0e300;
  int e = 0;
  double m = std::frexp(x, &e);
  if (m < 0.70710678118654752) {
    m *= 2.0;
    --e;
  }
  const double s = (m - 1.0) / (m + 1.0);
  const double s2 = s * s;
  double p = 1.0 / 15.0;
  p = p * s2 + 1.0 / 13.0;
  p = p * s2 + 1.0 / 11.0;
  p = p * s2 + 1.0 / 9.0;
  p = p * s2 + 1.0 / 7.0;
  p = p * s2 + 1.0 / 5.0;
  p = p * s2 + 1.0 / 3.0;
  p = p * s2 + 1.0;
  return static_cast<double>(e) * 0.69314718055994531 + 2.0 * s * p;
}

inline double Tanh(double x) {
  if (x != x) return x;
  const double a = x < 0.0 ? -x : x;
  if (a > 20.0) return x < 0.0 ? -1.0 : 1.0;
  const double t = Exp(-2.0 * a);
  const double y = (1.0 - t) / (1.0 + t);
  return x < 0.0 ? -y : y;
}

inline double Sigmoid(double x) {
  return 1.0 / (1.0 + Exp(-x));
}

}  // namespace lowvox::enhancer_math
