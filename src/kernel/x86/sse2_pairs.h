// What every file of src/kernel/x86/ starts from: the tiers' declarations, the steps they share
// with the other tiers (kernel_steps.h, simd_lanes.h), and two-lane double-precision helpers for
// the SSE2 and AVX kernels. Every vectorized kernel puts independent sums side by side, one per
// lane, and adds each sum's terms in the order of the reference loop, so the results are bit for
// bit the reference's. Internal linkage throughout (see kernel_steps.h). Empty unless the build
// compiles the x86 tiers (LOWVOX_X86_KERNELS).
#pragma once

#include <cstdint>

#include "kernel/codec_constants.h"
#include "kernel/simd_lanes.h"

#if defined(LOWVOX_X86_KERNELS)
#if !defined(__SSE2__)
#error "the x86 kernels are compiled with SSE2 at least"
#endif
#include <emmintrin.h>

namespace lowvox::simd {

// {p[0], p[1]} as doubles (exact); p needs no alignment.
static inline __m128d LoadPair(const float* p) {
  return _mm_cvtps_pd(_mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p))));
}

// p[0], p[1] = the two lanes rounded to float.
static inline void StorePair(float* p, __m128d v) {
  _mm_storel_epi64(reinterpret_cast<__m128i*>(p), _mm_castps_si128(_mm_cvtpd_ps(v)));
}

static inline double High(__m128d v) {
  return _mm_cvtsd_f64(_mm_unpackhi_pd(v, v));
}
static inline double Low(__m128d v) {
  return _mm_cvtsd_f64(v);
}

// Two neighbouring FIR-20 side sums out[0], out[1] of in[0..20] (steps::Fir20 in each lane),
// tapsD the taps widened to double.
static inline void Fir20Pair(const float* in, const double* tapsD, float* out) {
  __m128d f = _mm_setzero_pd();
  for (int32_t k = 0; k < 20; ++k) {
    f = _mm_add_pd(f, _mm_mul_pd(LoadPair(in + k), _mm_set1_pd(tapsD[k])));
  }
  StorePair(out, f);
}

// The filtered vector at one more sample of delay (see NormalizedCorrelation): out[n] =
// in[n - 1] + e h[n] two samples per step from the top, each pair read before it is overwritten,
// then out[0] = e. in and out may be the same.
static inline void DelayFiltered(const float* in, float* out, const float* h, float e) {
  int32_t n = kSubframeLength - 1;
  const __m128d ev = _mm_set1_pd(e);
  for (; n >= 2; n -= 2) {
    StorePair(&out[n - 1], _mm_add_pd(LoadPair(&in[n - 2]), _mm_mul_pd(ev, LoadPair(&h[n - 1]))));
  }
  steps::DelayFilteredDownFrom(in, out, h, e, n);
  out[0] = e;
}

// The synthesis that SynthesisBesidePoleZero (kernel_table.h) runs beside its pole-zero filter.
struct SynthesisBeside {
  const float* a;
  const float* x;
  float* y;
  float* mem;
  const float* sideIn;
  float* side;
  const float* taps;
  bool pairs;
};

// PoleZero10 (kernel_table.h), with the synthesis of SynthesisBesidePoleZero when kSynthesis is
// set: the numerators in blocks of one vector V (one output per lane, each adding its terms in
// ascending j), then the block's recurrence steps in turn. Register p holds the filter in lane 0
// and the impulse response in lane 1 (the same coefficients, each its own inputs and memory),
// register q the synthesis (in both lanes); every lane subtracts its terms in ascending order. The
// gain control step of the job's side and the synthesis's FIR-20 side sums go beside them.
// Outputs past the last whole block take the scalar numerator.
template <typename V, V (*Widen)(const float*), bool kSynthesis>
static inline void PoleZero10Lanes(const PoleZeroJob& job, int32_t n, const SynthesisBeside& syn) {
  constexpr int32_t kLanes = sizeof(V) / sizeof(double);
  V c[kLpOrder];
#pragma GCC unroll 10
  for (int32_t k = 0; k < kLpOrder; ++k) c[k] = V{} + static_cast<double>(job.num[k + 1]);
  // d, e: the coefficients a[k + 1]; hp, hq: the outputs k + 1 steps back.
  __m128d d[kLpOrder], hp[kLpOrder], e[kLpOrder], hq[kLpOrder];
#pragma GCC unroll 10
  for (int32_t k = 0; k < kLpOrder; ++k) {
    d[k] = _mm_set1_pd(job.den[k + 1]);
    hp[k] = _mm_set_pd(0.0, job.mem[kLpOrder - 1 - k]);
    if (kSynthesis) {
      e[k] = _mm_set1_pd(syn.a[k + 1]);
      hq[k] = _mm_set1_pd(syn.mem[kLpOrder - 1 - k]);
    }
  }
  double tapsD[20];
  const bool withFir = kSynthesis && syn.sideIn != nullptr;
  if (withFir) {
    for (int32_t k = 0; k < 20; ++k) tapsD[k] = syn.taps[k];
  }
  const bool withImpulse = job.impulse != nullptr;
  const bool withSide = job.side != nullptr;
  float idleGain = 0.0f;  // no side: a gain control that never steps
  steps::GainControlSteps gain(
      withSide ? *job.side : GainControlJob{job.x, job.y, &idleGain, 0, 0, 0, nullptr});
  auto step = [&](int32_t t, double numerator) {
    if (withFir) Fir20SideStep<Fir20Pair>(syn.sideIn, syn.side, syn.taps, tapsD, syn.pairs, t);
    const double impulseIn = t <= kLpOrder && withImpulse ? static_cast<double>(job.num[t]) : 0.0;
    __m128d p = _mm_set_pd(impulseIn, numerator);
    __m128d q = kSynthesis ? _mm_set1_pd(syn.x[t]) : _mm_setzero_pd();
#pragma GCC unroll 10
    for (int32_t k = 0; k < kLpOrder; ++k) {
      p = _mm_sub_pd(p, _mm_mul_pd(d[k], hp[k]));
      if (kSynthesis) q = _mm_sub_pd(q, _mm_mul_pd(e[k], hq[k]));
    }
    const __m128 po = _mm_cvtpd_ps(p);
#pragma GCC unroll 10
    for (int32_t k = kLpOrder - 1; k > 0; --k) hp[k] = hp[k - 1];
    hp[0] = _mm_cvtps_pd(po);
    job.y[t] = _mm_cvtss_f32(po);
    if (withImpulse && t < kPostfilterImpulseLength) {
      job.impulse[t] = _mm_cvtss_f32(_mm_shuffle_ps(po, po, 1));
    }
    if (kSynthesis) {
      const __m128 qo = _mm_cvtpd_ps(q);
#pragma GCC unroll 10
      for (int32_t k = kLpOrder - 1; k > 0; --k) hq[k] = hq[k - 1];
      hq[0] = _mm_cvtps_pd(qo);
      syn.y[t] = _mm_cvtss_f32(qo);
    }
    if (withSide) gain.Step(t);
  };
  int32_t t = 0;
  for (; t + kLanes <= n; t += kLanes) {
    V s = Widen(job.x + t);
#pragma GCC unroll 10
    for (int32_t k = 0; k < kLpOrder; ++k) s = s + Widen(job.x + t - k - 1) * c[k];
    double lane[kLanes];
    std::memcpy(lane, &s, sizeof s);
#pragma GCC unroll 4
    for (int32_t l = 0; l < kLanes; ++l) step(t + l, lane[l]);
  }
  for (; t < n; ++t) step(t, steps::PoleZeroNumerator(job.x + t, job.num));
  // The histories hold floats as doubles, so narrowing them back is exact.
  for (int32_t k = 0; k < kLpOrder; ++k) {
    job.mem[kLpOrder - 1 - k] = static_cast<float>(Low(hp[k]));
    if (kSynthesis) syn.mem[kLpOrder - 1 - k] = static_cast<float>(Low(hq[k]));
  }
  if (withSide) gain.Finish(*job.side);
}

// WindowEnergies (kernel_table.h) for the windows from `from` on in blocks of one vector V while
// they last, one window per lane; returns the first window not formed.
template <typename V, V (*Widen)(const float*)>
static inline int32_t WindowEnergyBlocks(const float* s, int32_t length, int32_t from,
                                         int32_t count, double* e) {
  constexpr int32_t kLanes = sizeof(V) / sizeof(double);
  int32_t j = from;
  for (; j + kLanes <= count; j += kLanes) {
    V sum = {};
    for (int32_t n = 0; n < length; ++n) {
      const V v = Widen(s + j + n);
      sum = sum + v * v;
    }
    std::memcpy(e + j, &sum, sizeof sum);
  }
  return j;
}

}  // namespace lowvox::simd

#endif  // LOWVOX_X86_KERNELS
