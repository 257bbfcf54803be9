// Adaptive postfilter: an optional stage between the LP synthesis and the output high-pass that
// sharpens the pitch harmonics and the formants of the decoded speech, driven by each subframe's
// quantized LP filter and decoded pitch lag. The reference decoder output does not use it.
//
// Per 48-sample subframe of synthesized speech x:
//   1. long-term filter  y = (x + gp x[n-T]) / (1 + gp), T the lag among T0-1, T0, T0+1 whose
//      delayed signal correlates best with x, gp = 0.25 min(1, normalized correlation), 0 when
//      the correlation is not positive;
//   2. short-term filter A(z/0.55) / A(z/0.65);
//   3. tilt compensation 1 - 0.2 k1 z^-1, k1 = r(1)/r(0) of the first 20 samples of the
//      short-term filter's impulse response, used only for a low-pass tilt (k1 > 0);
//   4. gain control: the output is scaled toward the energy x had in the subframe, the gain
//      moving sample by sample, g = 0.9 g + 0.1 sqrt(E(x) / E(output)).
// The filter adds no delay. Sums are in double precision, every stored value is a float.
#pragma once

#include <cstdint>

#include "kernel/lp_filters.h"
#include "kernel/scratch_stack.h"

namespace lowvox {

// Synthesized samples kept for the long-term filter: the longest decodable lag is 144, refined
// up to 145.
inline constexpr int32_t kPostfilterHistory = 145;

struct PostfilterState {
  float synthesisHistory[kPostfilterHistory];  // pre-postfilter speech, oldest first
  float numeratorMemory[kLpOrder];             // A(z/0.55) past inputs, oldest first
  float denominatorMemory[kLpOrder];           // 1/A(z/0.65) past outputs, oldest first
  float tiltMemory;                            // tilt filter input x[-1]
  float gain;                                  // gain-control factor, 1.0 after reset
};

void ResetPostfilter(PostfilterState& state);

// Filters one 48-sample subframe of synthesized speech in place. a: the subframe's LP vector
// (11 floats), t0: its integer pitch lag (19..144). Takes 193 floats of scratch.
void PostfilterSubframe(ScratchStack& stack, PostfilterState& state, const float* a, int32_t t0,
                        float* speech);

// The three subframes of a frame: aq holds three LP vectors back to back, t0 three lags, speech
// 144 samples filtered in place, then through section when it is given (SecondOrderFilter on the
// filtered samples, its memories rewritten), in the same loop. Takes 289 floats of scratch.
void PostfilterFrame(ScratchStack& stack, PostfilterState& state, const float* aq,
                     const int32_t* t0, float* speech, const SecondOrderSection* section = nullptr);

// True when every memory holds a finite value.
bool PostfilterIsFinite(const PostfilterState& state);

}  // namespace lowvox
