#include "encoder/subframe_target.h"

#include "kernel/kernel_table.h"
#include "kernel/lp_filters.h"
#include "kernel/vector_ops.h"

namespace lowvox {

void ComputeSubframeTarget(ScratchStack& stack, const float* aq, const float* wN, const float* wD,
                           const float* speech, float* error, const float* targetMemory, float* res,
                           float* x) {
  float* e = error + kLpOrder;
  AnalysisFilter(aq, kLpOrder, speech, res, kSubframeLength);
  // Re-synthesizing the residual from the error memory leaves the speech minus the ringing that
  // the previous synthesized speech leaves in 1/Aq(z).
  SynthesisFilter(stack, aq, kLpOrder, res, e, kSubframeLength, error, 0);
  AnalysisFilter(wN, kLpOrder, e, x, kSubframeLength);
  float memory[kLpOrder];  // the state is only read: update off
  CopyVector(targetMemory, memory, kLpOrder);
  SynthesisFilter(stack, wD, kLpOrder, x, x, kSubframeLength, memory, 0);
}

void ComputeImpulseResponse(ScratchStack& stack, const float* aq, const float* wN, const float* wD,
                            float* h) {
  CopyVector(wN, h, kLpSize);
  ZeroVector(h + kLpSize, kSubframeLength - kLpSize);
  float memory[kLpOrder] = {};  // both filters start at rest
  SynthesisFilter(stack, aq, kLpOrder, h, h, kSubframeLength, memory, 0);
  SynthesisFilter(stack, wD, kLpOrder, h, h, kSubframeLength, memory, 0);
}

void ComputeTargetAndImpulseResponse(ScratchStack& stack, const float* aq, const float* wN,
                                     const float* wD, const float* speech, float* error,
                                     const float* targetMemory, float* res, float* x, float* h) {
  (void)stack;
  AnalysisFilter(aq, kLpOrder, speech, res, kSubframeLength);
  CopyVector(wN, h, kLpSize);
  ZeroVector(h + kLpSize, kSubframeLength - kLpSize);
  // The target's and the impulse response's passes through both filters run side by side; every
  // memory here is only read.
  Kernels().subframeTarget({aq, wN, wD, res, error + kLpOrder, targetMemory, x, h});
}

}  // namespace lowvox
