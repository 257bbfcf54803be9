// The reference forms of the postfilter's kernels (kernel_table.h).
#include <cstdint>

#include "kernel/codec_constants.h"
#include "kernel/kernel_steps.h"
#include "kernel/kernel_tiers.h"

namespace lowvox::reference {

void PoleZero10(const float* num, const float* den, const float* x, float* y, int32_t n,
                float* mem) {
  steps::AllPole10 pole(den, mem);
  for (int32_t t = 0; t < n; ++t) y[t] = pole.Step(steps::PoleZeroNumerator(x + t, num));
  pole.Store(mem);
}

void WindowEnergies(const float* s, int32_t length, int32_t from, int32_t count, double* e) {
  for (int32_t j = from; j < count; ++j) {
    double sum = 0.0;
    for (int32_t n = 0; n < length; ++n) sum += static_cast<double>(s[j + n]) * s[j + n];
    e[j] = sum;
  }
}

}  // namespace lowvox::reference
