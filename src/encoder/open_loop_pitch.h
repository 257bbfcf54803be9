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

}  // namespace lowvox
