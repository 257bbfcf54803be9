// Elementary vector operations shared by both directions.
#pragma once

#include <cstdint>

namespace lowvox {

// dst[i] = src[i] for i = 0..n-1, strictly upward, so it also shifts an array down (dst < src).
inline void CopyVector(const float* src, float* dst, int32_t n) {
  for (int32_t i = 0; i < n; ++i) dst[i] = src[i];
}

// dst[i] = 0 for i = 0..n-1.
inline void ZeroVector(float* dst, int32_t n) {
  for (int32_t i = 0; i < n; ++i) dst[i] = 0.0f;
}

// Excitation update: exc holds the adaptive-codebook vector on entry and gp*exc + gc*code on
// return; the product gc*code[i] is formed first.
inline void CombineExcitation(float* exc, const float* code, float gp, float gc, int32_t n) {
  for (int32_t i = 0; i < n; ++i) {
    exc[i] = static_cast<float>(static_cast<double>(gc) * code[i] +
                                static_cast<double>(gp) * exc[i]);
  }
}

}  // namespace lowvox
