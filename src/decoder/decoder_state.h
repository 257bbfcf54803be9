// State of one decoder: everything that carries from frame to frame.
#pragma once

#include <cstdint>

#include "decoder/enhancer.h"
#include "decoder/postfilter.h"
#include "kernel/adaptive_codebook.h"
#include "kernel/gain_decoder.h"
#include "kernel/lsf_decoder.h"

namespace lowvox {

inline constexpr int32_t kExcitationHistory = 154;  // past excitation samples kept (oldest first)
inline constexpr uint16_t kRandomSeed = 21845;      // random state at creation, never reset

struct DecoderState {
  uint32_t lastMode;                            // mode of the last frame (0 after reset)
  float attenuation;                            // innovation attenuation factor S, 0..0.4
  PitchDecoderState pitch;                      // last lag in thirds and lost-frame lag steps
  float previousLsp[10];                        // LSP vector of the last frame
  float synthesisMemory[10];                    // 1/A(z) memory, oldest first
  float excitationHistory[kExcitationHistory];  // past excitation, oldest first
  float outputFilterInput[2];                   // output high-pass x[-1], x[-2]
  float outputFilterOutput[2];                  // output high-pass y[-1], y[-2]
  LsfDecoderState lsf;
  GainDecoderState gain;
  PostfilterState postfilter;          // memories of the optional postfilter
  EnhancerState enhancer;              // memories of the optional learned enhancement
  uint16_t randomState = kRandomSeed;  // lost-frame pulse indices; not touched by reset
  bool postfilterOn = false;           // postfilter the synthesis; set at creation, kept by reset
  bool enhancerOn = false;  // learned enhancement instead of the postfilter; likewise
};

// Every member except the random state and the postfilter choice to its initial value.
void ResetDecoder(DecoderState& state);

// x = (x * 31821 + 13849) mod 65536; returns x as a signed 16-bit value.
int16_t NextRandom(uint16_t& randomState);

// Clears every filter and excitation memory that holds an infinite or NaN value (a run of pitch
// gains above 1.0 or corrupted bits can overflow them), so that the decoder recovers by itself.
// Memories holding only finite values are left untouched; the postfilter's and the enhancer's are
// checked only when they are on (otherwise they are never written). Returns true if anything was
// cleared.
bool ClearNonFiniteMemories(DecoderState& state);

// ClearNonFiniteMemories in two parts, each clearing its memories as it does: the synthesis's
// (excitation, synthesis filter, gains, attenuation) and the output stages' (high-pass section,
// postfilter, enhancer). Each returns true if it cleared anything.
bool ClearNonFiniteSynthesisMemories(DecoderState& state);
bool ClearNonFiniteOutputMemories(DecoderState& state);

}  // namespace lowvox
