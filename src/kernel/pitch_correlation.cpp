// The reference forms of the pitch searches' correlation kernels (kernel_table.h).
#include <cstdint>

#include "kernel/codec_constants.h"
#include "kernel/kernel_steps.h"
#include "kernel/kernel_tiers.h"
#include "kernel/lp_filters.h"

namespace lowvox::reference {

void CorrelateLags(const float* sw, int32_t length, int32_t top, int32_t from, int32_t count,
                   double* sums) {
  for (int32_t j = from; j < count; ++j) {
    double s = 0.0;
    const float* delayed = sw - top + j;
    for (int32_t n = 0; n < length; ++n) s += static_cast<double>(sw[n]) * delayed[n];
    sums[j] = s;
  }
}

void NormalizedCorrelation(const float* exc, const float* x, const float* h, int32_t lagLow,
                           int32_t from, int32_t lagHigh, float* y, float* corr) {
  for (int32_t k = from; k <= lagHigh; ++k) {
    double num = 0.0;
    double den = 0.01;
    for (int32_t n = 0; n < kSubframeLength; ++n) {
      num += static_cast<double>(x[n]) * y[n];
      den += static_cast<double>(y[n]) * y[n];
    }
    const float numF = static_cast<float>(num);
    const float denF = static_cast<float>(den);
    corr[k - lagLow] = static_cast<float>(numF * InverseSqrt(denF));
    if (k < lagHigh) {
      // In place, top down: each output reads the sample below it before that one moves.
      const float e = exc[-(k + 1)];
      steps::DelayFilteredDownFrom(y, y, h, e, kSubframeLength - 1);
      y[0] = e;
    }
  }
}

}  // namespace lowvox::reference
