// The encoder's fixed-codebook searches. Both choose pulse positions under fixed per-position
// signs by the criterion Corr^2 / Ener (see fcb_search_primitives.h), work on correlation tables
// only (no code vector is built), and take 1136 floats of scratch (the three-pulse search 1536
// more for its double-precision pair sums) which they give back.
#pragma once

#include <cstdint>

#include "kernel/scratch_stack.h"

namespace lowvox {

// How much a search looks at. The reference search is the one that defines the encoder's output
// at its reference level; the fast level trades a little coding error for fewer pair searches.
// Every setting codes the same bitstream.
struct FcbSearchEffort {
  // 8.5 kbit/s: how many track orders (rotations of the pulse-pair order) are searched, 1..3, and
  // how many best-ranked positions of each track may carry the first pulse of a pair, 1..16.
  int32_t trackOrders;
  int32_t pairCandidates6Pulse;
  // 6.5 kbit/s: how many best positions of the first track carry the first pulse in turn, 1..3,
  // and how many best-ranked positions of each track (those included) may carry the first
  // pulse of the pair, firstPulseChoices..16.
  int32_t firstPulseChoices;
  int32_t pairCandidates3Pulse;
};
inline constexpr FcbSearchEffort kReferenceFcbSearch{3, 6, 3, 6};
// One track order with four candidates per track at 8.5 kbit/s; one first pulse per track order
// with four pair candidates at 6.5 kbit/s.
inline constexpr FcbSearchEffort kFastFcbSearch{1, 4, 1, 4};

// 8.5 kbit/s: six pulses, two per track.
//   d (48, in/out): target correlation of the fixed-codebook target with hp; overwritten with the
//     sign-adjusted values.
//   r (48, in/out): long-term prediction residual of the subframe (LP residual minus the pitch
//     gain times the adaptive-codebook vector); overwritten with the candidate ranking.
//   hp (48, in): filtered pulse prototype.
//   indices (out): the three 9-bit track indices, entry k for track k.
void SearchFcb6Pulse(ScratchStack& stack, float* d, float* r, const float* hp, uint32_t indices[3],
                     const FcbSearchEffort& effort = kReferenceFcbSearch);

// 6.5 kbit/s: three pulses, one per track.
//   d (48, in/out): target correlation; overwritten with |d|.
//   est (48, work): contents on entry are ignored.
//   hp (48, in): filtered pulse prototype.
//   indices (out): the three 5-bit track indices, entry k for track k.
void SearchFcb3Pulse(ScratchStack& stack, float* d, float* est, const float* hp,
                     uint32_t indices[3], const FcbSearchEffort& effort = kReferenceFcbSearch);

// The deeper searches of the higher encoder complexity levels. Each fills candidates with up to
// maxCandidates index triples and returns how many it wrote (at least 1); candidates[0] is always
// what the plain reference search above picks from the same inputs, the rest follow in decreasing order of
// the search criterion, no triple twice. Inputs and outputs as above; the same scratch.

// 8.5 kbit/s: the winner of the six-pulse search, then that winner refined by a pair re-search
// (each pulse pair in turn taken out and put back at its best positions given the other four,
// repeated while the criterion improves), then the best of the other track orders' results.
int32_t SearchFcb6PulseCandidates(ScratchStack& stack, float* d, float* r, const float* hp,
                                  uint32_t (*candidates)[3], int32_t maxCandidates);

// 6.5 kbit/s: the three-pulse search's nine combinations of track order and first pulse.
int32_t SearchFcb3PulseCandidates(ScratchStack& stack, float* d, float* est, const float* hp,
                                  uint32_t (*candidates)[3], int32_t maxCandidates);

}  // namespace lowvox
