#include "encoder/lsf_quantizer.h"

#include <bit>
#include <cfloat>
#include <cmath>

#include "kernel/kernel_table.h"
#include "kernel/lsf_decoder.h"
#include "kernel/lsf_tables.h"
#include "kernel/lsp.h"

namespace lowvox {

namespace {

constexpr double kPrediction = kLsfPrediction;  // MA prediction from the last quantized residual
constexpr float kResonanceSpacing = 60.0f;      // Hz between neighbouring unquantized frequencies

}  // namespace

const LsfCodeTables& BuiltInLsfTables() {
  static constexpr LsfCodeTables tables{kLsfMean, kLsfCodebooks, kLsfCodebookSizes};
  return tables;
}

void LsfQuantizerTarget(const float* lsp, float* f, int32_t& resonance) {
  for (int32_t i = 0; i < 9; ++i) {
    f[i] = static_cast<float>(std::acos(static_cast<double>(lsp[i])) * kRadiansToHz);
  }

  // Two unquantized frequencies closer than 60 Hz mark a sharp resonance. The comparison is on
  // the bit patterns, so a negative spacing (frequencies out of order) counts as close too.
  float closest = FLT_MAX;
  for (int32_t i = 0; i < 8; ++i) {
    const float spacing = static_cast<float>(static_cast<double>(f[i + 1]) - f[i]);
    if (spacing < closest) closest = spacing;
  }
  resonance = std::bit_cast<int32_t>(closest) < std::bit_cast<int32_t>(kResonanceSpacing) ? 1 : 0;

  f[9] = static_cast<float>(static_cast<double>(lsp[9]) * kLsfCoefficientScale);
}

void QuantizeLsfVector(ScratchStack& stack, const LsfCodeTables& t, float predictorMemory[10],
                       const float* f, uint32_t indices[5], float* q) {
  float* r = ScratchAlloc(stack, kLspSize);  // target residual, then the quantized residual
  for (int32_t i = 0; i < kLspSize; ++i) {
    r[i] = static_cast<float>(static_cast<double>(f[i]) - t.mean[i] -
                              kPrediction * predictorMemory[i]);
  }

  // Each split is coded on its own by plain squared error; the first of equally close entries
  // wins (the running best is kept as a float). A non-finite target compares false everywhere and
  // keeps entry 0.
  for (int32_t j = 0; j < kLsfSplits; ++j) {
    const int32_t u = 2 * j;
    const float(*codebook)[2] = t.codebooks[j];
    const int32_t bestEntry = Kernels().nearestSplitEntry(codebook, t.sizes[j], r[u], r[u + 1]);
    indices[j] = static_cast<uint32_t>(bestEntry);
    r[u] = codebook[bestEntry][0];
    r[u + 1] = codebook[bestEntry][1];
  }

  // The decoder's reconstruction of a good frame, step for step, so both sides hold the same
  // vector and the same predictor memory.
  for (int32_t i = 0; i < kLspSize; ++i) {
    q[i] = static_cast<float>(kPrediction * predictorMemory[i] + t.mean[i] + r[i]);
  }
  StabilizeLsf(q, kLsfMinSpacing, kLspSize, kLsfCoefficientRange);
  LimitLsfBand(q);
  for (int32_t i = 0; i < kLspSize; ++i) predictorMemory[i] = r[i];
  ScratchRelease(stack, kLspSize);
}

void QuantizeLsf(ScratchStack& stack, float predictorMemory[10], const float* lsp, float* lspq,
                 uint32_t indices[5], int32_t& resonance, const LsfCodeTables* tables,
                 float* target) {
  float* f = ScratchAlloc(stack, kLspSize);  // LSF vector, then its reconstruction
  LsfQuantizerTarget(lsp, f, resonance);
  if (target != nullptr) {
    for (int32_t i = 0; i < kLspSize; ++i) target[i] = f[i];
  }
  QuantizeLsfVector(stack, tables != nullptr ? *tables : BuiltInLsfTables(), predictorMemory, f,
                    indices, f);
  LsfToLsp(f, lspq);
  ScratchRelease(stack, kLspSize);
}

}  // namespace lowvox
