// State of one encoder: everything that carries from frame to frame.
#pragma once

#include <cstdint>

namespace lowvox {

struct EncoderState {
  float speechHistory[130];           // newest 130 pre-processed samples, oldest first
  float preprocessInput[2];           // last two raw input samples, newest first
  float previousLsp[10];              // unquantized LSP vector of the previous frame
  float previousQuantizedLsp[10];     // quantized LSP vector of the previous frame
  float weightingMemory[10];          // 1/A(z/0.6) memory of the frame-level weighting
  float weightedSpeechHistory[143];   // newest 143 weighted speech samples
  float lsfPredictorMemory[10];       // quantized LSF residual of the previous frame
  float excitationHistory[154];       // newest 154 excitation samples, oldest first
  float errorMemory[10];              // last 10 samples of speech minus synthesized speech
  float targetFilterMemory[10];       // 1/A(z/0.6) memory of the target computation
  float synthesisMemory[10];          // last 10 synthesized speech samples
  float gainPredictorMemory[4];       // 20 log10(gamma) of the last four subframes (dB)
};

void ResetEncoder(EncoderState& state);

}  // namespace lowvox
