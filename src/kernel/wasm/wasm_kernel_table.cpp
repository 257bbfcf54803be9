// The WebAssembly kernel table (kernel_table.h). A kernel without a form of its own in this tier
// takes the reference form (the gain control, a serial recurrence, has one form in every tier).
#include "kernel/kernel_table.h"
#include "kernel/kernel_tiers.h"

#if defined(LOWVOX_WASM_KERNELS)

namespace lowvox {

// In the order of KernelTable's members.
const KernelTable kWasmKernels = {"wasm",
                                  wasm::Synthesis10,
                                  wasm::SynthesisLanes,
                                  wasm::AnalysisFilter10,
                                  wasm::Convolve,
                                  wasm::BackwardCorrelate,
                                  wasm::Autocorrelate,
                                  wasm::InverseSqrtPair,
                                  wasm::CorrelateLags,
                                  wasm::NormalizedCorrelation,
                                  wasm::TwoTrackEnergies,
                                  wasm::SearchPulsePair,
                                  wasm::PlacePulse,
                                  wasm::Interpolate20,
                                  wasm::MatrixVector,
                                  // The encoder's searches.
                                  wasm::PairCorrelations,
                                  wasm::SinglePulseEnergies,
                                  wasm::NearestSplitEntry,
                                  wasm::SearchGainWindow,
                                  wasm::Preselect,
                                  wasm::ChebyshevPoints,
                                  // The decoder's postfilter and output conversion.
                                  wasm::PoleZero10,
                                  wasm::WindowEnergies,
                                  reference::GainControl,
                                  wasm::ToPcm,
                                  wasm::LongTermSums,
                                  wasm::SynthesisBesidePoleZero,
                                  wasm::SynthesisLanesThenSection,
                                  // The encoder's subframe filters.
                                  wasm::SubframeTarget};

}  // namespace lowvox

#endif  // LOWVOX_WASM_KERNELS
