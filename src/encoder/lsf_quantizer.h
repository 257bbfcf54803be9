// LSF quantization: mean removal, MA prediction from the previous quantized residual, and a
// sequential search of the five split codebooks.
#pragma once

#include <cstdint>

#include "kernel/scratch_stack.h"

namespace lowvox {

// The split codebooks an LSF search uses: the mean vector (10), and for split j the entries
// codebooks[j][0 .. sizes[j]-1], each the quantized residual of elements 2j, 2j+1.
struct LsfCodeTables {
  const float* mean;
  const float (*const* codebooks)[2];
  const int32_t* sizes;
};

// The compiled tables as LsfCodeTables.
const LsfCodeTables& BuiltInLsfTables();

// The quantizer's view of lsp: f (10) holds the nine frequencies in Hz and then the tenth
// coefficient scaled to the frequencies' range; resonance as for QuantizeLsf.
void LsfQuantizerTarget(const float* lsp, float* f, int32_t& resonance);

// The split search of the target f (10) with the tables t: the five indices, the stabilized
// quantized vector q (10, f's domain) the decoder rebuilds, and the predictor memory update.
// Takes 10 floats of scratch.
void QuantizeLsfVector(ScratchStack& stack, const LsfCodeTables& t, float predictorMemory[10],
                       const float* f, uint32_t indices[5], float* q);

// Codes lsp into five split indices and the quantized LSP vector lspq the decoder rebuilds;
// predictorMemory (10 floats) is updated as the decoder updates its own. resonance = 1 when two
// adjacent unquantized frequencies are closer than 60 Hz. tables null means the built-in ones;
// target, when given, receives f of LsfQuantizerTarget. Takes 20 floats of scratch.
void QuantizeLsf(ScratchStack& stack, float predictorMemory[10], const float* lsp, float* lspq,
                 uint32_t indices[5], int32_t& resonance, const LsfCodeTables* tables = nullptr,
                 float* target = nullptr);

}  // namespace lowvox
