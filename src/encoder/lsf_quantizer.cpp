#include "encoder/lsf_quantizer.h"

namespace lowvox {

// Placeholder until the LSF quantizer lands.
void QuantizeLsf(ScratchStack&, float*, const float* lsp, float* lspq, uint32_t indices[5],
                 int32_t& resonance) {
  for (int i = 0; i < 10; ++i) lspq[i] = lsp[i];
  for (int i = 0; i < 5; ++i) indices[i] = 0;
  resonance = 0;
}

}  // namespace lowvox
