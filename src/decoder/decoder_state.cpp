#include "decoder/decoder_state.h"

#include <bit>
#include <cmath>

#include "kernel/gain_table.h"
#include "kernel/lsp.h"
#include "kernel/vector_ops.h"

namespace lowvox {

namespace {

bool AllFinite(const float* x, int32_t n) {
  // Infinities and NaN are the values with all exponent bits set; one pass without branches.
  uint32_t bad = 0;
  for (int32_t i = 0; i < n; ++i) {
    bad |= static_cast<uint32_t>((std::bit_cast<uint32_t>(x[i]) & 0x7F800000u) == 0x7F800000u);
  }
  return bad == 0;
}

// Zeroes x[0..n-1] unless every value is finite; true if it did.
bool ClearIfNonFinite(float* x, int32_t n) {
  if (AllFinite(x, n)) return false;
  ZeroVector(x, n);
  return true;
}

}  // namespace

void ResetDecoder(DecoderState& state) {
  state.lastMode = 0;
  state.attenuation = 0.0f;
  ResetPitchDecoder(state.pitch);
  CopyVector(kInitialLsp, state.previousLsp, kLspSize);
  ZeroVector(state.synthesisMemory, 10);
  ZeroVector(state.excitationHistory, kExcitationHistory);
  ZeroVector(state.outputFilterInput, 2);
  ZeroVector(state.outputFilterOutput, 2);
  ResetLsfDecoder(state.lsf);
  ResetGainDecoder(state.gain);
  ResetPostfilter(state.postfilter);
  ResetEnhancer(state.enhancer);
}

int16_t NextRandom(uint16_t& randomState) {
  randomState = static_cast<uint16_t>(randomState * 31821u + 13849u);
  return static_cast<int16_t>(randomState);
}

bool ClearNonFiniteSynthesisMemories(DecoderState& state) {
  bool cleared = ClearIfNonFinite(state.excitationHistory, kExcitationHistory);
  cleared |= ClearIfNonFinite(state.synthesisMemory, 10);
  // The gains and the attenuation factor stay finite by construction (bounded tables, floored
  // energies); they are checked all the same so that no path can keep the decoder broken.
  if (!AllFinite(state.gain.predictorMemory, 4)) {
    for (float& u : state.gain.predictorMemory) u = kGainMemoryReset;
    cleared = true;
  }
  cleared |= ClearIfNonFinite(&state.gain.lastGp, 1);
  cleared |= ClearIfNonFinite(&state.gain.lastGc, 1);
  cleared |= ClearIfNonFinite(&state.attenuation, 1);
  return cleared;
}

bool ClearNonFiniteOutputMemories(DecoderState& state) {
  bool cleared = false;
  // The high-pass section's input and output memories feed each other: clear both together.
  if (!AllFinite(state.outputFilterInput, 2) || !AllFinite(state.outputFilterOutput, 2)) {
    ZeroVector(state.outputFilterInput, 2);
    ZeroVector(state.outputFilterOutput, 2);
    cleared = true;
  }
  // The postfilter's memories feed each other (and its gain follows them): restart it as a whole.
  // A decoder without the postfilter never runs it, so its memories keep their reset values.
  if (state.postfilterOn && !PostfilterIsFinite(state.postfilter)) {
    ResetPostfilter(state.postfilter);
    cleared = true;
  }
  if (state.enhancerOn && !EnhancerIsFinite(state.enhancer)) {
    ResetEnhancer(state.enhancer);
    cleared = true;
  }
  return cleared;
}

bool ClearNonFiniteMemories(DecoderState& state) {
  const bool synthesis = ClearNonFiniteSynthesisMemories(state);
  return ClearNonFiniteOutputMemories(state) || synthesis;
}

}  // namespace lowvox
