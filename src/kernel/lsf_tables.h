// LSF quantizer tables shared by encoder and decoder: the mean vector and five 2-D split
// codebooks of the prediction residual (Hz for elements 0..8, 650 a[10] for element 9).
#pragma once

#include <cstdint>

namespace lowvox {

inline constexpr int32_t kLsfSplits = 5;

extern const float kLsfMean[10];
extern const int32_t kLsfCodebookSizes[kLsfSplits];  // 64, 128, 128, 128, 32
// kLsfCodebooks[j][e][0..1]: entry e of split j (j = 0..4), residual of LSF elements 2j, 2j+1.
extern const float (*const kLsfCodebooks[kLsfSplits])[2];

}  // namespace lowvox
