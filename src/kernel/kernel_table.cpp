#include "kernel/kernel_table.h"

#include "kernel/kernel_tiers.h"

namespace lowvox {

// In the order of KernelTable's members.
const KernelTable kReferenceKernels = {"reference",
                                       reference::Synthesis10,
                                       reference::SynthesisLanes,
                                       reference::AnalysisFilter10,
                                       reference::Convolve,
                                       reference::BackwardCorrelate,
                                       reference::Autocorrelate,
                                       reference::InverseSqrtPair,
                                       reference::CorrelateLags,
                                       reference::NormalizedCorrelation,
                                       reference::TwoTrackEnergies,
                                       reference::SearchPulsePair,
                                       reference::PlacePulse,
                                       reference::Interpolate20,
                                       reference::MatrixVector,
                                       // The encoder's searches.
                                       reference::PairCorrelations,
                                       reference::SinglePulseEnergies,
                                       reference::NearestSplitEntry,
                                       reference::SearchGainWindow,
                                       reference::Preselect,
                                       reference::ChebyshevPoints,
                                       // The decoder's postfilter and output conversion.
                                       reference::PoleZero10,
                                       reference::WindowEnergies,
                                       reference::GainControl,
                                       reference::ToPcm,
                                       reference::LongTermSums,
                                       reference::SynthesisBesidePoleZero,
                                       reference::SynthesisLanesThenSection,
                                       // The encoder's subframe filters.
                                       reference::SubframeTarget};

namespace {

#if defined(LOWVOX_X86_KERNELS)
// Whether the processor runs AVX code: the instruction set and the operating system's saving of
// the wide registers (the compiler's check reads both).
bool ProcessorHasAvx() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx") != 0;
}
#endif

const KernelTable* ChooseKernels() {
#if defined(LOWVOX_X86_KERNELS)
  // SSE2 is part of every x86 target this build compiles for.
  return ProcessorHasAvx() ? &kAvxKernels : &kSse2Kernels;
#elif defined(LOWVOX_WASM_KERNELS)
  return &kWasmKernels;
#else
  return &kReferenceKernels;
#endif
}

}  // namespace

int32_t RunnableKernelTables(const KernelTable* tables[3]) {
  int32_t count = 0;
  tables[count++] = &kReferenceKernels;
#if defined(LOWVOX_X86_KERNELS)
  tables[count++] = &kSse2Kernels;
  if (ProcessorHasAvx()) tables[count++] = &kAvxKernels;
#elif defined(LOWVOX_WASM_KERNELS)
  tables[count++] = &kWasmKernels;
#endif
  return count;
}

// Chosen while the library loads, before any codec object exists. No initializer of a static
// object in this library codes audio, so none runs before this one.
const KernelTable* const kActiveKernels = ChooseKernels();

}  // namespace lowvox
