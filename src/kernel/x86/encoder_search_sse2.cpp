// The SSE2 tier of the encoder's search kernels (kernel_table.h): two pair sums or two entries'
// values per register (see encoder_search_lanes.h).
#include "kernel/encoder_search_lanes.h"
#include "kernel/x86/sse2_pairs.h"

#if defined(LOWVOX_X86_KERNELS)

namespace lowvox::sse2 {

namespace {

struct Pairs {
  using V = __m128d;
  static constexpr int32_t kLanes = 2;
  static V Load(const double* p) { return _mm_loadu_pd(p); }
  static V Widen(const float* p) { return simd::LoadPair(p); }
  static void StoreRounded(float* p, V v) { simd::StorePair(p, v); }
  static void Store(double* p, V v) { _mm_storeu_pd(p, v); }
  static V Keep(V v, int32_t first, int32_t end) {
    const __m128d lo = first == 0 && end > 0 ? v : _mm_setzero_pd();
    const __m128d hi = first <= 1 && end > 1 ? v : _mm_setzero_pd();
    return _mm_move_sd(hi, lo);
  }
  static void StoreLanes(double* p, V v, int32_t first, int32_t end) {
    if (first == 0 && end > 0) _mm_storel_pd(p, v);
    if (first <= 1 && end > 1) _mm_storeh_pd(p + 1, v);
  }
  static bool AnyBelow(V v, float bound) {
    return _mm_movemask_pd(_mm_cmplt_pd(v, _mm_set1_pd(bound))) != 0;
  }
  static void Deinterleave(const float* p, V& first, V& second) {
    const __m128 v = _mm_loadu_ps(p);
    first = _mm_cvtps_pd(_mm_shuffle_ps(v, v, _MM_SHUFFLE(3, 1, 2, 0)));
    second = _mm_cvtps_pd(_mm_shuffle_ps(v, v, _MM_SHUFFLE(2, 0, 3, 1)));
  }
  static V RoundToFloat(V v) { return _mm_cvtps_pd(_mm_cvtpd_ps(v)); }
  static V Splat(double x) { return _mm_set1_pd(x); }
  static V Gather(const float* p, int32_t stride) {
    return _mm_set_pd(simd::HeldDouble(p + stride), simd::HeldDouble(p));
  }
};

}  // namespace

LOWVOX_ENCODER_SEARCH_TIER(Pairs)

// Without values that are not numbers, the scan's winner is the first position holding the
// largest value (equal under ==, so of +0 and -0 the first): the maximum of the 16 values, then
// the first lane equal to it. With a value that is not a number, the scan itself.
void Preselect(float* est, int32_t t, int32_t n, float mark, int32_t* picked) {
  alignas(16) float v[kFcbTrackPositions];
  for (int32_t q = 0; q < kFcbTrackPositions; ++q) v[q] = est[kFcbTracks * q + t];
  __m128 r[4];
  for (int32_t b = 0; b < 4; ++b) r[b] = _mm_load_ps(v + 4 * b);
  const __m128 unordered = _mm_or_ps(_mm_cmpunord_ps(r[0], r[1]), _mm_cmpunord_ps(r[2], r[3]));
  if (_mm_movemask_ps(unordered) != 0) {
    reference::Preselect(est, t, n, mark, picked);
    return;
  }
  const __m128 markValue = _mm_set1_ps(mark);
  for (int32_t c = 0; c < n; ++c) {
    __m128 m = _mm_max_ps(_mm_max_ps(r[0], r[1]), _mm_max_ps(r[2], r[3]));
    m = _mm_max_ps(m, _mm_shuffle_ps(m, m, _MM_SHUFFLE(2, 3, 0, 1)));
    m = _mm_max_ps(m, _mm_shuffle_ps(m, m, _MM_SHUFFLE(1, 0, 3, 2)));
    const int32_t equal = _mm_movemask_ps(_mm_cmpeq_ps(r[0], m)) |
                          _mm_movemask_ps(_mm_cmpeq_ps(r[1], m)) << 4 |
                          _mm_movemask_ps(_mm_cmpeq_ps(r[2], m)) << 8 |
                          _mm_movemask_ps(_mm_cmpeq_ps(r[3], m)) << 12;
    if (equal == 0) {  // a mark that is not a number
      reference::Preselect(est, t, n - c, mark, picked != nullptr ? picked + c : nullptr);
      return;
    }
    const int32_t q = __builtin_ctz(static_cast<unsigned>(equal));
    // The mark into lane q, the registers kept (no store and reload of a value just written).
    const __m128i chosen = _mm_set1_epi32(q);
    for (int32_t b = 0; b < 4; ++b) {
      const __m128 lane = _mm_castsi128_ps(
          _mm_cmpeq_epi32(_mm_set_epi32(4 * b + 3, 4 * b + 2, 4 * b + 1, 4 * b), chosen));
      r[b] = _mm_or_ps(_mm_andnot_ps(lane, r[b]), _mm_and_ps(lane, markValue));
    }
    const int32_t position = kFcbTracks * q + t;
    est[position] = mark;
    if (picked != nullptr) picked[c] = position;
  }
}

}  // namespace lowvox::sse2

#endif  // LOWVOX_X86_KERNELS
