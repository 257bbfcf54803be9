// Machinery shared by the two fixed-codebook searches.
//
// Every pulse has a sign fixed per position before the search, so a search only chooses
// positions. For a set of pulses P the criterion is Corr^2 / Ener with
//   Corr = sum over P of d'[m]   (d'[m] = sign[m] * d[m], the sign-adjusted target correlation)
//   Ener = 0.5 * || sum over P of sign[m] * (hp shifted to m) ||^2,
// hp being the filtered pulse prototype cut at the subframe end. Ener expands into one
// halfEnergy term per pulse plus one signed correlation per pair of pulses, which the tables
// below hold, so evaluating a pulse pair costs a handful of additions. A pulse placed twice on one
// position counts twice in both terms (amplitude 2).
#pragma once

#include <bit>
#include <cstdint>

#include "kernel/codec_constants.h"
#include "kernel/pulse_search.h"
#include "kernel/scratch_stack.h"

namespace lowvox {

inline constexpr int32_t kFcbWorkspaceFloats = 1136;

// Candidate mark written into the ranking array by the preselection: a position is a candidate
// exactly when its ranking value is negative.
inline constexpr float kCandidateMark = -1.0f;

// Track orders of the searches: rotation rho uses entries rho, rho+1, ... so that consecutive
// tracks of an order are always (t, (t+1) mod 3).
inline constexpr int32_t kTrackRotation[8] = {0, 1, 2, 0, 1, 2, 0, 1};

// x with its sign bit flipped when flip is 1 << 31 (then -x, for every x), as it is when flip is 0.
inline float FlipSign(float x, uint32_t flip) {
  return std::bit_cast<float>(std::bit_cast<uint32_t>(x) ^ flip);
}

// Position index q of position m (m = 3q + t).
inline int32_t PositionIndex(int32_t m) {
  return m / 3;
}
// Track t of position m.
inline int32_t TrackOf(int32_t m) {
  return m - 3 * PositionIndex(m);
}

// Views into the 1136 floats a search takes from the scratch stack, back to back in the order
// listed.
struct FcbSearchWorkspace {
  float* sign;         // 48: +1 or -1, the sign a pulse at each position gets
  float* negSign;      // 48: -sign[n], for callers that want it before the search ...
  float* filteredSum;  // ... then the same storage: filtered vector of the pulses placed so far
  float* energyA;      // 16: energy terms of the first track of the next pair
  float* energyB;      // 16: energy terms of the second track of the next pair
  float* shiftTable;   // 192: 48 zeros, hp[0..47], 48 zeros, -hp[0..47]
  float* halfEnergy;   // 3 x 16: halfEnergy[16 t + q]
  float* pairCorr;     // 3 x 16 x 16: pairCorr[256 t + 16 u + v], track t against (t+1) mod 3
};

// Takes kFcbWorkspaceFloats floats from the scratch stack and lays out the members.
FcbSearchWorkspace TakeFcbSearchWorkspace(ScratchStack& stack);
// Gives the workspace back (the top returns to its value before TakeFcbSearchWorkspace).
void GiveBackFcbSearchWorkspace(ScratchStack& stack);

// Double-precision running sums of the pair correlations with the signs of both positions
// folded in (exact), one per pairCorr slot, in 2 x 768 floats of scratch.
inline constexpr int32_t kPairSumFloats = 2 * 3 * kFcbTrackPositions * kFcbTrackPositions;

// Fills shiftTable, halfEnergy and pairCorr from hp (48, in) with the signs folded into
// pairCorr. sign must be set. When pairSums is given (kPairSumFloats floats) it receives the
// unrounded signed sums behind pairCorr for SinglePulseTrackEnergies.
//   halfEnergy[t][q]   = 0.5 * sum over n = m..47 of hp[n-m]^2,                     m = 3q + t
//   pairCorr[t][u][v]  = sign[mu] sign[mv] * sum over n = max(mu,mv)..47 of hp[n-mu] hp[n-mv],
//                        mu = 3u + t, mv = 3v + (t+1) mod 3.
void PrepareFcbSearch(const float* hp, FcbSearchWorkspace& ws, float* pairSums = nullptr);

// UpdateTrackEnergies for a single placed pulse at p (on another track than t), read from the
// running sums PrepareFcbSearch left in pairSums: the same values, bit for bit, without the
// correlation sums.
void SinglePulseTrackEnergies(const FcbSearchWorkspace& ws, const float* pairSums, int32_t p,
                              int32_t t, float* out);

// n times: the largest ranking value of track t (a strictly greater value replaces the running
// maximum, scanned from position t upwards) is overwritten with kCandidateMark and its position
// appended to picked (n entries, may be null). With non-negative ranking values this marks the n
// largest values, the lower position first among equal ones, and lists them in decreasing order.
void PreselectCandidates(float* est, int32_t t, int32_t n, int32_t* picked);

// UpdateTrackEnergies for tracks tA and tB at once (outA, outB), the same values bit for bit.
void UpdateTwoTrackEnergies(const float* hp, const float* filteredSum, int32_t tA, int32_t tB,
                            const float* sign, const float* halfEnergy, float* outA, float* outB);

// The sign-adjusted pulse row of position m: 48 values equal to sign[m] * hp shifted to m.
inline const float* PulseRow(const FcbSearchWorkspace& ws, int32_t m) {
  return ws.sign[m] < 0.0f ? ws.shiftTable + (144 - m) : ws.shiftTable + (48 - m);
}

// filteredSum = row(a) + row(b).
void SetFilteredSum(FcbSearchWorkspace& ws, int32_t a, int32_t b);
// filteredSum = filteredSum + row(a) + row(b).
void AddToFilteredSum(FcbSearchWorkspace& ws, int32_t a, int32_t b);

// Best pulse pair of tracks tA and tB = (tA+1) mod 3 given the pulses already placed, whose
// criterion terms come in through corr and ener (in/out). The first pulse i runs over the
// candidates of track tA (est[i] < 0), the second j over all 16 positions of track tB, both in
// increasing order. energyA and energyB (16 each) are the energy terms of the two tracks
// (halfEnergy rows when nothing is placed yet, UpdateTrackEnergies output otherwise); dPrime (48)
// is the sign-adjusted correlation. On return iOut and jOut hold the winning pair, corr has
// gained dPrime[iOut] + dPrime[jOut] and ener is the winner's energy.
void SearchPulsePair(int32_t tA, float& corr, float& ener, int32_t& iOut, int32_t& jOut,
                     const float* dPrime, const float* est, const float* energyA,
                     const float* energyB, const float* pairCorr);

// A pair search that follows pulses already placed (their filtered vector in ws.filteredSum):
// energyA and energyB are updated for tracks tA and (tA+1) mod 3, then SearchPulsePair runs on
// them. est (48) is the candidate array.
void SearchFollowingPulsePair(const FcbSearchWorkspace& ws, const float* hp, const float* dPrime,
                              const float* est, int32_t tA, float& corr, float& ener, int32_t& iOut,
                              int32_t& jOut);

// Inserts a search result (corr, ener) at its place in a list ordered by decreasing criterion,
// after the entries it does not beat; keeps at most capacity entries and returns the new count.
// The list starts at entry `from` (entries before it stay where they are).
struct RankedResult {
  float corr;
  float ener;
  uint32_t indices[3];
};
int32_t InsertRanked(RankedResult* list, int32_t count, int32_t from, int32_t capacity,
                     const RankedResult& result);

// A single pulse as a 5-bit code: position index in bits 3..0, bit 4 set for sign -1. This is the
// 6.5 kbit/s track index, and the form in which the 8.5 kbit/s packing collects pulses.
inline uint32_t PulseCode(int32_t m, float sign) {
  return static_cast<uint32_t>(PositionIndex(m)) + (sign < 0.0f ? 16u : 0u);
}

// Marker of a track index that holds no pulse yet.
inline constexpr uint32_t kEmptyTrackIndex = 0xFFFFFFFFu;

// Adds a pulse (position m, sign) to the 9-bit index of its track. The first pulse of a track is
// kept as its 5-bit code; the second merges with it so that the index decodes to both: q1 in
// bits 7..4 with its sign in bit 8, q2 in bits 3..0, the second sign equal to the first when
// q2 >= q1 and opposite otherwise. Equal positions need equal signs (amplitude 2).
void AddPulseToTrackIndex(uint32_t indices[3], int32_t m, float sign);

}  // namespace lowvox
