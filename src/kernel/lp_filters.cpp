#include "kernel/lp_filters.h"

#include <cmath>

namespace lowvox {

void SynthesisFilter(ScratchStack& stack, const float* a, int32_t m, const float* x, float* y,
                     int32_t n, float* mem, int32_t update) {
  if (n <= 0) return;
  const int32_t size = (m > 0 ? m : 0) + n;
  float* w = ScratchAlloc(stack, size);
  for (int32_t i = 0; i < m; ++i) w[i] = mem[i];
  for (int32_t t = 0; t < n; ++t) {
    double s = x[t];
    for (int32_t j = 1; j <= m; ++j) s -= static_cast<double>(a[j]) * w[m + t - j];
    const float out = static_cast<float>(s);
    w[m + t] = out;
    y[t] = out;
  }
  if (update != 0 && m >= 1) {
    for (int32_t i = 0; i < m; ++i) mem[i] = w[n + i];
  }
  ScratchRelease(stack, size);
}

void SecondOrderFilter(float* x, int32_t n, const float a[3], const float b[3], float xmem[2],
                       float ymem[2]) {
  float x1 = xmem[0], x2 = xmem[1], y1 = ymem[0], y2 = ymem[1];
  for (int32_t t = 0; t < n; ++t) {
    const double y = static_cast<double>(b[2]) * x2 +
                     (static_cast<double>(a[2]) * y2 + static_cast<double>(a[1]) * y1) +
                     static_cast<double>(b[1]) * x1 + static_cast<double>(b[0]) * x[t];
    x2 = x1;
    x1 = x[t];
    y2 = y1;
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
    ap[i] = static_cast<float>(static_cast<double>(a[i]) * f);
    f *= gamma;
  }
}

void AnalysisFilter(const float* a, int32_t m, const float* x, float* y, int32_t length) {
  for (int32_t n = 0; n < length; ++n) {
    double s = x[n];
    for (int32_t i = 1; i <= m; ++i) s += static_cast<double>(a[i]) * x[n - i];
    y[n] = static_cast<float>(s);
  }
}

void Convolve(const float* x, const float* h, float* y, int32_t length) {
  constexpr int32_t kBlock = 64;
  if (length > kBlock) {
    for (int32_t n = 0; n < length; ++n) {
      double s = 0.0;
      for (int32_t i = 0; i <= n; ++i) s += static_cast<double>(x[i]) * h[n - i];
      y[n] = static_cast<float>(s);
    }
    return;
  }
  // Input sample by input sample: every output still adds its terms x[i] h[n - i] in ascending
  // i, so each sum is exactly the plain one, while the inner loop runs over contiguous outputs.
  double sums[kBlock] = {};
  for (int32_t i = 0; i < length; ++i) {
    const double xi = x[i];
    for (int32_t n = i; n < length; ++n) sums[n] += xi * static_cast<double>(h[n - i]);
  }
  for (int32_t n = 0; n < length; ++n) y[n] = static_cast<float>(sums[n]);
}

void SubtractScaled(const float* x, float* out, const float* y, float g, int32_t length) {
  for (int32_t n = 0; n < length; ++n) {
    out[n] = static_cast<float>(static_cast<double>(x[n]) - static_cast<double>(g) * y[n]);
  }
}

void BackwardCorrelate(const float* x, float* d, const float* h, int32_t length) {
  for (int32_t n = 0; n < length; ++n) {
    double s = 0.0;
    for (int32_t k = 0; k < length - n; ++k) s += static_cast<double>(x[n + k]) * h[k];
    d[n] = static_cast<float>(s);
  }
}

double InverseSqrt(double x) {
  int ex = 0;
  std::frexp(x, &ex);
  // Half the exponent, rounded toward minus infinity, as an arithmetic shift does.
  const int half = ex >= 0 ? ex / 2 : -((-ex + 1) / 2);
  double y = std::ldexp(1.0, -half);
  for (int i = 0; i < 5; ++i) y = y * (1.5 - 0.5 * x * y * y);
  return y;
}

}  // namespace lowvox
