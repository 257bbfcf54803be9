// Spectral-pair representation of the order-10 LP filter.
//
// LSP vector (10 floats): lsp[0..8] are the cosines, in decreasing order, of the nine line
// spectral frequencies of the 9th-order predictor that precedes the last Levinson step (even
// positions: roots of A(z) + z^-10 A(1/z); odd positions: roots of
// (A(z) - z^-10 A(1/z)) / (1 - z^-2)); lsp[9] is a[10], the 10th reflection coefficient.
// LSF vector (10 floats): the nine frequencies in Hz at 8 kHz, then 650 * a[10].
#pragma once

#include <cstdint>

namespace lowvox {

inline constexpr int32_t kLspSize = 10;

// Reset value of every previous LSP vector: cos(i pi / 11), i = 1..10, to four decimals.
inline constexpr float kInitialLsp[kLspSize] = {0.9595f,  0.8413f,  0.6549f,  0.4154f,  0.1423f,
                                                -0.1423f, -0.4154f, -0.6549f, -0.8413f, -0.9595f};

inline constexpr double kHzToRadians = 0.0007853981635;         // pi / 4000
inline constexpr double kRadiansToHz = 1273.2395445689122;      // 4000 / pi
inline constexpr float kLsfCoefficientScale = 650.0f;           // lsf[9] = 650 a[10]
inline constexpr float kLsfCoefficientInverse = 0.0015384615f;  // float nearest 1/650

// lsp[i] = cos(lsf[i] pi/4000) for i < 9, lsp[9] = lsf[9] / 650. lsf and lsp may be one array.
void LsfToLsp(const float* lsf, float* lsp);

// The lower half f[0..n] of the symmetric polynomial prod_j (1 - 2 q[2j] z^-1 + z^-2),
// j = 0..n-1 (reads every second element of q).
void LspPolynomial(const float* q, float* f, int32_t n);

// LP coefficient vector a[0..10] of an LSP vector.
void LspToLpc(const float* lsp, float* a, int32_t m = 10);

// One LP vector per subframe (nSub x 11 floats), interpolating the LSP vectors with new-vector
// weights 1/6, 1/2, 5/6 for nSub = 3.
void InterpolateLsp(const float* lspNew, const float* lspOld, float* a, int32_t nSub);

// One bubble pass over lsf[0..m-2], a minimum spacing of gap from 0 Hz upward, and the last
// element limited to [-0.5 range, 0.8 range].
void StabilizeLsf(float* lsf, float gap, int32_t m, float range);

}  // namespace lowvox
