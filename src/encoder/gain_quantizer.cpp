#include "encoder/gain_quantizer.h"

#include <cmath>

#include "kernel/gain_decoder.h"
#include "kernel/gain_table.h"
#include "kernel/kernel_table.h"

namespace lowvox {

namespace {

constexpr int32_t kGainWindow = 64;        // entries searched per subframe
constexpr int32_t kWindowMargin = 32;      // entries always left below and above the window
constexpr int32_t kResonantExcluded = 26;  // largest pitch gains barred in a resonant frame

}  // namespace

float ComputePitchGain(const float* x, const float* y1, float* G, int32_t length) {
  double xy = 0.0;
  double yy = 0.01;
  for (int32_t n = 0; n < length; ++n) {
    xy += static_cast<double>(x[n]) * y1[n];
    yy += static_cast<double>(y1[n]) * y1[n];
  }
  G[0] = static_cast<float>(yy);
  G[1] = static_cast<float>(0.01 - 2.0 * xy);
  return static_cast<float>(xy / yy);
}

void ComputeGainCorrelations(const float* x, const float* y1, const float* z, float* G,
                             int32_t length) {
  double zz = 0.01;
  double xz = 0.01;
  double yz = 0.01;
  for (int32_t n = 0; n < length; ++n) {
    zz += static_cast<double>(z[n]) * z[n];
    xz += static_cast<double>(x[n]) * z[n];
    yz += static_cast<double>(y1[n]) * z[n];
  }
  G[2] = static_cast<float>(zz);
  G[3] = static_cast<float>(-2.0 * xz);
  G[4] = static_cast<float>(2.0 * yz);
}

uint32_t QuantizeGains(const float* c, int32_t length, float& gp, float& gc, const float* G,
                       int32_t resonance, float predictorMemory[4], const float (*codebook)[2],
                       float* predictedGain) {
  const float(*table)[2] = codebook != nullptr ? codebook : kGainCodebook;
  const float predicted = PredictCodeGain(c, length, predictorMemory);
  if (predictedGain != nullptr) *predictedGain = predicted;

  // The 64-entry window starts where the table's pitch gains (ascending) pass the unquantized
  // one, but always leaves 32 entries on either side of the usable table.
  int32_t entries = kGainCodebookEntries;
  if (resonance == 1) entries -= kResonantExcluded;
  int32_t start = 0;
  for (int32_t j = kWindowMargin; j <= entries - kWindowMargin - 1; ++j) {
    if (table[j][0] < gp) ++start;
  }

  // The least error gp (G0 gp + G4 gc + G1) + gc (G2 gc + G3) in the window, the first of equal
  // ones (the running best kept as a float).
  const int32_t bestIndex = Kernels().searchGainWindow(table, start, kGainWindow, predicted, G);

  const float gamma = table[bestIndex][1];
  gp = table[bestIndex][0];
  gc = static_cast<float>(static_cast<double>(gamma) * predicted);
  UpdateGainPredictor(predictorMemory,
                      static_cast<float>(20.0 * std::log10(static_cast<double>(gamma))));
  return static_cast<uint32_t>(bestIndex);
}

}  // namespace lowvox
