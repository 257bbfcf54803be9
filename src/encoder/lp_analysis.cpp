#include "encoder/lp_analysis.h"

namespace lowvox {

// Placeholder until LP analysis lands.
const float kPreprocessNumerator[3] = {};
const float kPreprocessDenominator[3] = {};
const float kAnalysisWindow[240] = {};
const float kLagWindow[11] = {};
void WindowedAutocorrelation(ScratchStack&, const float*, float* r, int32_t order, int32_t,
                             const float*) {
  for (int32_t k = 0; k <= order; ++k) r[k] = k == 0 ? 1.0f : 0.0f;
}
void ApplyLagWindow(float*, int32_t) {}
float LevinsonDurbin(ScratchStack&, float* a, const float*, int32_t order) {
  for (int32_t k = 0; k <= order; ++k) a[k] = k == 0 ? 1.0f : 0.0f;
  return 1.0f;
}

}  // namespace lowvox
