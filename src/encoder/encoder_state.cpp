/*
 * Sets an encoder's frame-to-frame memories to their start values; run it before the first
 * EncodeFrame, which reads these histories before updating them.
 */
#include "encoder/encoder_state.h"

#include "kernel/gain_table.h"
#include "kernel/lsp.h"
#include "kernel/vector_ops.h"

namespace lowvox {

void ResetEncoder(EncoderState& state) {
  // The first frame interpolates its subframe filters from these two vectors, so zeros would not
  // do.
  CopyVector(kInitialLsp, state.previousLsp, kLspSize);
  CopyVector(kInitialLsp, state.previousQuantizedLsp, kLspSize);
  ZeroVector(state.speechHistory, kSpeechHistory);
  ZeroVector(state.preprocessInput, 2);
  ZeroVector(state.excitationHistory, kEncoderExcitationHistory);
  ZeroVector(state.errorMemory, 10);
  ZeroVector(state.weightedSpeechHistory, kWeightedSpeechHistory);
  ZeroVector(state.synthesisMemory, 10);
  ZeroVector(state.weightingMemory, 10);
  ZeroVector(state.targetFilterMemory, 10);
  ZeroVector(state.lsfPredictorMemory, 10);
  // The memory is in dB: zero would mean a factor of 1, while -14 dB is about 0.2.
  for (float& u : state.gainPredictorMemory) u = kGainMemoryReset;
}

}  // namespace lowvox
