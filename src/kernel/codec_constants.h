// The frame geometry every part of the codec shares.
#pragma once

#include <cstdint>

namespace lowvox {

inline constexpr int32_t kSubframeLength = 48;  // samples of a subframe (6 ms at 8 kHz)
inline constexpr int32_t kSubframesPerFrame = 3;
inline constexpr int32_t kFrameLength = kSubframesPerFrame * kSubframeLength;  // 144 (18 ms)

inline constexpr int32_t kLpOrder = 10;           // order of the linear-prediction filters
inline constexpr int32_t kLpSize = kLpOrder + 1;  // a[0..10] with a[0] = 1

// The algebraic codebook's pulse positions: one per sample of a subframe, on three interleaved
// tracks (track t holds positions t, t+3, ..., t+45).
inline constexpr int32_t kFcbPositions = kSubframeLength;
inline constexpr int32_t kFcbTracks = 3;
inline constexpr int32_t kFcbTrackPositions = kFcbPositions / kFcbTracks;  // 16

}  // namespace lowvox
