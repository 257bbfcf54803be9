// The decoder's optional postfilter: off is the exact decoder bit for bit, on is pinned by its own
// golden vectors; it keeps the speech energy and adds no delay; the refined long-term lag and the
// gain control pass a periodic signal through a flat filter unchanged; hostile streams leave
// every memory finite and the decoder recovers.
//
// After a deliberate change of the postfiltered output, rewrite its golden files with
//   LOWVOX_REGENERATE_GOLDEN=1 build/tests/lowvox_tests --gtest_filter='PostfilterGolden*'
// and say in the commit why the output changed.
#include "decoder/postfilter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "bitstream/frame.h"
#include "codebook/pulse_codebook.h"
#include "decoder/decoder_state.h"
#include "decoder/frame_decoder.h"
#include "decoder/packet_decoder.h"
#include "decoder_fixtures.h"
#include "lowvox/codec.h"
#include "lowvox/lowvox.hpp"
#include "test_support.h"

namespace {

using namespace lowvox;
using namespace lowvox::test::golden;

// The committed coded blocks of a fixture decoded through the C++ API, postfilter on or off.
std::vector<int16_t> DecodeFixture(const Fixture& f, bool postfilter, bool (*lost)(size_t)) {
  return test::golden::DecodeFixture(f, DecoderOptions{.postfilter = postfilter}, lost);
}

class PostfilterGolden : public ::testing::TestWithParam<Fixture> {};

// Off: exactly the committed reference output. On: exactly the committed postfiltered output,
// without and with lost frames (which the postfilter follows with the filters and lags the
// decoder rebuilt them with).
TEST_P(PostfilterGolden, OffIsTheExactDecoderAndOnIsPinned) {
  const Fixture f = GetParam();
  const std::vector<int16_t> exact = ReadPcm(test::DataPath(Name(f, ".decoded.pcm")));
  ASSERT_FALSE(exact.empty());
  EXPECT_EQ(DecodeFixture(f, false, NoLoss), exact);

  struct Golden {
    const char* suffix;
    bool (*lost)(size_t);
  };
  for (const Golden& g :
       {Golden{".postfiltered.pcm", NoLoss}, Golden{".postfiltered-lossy.pcm", SomeLoss}}) {
    const std::string path = test::DataPath(Name(f, g.suffix));
    const std::vector<int16_t> decoded = DecodeFixture(f, true, g.lost);
    if (test::RegeneratingGolden()) {
      WritePcm(path, decoded);
      continue;
    }
    const std::vector<int16_t> golden = ReadPcm(path);
    ASSERT_EQ(decoded.size(), golden.size()) << path;
    EXPECT_TRUE(decoded == golden) << path;
    EXPECT_NE(decoded, exact) << path;  // the postfilter does act
  }
}

// Speech frames keep their energy: the gain control scales each subframe toward the energy it
// had before the filter; only its smoothing lets a frame deviate.
TEST_P(PostfilterGolden, KeepsTheEnergyOfEverySpeechFrame) {
  const Fixture f = GetParam();
  const std::vector<int16_t> exact = DecodeFixture(f, false, NoLoss);
  const std::vector<int16_t> filtered = DecodeFixture(f, true, NoLoss);
  ASSERT_EQ(filtered.size(), exact.size());
  double worst = 0, exactTotal = 0, filteredTotal = 0;
  int speechFrames = 0;
  for (size_t start = 0; start + kFrame <= exact.size(); start += kFrame) {
    const double e = Energy(&exact[start], kFrame), p = Energy(&filtered[start], kFrame);
    if (e < kFrame * 1000.0 * 1000.0) continue;  // RMS below 1000: pauses and weak onsets
    ++speechFrames;
    exactTotal += e;
    filteredTotal += p;
    worst = std::max(worst, std::abs(10.0 * std::log10(p / e)));
  }
  EXPECT_GT(speechFrames, 40);
  EXPECT_LT(worst, 1.0) << "dB, worst speech frame";
  EXPECT_LT(std::abs(10.0 * std::log10(filteredTotal / exactTotal)), 0.2) << "dB over the file";
}

// Same length, no delay: the cross-correlation of the postfiltered with the exact output peaks
// at lag 0 among -40..40.
TEST_P(PostfilterGolden, AddsNoDelay) {
  const Fixture f = GetParam();
  const std::vector<int16_t> exact = DecodeFixture(f, false, NoLoss);
  const std::vector<int16_t> filtered = DecodeFixture(f, true, NoLoss);
  ASSERT_EQ(filtered.size(), exact.size());
  EXPECT_EQ(PeakCorrelationLag(exact, filtered, 40), 0);
}

INSTANTIATE_TEST_SUITE_P(BothFlavors, PostfilterGolden, ::testing::ValuesIn(kFixtures),
                         FixtureTestName);

// ---- The filter alone ----

class PostfilterAlone : public ::testing::Test {};

// With a flat LP filter (A(z) = 1) the short-term filter and the tilt compensation do nothing,
// and a signal of period P is its own delayed self: the long-term filter at lag P passes it
// unchanged, and so does the gain control. From a decoded lag of P - 1 or P + 1 the refinement
// finds P; at any other lag the pulse pattern (random, so it correlates with no other shift)
// would come out changed.
TEST_F(PostfilterAlone, PassesAPeriodicSignalThroughAFlatFilterAtTheRefinedLag) {
  constexpr int32_t kPeriod = 40;
  test::XorShift rng(7);
  float period[kPeriod];
  for (float& v : period) v = static_cast<float>(3000.0 * rng.Uniform());
  float flat[kLpSize] = {1.0f};

  for (const int32_t t0 : {kPeriod - 1, kPeriod, kPeriod + 1}) {
    PostfilterState state;
    ResetPostfilter(state);
    double worst = 0;
    for (int32_t sub = 0; sub < 12; ++sub) {
      float x[kSubframeLength], y[kSubframeLength];
      for (int32_t n = 0; n < kSubframeLength; ++n) {
        x[n] = y[n] = period[(sub * kSubframeLength + n) % kPeriod];
      }
      PostfilterSubframe(state, flat, t0, y);
      // From the fifth subframe on the history holds whole periods.
      for (int32_t n = 0; sub >= 4 && n < kSubframeLength; ++n) {
        worst = std::max(worst, static_cast<double>(std::abs(y[n] - x[n])));
      }
    }
    EXPECT_LT(worst, 0.01) << "t0 " << t0;
  }
}

// ---- Hostile streams ----

bool DecoderIsFinite(const DecoderState& s) {
  auto finite = [](const float* x, int n) {
    return std::all_of(x, x + n, [](float v) { return std::isfinite(v); });
  };
  return PostfilterIsFinite(s.postfilter) && finite(s.excitationHistory, kExcitationHistory) &&
         finite(s.synthesisMemory, 10) && finite(s.outputFilterInput, 2) &&
         finite(s.outputFilterOutput, 2);
}

// Random bytes, all-ones packets, runs of lost frames and a pitch-gain run that overflows the
// excitation: every memory stays finite after every call, and afterwards the committed speech
// decodes exactly as on a fresh postfiltered decoder within 100 frames, as the exact decoder does.
TEST(PostfilterHostile, GarbageLeavesTheMemoriesFiniteAndTheDecoderRecovers) {
  for (uint16_t flavor : {0, 1}) {
    const HostileRecovery r = DecodeAfterHostileCalls(
        flavor, [](PacketDecoder& d) { d.state.postfilterOn = true; }, 31u + flavor,
        [](const DecoderState& s) { return DecoderIsFinite(s); });
    ASSERT_GE(r.blocks, 80u);
    ASSERT_EQ(r.hostileCall, -1) << "flavor " << flavor
                                 << ": the first call that left a memory non-finite";
    const std::vector<int16_t>& reference = r.fresh;
    const std::vector<int16_t>& after = r.recovered;
    ASSERT_EQ(after.size(), reference.size());
    size_t converged = 0;
    for (size_t k = 0; k * kFrame < after.size(); ++k) {
      if (!std::equal(after.begin() + k * kFrame, after.begin() + (k + 1) * kFrame,
                      reference.begin() + k * kFrame)) {
        converged = k + 1;
      }
    }
    std::cout << "flavor " << flavor << ": identical to a fresh decoder from frame " << converged
              << " of " << after.size() / kFrame << "\n";
    EXPECT_LE(converged, 100u) << "flavor " << flavor;
  }
}

}  // namespace
