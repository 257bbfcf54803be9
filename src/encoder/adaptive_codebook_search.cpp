#include "encoder/adaptive_codebook_search.h"

namespace lowvox {

// Placeholder until the adaptive-codebook search lands.
const float kCorrelationInterpolationFilter[16] = {};
void NormalizedCorrelation(const float*, const float*, const float*, int32_t lagLow,
                           int32_t lagHigh, float* corr) {
  for (int32_t k = lagLow; k <= lagHigh; ++k) corr[k - lagLow] = 0.0f;
}
int32_t AdaptiveCodebookSearch(const float*, const float*, const float*, int32_t tMin, int32_t,
                               int32_t, int32_t& frac) {
  frac = 0;
  return tMin;
}

}  // namespace lowvox
