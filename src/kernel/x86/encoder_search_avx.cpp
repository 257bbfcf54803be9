// The AVX tier of the encoder's search kernels (kernel_table.h): four pair sums or four entries'
// values per register (see encoder_search_lanes.h); compiled with -mavx.
#include "kernel/encoder_search_lanes.h"
#include "kernel/x86/avx.h"

#if defined(LOWVOX_X86_KERNELS)

namespace lowvox::avx {

namespace {

// All-ones in lanes first..end-1 (0 <= first, end <= 4): the windows of 4 from 8 - end and from
// 4 - first, and-ed.
alignas(32) constexpr int64_t kLaneBits[12] = {0, 0, 0, 0, -1, -1, -1, -1, 0, 0, 0, 0};

__m256i LaneMask(int32_t first, int32_t end) {
  const __m256d upToEnd = _mm256_loadu_pd(reinterpret_cast<const double*>(kLaneBits + 4 - end + 4));
  const __m256d fromFirst = _mm256_loadu_pd(reinterpret_cast<const double*>(kLaneBits + 4 - first));
  return _mm256_castpd_si256(_mm256_and_pd(upToEnd, fromFirst));
}

struct Quads {
  using V = __m256d;
  static constexpr int32_t kLanes = 4;
  static V Load(const double* p) { return _mm256_loadu_pd(p); }
  static V Widen(const float* p) { return LoadQuad(p); }
  static void StoreRounded(float* p, V v) { StoreQuad(p, v); }
  static void Store(double* p, V v) { _mm256_storeu_pd(p, v); }
  static V Keep(V v, int32_t first, int32_t end) {
    return _mm256_and_pd(v, _mm256_castsi256_pd(LaneMask(first, end)));
  }
  static void StoreLanes(double* p, V v, int32_t first, int32_t end) {
    _mm256_maskstore_pd(p, LaneMask(first, end), v);
  }
  static bool AnyBelow(V v, float bound) {
    return _mm256_movemask_pd(_mm256_cmp_pd(v, _mm256_set1_pd(bound), _CMP_LT_OQ)) != 0;
  }
  static void Deinterleave(const float* p, V& first, V& second) {
    const __m128 lo = _mm_loadu_ps(p);
    const __m128 hi = _mm_loadu_ps(p + 4);
    first = _mm256_cvtps_pd(_mm_shuffle_ps(lo, hi, _MM_SHUFFLE(2, 0, 2, 0)));
    second = _mm256_cvtps_pd(_mm_shuffle_ps(lo, hi, _MM_SHUFFLE(3, 1, 3, 1)));
  }
  static V RoundToFloat(V v) { return _mm256_cvtps_pd(_mm256_cvtpd_ps(v)); }
  static V Splat(double x) { return _mm256_set1_pd(x); }
  static V Gather(const float* p, int32_t stride) {
    const __m128d lo = _mm_set_pd(simd::HeldDouble(p + stride), simd::HeldDouble(p));
    const __m128d hi =
        _mm_set_pd(simd::HeldDouble(p + 3 * stride), simd::HeldDouble(p + 2 * stride));
    return _mm256_insertf128_pd(_mm256_castpd128_pd256(lo), hi, 1);
  }
};

// The quantizer scans' winner (ScanFirstMinimum: a value below the best wins, the best then
// being it rounded to float) in two passes: every value first, four at a time with no branch,
// then the first of the smallest, G. G is the scan's winner when it is below the starting best
// and below every earlier value rounded to float (so it wins whichever of them is the best when
// it comes) and no later value is below G's rounded to float (so it stays); only when that
// cannot be shown (values equal or within a float rounding of each other, or not numbers) the
// scan runs as it is.
template <typename Block, typename Value>
int32_t FirstMinimumInTwoPasses(int32_t count, int32_t none, Block block, Value value) {
  constexpr int32_t kMaxValues = 256;
  if (count <= 0 || count > kMaxValues || count % 4 != 0) {
    return simd::ScanFirstMinimum<Quads>(count, none, block, value);
  }
  alignas(32) double values[kMaxValues];
  __m256d low = block(0);
  _mm256_store_pd(values, low);
  for (int32_t k = 4; k < count; k += 4) {
    const __m256d v = block(k);
    _mm256_store_pd(values + k, v);
    low = _mm256_min_pd(low, v);
  }
  low = _mm256_min_pd(low, _mm256_permute2f128_pd(low, low, 1));
  low = _mm256_min_pd(low, _mm256_permute_pd(low, 0b0101));
  int32_t g = -1;
  for (int32_t k = 0; k < count; k += 4) {
    const int32_t at =
        _mm256_movemask_pd(_mm256_cmp_pd(_mm256_load_pd(values + k), low, _CMP_EQ_OQ));
    if (at != 0) {
      g = k + __builtin_ctz(static_cast<uint32_t>(at));
      break;
    }
  }
  const auto scan = [&] { return simd::ScanFirstMinimum<Quads>(count, none, block, value); };
  if (g < 0 || !(values[g] < FLT_MAX)) return scan();
  const __m256d vG = _mm256_set1_pd(values[g]);
  const __m256d roundedG = _mm256_set1_pd(static_cast<float>(values[g]));
  const auto rounded = [&](int32_t k) {
    return _mm256_cvtps_pd(_mm256_cvtpd_ps(_mm256_load_pd(values + k)));
  };
  // The groups of four before G's (G must be below each rounded value), G's own, and those after
  // it (none may be below G's rounded value).
  const int32_t own = g & ~3;
  __m256d bad = _mm256_setzero_pd();
  for (int32_t k = 0; k < own; k += 4) {
    bad = _mm256_or_pd(bad, _mm256_cmp_pd(rounded(k), vG, _CMP_NGT_UQ));
  }
  const __m256d index = _mm256_set_pd(3.0, 2.0, 1.0, 0.0), at = _mm256_set1_pd(g - own);
  bad = _mm256_or_pd(bad, _mm256_and_pd(_mm256_cmp_pd(rounded(own), vG, _CMP_NGT_UQ),
                                        _mm256_cmp_pd(index, at, _CMP_LT_OQ)));
  bad = _mm256_or_pd(
      bad, _mm256_and_pd(_mm256_cmp_pd(_mm256_load_pd(values + own), roundedG, _CMP_LT_OQ),
                         _mm256_cmp_pd(index, at, _CMP_GT_OQ)));
  for (int32_t k = own + 4; k < count; k += 4) {
    bad = _mm256_or_pd(bad, _mm256_cmp_pd(_mm256_load_pd(values + k), roundedG, _CMP_LT_OQ));
  }
  return _mm256_movemask_pd(bad) == 0 ? g : scan();
}

// FirstMinimumInTwoPasses as the scan of the lane templates' quantizer searches.
struct TwoPassScan {
  template <typename Block, typename Value>
  int32_t operator()(int32_t count, int32_t none, Block block, Value value) const {
    return FirstMinimumInTwoPasses(count, none, block, value);
  }
};

}  // namespace

// The tier's kernels from the shared templates, the quantizer scans in two passes.
void PairCorrelations(const float* hp, const float* sign, float* pairCorr, float* pairSums) {
  simd::FcbPairCorrelations<Quads>(hp, sign, pairCorr, pairSums);
}
void SinglePulseEnergies(const float* pairSums, const float* halfEnergy, int32_t p, int32_t t,
                         float* out) {
  simd::FcbSinglePulseEnergies<Quads>(pairSums, halfEnergy, p, t, out);
}
int32_t NearestSplitEntry(const float (*codebook)[2], int32_t size, float r0, float r1) {
  return simd::NearestSplitEntryLanes<Quads>(codebook, size, r0, r1, TwoPassScan{});
}
int32_t SearchGainWindow(const float (*table)[2], int32_t start, int32_t count, float predicted,
                         const float* G) {
  return simd::SearchGainWindowLanes<Quads>(table, start, count, predicted, G, TwoPassScan{});
}
void ChebyshevPoints(const float* x, int32_t count, const float* c, int32_t m, float* y) {
  simd::ChebyshevLanes<Quads>(x, count, c, m, y);
}

// SubframeTarget with the four recurrences in the lanes of one register: the two through wD run
// kLag samples behind the two through Aq, whose outputs (the error through the analysis filter,
// and the impulse response's first pass) they take as inputs, so that the four share the latency
// of one recurrence instead of two passes. The first kLag samples of the Aq pair and the last kLag
// of the wD pair run in two lanes. Every lane does Synthesis10's operations in its order, the
// analysis filter AnalysisFilter10's. With kAq, the third recurrence through Aq (hAq) runs
// beside them in a scalar one in step with the Aq pair: independent, it fills the same latency.
namespace {
template <bool kAq>
void SubframeTargetLanes(const SubframeTargetJob& job) {
  constexpr int32_t kLag = 2;
  constexpr int32_t n = kSubframeLength;
  const float* res = job.res;
  float* e = job.e;
  float* x = job.x;
  float* h = job.h;
  float* hAq = job.hAq;
  const float* wN = job.wN;
  // The third Aq recurrence: its outputs widened in a line (ten zeros of rest in front), the
  // newest in a register, so that only the newest is carried from step to step.
  double alone[kLpOrder + n];
  double aqD[kLpOrder + 1];
  double newest = 0.0;
  if constexpr (kAq) {
    for (int32_t k = 0; k < kLpOrder; ++k) alone[k] = 0.0;
    for (int32_t k = 1; k <= kLpOrder; ++k) aqD[k] = job.aq[k];
  }
  // Synthesis10's step: the input, less a[1] y[t-1] (the newest), a[2] y[t-2], ... a[10] y[t-10].
  const auto aloneStep = [&](int32_t t) {
    const double* y = alone + kLpOrder + t;
    double v = static_cast<double>(hAq[t]) - aqD[1] * newest;
#pragma GCC unroll 10
    for (int32_t k = 2; k <= kLpOrder; ++k) v -= aqD[k] * y[-k];
    const float out = static_cast<float>(v);
    hAq[t] = out;
    newest = out;
    alone[kLpOrder + t] = out;
  };
  const auto analysis = [&](int32_t t) {
    double v = e[t];
    for (int32_t i = 1; i <= kLpOrder; ++i) v += static_cast<double>(wN[i]) * e[t - i];
    return static_cast<double>(static_cast<float>(v));
  };
  // Lanes: 0 the error (Aq), 1 the impulse response's first pass (Aq), 2 the target (wD), 3 the
  // impulse response (wD). past[k] holds each lane's output k + 1 steps back.
  alignas(32) double c[kLpOrder][4], past[kLpOrder][4];
  for (int32_t k = 0; k < kLpOrder; ++k) {
    c[k][0] = c[k][1] = job.aq[k + 1];
    c[k][2] = c[k][3] = job.wD[k + 1];
    past[k][0] = e[-1 - k];
    past[k][1] = 0.0;
    past[k][2] = job.targetMemory[kLpOrder - 1 - k];
    past[k][3] = 0.0;
  }
  // The Aq pair's first kLag samples.
  __m128d low[kLpOrder];
#pragma GCC unroll 10
  for (int32_t k = 0; k < kLpOrder; ++k) low[k] = _mm_load_pd(past[k]);
  for (int32_t t = 0; t < kLag; ++t) {
    if constexpr (kAq) aloneStep(t);
    const __m128d out = AllPole10Step2(_mm_set_pd(h[t], res[t]), c, 0, low);
    e[t] = static_cast<float>(_mm_cvtsd_f64(out));
    h[t] = static_cast<float>(_mm_cvtsd_f64(_mm_unpackhi_pd(out, out)));
  }
  // The four side by side: the Aq pair at t + kLag, the wD pair at t.
  __m256d all[kLpOrder];
#pragma GCC unroll 10
  for (int32_t k = 0; k < kLpOrder; ++k) {
    all[k] = _mm256_insertf128_pd(_mm256_castpd128_pd256(low[k]), _mm_load_pd(past[k] + 2), 1);
  }
  for (int32_t t = 0; t + kLag < n; ++t) {
    if constexpr (kAq) aloneStep(t + kLag);
    const __m128 out =
        AllPole10Step4(_mm256_set_pd(h[t], analysis(t), h[t + kLag], res[t + kLag]), c, all);
    alignas(16) float o[4];
    _mm_store_ps(o, out);
    e[t + kLag] = o[0];
    h[t + kLag] = o[1];
    x[t] = o[2];
    h[t] = o[3];
  }
  // The wD pair's last kLag samples.
  __m128d high[kLpOrder];
#pragma GCC unroll 10
  for (int32_t k = 0; k < kLpOrder; ++k) high[k] = _mm256_extractf128_pd(all[k], 1);
  for (int32_t t = n - kLag; t < n; ++t) {
    const __m128d out = AllPole10Step2(_mm_set_pd(h[t], analysis(t)), c, 2, high);
    x[t] = static_cast<float>(_mm_cvtsd_f64(out));
    h[t] = static_cast<float>(_mm_cvtsd_f64(_mm_unpackhi_pd(out, out)));
  }
}
}  // namespace

void SubframeTarget(const SubframeTargetJob& job) {
  if (job.hAq != nullptr) {
    SubframeTargetLanes<true>(job);
  } else {
    SubframeTargetLanes<false>(job);
  }
}

}  // namespace lowvox::avx

#endif  // LOWVOX_X86_KERNELS
