#include "encoder/open_loop_pitch.h"

namespace lowvox {

// Placeholder until the open-loop pitch search lands.
int32_t OpenLoopPitchSection(const float*, int32_t, int32_t highLag, int32_t, float& normCorr) {
  normCorr = 0.0f;
  return highLag;
}
int32_t OpenLoopPitch(const float*, int32_t) { return 143; }

}  // namespace lowvox
