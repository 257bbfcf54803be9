// The SSE2 and AVX kernel tables (kernel_table.h). A kernel without a form of its own in a tier
// takes the narrower tier's. This file is compiled with the library's common flags: it holds data
// only.
#include "kernel/kernel_table.h"

#if defined(LOWVOX_X86_KERNELS)

#include "kernel/kernel_tiers.h"

namespace lowvox {

// In the order of KernelTable's members.
const KernelTable kSse2Kernels = {"sse2",
                                  sse2::Synthesis10,
                                  sse2::SynthesisLanes,
                                  sse2::AnalysisFilter10,
                                  sse2::Convolve,
                                  sse2::BackwardCorrelate,
                                  sse2::Autocorrelate,
                                  sse2::InverseSqrtPair,
                                  sse2::CorrelateLags,
                                  sse2::NormalizedCorrelation,
                                  sse2::TwoTrackEnergies,
                                  reference::SearchPulsePair,
                                  sse2::PlacePulse,
                                  sse2::Interpolate20,
                                  sse2::MatrixVector,
                                  // The encoder's searches.
                                  sse2::PairCorrelations,
                                  sse2::SinglePulseEnergies,
                                  sse2::NearestSplitEntry,
                                  sse2::SearchGainWindow,
                                  sse2::Preselect,
                                  sse2::ChebyshevPoints,
                                  // The decoder's postfilter and output conversion.
                                  sse2::PoleZero10,
                                  sse2::WindowEnergies,
                                  reference::GainControl,
                                  sse2::ToPcm,
                                  sse2::LongTermSums,
                                  sse2::SynthesisBesidePoleZero,
                                  sse2::SynthesisLanesThenSection,
                                  // The encoder's subframe filters.
                                  sse2::SubframeTarget};

// Entries are matched to KernelTable's members by position alone, so an entry added, removed or
// moved there must change at the same place here and in kSse2Kernels; two neighbours of the same
// signature would swap without a compile error. Three slots hold the SSE2 functions,
// InverseSqrtPair, PlacePulse and Preselect, which any processor with AVX can also run.
// SearchPulsePair and GainControl, which the SSE2 table takes from the reference, have AVX forms
// here. Naming a function only stores its address, so the table may exist on a processor without
// AVX as long as its avx entries are not called.
const KernelTable kAvxKernels = {"avx",
                                 avx::Synthesis10,
                                 avx::SynthesisLanes,
                                 avx::AnalysisFilter10,
                                 avx::Convolve,
                                 avx::BackwardCorrelate,
                                 avx::Autocorrelate,
                                 sse2::InverseSqrtPair,
                                 avx::CorrelateLags,
                                 avx::NormalizedCorrelation,
                                 avx::TwoTrackEnergies,
                                 avx::SearchPulsePair,
                                 sse2::PlacePulse,
                                 avx::Interpolate20,
                                 avx::MatrixVector,
                                 // The encoder's searches.
                                 avx::PairCorrelations,
                                 avx::SinglePulseEnergies,
                                 avx::NearestSplitEntry,
                                 avx::SearchGainWindow,
                                 sse2::Preselect,
                                 avx::ChebyshevPoints,
                                 // The decoder's postfilter and output conversion.
                                 avx::PoleZero10,
                                 avx::WindowEnergies,
                                 avx::GainControl,
                                 avx::ToPcm,
                                 avx::LongTermSums,
                                 avx::SynthesisBesidePoleZero,
                                 avx::SynthesisLanesThenSection,
                                 // The encoder's subframe filters.
                                 avx::SubframeTarget};

}  // namespace lowvox

#endif  // LOWVOX_X86_KERNELS
