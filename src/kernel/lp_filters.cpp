#include "kernel/lp_filters.h"

#include <cmath>

#include "kernel/simd.h"

namespace lowvox {

namespace {

// The order-10 recurrence with the coefficients and the ten past outputs held in registers; the
// terms are subtracted in the same order as in the general loop, so the outputs are the same.
void SynthesisFilter10(const float* a, const float* x, float* y, int32_t n, float* mem,
                       int32_t update) {
  const double a1 = a[1], a2 = a[2], a3 = a[3], a4 = a[4], a5 = a[5];
  const double a6 = a[6], a7 = a[7], a8 = a[8], a9 = a[9], a10 = a[10];
  // y1 is y[t-1], ..., y10 is y[t-10].
  double y1 = mem[9], y2 = mem[8], y3 = mem[7], y4 = mem[6], y5 = mem[5];
  double y6 = mem[4], y7 = mem[3], y8 = mem[2], y9 = mem[1], y10 = mem[0];
  for (int32_t t = 0; t < n; ++t) {
    double s = x[t];
    s -= a1 * y1;
    s -= a2 * y2;
    s -= a3 * y3;
    s -= a4 * y4;
    s -= a5 * y5;
    s -= a6 * y6;
    s -= a7 * y7;
    s -= a8 * y8;
    s -= a9 * y9;
    s -= a10 * y10;
    const float out = static_cast<float>(s);
    y[t] = out;
    y10 = y9;
    y9 = y8;
    y8 = y7;
    y7 = y6;
    y6 = y5;
    y5 = y4;
    y4 = y3;
    y3 = y2;
    y2 = y1;
    y1 = out;
  }
  if (update != 0) {
    // The history values are floats held as doubles, so narrowing them back is exact.
    mem[0] = static_cast<float>(y10);
    mem[1] = static_cast<float>(y9);
    mem[2] = static_cast<float>(y8);
    mem[3] = static_cast<float>(y7);
    mem[4] = static_cast<float>(y6);
    mem[5] = static_cast<float>(y5);
    mem[6] = static_cast<float>(y4);
    mem[7] = static_cast<float>(y3);
    mem[8] = static_cast<float>(y2);
    mem[9] = static_cast<float>(y1);
  }
}

}  // namespace

void SynthesisFilter(ScratchStack& stack, const float* a, int32_t m, const float* x, float* y,
                     int32_t n, float* mem, int32_t update) {
  if (n <= 0) return;
  if (m == kLpOrder) {
    SynthesisFilter10(a, x, y, n, mem, update);
    return;
  }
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

void SynthesisFilterPair(const float* a0, const float* x0, float* y0, const float* mem0,
                         const float* a1, const float* x1, float* y1, const float* mem1,
                         int32_t n) {
#if defined(__SSE2__)
  // Lane 0 carries the first filter, lane 1 the second; each lane subtracts its own terms in the
  // order of the plain loop, so both outputs are bit for bit those of SynthesisFilter. The two
  // independent recurrences share the latency of one.
  __m128d c[kLpOrder];
  __m128d h[kLpOrder];  // h[k]: the outputs k + 1 samples back
  for (int32_t k = 0; k < kLpOrder; ++k) {
    c[k] = _mm_set_pd(a1[k + 1], a0[k + 1]);
    h[k] = _mm_set_pd(mem1[kLpOrder - 1 - k], mem0[kLpOrder - 1 - k]);
  }
  for (int32_t t = 0; t < n; ++t) {
    __m128d s = _mm_set_pd(x1[t], x0[t]);
    for (int32_t k = 0; k < kLpOrder; ++k) s = _mm_sub_pd(s, _mm_mul_pd(c[k], h[k]));
    const __m128 out = _mm_cvtpd_ps(s);
    _mm_store_ss(&y0[t], out);
    _mm_store_ss(&y1[t], _mm_shuffle_ps(out, out, 1));
    for (int32_t k = kLpOrder - 1; k > 0; --k) h[k] = h[k - 1];
    h[0] = _mm_cvtps_pd(out);
  }
#else
  float m0[kLpOrder], m1[kLpOrder];
  for (int32_t k = 0; k < kLpOrder; ++k) {
    m0[k] = mem0[k];
    m1[k] = mem1[k];
  }
  SynthesisFilter10(a0, x0, y0, n, m0, 0);
  SynthesisFilter10(a1, x1, y1, n, m1, 0);
#endif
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
  int32_t n = 0;
#if defined(__SSE2__)
  if (m == kLpOrder) {
    // Outputs n and n + 1 in the two lanes, each adding its terms in ascending i.
    __m128d c[kLpOrder + 1];
    for (int32_t i = 1; i <= kLpOrder; ++i) c[i] = _mm_set1_pd(a[i]);
    for (; n + 1 < length; n += 2) {
      __m128d s = simd::LoadPair(x + n);
      for (int32_t i = 1; i <= kLpOrder; ++i) {
        s = _mm_add_pd(s, _mm_mul_pd(c[i], simd::LoadPair(x + n - i)));
      }
      simd::StorePair(y + n, s);
    }
  }
#endif
  for (; n < length; ++n) {
    double s = x[n];
    for (int32_t i = 1; i <= m; ++i) s += static_cast<double>(a[i]) * x[n - i];
    y[n] = static_cast<float>(s);
  }
}

void Convolve(const float* x, const float* h, float* y, int32_t length) {
  int32_t n = 0;
#if defined(__SSE2__)
  // Outputs n and n + 1 in the two lanes: both add x[i] h[n - i] resp. x[i] h[n + 1 - i] for
  // i = 0..n in ascending order, then output n + 1 adds its last term x[n + 1] h[0] alone.
  for (; n + 1 < length; n += 2) {
    __m128d s = _mm_setzero_pd();
    for (int32_t i = 0; i <= n; ++i) {
      s = _mm_add_pd(s, _mm_mul_pd(_mm_set1_pd(x[i]), simd::LoadPair(h + n - i)));
    }
    y[n] = static_cast<float>(simd::Low(s));
    y[n + 1] = static_cast<float>(simd::High(s) + static_cast<double>(x[n + 1]) * h[0]);
  }
#endif
  for (; n < length; ++n) {
    double s = 0.0;
    for (int32_t i = 0; i <= n; ++i) s += static_cast<double>(x[i]) * h[n - i];
    y[n] = static_cast<float>(s);
  }
}

void SubtractScaled(const float* x, float* out, const float* y, float g, int32_t length) {
  for (int32_t n = 0; n < length; ++n) {
    out[n] = static_cast<float>(static_cast<double>(x[n]) - static_cast<double>(g) * y[n]);
  }
}

void BackwardCorrelate(const float* x, float* d, const float* h, int32_t length) {
  int32_t n = 0;
#if defined(__SSE2__)
  // d[n] and d[n + 1] in the two lanes over their common terms k = 0..length - 2 - n, ascending;
  // d[n] then adds its last term alone.
  for (; n + 1 < length; n += 2) {
    __m128d s = _mm_setzero_pd();
    const int32_t common = length - 1 - n;
    for (int32_t k = 0; k < common; ++k) {
      s = _mm_add_pd(s, _mm_mul_pd(simd::LoadPair(x + n + k), _mm_set1_pd(h[k])));
    }
    d[n] = static_cast<float>(simd::Low(s) + static_cast<double>(x[n + common]) * h[common]);
    d[n + 1] = static_cast<float>(simd::High(s));
  }
#endif
  for (; n < length; ++n) {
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
