// State of one encoder: everything that carries from frame to frame.
#pragma once

#include <cstdint>

namespace lowvox {

inline constexpr int32_t kSpeechHistory = 130;          // pre-processed samples kept
inline constexpr int32_t kWeightedSpeechHistory = 143;  // weighted samples kept (longest lag)
inline constexpr int32_t kEncoderExcitationHistory = 154;

struct EncoderState {
  float speechHistory[kSpeechHistory];  // newest pre-processed samples, oldest first
  float preprocessInput[2];             // last two raw input samples, newest first
  float previousLsp[10];                // unquantized LSP vector of the previous frame
  float previousQuantizedLsp[10];       // quantized LSP vector of the previous frame
  float weightingMemory[10];            // 1/A(z/0.6) memory of the frame-level weighting
  float weightedSpeechHistory[kWeightedSpeechHistory];  // newest weighted speech samples
  float lsfPredictorMemory[10];                         // quantized LSF residual, last frame
  float excitationHistory[kEncoderExcitationHistory];   // newest excitation, oldest first
  float errorMemory[10];         // last 10 samples of speech minus synthesized speech
  float targetFilterMemory[10];  // 1/A(z/0.6) memory of the target computation
  // Last 10 synthesized speech samples, oldest first. The fast level takes its coding error from
  // the excitation's zero-state response instead and leaves these at their start values; the
  // level is fixed for an encoder's life.
  float synthesisMemory[10];
  float gainPredictorMemory[4];  // 20 log10(gamma) of the last 4 subframes, newest first (dB)
};

// Every member to its initial value: both previous LSP vectors the initial LSP vector, the gain
// predictor memory -14 dB, everything else 0. Independent of the flavor.
void ResetEncoder(EncoderState& state);

}  // namespace lowvox
