// LSF quantization: mean removal, MA prediction from the previous quantized residual, and a
// sequential search of the five split codebooks.
#pragma once

#include <cstdint>

#include "kernel/scratch_stack.h"

namespace lowvox {

// Codes lsp into five split indices and the quantized LSP vector lspq the decoder rebuilds;
// predictorMemory (10 floats) is updated as the decoder updates its own. resonance = 1 when two
// adjacent unquantized frequencies are closer than 60 Hz. Takes 20 floats of scratch.
void QuantizeLsf(ScratchStack& stack, float predictorMemory[10], const float* lsp, float* lspq,
                 uint32_t indices[5], int32_t& resonance);

}  // namespace lowvox
