// LSF dequantizer: mean + first-order moving-average prediction + split codebook residual.
#pragma once

#include <cstdint>

namespace lowvox {

struct LsfDecoderState {
  float previousLsf[10];      // last frame's LSF vector after stabilization (Hz, 650 a[10])
  float predictorMemory[10];  // last frame's residual, before stabilization
};

inline constexpr float kLsfPrediction = 0.33f;             // MA prediction coefficient
inline constexpr float kLsfLostPrediction = 0.108900011f;  // 0.33 * 0.33 as a float
inline constexpr float kLsfLostScale = 0.5988024f;         // float nearest 1 / 1.67
inline constexpr float kLsfMinSpacing = 50.0f;             // Hz between neighbouring frequencies
inline constexpr float kLsfCoefficientRange = 650.0f;      // element 9 kept in [-0.5, 0.8] x 650
// Highest frequency allowed: the last frequency keeps from the 4 kHz band edge the same 50 Hz
// that the first keeps from 0 Hz.
inline constexpr float kLsfBandTop = 3950.0f;

void ResetLsfDecoder(LsfDecoderState& state);

// Keeps the nine frequencies of a stabilized LSF vector (ascending, at least 50 Hz apart) inside
// the band: lsf[8] <= 3950 Hz and lsf[j] <= lsf[j+1] - 50. A downward pass moves each frequency
// only as far as the band edge and the spacing force it (to 3950 - 50 (8 - j) Hz), which is the
// least change; a vector already inside the band is left bit for bit. Element 9 is not touched. The
// encoder's quantizer calls it right after StabilizeLsf too, so that both rebuild the same vector.
void LimitLsfBand(float lsf[10]);

// Decodes the five split indices of a frame into its LSP vector (10 floats). For a lost frame
// (lostFlag = 1) the indices are those of the next good frame and the vector is placed halfway
// between the previous frame and that frame. Indices are reduced to their field width.
void DecodeLsf(LsfDecoderState& state, const uint32_t indices[5], float* lsp, int32_t lostFlag);

}  // namespace lowvox
