// The encoder's fixed-codebook searches. Both choose pulse positions under fixed per-position
// signs by the criterion Corr^2 / Ener (see fcb_search_primitives.h), work on correlation tables
// only (no code vector is built), and take 1136 floats of scratch (the three-pulse search 1536
// more for its double-precision pair sums) which they give back.
#pragma once

#include <cstdint>

#include "kernel/scratch_stack.h"

namespace lowvox {

// 8.5 kbit/s: six pulses, two per track.
//   d (48, in/out): target correlation of the fixed-codebook target with hp; overwritten with the
//     sign-adjusted values.
//   r (48, in/out): long-term prediction residual of the subframe (LP residual minus the pitch
//     gain times the adaptive-codebook vector); overwritten with the candidate ranking.
//   hp (48, in): filtered pulse prototype.
//   indices (out): the three 9-bit track indices, entry k for track k.
void SearchFcb6Pulse(ScratchStack& stack, float* d, float* r, const float* hp, uint32_t indices[3]);

// 6.5 kbit/s: three pulses, one per track.
//   d (48, in/out): target correlation; overwritten with |d|.
//   est (48, work): contents on entry are ignored.
//   hp (48, in): filtered pulse prototype.
//   indices (out): the three 5-bit track indices, entry k for track k.
void SearchFcb3Pulse(ScratchStack& stack, float* d, float* est, const float* hp,
                     uint32_t indices[3]);

}  // namespace lowvox
