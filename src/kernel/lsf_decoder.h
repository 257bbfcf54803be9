// LSF dequantizer: mean + first-order moving-average prediction + split codebook residual.
#pragma once

#include <cstdint>

namespace lowvox {

struct LsfDecoderState {
  float previousLsf[10];      // last frame's LSF vector after stabilization (Hz, 650 a[10])
  float predictorMemory[10];  // last frame's residual, before stabilization
};

void ResetLsfDecoder(LsfDecoderState& state);

// Decodes the five split indices of a frame into its LSP vector (10 floats). For a lost frame
// (lostFlag = 1) the indices are those of the next good frame and the vector is placed halfway
// between the previous frame and that frame.
void DecodeLsf(LsfDecoderState& state, const uint32_t indices[5], float* lsp, int32_t lostFlag);

}  // namespace lowvox
