// The functions behind the kernel tables (kernel_table.h), by instruction set, for the files that
// build the tables and for the wider tiers, which hand the last outputs of a kernel (fewer than a
// register holds) to a narrower tier's form that starts at a given output. Not for callers of
// the kernels: they go through Kernels().
#pragma once

#include <cstdint>

namespace lowvox {

struct FilterLane;
struct KernelTable;
struct SecondOrderSection;

// The portable definitions (src/kernel/*.cpp).
namespace reference {
void Synthesis10(const float* a, const float* x, float* y, int32_t n, float* mem, int32_t update,
                 const float* sideIn, float* side, const float* taps, bool pairs,
                 const SecondOrderSection* section);
void SynthesisLanes(const FilterLane* lanes, int32_t count, int32_t n, int32_t update,
                    const float* sideIn, float* side, const float* taps, bool pairs);
void AnalysisFilter10From(const float* a, const float* x, float* y, int32_t from, int32_t length);
void AnalysisFilter10(const float* a, const float* x, float* y, int32_t length);
void ConvolveFrom(const float* x, const float* h, float* y, int32_t from, int32_t length);
void Convolve(const float* x, const float* h, float* y, int32_t length);
void BackwardCorrelateFrom(const float* x, float* d, const float* h, int32_t from, int32_t length);
void BackwardCorrelate(const float* x, float* d, const float* h, int32_t length);
void AutocorrelateFrom(const float* y, int32_t length, int32_t from, int32_t order, float* r);
void Autocorrelate(const float* y, int32_t length, int32_t order, float* r);
void InverseSqrtPair(double x0, double x1, double& y0, double& y1);
void CorrelateLagsFrom(const float* sw, int32_t length, int32_t top, int32_t from, int32_t count,
                       double* sums);
void CorrelateLags(const float* sw, int32_t length, int32_t top, int32_t count, double* sums);
// From lag `from` on, y holding that lag's filtered vector (overwritten).
void NormalizedCorrelationFrom(const float* exc, const float* x, const float* h, int32_t lagLow,
                               int32_t from, int32_t lagHigh, float* y, float* corr);
void NormalizedCorrelation(const float* exc, const float* x, const float* h, int32_t lagLow,
                           int32_t lagHigh, float* corr);
void TwoTrackEnergies(const float* hp, const float* filteredSum, int32_t tA, int32_t tB,
                      const float* sign, const float* halfEnergy, float* outA, float* outB);
void SearchPulsePair(int32_t tA, float& corr, float& ener, int32_t& iOut, int32_t& jOut,
                     const float* dPrime, const float* est, const float* energyA,
                     const float* energyB, const float* pairCorr);
void PlacePulseFrom(float* out, const float* shape, int32_t m, bool negative, int32_t from);
void PlacePulse(float* out, const float* shape, int32_t m, bool negative);
void Interpolate20From(const float* x, float* out, const float* taps, int32_t from, int32_t n);
void Interpolate20(const float* x, float* out, const float* taps, int32_t n, bool pairs);
}  // namespace reference

// Two-lane double precision (src/kernel/x86/*_sse2.cpp); the From forms take the last outputs of
// the AVX tier.
namespace sse2 {
void Synthesis10(const float* a, const float* x, float* y, int32_t n, float* mem, int32_t update,
                 const float* sideIn, float* side, const float* taps, bool pairs,
                 const SecondOrderSection* section);
void AnalysisFilter10(const float* a, const float* x, float* y, int32_t length);
void ConvolveFrom(const float* x, const float* h, float* y, int32_t from, int32_t length);
void BackwardCorrelateFrom(const float* x, float* d, const float* h, int32_t from, int32_t length);
void AutocorrelateFrom(const float* y, int32_t length, int32_t from, int32_t order, float* r);
void InverseSqrtPair(double x0, double x1, double& y0, double& y1);
void CorrelateLagsFrom(const float* sw, int32_t length, int32_t top, int32_t from, int32_t count,
                       double* sums);
void NormalizedCorrelationFrom(const float* exc, const float* x, const float* h, int32_t lagLow,
                               int32_t from, int32_t lagHigh, float* y, float* corr);
void SynthesisLanes(const FilterLane* lanes, int32_t count, int32_t n, int32_t update,
                    const float* sideIn, float* side, const float* taps, bool pairs);
void Convolve(const float* x, const float* h, float* y, int32_t length);
void BackwardCorrelate(const float* x, float* d, const float* h, int32_t length);
void Autocorrelate(const float* y, int32_t length, int32_t order, float* r);
void CorrelateLags(const float* sw, int32_t length, int32_t top, int32_t count, double* sums);
void NormalizedCorrelation(const float* exc, const float* x, const float* h, int32_t lagLow,
                           int32_t lagHigh, float* corr);
void TwoTrackEnergies(const float* hp, const float* filteredSum, int32_t tA, int32_t tB,
                      const float* sign, const float* halfEnergy, float* outA, float* outB);
void PlacePulse(float* out, const float* shape, int32_t m, bool negative);
void Interpolate20(const float* x, float* out, const float* taps, int32_t n, bool pairs);
}  // namespace sse2

// Four-lane double precision (src/kernel/x86/*_avx.cpp): a helper shared by two AVX kernels.
namespace avx {
void Convolve(const float* x, const float* h, float* y, int32_t length);
// d[n] = sum over k = 0..length-1-n of xd[n + k] hd[k] in double, ascending k from +0, for the
// outputs of whole blocks of four (xd, hd: the inputs widened to double); returns the first
// output not formed.
int32_t BackwardCorrelateBlocks(const double* xd, const double* hd, double* d, int32_t length);
void SynthesisLanes(const FilterLane* lanes, int32_t count, int32_t n, int32_t update,
                    const float* sideIn, float* side, const float* taps, bool pairs);
void BackwardCorrelate(const float* x, float* d, const float* h, int32_t length);
void Autocorrelate(const float* y, int32_t length, int32_t order, float* r);
void CorrelateLags(const float* sw, int32_t length, int32_t top, int32_t count, double* sums);
void NormalizedCorrelation(const float* exc, const float* x, const float* h, int32_t lagLow,
                           int32_t lagHigh, float* corr);
void TwoTrackEnergies(const float* hp, const float* filteredSum, int32_t tA, int32_t tB,
                      const float* sign, const float* halfEnergy, float* outA, float* outB);
void SearchPulsePair(int32_t tA, float& corr, float& ener, int32_t& iOut, int32_t& jOut,
                     const float* dPrime, const float* est, const float* energyA,
                     const float* energyB, const float* pairCorr);
}  // namespace avx

// The two x86 tables (src/kernel/x86/x86_kernel_tables.cpp), in builds with LOWVOX_X86_KERNELS.
extern const KernelTable kSse2Kernels;
extern const KernelTable kAvxKernels;

}  // namespace lowvox
