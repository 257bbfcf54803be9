#include "encoder/lp_analysis.h"

#include <bit>

#include "kernel/lp_filters.h"

namespace lowvox {

// High-pass section with its zeros just off z = 1 (about -40 dB at 0 Hz, -3 dB near 123 Hz,
// flat within 0.25 dB from 200 Hz up). The denominator is stored negated, as SecondOrderFilter
// adds its feedback terms.
const float kPreprocessNumerator[3] = {0.908681333f, -1.81725323f, 0.908681333f};
const float kPreprocessDenominator[3] = {1.0f, 1.86490726f, -0.875841320f};

// Symmetric Hamming window w[n] = 0.54 - 0.46 cos(2 pi n / 239), n = 0..239, each entry the
// float nearest the formula.
const float kAnalysisWindow[240] = {
    0.08f,        0.08015895f,  0.0806357f,  0.08142991f, 0.08254104f,  0.08396832f, 0.08571076f,
    0.087767154f, 0.09013609f,  0.09281592f, 0.0958048f,  0.099100664f, 0.10270123f, 0.10660401f,
    0.110806316f, 0.11530523f,  0.12009765f, 0.12518026f, 0.13054956f,  0.13620183f, 0.14213315f,
    0.14833945f,  0.15481642f,  0.16155958f, 0.16856429f, 0.17582569f,  0.18333878f, 0.19109835f,
    0.19909905f,  0.20733534f,  0.21580152f, 0.22449178f, 0.23340008f,  0.24252026f, 0.25184602f,
    0.26137096f,  0.27108842f,  0.28099173f, 0.29107407f, 0.3013284f,   0.3117477f,  0.32232475f,
    0.33305222f,  0.3439227f,   0.3549287f,  0.3660626f,  0.37731674f,  0.3886833f,  0.40015438f,
    0.41172215f,  0.4233786f,   0.43511558f, 0.44692507f, 0.45879892f,  0.47072884f, 0.48270667f,
    0.49472407f,  0.50677276f,  0.5188444f,  0.5309307f,  0.5430233f,   0.55511373f, 0.56719375f,
    0.579255f,    0.59128904f,  0.6032877f,  0.6152426f,  0.6271455f,   0.6389882f,  0.6507625f,
    0.6624602f,   0.6740733f,   0.6855937f,  0.69701356f, 0.70832485f,  0.71951985f, 0.73059076f,
    0.74152994f,  0.7523299f,   0.762983f,   0.77348214f, 0.78381985f,  0.79398906f, 0.80398273f,
    0.81379396f,  0.823416f,    0.8328422f,  0.84206593f, 0.85108095f,  0.859881f,   0.86845994f,
    0.8768119f,   0.8849311f,   0.8928119f,  0.9004489f,  0.9078368f,   0.91497046f, 0.921845f,
    0.92845565f,  0.9347978f,   0.9408671f,  0.94665945f, 0.95217067f,  0.9573971f,  0.96233505f,
    0.9669811f,   0.9713321f,   0.975385f,   0.979137f,   0.9825855f,   0.98572814f, 0.98856276f,
    0.9910874f,   0.9933002f,   0.9951998f,  0.9967848f,  0.9980541f,   0.99900687f, 0.9996424f,
    0.99996024f,  0.99996024f,  0.9996424f,  0.99900687f, 0.9980541f,   0.9967848f,  0.9951998f,
    0.9933002f,   0.9910874f,   0.98856276f, 0.98572814f, 0.9825855f,   0.979137f,   0.975385f,
    0.9713321f,   0.9669811f,   0.96233505f, 0.9573971f,  0.95217067f,  0.94665945f, 0.9408671f,
    0.9347978f,   0.92845565f,  0.921845f,   0.91497046f, 0.9078368f,   0.9004489f,  0.8928119f,
    0.8849311f,   0.8768119f,   0.86845994f, 0.859881f,   0.85108095f,  0.84206593f, 0.8328422f,
    0.823416f,    0.81379396f,  0.80398273f, 0.79398906f, 0.78381985f,  0.77348214f, 0.762983f,
    0.7523299f,   0.74152994f,  0.73059076f, 0.71951985f, 0.70832485f,  0.69701356f, 0.6855937f,
    0.6740733f,   0.6624602f,   0.6507625f,  0.6389882f,  0.6271455f,   0.6152426f,  0.6032877f,
    0.59128904f,  0.579255f,    0.56719375f, 0.55511373f, 0.5430233f,   0.5309307f,  0.5188444f,
    0.50677276f,  0.49472407f,  0.48270667f, 0.47072884f, 0.45879892f,  0.44692507f, 0.43511558f,
    0.4233786f,   0.41172215f,  0.40015438f, 0.3886833f,  0.37731674f,  0.3660626f,  0.3549287f,
    0.3439227f,   0.33305222f,  0.32232475f, 0.3117477f,  0.3013284f,   0.29107407f, 0.28099173f,
    0.27108842f,  0.26137096f,  0.25184602f, 0.24252026f, 0.23340008f,  0.22449178f, 0.21580152f,
    0.20733534f,  0.19909905f,  0.19109835f, 0.18333878f, 0.17582569f,  0.16856429f, 0.16155958f,
    0.15481642f,  0.14833945f,  0.14213315f, 0.13620183f, 0.13054956f,  0.12518026f, 0.12009765f,
    0.11530523f,  0.110806316f, 0.10660401f, 0.10270123f, 0.099100664f, 0.0958048f,  0.09281592f,
    0.09013609f,  0.087767154f, 0.08571076f, 0.08396832f, 0.08254104f,  0.08142991f, 0.0806357f,
    0.08015895f,  0.08f,
};

// Gaussian lag window of 60 Hz bandwidth at 8 kHz: lagwin[k] = exp(-0.5 (2 pi 60 k / 8000)^2)
// for k = 1..10, the nearest floats except lag 5, which sits one float step lower; the table, not
// the formula, is the reference. Lag 0 carries 1.0001, a white-noise floor 40 dB below the frame
// energy.
const float kLagWindow[11] = {1.0001f,      0.998890281f, 0.995568514f, 0.990056813f,
                              0.982391596f, 0.972623408f, 0.960816443f, 0.947047353f,
                              0.931404948f, 0.913988948f, 0.894909143f};

void PreprocessSpeech(float* x, int32_t n, float inputMemory[2]) {
  // The output memory is the last two samples in front of x; the filter's write-back to this
  // copy is dropped, as those samples already travel with the signal itself.
  float outputMemory[2] = {x[-1], x[-2]};
  SecondOrderFilter(x, n, kPreprocessDenominator, kPreprocessNumerator, inputMemory, outputMemory);
}

void WindowedAutocorrelation(ScratchStack& stack, const float* x, float* r, int32_t order,
                             int32_t length, const float* window) {
  if (length <= 0) return;
  float* y = ScratchAlloc(stack, length);
  for (int32_t n = 0; n < length; ++n) {
    y[n] = static_cast<float>(static_cast<double>(window[n]) * x[n]);
  }
  Autocorrelate(y, length, order, r);
  // Floor on the energy so that silence still gives a finite recursion. Compared as integers,
  // so a negative (or negative-signed NaN) value is caught too.
  if (std::bit_cast<int32_t>(r[0]) < std::bit_cast<int32_t>(1.0f)) r[0] = 1.0f;
  ScratchRelease(stack, length);
}

void ApplyLagWindow(float* r, int32_t order) {
  for (int32_t k = 0; k <= order; ++k) {
    r[k] = static_cast<float>(static_cast<double>(r[k]) * kLagWindow[k]);
  }
}

float LevinsonDurbin(ScratchStack& stack, float* a, const float* r, int32_t order) {
  a[0] = 1.0f;
  if (order <= 0) return r[0];
  float* reflection = ScratchAlloc(stack, order);
  float k = static_cast<float>(-static_cast<double>(r[1]) / r[0]);
  reflection[0] = k;
  a[1] = k;
  float err = static_cast<float>(static_cast<double>(r[0]) + static_cast<double>(k) * r[1]);
  for (int32_t m = 2; m <= order; ++m) {
    double acc = r[m];
    for (int32_t j = 1; j < m; ++j) acc += static_cast<double>(a[j]) * r[m - j];
    const float s = static_cast<float>(acc);
    k = static_cast<float>(-static_cast<double>(s) / err);
    reflection[m - 1] = k;
    // a[j] and a[m-j] are updated together, each from the other's old value.
    for (int32_t j = 1, i = m - 1; j <= i; ++j, --i) {
      const double aj = a[j];
      const double ai = a[i];
      a[j] = static_cast<float>(aj + static_cast<double>(k) * ai);
      if (i != j) a[i] = static_cast<float>(ai + static_cast<double>(k) * aj);
    }
    a[m] = k;
    // A prediction error that is not positive (the autocorrelation was not positive definite)
    // is replaced by a small floor, so the next division stays finite. A positive error too
    // small to survive rounding to float is treated the same way.
    const double e = static_cast<double>(err) + static_cast<double>(k) * s;
    const float ef = static_cast<float>(e);
    err = (e > 0.0 && ef > 0.0f) ? ef : 0.01f;
  }
  ScratchRelease(stack, order);
  return err;
}

}  // namespace lowvox
