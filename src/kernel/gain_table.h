// Gain codebook: 128 (gp, gamma) pairs sorted by ascending gp; gamma corrects the predicted
// fixed-codebook gain. Shared by the encoder's gain quantizer and the decoder.
#pragma once

#include <cstdint>

namespace lowvox {

inline constexpr int32_t kGainCodebookSize = 128;
extern const int32_t kGainCodebookEntries;  // 128, read by the encoder's search
extern const float kGainCodebook[kGainCodebookSize][2];  // {gp, gamma}

inline constexpr float kGainPredictor[4] = {0.691f, 0.504f, 0.334f, 0.2f};
inline constexpr float kMeanInnovationEnergyDb = 34.0f;
inline constexpr float kGainMemoryReset = -14.0f;

}  // namespace lowvox
