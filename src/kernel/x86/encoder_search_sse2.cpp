// The SSE2 tier of the encoder's search kernels (kernel_table.h): two pair sums or two entries'
// values per register (see encoder_search_lanes.h).
#include "kernel/encoder_search_lanes.h"
#include "kernel/x86/sse2_pairs.h"

#if defined(LOWVOX_X86_KERNELS)

namespace lowvox::sse2 {

namespace {

// Lane operations on doubles that the search kernels take as a type, with lane 0 at the lower
// address. Being in an unnamed namespace, it can differ from the smaller Pairs of the
// fixed-codebook tables.
struct Pairs {
  using V = __m128d;
  static constexpr int32_t kLanes = 2;
  static V Load(const double* p) { return _mm_loadu_pd(p); }
  static V Widen(const float* p) { return simd::LoadPair(p); }
  static void StoreRounded(float* p, V v) { simd::StorePair(p, v); }
  static void Store(double* p, V v) { _mm_storeu_pd(p, v); }
  // Zeroes the lanes outside first..end-1: Keep(v, 1, 2) gives {0, v[1]}, and an empty range gives
  // zeros.
  static V Keep(V v, int32_t first, int32_t end) {
    const __m128d lo = first == 0 && end > 0 ? v : _mm_setzero_pd();
    const __m128d hi = first <= 1 && end > 1 ? v : _mm_setzero_pd();
    return _mm_move_sd(hi, lo);
  }
  static void StoreLanes(double* p, V v, int32_t first, int32_t end) {
    if (first == 0 && end > 0) _mm_storel_pd(p, v);
    if (first <= 1 && end > 1) _mm_storeh_pd(p + 1, v);
  }
  // A NaN lane compares false, so it never counts as below.
  static bool AnyBelow(V v, float bound) {
    return _mm_movemask_pd(_mm_cmplt_pd(v, _mm_set1_pd(bound))) != 0;
  }
  // Reads p[0..3]: first gets p[0], p[2] and second p[1], p[3], since the conversion takes just
  // the low two floats of each shuffle.
  static void Deinterleave(const float* p, V& first, V& second) {
    const __m128 v = _mm_loadu_ps(p);
    first = _mm_cvtps_pd(_mm_shuffle_ps(v, v, _MM_SHUFFLE(3, 1, 2, 0)));
    second = _mm_cvtps_pd(_mm_shuffle_ps(v, v, _MM_SHUFFLE(2, 0, 3, 1)));
  }
  // Drops the precision a float can't hold, while the value stays in double lanes.
  static V RoundToFloat(V v) { return _mm_cvtps_pd(_mm_cvtpd_ps(v)); }
  static V Splat(double x) { return _mm_set1_pd(x); }
  static V Gather(const float* p, int32_t stride) {
    return _mm_set_pd(simd::HeldDouble(p + stride), simd::HeldDouble(p));
  }
};

struct FloatQuads {
  using Q = __m128;
  // p must be 16-byte aligned.
  static Q Load(const float* p) { return _mm_load_ps(p); }
  static Q Splat(float x) { return _mm_set1_ps(x); }
  // Where either input is NaN the result is b, so operand order matters.
  static Q Max(Q a, Q b) { return _mm_max_ps(a, b); }
  static Q SwapNeighbours(Q v) { return _mm_shuffle_ps(v, v, _MM_SHUFFLE(2, 3, 0, 1)); }
  static Q SwapHalves(Q v) { return _mm_shuffle_ps(v, v, _MM_SHUFFLE(1, 0, 3, 2)); }
  // Reads r[0..3]; one compare flags a NaN in either operand, so two cover all sixteen values.
  static bool AnyUnordered(const Q* r) {
    const __m128 unordered = _mm_or_ps(_mm_cmpunord_ps(r[0], r[1]), _mm_cmpunord_ps(r[2], r[3]));
    return _mm_movemask_ps(unordered) != 0;
  }
  // Bit l is set where lane l matches; NaN matches nothing.
  static int32_t EqualLanes(Q a, Q b) { return _mm_movemask_ps(_mm_cmpeq_ps(a, b)); }
  // Lane 2 gives the mask {0, 0, ~0, 0}, so x replaces v there alone; a lane outside 0..3 leaves v
  // unchanged.
  static Q Place(Q v, int32_t lane, Q x) {
    const __m128 chosen =
        _mm_castsi128_ps(_mm_cmpeq_epi32(_mm_set_epi32(3, 2, 1, 0), _mm_set1_epi32(lane)));
    return _mm_or_ps(_mm_andnot_ps(chosen, v), _mm_and_ps(chosen, x));
  }
};

}  // namespace

LOWVOX_ENCODER_SEARCH_TIER_WITH_PRESELECT(Pairs, FloatQuads)

void SubframeTarget(const SubframeTargetJob& job) {
  steps::SubframeTargetInTwoPasses<sse2::SynthesisLanes, sse2::AnalysisFilter10>(job);
}

}  // namespace lowvox::sse2

#endif  // LOWVOX_X86_KERNELS
