#include "codebook/pulse_codebook.h"

#include <bit>

#include "kernel/float_environment.h"
#include "kernel/kernel_table.h"
#include "kernel/lp_filters.h"

namespace lowvox {

namespace {

constexpr float kNumeratorWeight = 0.55f;   // formant zeros of the prototype, A(z/0.55)
constexpr float kDenominatorWeight = 0.7f;  // formant poles of the prototype, 1/A(z/0.7)
constexpr float kPitchSharpening = 0.8f;    // 1/(1 - 0.8 z^-T0)
constexpr int32_t kTracks = 3;

// The powers gamma^i, i = 1..10, of the prototype's two weights as WeightLpc forms them (gamma
// widened to double, then multiplied in turn), formed once while the library loads in the
// environment the coder runs in: each is that same double.
struct PrototypeWeightPowers {
  double num[kLpSize], den[kLpSize];
  PrototypeWeightPowers() {
    const DefaultFloatEnvironment environment;
    double fn = kNumeratorWeight, fd = kDenominatorWeight;
    num[0] = den[0] = 1.0;  // not read: a[0] is copied
    for (int32_t i = 1; i <= kLpOrder; ++i) {
      num[i] = fn;
      den[i] = fd;
      fn *= kNumeratorWeight;
      fd *= kDenominatorWeight;
    }
  }
};
const PrototypeWeightPowers kPrototypeWeights;

// WeightLpc(lpc, ap, gamma, 10) with gamma's powers from the table.
void WeightByPowers(const float* lpc, const double* powers, float* ap) {
  ap[0] = lpc[0];
  for (int32_t i = 1; i <= kLpOrder; ++i) {
    ap[i] = static_cast<float>(static_cast<double>(lpc[i]) * powers[i]);
  }
}

}  // namespace

void BuildPulsePrototype(ScratchStack& stack, const float* lpc, int32_t pitchLag, float* proto) {
  float* num = ScratchAlloc(stack, kLpSize);
  float* den = ScratchAlloc(stack, kLpSize);
  WeightLpc(lpc, num, kNumeratorWeight, kLpOrder);
  WeightLpc(lpc, den, kDenominatorWeight, kLpOrder);
  for (int32_t i = 0; i < kLpSize; ++i) proto[i] = num[i];
  for (int32_t i = kLpSize; i < kSubframeLength; ++i) proto[i] = 0.0f;
  // In place through 1/den(z) from rest; proto[11..20] are still zero when the filter copies its
  // memory, so they serve as the zero state.
  SynthesisFilter(stack, den, kLpOrder, proto, proto, kSubframeLength, proto + kLpSize, 0);
  if (pitchLag > 0) {
    // Each sample receives the echo of its already sharpened predecessor one lag back.
    for (int32_t n = pitchLag; n < kSubframeLength; ++n) {
      proto[n] = static_cast<float>(static_cast<double>(proto[n]) +
                                    static_cast<double>(kPitchSharpening) * proto[n - pitchLag]);
    }
  }
  ScratchRelease(stack, 2 * kLpSize);
}

namespace {

// FilterPulsePrototypes with an optional extra lane after the prototypes' (update set with it),
// its outputs through section when it is given.
void FilterPrototypeLanes(const float* lpc, int32_t count, float* proto, const float* sideIn,
                          float* side, const float* taps, const FilterLane* extra,
                          const SecondOrderSection* section) {
  float num[3][kLpSize], den[3][kLpSize], rest[3][kLpOrder] = {};
  FilterLane lanes[4];
  for (int32_t s = 0; s < count; ++s) {
    WeightByPowers(lpc + kLpSize * s, kPrototypeWeights.num, num[s]);
    WeightByPowers(lpc + kLpSize * s, kPrototypeWeights.den, den[s]);
    float* p = proto + kSubframeLength * s;
    for (int32_t i = 0; i < kLpSize; ++i) p[i] = num[s][i];
    for (int32_t i = kLpSize; i < kSubframeLength; ++i) p[i] = 0.0f;
    lanes[s] = {den[s], p, p, rest[s]};
  }
  int32_t total = count;
  if (extra != nullptr) lanes[total++] = *extra;
  // The prototypes' memories are scratch: rewriting them with the extra lane's is harmless.
  const int32_t update = extra != nullptr ? 1 : 0;
  if (section != nullptr) {
    SynthesisFilterLanesThenSection(lanes, total, kSubframeLength, update, sideIn, side, taps,
                                    *section);
  } else if (side != nullptr) {
    SynthesisFilterLanesWithFir20(lanes, total, kSubframeLength, update, sideIn, side, taps);
  } else {
    SynthesisFilterLanes(lanes, total, kSubframeLength, update);
  }
}

}  // namespace

void FilterPulsePrototypes(const float* lpc, int32_t count, float* proto, const float* sideIn,
                           float* side, const float* taps) {
  FilterPrototypeLanes(lpc, count, proto, sideIn, side, taps, nullptr, nullptr);
}

void FilterPulsePrototypesBeside(const float* lpc, int32_t count, float* proto, const float* sideIn,
                                 float* side, const float* taps, const FilterLane& extra,
                                 const SecondOrderSection* section) {
  FilterPrototypeLanes(lpc, count, proto, sideIn, side, taps, &extra, section);
}

void SharpenPulsePrototype(float* proto, int32_t pitchLag) {
  if (pitchLag <= 0) return;
  for (int32_t n = pitchLag; n < kSubframeLength; ++n) {
    proto[n] = static_cast<float>(static_cast<double>(proto[n]) +
                                  static_cast<double>(kPitchSharpening) * proto[n - pitchLag]);
  }
}

namespace {

// The shape with 48 zeros in front of it: delayed + 48 - m reads the shape delayed to position
// m, zero before it.
struct DelayedShape {
  float padded[2 * kSubframeLength];
  explicit DelayedShape(const float* shape) {
    for (int32_t n = 0; n < kSubframeLength; ++n) padded[n] = 0.0f;
    for (int32_t n = 0; n < kSubframeLength; ++n) padded[kSubframeLength + n] = shape[n];
  }
};

// Adds sign * shape, delayed to position m and cut at the subframe end, to out: over the whole
// subframe, without a branch on the position or the sign (both come from the bitstream, so a
// branch on them is mispredicted about as often as not). Before the pulse the term is +0,
// which leaves every sample as it is: out - (+0) is out, and out + (+0) is out unless out is
// -0, which no sample ever is (the samples start at +0, and in the default rounding a sum is -0
// only when both terms are -0, a difference only when it is -0 minus +0). Each sample is the
// float sum or difference, as the double one rounded to float is; the sign picks one of the two
// by its bits, so even a NaN keeps the bits the subtraction gives it.
void AddPulse(float* out, const DelayedShape& shape, int32_t m, bool negative) {
  const float* v = shape.padded + kSubframeLength - m;
  const uint32_t minusMask = negative ? ~0u : 0u;
  for (int32_t n = 0; n < kSubframeLength; ++n) {
    const uint32_t plus = std::bit_cast<uint32_t>(out[n] + v[n]);
    const uint32_t minus = std::bit_cast<uint32_t>(out[n] - v[n]);
    out[n] = std::bit_cast<float>((minus & minusMask) | (plus & ~minusMask));
  }
}

}  // namespace

void BuildCodeVector3Pulse(const uint32_t indices[3], const float* shape, float* out) {
  const DelayedShape delayed(shape);
  for (int32_t n = 0; n < kSubframeLength; ++n) out[n] = 0.0f;
  for (int32_t k = 0; k < kTracks; ++k) {
    const uint32_t index = indices[k];
    const int32_t q = static_cast<int32_t>(index & 0xFu);
    AddPulse(out, delayed, 3 * q + k, (index & 0x10u) != 0);
  }
}

void BuildCodeVector6Pulse(const uint32_t indices[3], const float* shape, float* out) {
  const DelayedShape delayed(shape);
  for (int32_t n = 0; n < kSubframeLength; ++n) out[n] = 0.0f;
  for (int32_t k = 0; k < kTracks; ++k) {
    const uint32_t index = indices[k];
    const int32_t q2 = static_cast<int32_t>(index & 0xFu);
    const int32_t q1 = static_cast<int32_t>((index >> 4) & 0xFu);
    const bool negative = (index & 0x100u) != 0;
    AddPulse(out, delayed, 3 * q1 + k, negative);
    // The second pulse shares the first one's sign when it lies at or after it.
    AddPulse(out, delayed, 3 * q2 + k, negative != (q2 < q1));
  }
}

}  // namespace lowvox
