// Algebraic codebook structure: the pulse prototype against its inverse filters, and both code
// vector builders against the pulse positions and signs their indices name.
#include "codebook/pulse_codebook.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "kernel/lp_filters.h"
#include "kernel/scratch_stack.h"
#include "scratch_fixture.h"
#include "test_support.h"

namespace {

using namespace lowvox;

class PulseCodebookTest : public test::ScratchTest {
 protected:

  // A stable LP filter from random reflection coefficients (step-up recursion).
  std::vector<float> RandomFilter(test::XorShift& rng) {
    std::vector<double> a(11, 0.0);
    a[0] = 1.0;
    for (int m = 1; m <= 10; ++m) {
      const double k = 0.9 * rng.Uniform();
      std::vector<double> prev = a;
      for (int j = 1; j < m; ++j) a[j] = prev[j] + k * prev[m - j];
      a[m] = k;
    }
    return std::vector<float>(a.begin(), a.end());
  }

};

// Undoing the sharpening with 1 - 0.8 z^-T0 and the poles with A(z/0.7) leaves the zeros
// A(z/0.55) followed by silence: the prototype is the truncated response of
// A(z/0.55) / (A(z/0.7) (1 - 0.8 z^-T0)).
TEST_F(PulseCodebookTest, PrototypeIsTheResponseOfTheWeightedFilterAndThePitchSharpener) {
  test::XorShift rng(21);
  for (int trial = 0; trial < 30; ++trial) {
    const std::vector<float> a = RandomFilter(rng);
    const int32_t lag = 19 + static_cast<int32_t>(rng.Next() % 130);  // 19..148
    float proto[48];
    BuildPulsePrototype(stack_, a.data(), lag, proto);
    EXPECT_EQ(proto[0], 1.0f);
    std::vector<double> unsharp(proto, proto + 48);
    if (lag < 48) {
      for (int n = 47; n >= lag; --n) unsharp[n] -= 0.8 * unsharp[n - lag];
    }
    float num[11], den[11];
    WeightLpc(a.data(), num, 0.55f, 10);
    WeightLpc(a.data(), den, 0.7f, 10);
    for (int n = 0; n < 48; ++n) {
      double x = unsharp[n];
      for (int i = 1; i <= 10 && i <= n; ++i) x += den[i] * unsharp[n - i];
      const double expected = n <= 10 ? num[n] : 0.0;
      ASSERT_NEAR(x, expected, 1e-4) << trial << " lag " << lag << " n " << n;
    }
  }
}

TEST_F(PulseCodebookTest, FlatFilterShowsThePitchEchoes) {
  float flat[11] = {1.0f};
  struct Case {
    int32_t lag;
    std::vector<std::pair<int, float>> samples;  // position, value
  };
  const Case cases[] = {
      {48, {{0, 1.0f}, {47, 0.0f}}},
      {144, {{0, 1.0f}, {20, 0.0f}}},
      {47, {{0, 1.0f}, {1, 0.0f}, {46, 0.0f}, {47, 0.8f}}},
      {20, {{20, 0.8f}, {40, 0.64f}, {39, 0.0f}, {41, 0.0f}}},
  };
  for (const Case& c : cases) {
    float proto[48];
    BuildPulsePrototype(stack_, flat, c.lag, proto);
    for (const auto& [n, value] : c.samples) EXPECT_FLOAT_EQ(proto[n], value) << c.lag << " " << n;
  }
}

// Pulse amplitudes by position that an index names, read with a unit impulse as the shape.
std::vector<float> Amplitudes(void (*build)(const uint32_t*, const float*, float*),
                              const uint32_t indices[3]) {
  float impulse[48] = {1.0f};
  std::vector<float> out(48);
  build(indices, impulse, out.data());
  return out;
}

TEST(CodeVector, SixPulseIndicesPlaceTwoPulsesPerTrack) {
  // Every 9-bit index on every track: a pulse at 3 q1 + k with the sign bit, and one at
  // 3 q2 + k with the same sign when q2 >= q1, the opposite one otherwise.
  for (int k = 0; k < 3; ++k) {
    for (uint32_t index = 0; index < 512; ++index) {
      uint32_t indices[3] = {0, 0, 0};
      // The other tracks carry pulses of their own, which must stay on their tracks.
      indices[(k + 1) % 3] = 0x0F0;
      indices[(k + 2) % 3] = 0x1FF;
      indices[k] = index;
      const std::vector<float> amp = Amplitudes(BuildCodeVector6Pulse, indices);
      const int q1 = (index >> 4) & 15, q2 = index & 15;
      const float s1 = (index & 0x100) ? -1.0f : 1.0f;
      const float s2 = q2 >= q1 ? s1 : -s1;
      for (int q = 0; q < 16; ++q) {
        const float expected = (q == q1 ? s1 : 0.0f) + (q == q2 ? s2 : 0.0f);
        ASSERT_EQ(amp[3 * q + k], expected) << k << " " << index << " " << q;
      }
    }
  }
  struct Case {
    uint32_t index;
    std::vector<std::pair<int, float>> pulses;  // position on track 0, amplitude
  };
  const Case cases[] = {
      {0x000, {{0, 2.0f}}},
      {0x10F, {{0, -1.0f}, {45, -1.0f}}},
      {0x0F0, {{45, 1.0f}, {0, -1.0f}}},
      {0x0F0 | 0xFFFFFE00u, {{45, 1.0f}, {0, -1.0f}}},  // bits 9 and up are ignored
  };
  for (const Case& c : cases) {
    const uint32_t indices[3] = {c.index, 0x000, 0x000};
    const std::vector<float> amp = Amplitudes(BuildCodeVector6Pulse, indices);
    for (const auto& [m, value] : c.pulses) EXPECT_EQ(amp[m], value) << c.index << " " << m;
  }
}

TEST(CodeVector, ThreePulseIndicesPlaceOnePulsePerTrack) {
  for (int k = 0; k < 3; ++k) {
    for (uint32_t index = 0; index < 32; ++index) {
      uint32_t indices[3] = {0x1F, 0x1F, 0x1F};
      indices[k] = index;
      const std::vector<float> amp = Amplitudes(BuildCodeVector3Pulse, indices);
      for (int q = 0; q < 16; ++q) {
        const float expected =
            q == static_cast<int>(index & 15) ? ((index & 16) ? -1.0f : 1.0f) : 0.0f;
        ASSERT_EQ(amp[3 * q + k], expected) << k << " " << index << " " << q;
      }
    }
  }
  // Higher bits are ignored: 0x1F, 0x3F and 0xFFFFFFFF give the same vector.
  const uint32_t a[3] = {0x1F, 0x1F, 0x1F}, b[3] = {0x3F, 0x3F, 0x3F},
                 c[3] = {0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF};
  EXPECT_EQ(Amplitudes(BuildCodeVector3Pulse, a), Amplitudes(BuildCodeVector3Pulse, b));
  EXPECT_EQ(Amplitudes(BuildCodeVector3Pulse, a), Amplitudes(BuildCodeVector3Pulse, c));
}

// With any shape the builders give the pulse amplitudes convolved with the shape, cut at the
// subframe end: a pulse at position 47 adds only shape[0] there.
TEST(CodeVector, BuildersConvolveTheShapeWithTheirPulses) {
  test::XorShift rng(8);
  for (auto build : {BuildCodeVector3Pulse, BuildCodeVector6Pulse}) {
    for (int trial = 0; trial < 50; ++trial) {
      float shape[48];
      for (float& s : shape) s = static_cast<float>(rng.Uniform());
      const uint32_t indices[3] = {rng.Next(), rng.Next(), rng.Next()};
      const std::vector<float> amp = Amplitudes(build, indices);
      float out[48], expected[48];
      build(indices, shape, out);
      Convolve(amp.data(), shape, expected, 48);
      for (int n = 0; n < 48; ++n) ASSERT_NEAR(out[n], expected[n], 1e-5) << trial << " " << n;
    }
  }
  float shape[48];
  for (int n = 0; n < 48; ++n) shape[n] = static_cast<float>(n + 1);
  const uint32_t last[3] = {0x10, 0x10, 0x0F};  // track 2, q = 15: position 47
  float out[48];
  BuildCodeVector3Pulse(last, shape, out);
  EXPECT_EQ(out[47], -shape[47] - shape[46] + shape[0]);
}

}  // namespace
