// The AVX tier of the postfilter's kernels (kernel_table.h): four outputs per register, each lane
// adding its terms in the reference order (no fused multiply-add). Compiled with -mavx (see
// avx.h).
#include <type_traits>

#include "kernel/x86/avx.h"

#if defined(LOWVOX_X86_KERNELS)

namespace lowvox::avx {

namespace {

// The steps one call forms in a row, with their inputs and outputs in arrays on the stack.
constexpr int32_t kChunk = 64;

// Four neighbouring FIR-20 side sums out[0..3] of in[0..22] (steps::Fir20 in each lane), wide
// holding in[0..22] widened to double, taps4 the taps broadcast to four lanes.
inline void Fir20Quad(const double* wide, const __m256d* taps4, float* out) {
  __m256d f = _mm256_setzero_pd();
#pragma GCC unroll 20
  for (int32_t k = 0; k < 20; ++k) {
    f = _mm256_add_pd(f, _mm256_mul_pd(_mm256_loadu_pd(wide + k), taps4[k]));
  }
  StoreQuad(out, f);
}

// PoleZero10 (kernel_table.h), with the synthesis of SynthesisBesidePoleZero when kSynthesis is
// set. The numerators are formed four at a time (each lane adding its terms in ascending j), a
// block of steps ahead of their use. The recurrence steps then go on two-lane registers: lane 0 the pole-zero filter,
// lane 1 the synthesis (kSynthesis) or the impulse response (the same coefficients, its own
// inputs and a zero memory); with the synthesis the impulse response goes beside them in a scalar
// recurrence of its own over its first samples. Every lane subtracts its terms in ascending order
// and is rounded to float; the history is kept as doubles in a linear array (exact), the newest
// output in a register. The gain control of the job's side and the synthesis's FIR-20 side sums
// (four at a time where no output of a block reads another one) go beside them.
template <bool kSynthesis>
void PoleZeroSteps(const PoleZeroJob& job, int32_t n, const simd::SynthesisBeside& syn) {
  const bool withImpulse = job.impulse != nullptr;
  const bool withSide = job.side != nullptr;
  const bool withFir = kSynthesis && syn.sideIn != nullptr;
  // The side sums: 0 one at a time, 2 in pairs, 4 in blocks of four.
  const int32_t firBlock = !withFir                                                      ? 0
                           : !syn.pairs                                                  ? 1
                           : n <= kChunk && OutputsMayBePaired(syn.side, syn.sideIn, 22) ? 4
                                                                                         : 2;

  __m256d num4[kLpOrder];
  __m128d c[kLpOrder];
#pragma GCC unroll 10
  for (int32_t k = 0; k < kLpOrder; ++k) {
    num4[k] = _mm256_set1_pd(job.num[k + 1]);
    c[k] = _mm_set_pd(kSynthesis ? syn.a[k + 1] : job.den[k + 1], job.den[k + 1]);
  }
  __m256d taps4[20];
  double tapsD[20];
  // The side sums' inputs widened to double, in blocks of four as the side sums reach them.
  alignas(32) double wide[kChunk + 24];
  if (firBlock == 4) {
    for (int32_t i = 0; i < 20; i += 4) _mm256_store_pd(wide + i, LoadQuad(syn.sideIn + i));
  }
  if (withFir) {
    for (int32_t k = 0; k < 20; ++k) {
      taps4[k] = _mm256_set1_pd(syn.taps[k]);
      tapsD[k] = syn.taps[k];
    }
  }
  float idleGain = 0.0f;  // no side: a gain control that never steps
  steps::GainControlSteps gain(
      withSide ? *job.side : GainControlJob{job.x, job.y, &idleGain, 0, 0, 0, nullptr});

  // h[kLpOrder + t]: the outputs of step t of the chunk as doubles, h[0..9] the ten before it.
  alignas(32) __m128d h[kLpOrder + kChunk];
#pragma GCC unroll 10
  for (int32_t k = 0; k < kLpOrder; ++k)
    h[k] = _mm_set_pd(kSynthesis ? syn.mem[k] : 0.0, job.mem[k]);
  // The impulse response beside a synthesis: q[kLpOrder + t] its outputs, a zero memory.
  double q[kLpOrder + kPostfilterImpulseLength] = {};

  for (int32_t base = 0; base < n; base += kChunk) {
    const int32_t m = n - base < kChunk ? n - base : kChunk;
    const float* x = job.x + base;
    // in[t]: the numerator of step t in lane 0, lane 1's input in lane 1 (without the synthesis,
    // the impulse response's inputs num[0..10], then zeros).
    alignas(32) __m128d in[kChunk];
    const bool impulseLane = !kSynthesis && withImpulse && base == 0;
    auto lane1 = [&](int32_t t) {
      return kSynthesis                     ? static_cast<double>(syn.x[base + t])
             : impulseLane && t <= kLpOrder ? static_cast<double>(job.num[t])
                                            : 0.0;
    };
    // The numerators of steps t..t + 3.
    auto block = [&](int32_t t) __attribute__((always_inline)) {
      __m256d s = LoadQuad(x + t);
#pragma GCC unroll 10
      for (int32_t k = 0; k < kLpOrder; ++k) {
        s = _mm256_add_pd(s, _mm256_mul_pd(LoadQuad(x + t - k - 1), num4[k]));
      }
      __m256d other = _mm256_setzero_pd();
      if (kSynthesis) {
        other = LoadQuad(syn.x + base + t);
      } else if (impulseLane && t <= kLpOrder) {
        other = _mm256_set_pd(lane1(t + 3), lane1(t + 2), lane1(t + 1), lane1(t));
      }
      const __m256d lo = _mm256_unpacklo_pd(s, other), hi = _mm256_unpackhi_pd(s, other);
      _mm256_store_pd(reinterpret_cast<double*>(in + t), _mm256_permute2f128_pd(lo, hi, 0x20));
      _mm256_store_pd(reinterpret_cast<double*>(in + t + 2), _mm256_permute2f128_pd(lo, hi, 0x31));
    };
    // The first block now, each later one a block of steps ahead of its use (so that the
    // recurrence starts at once); the steps past the last whole block by the scalar numerator.
    const int32_t blocks = m - m % 4;
    if (blocks > 0) block(0);
    for (int32_t t = blocks; t < m; ++t) {
      in[t] = _mm_set_pd(lane1(t), steps::PoleZeroNumerator(x + t, job.num));
    }
    __m128d y1 = h[kLpOrder - 1], y2 = h[kLpOrder - 2];
    double q1 = q[kLpOrder - 1], q2 = q[kLpOrder - 2];
    // The outputs of step t in both lanes.
    auto storeOutputs = [&](int32_t t, __m128 po) __attribute__((always_inline)) {
      const int32_t u = base + t;
      _mm_store_ss(job.y + u, po);
      if (kSynthesis) {
        syn.y[u] = _mm_cvtss_f32(_mm_movehdup_ps(po));
      } else if (withImpulse && u < kPostfilterImpulseLength) {
        job.impulse[u] = _mm_cvtss_f32(_mm_movehdup_ps(po));
      }
    };
    // Step t's sum in the reference order, newest the output one step back.
    auto referenceSum = [&](int32_t t, __m128d newest) __attribute__((always_inline)) {
      const __m128d* ht = h + kLpOrder + t;
      __m128d p = _mm_sub_pd(in[t], _mm_mul_pd(c[0], newest));
#pragma GCC unroll 9
      for (int32_t k = 1; k < kLpOrder; ++k) p = _mm_sub_pd(p, _mm_mul_pd(c[k], ht[-1 - k]));
      return p;
    };
    // Step t of the chunk, checked without the synthesis (steps::CheckedSynthesis10Run, in two
    // lanes): both lanes' outputs guessed with the newest product subtracted last and formed
    // again in the reference order from the guesses before them; where either differs, the
    // second form is taken. withQ: with the impulse response beside it, checked the same way.
    auto step = [&](int32_t t, auto withQ) __attribute__((always_inline)) {
      const int32_t u = base + t;
      if (t % 4 == 0 && t + 8 <= blocks) block(t + 4);
      if (firBlock == 4) {
        if (u % 4 == 3) {
          // The block's last inputs, widened now: they are outputs of earlier blocks, or no
          // output at all (when the inputs lie at or after the outputs).
          _mm256_storeu_pd(wide + u + 16, LoadQuad(syn.sideIn + u + 16));
          Fir20Quad(wide + u - 3, taps4, syn.side + u - 3);
        }
      } else if (firBlock == 2) {
        if (u % 2 == 1) simd::Fir20Pair(syn.sideIn + u - 1, tapsD, syn.side + u - 1);
      } else if (firBlock == 1) {
        syn.side[u] = steps::Fir20(syn.sideIn + u, syn.taps);
      }
      __m128 po;
      if constexpr (kSynthesis) {
        // Beside the synthesis the kernel is bound by its throughput: the reference order.
        po = _mm_cvtpd_ps(referenceSum(t, y1));
      } else {
        const __m128d* ht = h + kLpOrder + t;
        const __m128d older = _mm_add_pd(
            _mm_add_pd(_mm_add_pd(_mm_mul_pd(c[9], ht[-10]), _mm_mul_pd(c[8], ht[-9])),
                       _mm_add_pd(_mm_mul_pd(c[7], ht[-8]), _mm_mul_pd(c[6], ht[-7]))),
            _mm_add_pd(_mm_add_pd(_mm_mul_pd(c[5], ht[-6]), _mm_mul_pd(c[4], ht[-5])),
                       _mm_add_pd(_mm_mul_pd(c[3], ht[-4]), _mm_mul_pd(c[2], ht[-3]))));
        const __m128d r = _mm_sub_pd(_mm_sub_pd(in[t], older), _mm_mul_pd(c[1], y2));
        po = _mm_cvtpd_ps(_mm_sub_pd(r, _mm_mul_pd(c[0], y1)));
        const __m128 exact = _mm_cvtpd_ps(referenceSum(t, y1));
        if (__builtin_expect(!SameBits(exact, po), 0)) po = Corrected(exact);
        y2 = y1;
      }
      y1 = _mm_cvtps_pd(po);
      h[kLpOrder + t] = y1;
      storeOutputs(t, po);
      if constexpr (decltype(withQ)::value) {
        const double* qu = q + kLpOrder + u;
        const double qOlder = ((c[9][0] * qu[-10] + c[8][0] * qu[-9]) +
                               (c[7][0] * qu[-8] + c[6][0] * qu[-7])) +
                              ((c[5][0] * qu[-6] + c[4][0] * qu[-5]) +
                               (c[3][0] * qu[-4] + c[2][0] * qu[-3]));
        const double qIn = u <= kLpOrder ? static_cast<double>(job.num[u]) : 0.0;
        float out = static_cast<float>(((qIn - qOlder) - c[1][0] * q2) - c[0][0] * q1);
        double e = qIn - c[0][0] * q1;
#pragma GCC unroll 9
        for (int32_t k = 1; k < kLpOrder; ++k) e = e - c[k][0] * qu[-1 - k];
        if (__builtin_expect(!steps::SameBits(static_cast<float>(e), out), 0)) {
          out = steps::Corrected(static_cast<float>(e));
        }
        q2 = q1;
        q1 = out;
        q[kLpOrder + u] = q1;
        job.impulse[u] = out;
      }
      if (withSide) gain.Step(u);
    };
    int32_t t = 0;
    if (kSynthesis && withImpulse && base == 0) {
      const int32_t impulseSteps = m < kPostfilterImpulseLength ? m : kPostfilterImpulseLength;
      for (; t < impulseSteps; ++t) step(t, std::true_type{});
    }
    for (; t < m; ++t) step(t, std::false_type{});
#pragma GCC unroll 10
    for (int32_t k = 0; k < kLpOrder; ++k) h[k] = h[m + k];
  }
  // The side sums left after the last whole block, one at a time.
  if (firBlock > 1) {
    for (int32_t u = n - n % firBlock; u < n; ++u)
      syn.side[u] = steps::Fir20(syn.sideIn + u, syn.taps);
  }
  // The histories hold floats as doubles, so narrowing them back is exact.
  for (int32_t k = 0; k < kLpOrder; ++k) {
    job.mem[k] = static_cast<float>(h[k][0]);
    if (kSynthesis) syn.mem[k] = static_cast<float>(h[k][1]);
  }
  if (withSide) gain.Finish(*job.side);
}

}  // namespace

void GainControl(const GainControlJob& job, int32_t n) {
  steps::CheckedGainControlSteps gain(job);
  for (int32_t i = 0; i < n; ++i) gain.Step(i);
  gain.Finish(job);
}

void PoleZero10(const PoleZeroJob& job, int32_t n) {
  PoleZeroSteps<false>(job, n, simd::SynthesisBeside{});
}

void SynthesisBesidePoleZero(const float* a, const float* x, float* y, int32_t n, float* mem,
                             const float* sideIn, float* side, const float* taps, bool pairs,
                             const PoleZeroJob& job) {
  PoleZeroSteps<true>(job, n, simd::SynthesisBeside{a, x, y, mem, sideIn, side, taps, pairs});
}

void WindowEnergies(const float* s, int32_t length, int32_t from, int32_t count, double* e) {
  const int32_t j = simd::WindowEnergyBlocks<__m256d, LoadQuad>(s, length, from, count, e);
  sse2::WindowEnergies(s, length, j, count, e);
}

void LongTermSums(const float* x, int32_t length, int32_t top, int32_t count, double* corr,
                  double* delayed, double* energy) {
  if (count != 3 || top < 3) {
    sse2::LongTermSums(x, length, top, count, corr, delayed, energy);
    return;
  }
  // Lanes {lag top, top - 1, top - 2, x itself}: the products with x[n] give the three
  // correlations and x's energy, the squares the three delayed energies (the fourth square, x's
  // again, is not used). The fourth lane's load reads x[n - top + 3], at most x[n].
  const float* d = x - top;
  // x widened to double once, each x[n] then broadcast from it.
  alignas(32) double xd[kChunk];
  if (length > kChunk) {
    sse2::LongTermSums(x, length, top, count, corr, delayed, energy);
    return;
  }
  int32_t i = 0;
  for (; i + 4 <= length; i += 4) _mm256_store_pd(xd + i, LoadQuad(x + i));
  for (; i < length; ++i) xd[i] = x[i];
  __m256d sums = _mm256_setzero_pd(), squares = _mm256_setzero_pd();
#pragma GCC unroll 4
  for (int32_t n = 0; n < length; ++n) {
    const __m256d xn = _mm256_broadcast_sd(xd + n);
    const __m256d v = _mm256_blend_pd(LoadQuad(d + n), xn, 8);
    sums = _mm256_add_pd(sums, _mm256_mul_pd(v, xn));
    squares = _mm256_add_pd(squares, _mm256_mul_pd(v, v));
  }
  alignas(32) double s[4], q[4];
  _mm256_store_pd(s, sums);
  _mm256_store_pd(q, squares);
  for (int32_t j = 0; j < 3; ++j) {
    corr[j] = s[j];
    delayed[j] = q[j];
  }
  *energy = s[3];
}

void ToPcm(const float* x, int16_t* pcm, int32_t n) {
  // Eight samples at a time, as sse2::ToPcm's four: the limits first in each min and max, so
  // that a NaN passes through both to the mask that zeroes it.
  const __m256d half = _mm256_set1_pd(0.5), top = _mm256_set1_pd(32767.0),
                bottom = _mm256_set1_pd(-32768.0);
  auto limit = [&](__m256d r) {
    r = _mm256_max_pd(bottom, _mm256_min_pd(top, r));
    return _mm256_cvttpd_epi32(_mm256_and_pd(r, _mm256_cmp_pd(r, r, _CMP_ORD_Q)));
  };
  int32_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m128i lo = limit(_mm256_add_pd(LoadQuad(x + i), half));
    const __m128i hi = limit(_mm256_add_pd(LoadQuad(x + i + 4), half));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(pcm + i), _mm_packs_epi32(lo, hi));
  }
  sse2::ToPcm(x + i, pcm + i, n - i);
}

}  // namespace lowvox::avx

#endif  // LOWVOX_X86_KERNELS
