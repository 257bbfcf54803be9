// The reference forms of the postfilter's kernels and of the decoder's output conversion
// (kernel_table.h).
#include <cstdint>

#include "kernel/codec_constants.h"
#include "kernel/kernel_steps.h"
#include "kernel/kernel_tiers.h"
#include "kernel/lp_filters.h"

namespace lowvox::reference {

void PoleZero10(const PoleZeroJob& job, int32_t n) {
  steps::AllPole10 pole(job.den, job.mem);
  for (int32_t t = 0; t < n; ++t) {
    job.y[t] = pole.Step(steps::PoleZeroNumerator(job.x + t, job.num));
  }
  pole.Store(job.mem);
  // The other recurrences are independent of this one: one after the other gives their values.
  if (job.impulse != nullptr) steps::ImpulseResponse(job.num, job.den, job.impulse);
  if (job.side != nullptr) GainControl(*job.side, n);
}

void SynthesisBesidePoleZero(const float* a, const float* x, float* y, int32_t n, float* mem,
                             const float* sideIn, float* side, const float* taps, bool pairs,
                             const PoleZeroJob& job) {
  Synthesis10(a, x, y, n, mem, 1, sideIn, side, taps, pairs, nullptr);
  PoleZero10(job, n);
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
