// The encoder's fixed-codebook searches.
#pragma once

#include <cstdint>

#include "kernel/scratch_stack.h"

namespace lowvox {

// 8.5 kbit/s: six pulses, two per track. d (48, in/out) is the target correlation, r (48, in/out)
// the long-term prediction residual; hp (48) the filtered prototype; indices receives three
// 9-bit track indices.
void SearchFcb6Pulse(ScratchStack& stack, float* d, float* r, const float* hp,
                     uint32_t indices[3]);

// 6.5 kbit/s: three pulses, one per track. d (48, in/out) is the target correlation, est (48)
// a work array; indices receives three 5-bit track indices.
void SearchFcb3Pulse(ScratchStack& stack, float* d, float* est, const float* hp,
                     uint32_t indices[3]);

}  // namespace lowvox
