#include "kernel/lsf_decoder.h"

namespace lowvox {

// Placeholder until the LSF decoder lands.
void ResetLsfDecoder(LsfDecoderState& state) { state = LsfDecoderState{}; }
void DecodeLsf(LsfDecoderState&, const uint32_t*, float* lsp, int32_t) {
  for (int i = 0; i < 10; ++i) lsp[i] = 0.0f;
}

}  // namespace lowvox
