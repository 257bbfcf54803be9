// The portable form of the network layers' products (MatrixVectorFn in kernel_table.h).
#include <cstddef>

#include "kernel/kernel_tiers.h"

namespace lowvox::reference {

void MatrixVector(const float* w, const float* bias, const float* in, int32_t inputs, int32_t rows,
                  int32_t from, double* sums) {
  int32_t i = from;
  // Four rows at a time, each sum in its own order, so that four chains of additions are in
  // flight; then the rows left one by one.
  for (; i + 4 <= rows; i += 4) {
    const float* r0 = w + static_cast<std::ptrdiff_t>(i) * inputs;
    const float* r1 = r0 + inputs;
    const float* r2 = r1 + inputs;
    const float* r3 = r2 + inputs;
    double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
    if (bias != nullptr) {
      s0 = bias[i];
      s1 = bias[i + 1];
      s2 = bias[i + 2];
      s3 = bias[i + 3];
    }
    for (int32_t j = 0; j < inputs; ++j) {
      const double v = in[j];
      s0 += static_cast<double>(r0[j]) * v;
      s1 += static_cast<double>(r1[j]) * v;
      s2 += static_cast<double>(r2[j]) * v;
      s3 += static_cast<double>(r3[j]) * v;
    }
    sums[i] = s0;
    sums[i + 1] = s1;
    sums[i + 2] = s2;
    sums[i + 3] = s3;
  }
  for (; i < rows; ++i) {
    const float* r = w + static_cast<std::ptrdiff_t>(i) * inputs;
    double s = bias != nullptr ? static_cast<double>(bias[i]) : 0.0;
    for (int32_t j = 0; j < inputs; ++j) s += static_cast<double>(r[j]) * in[j];
    sums[i] = s;
  }
}

}  // namespace lowvox::reference
