#include "kernel/lsf_decoder.h"

#include "kernel/lsf_tables.h"
#include "kernel/lsp.h"

namespace lowvox {

void ResetLsfDecoder(LsfDecoderState& state) {
  for (int32_t i = 0; i < 10; ++i) {
    state.previousLsf[i] = kLsfMean[i];
    state.predictorMemory[i] = 0.0f;
  }
}

void LimitLsfBand(float lsf[10]) {
  // Below the first frequency that needs no move the vector keeps the spacing it had, so the pass
  // stops there and never touches a frequency merely by rounding.
  float hi = kLsfBandTop;
  for (int32_t j = 8; j >= 0 && lsf[j] > hi; --j) {
    lsf[j] = hi;
    hi = static_cast<float>(static_cast<double>(hi) - kLsfMinSpacing);
  }
}

void DecodeLsf(LsfDecoderState& state, const uint32_t indices[5], float* lsp, int32_t lostFlag) {
  float r[10];
  for (int32_t j = 0; j < kLsfSplits; ++j) {
    // Codebook sizes are powers of two: the mask is the field width.
    const uint32_t e = indices[j] & static_cast<uint32_t>(kLsfCodebookSizes[j] - 1);
    r[2 * j] = kLsfCodebooks[j][e][0];
    r[2 * j + 1] = kLsfCodebooks[j][e][1];
  }

  float* lsf = lsp;  // the output doubles as the LSF work vector
  const float* mem = state.predictorMemory;
  const float* prev = state.previousLsf;
  if (lostFlag == 0) {
    for (int32_t i = 0; i < 10; ++i) {
      lsf[i] =
          static_cast<float>((static_cast<double>(kLsfPrediction) * mem[i] + kLsfMean[i]) + r[i]);
    }
  } else {
    // The lost frame's deviation from the mean is the average of the previous frame's and of
    // the one the next good frame decodes to when it predicts from this frame's residual.
    for (int32_t i = 0; i < 10; ++i) {
      const double deviation = ((static_cast<double>(prev[i]) - kLsfMean[i]) -
                                static_cast<double>(kLsfLostPrediction) * mem[i]) +
                               r[i];
      lsf[i] = static_cast<float>(deviation * kLsfLostScale + kLsfMean[i]);
    }
    // The residual the next frame predicts from, from the frequencies as stored (rounded to
    // float). A loop of its own: with the two in one loop, GCC 12's SLP vectorizer at -O3 formed
    // the last residuals from the unrounded frequencies, which changed lost-frame decodes.
    for (int32_t i = 0; i < 10; ++i) {
      r[i] = static_cast<float>(static_cast<double>(lsf[i]) -
                                static_cast<double>(kLsfPrediction) * mem[i] - kLsfMean[i]);
    }
  }

  StabilizeLsf(lsf, kLsfMinSpacing, 10, kLsfCoefficientRange);
  LimitLsfBand(lsf);

  for (int32_t i = 0; i < 10; ++i) {
    state.predictorMemory[i] = r[i];
    state.previousLsf[i] = lsf[i];
  }
  LsfToLsp(lsf, lsp);
}

}  // namespace lowvox
