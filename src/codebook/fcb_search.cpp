#include "codebook/fcb_search.h"

namespace lowvox {

// Placeholder until the fixed-codebook searches land.
void SearchFcb6Pulse(ScratchStack&, float*, float*, const float*, uint32_t indices[3]) {
  indices[0] = indices[1] = indices[2] = 0;
}
void SearchFcb3Pulse(ScratchStack&, float*, float*, const float*, uint32_t indices[3]) {
  indices[0] = indices[1] = indices[2] = 0;
}

}  // namespace lowvox
