// The vectorized kernels of the codec, one table of functions per instruction set: the portable
// reference (compiled on every platform, the definition of each result), and on x86 builds by
// GCC or Clang an SSE2 and an AVX table built from src/kernel/x86/, each file compiled with its
// own instruction-set flags. Every entry of every table gives the same bits as the reference:
// the vector forms put independent sums side by side, one per lane, and add each sum's terms in
// the reference order, without fused multiply-adds.
//
// The table the codec runs is chosen once, when the library is loaded, from what the processor
// supports; callers reach it through Kernels(). No kernel call tests the processor again.
#pragma once

#include <cstdint>

namespace lowvox {

struct FilterLane;
struct SecondOrderSection;

struct KernelTable {
  const char* name;  // "reference", "sse2", "avx"

  // The order-10 recurrence y = x / A(z) from mem (oldest first; rewritten when update != 0),
  // optionally with the FIR-20 side sums (sideIn != null; side outputs two at a time only when
  // pairs is set) and a second-order section on its outputs (section != null). See
  // SynthesisFilterWithFir20 in lp_filters.h.
  void (*synthesis10)(const float* a, const float* x, float* y, int32_t n, float* mem,
                      int32_t update, const float* sideIn, float* side, const float* taps,
                      bool pairs, const SecondOrderSection* section);
  // Up to four order-10 recurrences side by side (count 1..4), with the same optional side sums.
  void (*synthesisLanes)(const FilterLane* lanes, int32_t count, int32_t n, int32_t update,
                         const float* sideIn, float* side, const float* taps, bool pairs);
  // AnalysisFilter of order 10.
  void (*analysisFilter10)(const float* a, const float* x, float* y, int32_t length);
  void (*convolve)(const float* x, const float* h, float* y, int32_t length);
  void (*backwardCorrelate)(const float* x, float* d, const float* h, int32_t length);
  // r[k] = sum over n = 0..length-1-k of y[n] y[n + k] for k = 0..order, ascending n from +0.
  void (*autocorrelate)(const float* y, int32_t length, int32_t order, float* r);
  void (*inverseSqrtPair)(double x0, double x1, double& y0, double& y1);
  // sums[j] = sum over n = 0..length-1 of sw[n] sw[n - top + j], j = 0..count-1, ascending n.
  void (*correlateLags)(const float* sw, int32_t length, int32_t top, int32_t count, double* sums);
  // NormalizedCorrelation of adaptive_codebook_search.h.
  void (*normalizedCorrelation)(const float* exc, const float* x, const float* h, int32_t lagLow,
                                int32_t lagHigh, float* corr);
  // UpdateTwoTrackEnergies of fcb_search_primitives.h.
  void (*twoTrackEnergies)(const float* hp, const float* filteredSum, int32_t tA, int32_t tB,
                           const float* sign, const float* halfEnergy, float* outA, float* outB);
  // SearchPulsePair of fcb_search_primitives.h.
  void (*searchPulsePair)(int32_t tA, float& corr, float& ener, int32_t& iOut, int32_t& jOut,
                          const float* dPrime, const float* est, const float* energyA,
                          const float* energyB, const float* pairCorr);
  // out[n] = float(double(out[n]) +- shape[n - m]) for n = m..47.
  void (*placePulse)(float* out, const float* shape, int32_t m, bool negative);
  // out[j] = sum over k = 0..19 of x[j + k] taps[k], ascending from +0, j = 0..n-1; outputs two
  // at a time only when pairs is set (out[j] is then no input of out[j + 1]).
  void (*interpolate20)(const float* x, float* out, const float* taps, int32_t n, bool pairs);
};

// The portable table, on every platform.
extern const KernelTable kReferenceKernels;

// The tables of this build that the processor can run, the reference first and the chosen one
// last; returns how many (1 to 3) were written to tables.
int32_t RunnableKernelTables(const KernelTable* tables[3]);

// The table chosen at load: the widest the processor runs.
extern const KernelTable* const kActiveKernels;

inline const KernelTable& Kernels() {
  return *kActiveKernels;
}

}  // namespace lowvox
