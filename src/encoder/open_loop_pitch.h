// Open-loop pitch estimate of a frame of weighted speech.
#pragma once

#include <cstdint>

namespace lowvox {

// Best lag (by raw correlation) of one section, scanning highLag down to lowLag; writes its
// normalized correlation.
int32_t OpenLoopPitchSection(const float* sw, int32_t length, int32_t highLag, int32_t lowLag,
                             float& normCorr);

// Lag 20..143 for sw (at least 143 samples readable in front of it), preferring shorter lags.
int32_t OpenLoopPitch(const float* sw, int32_t length);

// The fast encoder level's estimate, the same comparison of the three sections at about a third
// of the multiplications: each section's even lags are ranked by half sums (every other sample
// of an even-length sw), and only the best even lag and its two neighbours get the full sums
// that pick the section's lag. A correlation peak is several samples wide in weighted speech, so
// its even samples rarely miss it.
int32_t OpenLoopPitchFast(const float* sw, int32_t length);

}  // namespace lowvox
