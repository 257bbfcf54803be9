// The functions behind the kernel tables (kernel_table.h), by instruction set: for the files that
// build the tables, and for the wider tiers, which hand their last outputs to a narrower tier's
// form. Not for callers of the kernels: they go through Kernels().
#pragma once

#include <cstdint>

#include "kernel/kernel_table.h"

// The WebAssembly tier: in builds for WebAssembly with its 128-bit SIMD (-msimd128). Such a
// module loads only where the engine runs SIMD, so the tier needs no test at load.
#if defined(__wasm_simd128__)
#define LOWVOX_WASM_KERNELS 1
#endif

// Every kernel's form in one tier. A tier defines the forms it has; the tables take a narrower
// tier's form for the rest.
#define LOWVOX_KERNEL_FORMS                          \
  Synthesis10Fn Synthesis10;                         \
  SynthesisLanesFn SynthesisLanes;                   \
  AnalysisFilter10Fn AnalysisFilter10;               \
  ConvolveFn Convolve;                               \
  BackwardCorrelateFn BackwardCorrelate;             \
  AutocorrelateFn Autocorrelate;                     \
  InverseSqrtPairFn InverseSqrtPair;                 \
  CorrelateLagsFn CorrelateLags;                     \
  NormalizedCorrelationFn NormalizedCorrelation;     \
  TwoTrackEnergiesFn TwoTrackEnergies;               \
  SearchPulsePairFn SearchPulsePair;                 \
  PlacePulseFn PlacePulse;                           \
  Interpolate20Fn Interpolate20;                     \
  MatrixVectorFn MatrixVector;                       \
  PoleZero10Fn PoleZero10;                           \
  WindowEnergiesFn WindowEnergies;                   \
  GainControlFn GainControl;                         \
  ToPcmFn ToPcm;                                     \
  LongTermSumsFn LongTermSums;                       \
  SynthesisBesidePoleZeroFn SynthesisBesidePoleZero; \
  SynthesisLanesThenSectionFn SynthesisLanesThenSection;

namespace lowvox {

// The portable definitions (src/kernel/*.cpp).
namespace reference {
LOWVOX_KERNEL_FORMS
}  // namespace reference

// Two-lane double precision (src/kernel/x86/*_sse2.cpp).
namespace sse2 {
LOWVOX_KERNEL_FORMS
}  // namespace sse2

// Four-lane double precision (src/kernel/x86/*_avx.cpp).
namespace avx {
LOWVOX_KERNEL_FORMS
}  // namespace avx

// Two-lane double precision in WebAssembly's SIMD (src/kernel/wasm/*_simd128.cpp).
namespace wasm {
LOWVOX_KERNEL_FORMS
}  // namespace wasm

// The two x86 tables (src/kernel/x86/x86_kernel_tables.cpp), in builds with LOWVOX_X86_KERNELS.
extern const KernelTable kSse2Kernels;
extern const KernelTable kAvxKernels;

// The WebAssembly table (src/kernel/wasm/wasm_kernel_table.cpp), in builds with
// LOWVOX_WASM_KERNELS.
extern const KernelTable kWasmKernels;

}  // namespace lowvox

// The encoder's search kernels in every tier.
#define LOWVOX_ENCODER_KERNEL_FORMS            \
  PairCorrelationsFn PairCorrelations;         \
  SinglePulseEnergiesFn SinglePulseEnergies;   \
  NearestSplitEntryFn NearestSplitEntry;       \
  SearchGainWindowFn SearchGainWindow;         \
  PreselectFn Preselect;                       \
  ChebyshevPointsFn ChebyshevPoints;          \
  SubframeTargetFn SubframeTarget;

namespace lowvox {
namespace reference {
LOWVOX_ENCODER_KERNEL_FORMS
}  // namespace reference
namespace sse2 {
LOWVOX_ENCODER_KERNEL_FORMS
}  // namespace sse2
namespace avx {
LOWVOX_ENCODER_KERNEL_FORMS
}  // namespace avx
namespace wasm {
LOWVOX_ENCODER_KERNEL_FORMS
}  // namespace wasm
}  // namespace lowvox
