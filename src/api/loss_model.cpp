// The seeded two-state burst channel of lowvox/loss.h (see docs/loss-model.md).
#include "lowvox/loss.h"

#include <cmath>

namespace {

constexpr double kTwoTo32 = 4294967296.0;

// The threshold a 32-bit draw is compared with for an event of probability x: draw < threshold
// happens with probability threshold / 2^32, and a threshold of 2^32 always.
uint64_t Threshold(double x) {
  if (x <= 0.0) return 0;
  if (x >= 1.0) return uint64_t{1} << 32;
  const double t = std::floor(x * kTwoTo32 + 0.5);
  if (t >= kTwoTo32) return uint64_t{1} << 32;
  // Converted in two 16-bit halves through int32_t: exact, and free of the x87 conversion a
  // 32-bit x86 build would use for double to 64-bit integer.
  const double high = std::floor(t / 65536.0);
  return (static_cast<uint64_t>(static_cast<int32_t>(high)) << 16) |
         static_cast<uint64_t>(static_cast<int32_t>(t - high * 65536.0));
}

// splitmix64 (Steele, Lea and Flood's SplittableRandom mixer): a Weyl sequence through a 64-bit
// finalizer; the top 32 bits of each output are one draw.
uint64_t Draw(uint64_t& state) {
  uint64_t z = (state += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  z ^= z >> 31;
  return z >> 32;
}

}  // namespace

extern "C" {

int lowvox_loss_init(LowvoxLossModel* model, double percent, double meanBurst, uint64_t seed) {
  // The negated comparisons also refuse NaN.
  if (model == nullptr || !(percent >= 0.0 && percent <= 100.0) ||
      !(meanBurst >= 1.0 && meanBurst <= 1e9)) {
    return LOWVOX_ERR_BAD_ARG;
  }
  const double p = percent / 100.0;
  // A burst ends with probability r per block (mean length 1 / r); one starts with the probability
  // q that makes the long-run share of lost blocks q / (q + r) equal p. When that q would exceed 1,
  // every good block is followed by a burst and the bursts are lengthened instead
  // (never ending at 100 %).
  double r = 1.0 / meanBurst;
  double q = p >= 1.0 ? 2.0 : p * r / (1.0 - p);
  if (q > 1.0) {
    q = 1.0;
    r = (1.0 - p) / p;
  }
  model->generator = seed;
  model->enter = Threshold(q);
  model->leave = Threshold(r);
  // The first block is lost with the long-run probability, as if the channel had been running.
  model->first = Threshold(p);
  model->lost = 0;
  model->blocks = 0;
  return LOWVOX_OK;
}

int lowvox_loss_next(LowvoxLossModel* model) {
  if (model == nullptr) return LOWVOX_ERR_BAD_ARG;
  const uint64_t draw = Draw(model->generator);
  if (model->blocks == 0) {
    model->blocks = 1;
    model->lost = draw < model->first ? 1 : 0;
  } else if (model->lost != 0) {
    model->lost = draw < model->leave ? 0 : 1;
  } else {
    model->lost = draw < model->enter ? 1 : 0;
  }
  return model->lost;
}

int lowvox_loss_fill(LowvoxLossModel* model, uint8_t* lost, int count) {
  if (model == nullptr || count < 0 || (lost == nullptr && count > 0)) return LOWVOX_ERR_BAD_ARG;
  int total = 0;
  for (int i = 0; i < count; ++i) {
    lost[i] = static_cast<uint8_t>(lowvox_loss_next(model));
    total += lost[i];
  }
  return total;
}

}  // extern "C"
