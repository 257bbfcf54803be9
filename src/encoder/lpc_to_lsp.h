// LP coefficients -> LSP vector: nine spectral-pair roots of the 9th-order predictor found on a
// cosine grid, then the 10th reflection coefficient.
#pragma once

#include <cstdint>

#include "kernel/scratch_stack.h"

namespace lowvox {

extern const float kLspSearchGrid[61];  // cos(k pi / 60)

// c[0] T_m(x) + c[1] T_(m-1)(x) + ... + c[m-1] T_1(x) + c[m] / 2 (T: Chebyshev polynomials of
// the first kind) by the Clenshaw recurrence, each step rounded to float.
float EvaluateChebyshev(float x, const float* c, int32_t m);

// lsp (order floats) from a (order + 1); copies fallback when fewer than order - 1 roots are
// found. Takes order + 1 floats of scratch.
void LpcToLsp(ScratchStack& stack, const float* a, float* lsp, const float* fallback,
              int32_t order);

}  // namespace lowvox
