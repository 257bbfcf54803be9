#include "encoder/lpc_to_lsp.h"

namespace lowvox {

// Placeholder until the LSP conversion lands.
const float kLspSearchGrid[61] = {};
float EvaluateChebyshev(float, const float*, int32_t) { return 0.0f; }
void LpcToLsp(ScratchStack&, const float*, float* lsp, const float* fallback, int32_t order) {
  for (int32_t i = 0; i < order; ++i) lsp[i] = fallback[i];
}

}  // namespace lowvox
