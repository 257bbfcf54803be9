// The vectorized kernels of the codec, one table of functions per instruction set: the portable
// reference (compiled on every platform, the definition of each result), on x86 builds by GCC or
// Clang an SSE2 and an AVX table built from src/kernel/x86/, each file compiled with its own
// instruction-set flags, and in WebAssembly builds with SIMD a table built from src/kernel/wasm/.
// Every entry of every table gives the same bits as the reference: the vector forms put
// independent sums side by side, one per lane, and add each sum's terms in the reference order,
// without fused multiply-adds.
//
// The table the codec runs is chosen once, when the library is loaded, from what the processor
// supports (in WebAssembly, from what the module was built for); callers reach it through
// Kernels(). No kernel call tests the processor again.
#pragma once

#include <cstdint>

namespace lowvox {

struct FilterLane;
struct SecondOrderSection;

// The kernels' forms. Those with a `from` argument form their outputs from that one on (0 for
// all); a wider tier hands the last outputs of a kernel, fewer than its registers hold, to a
// narrower tier's form that way.

// The order-10 recurrence y = x / A(z) from mem (oldest first; rewritten when update != 0),
// optionally with the FIR-20 side sums (sideIn != null; side outputs two at a time only when
// pairs is set) and a second-order section on its outputs (section != null). See
// SynthesisFilterWithFir20 in lp_filters.h.
using Synthesis10Fn = void(const float* a, const float* x, float* y, int32_t n, float* mem,
                           int32_t update, const float* sideIn, float* side, const float* taps,
                           bool pairs, const SecondOrderSection* section);
// Up to four order-10 recurrences side by side (count 1..4), with the same optional side sums.
using SynthesisLanesFn = void(const FilterLane* lanes, int32_t count, int32_t n, int32_t update,
                              const float* sideIn, float* side, const float* taps, bool pairs);
// AnalysisFilter of order 10.
using AnalysisFilter10Fn = void(const float* a, const float* x, float* y, int32_t from,
                                int32_t length);
using ConvolveFn = void(const float* x, const float* h, float* y, int32_t from, int32_t length);
using BackwardCorrelateFn = void(const float* x, float* d, const float* h, int32_t from,
                                 int32_t length);
// r[k] = sum over n = 0..length-1-k of y[n] y[n + k] for k = from..order, ascending n from +0.
using AutocorrelateFn = void(const float* y, int32_t length, int32_t from, int32_t order, float* r);
using InverseSqrtPairFn = void(double x0, double x1, double& y0, double& y1);
// sums[j] = sum over n = 0..length-1 of sw[n] sw[n - top + j], j = from..count-1, ascending n.
using CorrelateLagsFn = void(const float* sw, int32_t length, int32_t top, int32_t from,
                             int32_t count, double* sums);
// NormalizedCorrelation of adaptive_codebook_search.h for the lags from..lagHigh, y holding the
// filtered vector of lag `from` on entry (overwritten).
using NormalizedCorrelationFn = void(const float* exc, const float* x, const float* h,
                                     int32_t lagLow, int32_t from, int32_t lagHigh, float* y,
                                     float* corr);
// UpdateTwoTrackEnergies of fcb_search_primitives.h.
using TwoTrackEnergiesFn = void(const float* hp, const float* filteredSum, int32_t tA, int32_t tB,
                                const float* sign, const float* halfEnergy, float* outA,
                                float* outB);
// SearchPulsePair of fcb_search_primitives.h.
using SearchPulsePairFn = void(int32_t tA, float& corr, float& ener, int32_t& iOut, int32_t& jOut,
                               const float* dPrime, const float* est, const float* energyA,
                               const float* energyB, const float* pairCorr);
// out[n] = float(double(out[n]) +- shape[n - m]) for n = from..47 (from >= m).
using PlacePulseFn = void(float* out, const float* shape, int32_t m, bool negative, int32_t from);
// out[j] = sum over k = 0..19 of x[j + k] taps[k], ascending from +0, j = from..n-1; outputs two
// at a time only when pairs is set (out[j] is then no input of out[j + 1]).
using Interpolate20Fn = void(const float* x, float* out, const float* taps, int32_t from, int32_t n,
                             bool pairs);
// The products of a network layer: sums[i] = bias[i] (+0 when bias is null) + the sum over
// j = 0..inputs-1 of w[i inputs + j] in[j], in double, ascending j, for the rows i = from..rows-1
// (w holds the rows one after another, `inputs` floats each).
using MatrixVectorFn = void(const float* w, const float* bias, const float* in, int32_t inputs,
                            int32_t rows, int32_t from, double* sums);

// The fixed-codebook search's tables (see fcb_search_primitives.h). The pair slots of the 48
// positions: slot 256 t + 16 u + v joins position 3u + t with 3v + (t+1) mod 3.
// The running sums of the pair correlations: for each distance L = 1..47 not a multiple of 3 the
// sum over k = 0..47-b of hp[k] hp[k + L] in double, ascending k from +0, taken as the later
// position b runs down from 47 to L; the prefix at b belongs to the pair (b - L, b). pairCorr
// (768) receives every pair's sum times the signs of its two positions, rounded to float;
// pairSums (768 doubles in 1536 floats, moved in bytewise; may be null) the same signed products
// unrounded.
using PairCorrelationsFn = void(const float* hp, const float* sign, float* pairCorr,
                                float* pairSums);
// The energy terms of track t beside a single pulse at p (another track), from the signed sums
// PairCorrelations left in pairSums: out[q] = float(halfEnergy[16 t + q] + the signed sum of the
// pair (p, 3q + t)), q = 0..15.
using SinglePulseEnergiesFn = void(const float* pairSums, const float* halfEnergy, int32_t p,
                                   int32_t t, float* out);
// The LSF quantizer's split search: the entry e of codebook (size entries, 2 floats each) nearest
// to (r0, r1) by d = (r0 - c0)^2 + (r1 - c1)^2 in double, scanned from entry 0 with best = FLT_MAX:
// an entry wins when d < best, and best becomes d rounded to float. 0 when none wins.
using NearestSplitEntryFn = int32_t(const float (*codebook)[2], int32_t size, float r0, float r1);
// The gain quantizer's window: the entry j = start..start+count-1 of table with the least error
//   gp (G0 gp + G4 gc + G1) + gc (G2 gc + G3),  gp = table[j][0], gc = float(table[j][1] predicted),
// in double, scanned upwards with best = FLT_MAX: an entry wins when its error < best, and best
// becomes the error rounded to float. start when none wins.
using SearchGainWindowFn = int32_t(const float (*table)[2], int32_t start, int32_t count,
                                   float predicted, const float* G);
// PreselectCandidates of fcb_search_primitives.h: n times the first largest value of track t
// (positions t, t + 3, ..., scanned upwards, a strictly greater value replacing the running
// maximum) is overwritten with mark and its position appended to picked (may be null).
using PreselectFn = void(float* est, int32_t t, int32_t n, float mark, int32_t* picked);
// The LPC to LSP root search's polynomial values: y[i] = EvaluateChebyshev(x[i], c, m) of
// lpc_to_lsp.h (each step of the recurrence rounded to float), i = 0..count-1.
using ChebyshevPointsFn = void(const float* x, int32_t count, const float* c, int32_t m, float* y);

// The postfilter's kernels.
// The postfilter's gain control over n samples: g = float(keep g + move target) from g = *gain
// (left at the last), one step per sample, out[i] = float(w[i] g); then through section when it
// is given (SecondOrderFilter on the outputs as they are formed, its memories rewritten). w and
// out may be the same array.
struct GainControlJob {
  const float* w;
  float* out;
  float* gain;
  double keep, move, target;
  const SecondOrderSection* section;
};
using GainControlFn = void(const GainControlJob& job, int32_t n);
// The pole-zero filter y = N(z) / D(z) x of order 10 over n samples: y[t] = x[t] + the sum over
// j = 1..10 of num[j] x[t - j], then minus den[j] y[t - j] for j = 1..10, in double, every term
// in ascending j in that one sum. Reads the 10 inputs in front of x; mem holds the 10 past
// outputs oldest first and is rewritten with the newest. x and y must not overlap.
// With impulse (n >= kPostfilterImpulseLength then), also the first 20 samples of the impulse
// response of N(z) / D(z): the outputs of Synthesis10 with den from a zero memory on the inputs
// num[0..10], then zeros. With side, also the gain control of another n samples (whose arrays
// are none of these), in the same loop: independent recurrences that share its latency.
inline constexpr int32_t kPostfilterImpulseLength = 20;
struct PoleZeroJob {
  const float* num;
  const float* den;
  const float* x;
  float* y;
  float* mem;
  float* impulse;
  const GainControlJob* side;
};
using PoleZero10Fn = void(const PoleZeroJob& job, int32_t n);
// Synthesis10 with update on and without a section (its FIR-20 side sums when sideIn is not
// null), with a PoleZero10 job of the same n run in the same loop; no array of one is an array
// of the other.
using SynthesisBesidePoleZeroFn = void(const float* a, const float* x, float* y, int32_t n,
                                       float* mem, const float* sideIn, float* side,
                                       const float* taps, bool pairs, const PoleZeroJob& job);
// SynthesisLanes whose last lane's outputs also pass a second-order section in the same loop:
// that lane's y receives the section's outputs (SecondOrderFilter on the recurrence's outputs,
// the section's memories rewritten) while its memory keeps the recurrence's, as Synthesis10
// with a section.
using SynthesisLanesThenSectionFn = void(const FilterLane* lanes, int32_t count, int32_t n,
                                         int32_t update, const float* sideIn, float* side,
                                         const float* taps, bool pairs,
                                         const SecondOrderSection& section);
// e[j] = sum over n = 0..length-1 of s[j + n]^2, ascending n from +0, for j = from..count-1: the
// energies of neighbouring windows of one signal.
using WindowEnergiesFn = void(const float* s, int32_t length, int32_t from, int32_t count,
                              double* e);
// The long-term postfilter's sums over n = 0..length-1, each ascending in n from +0:
// corr[j] = sum of x[n] x[n - top + j] and delayed[j] = sum of x[n - top + j]^2 for
// j = 0..count-1 (count 1..3, top >= count), and *energy = sum of x[n]^2.
using LongTermSumsFn = void(const float* x, int32_t length, int32_t top, int32_t count,
                            double* corr, double* delayed, double* energy);

// The encoder's subframe target and impulse response: four order-10 recurrences over the
// kSubframeLength samples of a subframe, each as Synthesis10 without update (its memory only
// read) and every sum in the same order:
//   e = res / Aq(z) from the ten past error samples e[-10..-1];
//   h' = h / Aq(z) from rest, h holding the weighted numerator and zeros on entry;
//   x = the order-10 analysis filter wN on e (AnalysisFilter10, reading e[-10..-1]), then
//       x / wD(z) from targetMemory (10 past outputs, oldest first);
//   h = h' / wD(z) from rest;
//   and, when hAq is not null, hAq' = hAq / Aq(z) from rest, in place (given the unit impulse,
//   the impulse response of 1/Aq(z) alone).
// res, e, x, h and hAq are separate arrays of kSubframeLength floats (e with its ten in front).
struct SubframeTargetJob {
  const float* aq;
  const float* wN;
  const float* wD;
  const float* res;
  float* e;
  const float* targetMemory;
  float* x;
  float* h;
  float* hAq = nullptr;
};
using SubframeTargetFn = void(const SubframeTargetJob& job);

// The decoder's output conversion: pcm[i] = float x[i] + 0.5 in double, truncated toward zero
// and clipped to -32768..32767; NaN gives 0.
using ToPcmFn = void(const float* x, int16_t* pcm, int32_t n);

struct KernelTable {
  const char* name;  // "reference", "sse2", "avx", "wasm"
  Synthesis10Fn* synthesis10;
  SynthesisLanesFn* synthesisLanes;
  AnalysisFilter10Fn* analysisFilter10;
  ConvolveFn* convolve;
  BackwardCorrelateFn* backwardCorrelate;
  AutocorrelateFn* autocorrelate;
  InverseSqrtPairFn* inverseSqrtPair;
  CorrelateLagsFn* correlateLags;
  NormalizedCorrelationFn* normalizedCorrelation;
  TwoTrackEnergiesFn* twoTrackEnergies;
  SearchPulsePairFn* searchPulsePair;
  PlacePulseFn* placePulse;
  Interpolate20Fn* interpolate20;
  MatrixVectorFn* matrixVector;
  // The encoder's searches.
  PairCorrelationsFn* pairCorrelations;
  SinglePulseEnergiesFn* singlePulseEnergies;
  NearestSplitEntryFn* nearestSplitEntry;
  SearchGainWindowFn* searchGainWindow;
  PreselectFn* preselect;
  ChebyshevPointsFn* chebyshevPoints;

  // The decoder's: the postfilter's kernels and the output conversion.
  PoleZero10Fn* poleZero10;
  WindowEnergiesFn* windowEnergies;
  GainControlFn* gainControl;
  ToPcmFn* toPcm;
  LongTermSumsFn* longTermSums;
  SynthesisBesidePoleZeroFn* synthesisBesidePoleZero;
  SynthesisLanesThenSectionFn* synthesisLanesThenSection;

  // The encoder's subframe filters.
  SubframeTargetFn* subframeTarget;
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
