// The target of one subframe in the perceptually weighted domain and the impulse response of the
// weighted synthesis filter wN(z) / (Aq(z) wD(z)).
#pragma once

#include <cstdint>

#include "kernel/scratch_stack.h"

namespace lowvox {

// Forms the LP residual and the target of a subframe.
//   aq:      quantized LP vector of the subframe (11 floats)
//   wN, wD:  A(z/0.9) and A(z/0.6) of the unquantized LP vector (11 floats each)
//   speech:  48 pre-processed samples, with the 10 before them readable
//   error:   58 floats: in, elements 0..9 hold the error memory (speech minus synthesized speech of
//            the previous subframe); out, elements 10..57 hold e, the speech minus the ringing of
//            the previous synthesis in 1/Aq(z)
//   targetMemory: 10 floats, the 1/wD(z) memory of the target (read only)
//   res:     out, 48 floats, speech through Aq(z)
//   x:       out, 48 floats, e through wN(z) / wD(z)
void ComputeSubframeTarget(ScratchStack& stack, const float* aq, const float* wN, const float* wD,
                           const float* speech, float* error, const float* targetMemory, float* res,
                           float* x);

// h (48 floats, out): the first 48 samples of the impulse response of wN(z) / (Aq(z) wD(z)),
// h[0] = 1.
void ComputeImpulseResponse(ScratchStack& stack, const float* aq, const float* wN, const float* wD,
                            float* h);

// Both of the above at once (the same outputs): the target's and the impulse response's passes
// through each all-pole filter run together.
void ComputeTargetAndImpulseResponse(ScratchStack& stack, const float* aq, const float* wN,
                                     const float* wD, const float* speech, float* error,
                                     const float* targetMemory, float* res, float* x, float* h);

}  // namespace lowvox
