// The reference forms of the postfilter's kernels and of the decoder's output conversion
// (kernel_table.h).
#include <cstdint>

#include "kernel/codec_constants.h"
#include "kernel/kernel_steps.h"
#include "kernel/kernel_tiers.h"
#include "kernel/lp_filters.h"

namespace lowvox::reference {

void PoleZero10(const float* num, const float* den, const float* x, float* y, int32_t n, float* mem,
                float* impulse, const GainControlJob* side) {
  steps::AllPole10 pole(den, mem);
  for (int32_t t = 0; t < n; ++t) y[t] = pole.Step(steps::PoleZeroNumerator(x + t, num));
  pole.Store(mem);
  // The other recurrences are independent of this one: one after the other gives their values.
  if (impulse != nullptr) steps::ImpulseResponse(num, den, impulse);
  if (side != nullptr) GainControl(*side, n);
}

void WindowEnergies(const float* s, int32_t length, int32_t from, int32_t count, double* e) {
  for (int32_t j = from; j < count; ++j) {
    double sum = 0.0;
    for (int32_t n = 0; n < length; ++n) sum += static_cast<double>(s[j + n]) * s[j + n];
    e[j] = sum;
  }
}

void LongTermSums(const float* x, int32_t length, int32_t top, int32_t count, double* corr,
                  double* delayed, double* energy) {
  CorrelateLags(x, length, top, 0, count, corr);
  WindowEnergies(x - top, length, 0, count, delayed);
  WindowEnergies(x, length, 0, 1, energy);
}

// A serial recurrence, the same in every tier.
void GainControl(const GainControlJob& job, int32_t n) {
  steps::GainControlSteps gain(job);
  for (int32_t i = 0; i < n; ++i) gain.Step(i);
  gain.Finish(job);
}

void ToPcm(const float* x, int16_t* pcm, int32_t n) {
  for (int32_t i = 0; i < n; ++i) pcm[i] = steps::ToPcmSample(x[i]);
}

}  // namespace lowvox::reference
