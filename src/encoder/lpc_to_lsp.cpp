#include "encoder/lpc_to_lsp.h"

#include <bit>
#include <cstdint>

#include "kernel/encoder_search.h"
#include "kernel/kernel_table.h"

namespace lowvox {

// Root-search grid grid[k] = cos(k pi / 60), k = 0..60 (steps of 66.7 Hz), the floats nearest
// the formula, except that the middle point is stored as -4.371395e-8 rather than 0.
const float kLspSearchGrid[61] = {
    1.0f,           0.9986295f,    0.9945219f,    0.98768836f,  0.9781476f,   0.9659258f,
    0.95105654f,    0.9335804f,    0.9135454f,    0.8910065f,   0.8660254f,   0.83867055f,
    0.809017f,      0.777146f,     0.7431448f,    0.70710677f,  0.6691306f,   0.6293204f,
    0.58778524f,    0.54463905f,   0.5f,          0.4539905f,   0.40673664f,  0.35836795f,
    0.309017f,      0.25881904f,   0.20791169f,   0.15643446f,  0.104528464f, 0.052335955f,
    -4.371395e-08f, -0.052335955f, -0.104528464f, -0.15643446f, -0.20791169f, -0.25881904f,
    -0.309017f,     -0.35836795f,  -0.40673664f,  -0.4539905f,  -0.5f,        -0.54463905f,
    -0.58778524f,   -0.6293204f,   -0.6691306f,   -0.70710677f, -0.7431448f,  -0.777146f,
    -0.809017f,     -0.83867055f,  -0.8660254f,   -0.8910065f,  -0.9135454f,  -0.9335804f,
    -0.95105654f,   -0.9659258f,   -0.9781476f,   -0.98768836f, -0.9945219f,  -0.9986295f,
    -1.0f,
};

namespace {

constexpr int32_t kLspGridPoints = 61;

// Sign test on two float values: a product of exactly 0 counts as a sign change.
bool SameSign(float y0, float y1) {
  return static_cast<double>(y0) * y1 > 0.0;
}

// a where mask is all ones, b where it is zero (mask is one or the other).
float Select(uint32_t mask, float a, float b) {
  return std::bit_cast<float>((std::bit_cast<uint32_t>(a) & mask) |
                              (std::bit_cast<uint32_t>(b) & ~mask));
}

}  // namespace

float EvaluateChebyshev(float x, const float* c, int32_t m) {
  return steps::Chebyshev(x, c, m);
}

void LpcToLsp(ScratchStack& stack, const float* a, float* lsp, const float* fallback,
              int32_t order) {
  const int32_t nh = order / 2;
  // Sum polynomial (nh + 1 coefficients) and difference polynomial with its fixed zeros at
  // z = 1 and z = -1 divided out (nh coefficients), both in their Chebyshev form.
  float* f1 = ScratchAlloc(stack, nh + 1);
  float* f2 = ScratchAlloc(stack, nh);
  for (int32_t i = 0; i < nh; ++i) {
    f1[i] = static_cast<float>(static_cast<double>(a[i]) + a[order - i]);
    f2[i] = static_cast<float>(static_cast<double>(a[i]) - a[order - i]);
  }
  f1[nh] = static_cast<float>(2.0 * a[nh]);
  for (int32_t i = 2; i < nh; ++i)
    f2[i] = static_cast<float>(static_cast<double>(f2[i]) + f2[i - 2]);

  // The zeros of the two polynomials interlace, so the search alternates between them: after
  // each zero it continues from that zero on the other polynomial.
  const float* poly = f1;
  int32_t degree = nh;
  // The current polynomial's values at the grid points from `ahead` on, formed a few at a time
  // (each is the value EvaluateChebyshev gives); a change of polynomial drops them.
  constexpr int32_t kAhead = 4;
  float aheadValues[kAhead];
  int32_t ahead = 0;
  int32_t aheadCount = 0;
  const auto gridValue = [&](int32_t k) {
    if (k < ahead || k >= ahead + aheadCount) {
      ahead = k;
      aheadCount = kLspGridPoints - k < kAhead ? kLspGridPoints - k : kAhead;
      Kernels().chebyshevPoints(kLspSearchGrid + k, aheadCount, poly, degree, aheadValues);
    }
    return aheadValues[k - ahead];
  };
  float x0 = kLspSearchGrid[0];
  float y0 = gridValue(0);
  int32_t j = 0;
  int32_t found = 0;
  while (found < order - 1 && j < 60) {
    float x1 = kLspSearchGrid[j + 1];
    ++j;
    float y1 = gridValue(j);
    if (SameSign(y0, y1)) {
      x0 = x1;
      y0 = y1;
      continue;
    }
    --j;  // the same grid point is the next upper end again
    // The halving moves one end or the other by a selection, not a branch: which end moves is a
    // coin toss for a branch predictor.
    for (int32_t step = 0; step < 4; ++step) {
      const float xm = static_cast<float>((static_cast<double>(x0) + x1) / 2.0);
      const float ym = EvaluateChebyshev(xm, poly, degree);
      const uint32_t upper = 0u - static_cast<uint32_t>(SameSign(ym, y1));
      x1 = Select(upper, xm, x1);
      y1 = Select(upper, ym, y1);
      x0 = Select(upper, x0, xm);
      y0 = Select(upper, y0, ym);
    }
    const float xr =
        static_cast<float>(x1 - static_cast<double>(y1) * (static_cast<double>(x0) - x1) /
                                    (static_cast<double>(y0) - y1));
    lsp[found++] = xr;
    if (poly == f1) {
      poly = f2;
      degree = nh - 1;
    } else {
      poly = f1;
      degree = nh;
    }
    aheadCount = 0;
    x0 = xr;
    y0 = EvaluateChebyshev(x0, poly, degree);
  }
  lsp[order - 1] = a[order];
  // Fewer zeros than expected (an unstable or ill-conditioned filter): keep the previous frame's
  // whole vector.
  if (found < order - 1) {
    for (int32_t i = 0; i < order; ++i) lsp[i] = fallback[i];
  }
  ScratchRelease(stack, 2 * nh + 1);
}

}  // namespace lowvox
