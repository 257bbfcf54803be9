// Speed of one subframe's fixed-codebook search of each flavor on random inputs.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>

#include "codebook/fcb_search.h"
#include "kernel/scratch_stack.h"

namespace {

using Subframe = std::array<float, 48>;

// Times the three-pulse and six-pulse searches on one set of pseudo-random inputs, built from a
// fixed seed before timing starts so that both flavors and all runs see the same data.
struct Inputs {
  Subframe d, r, hp;
};

Inputs RandomInputs() {
  uint32_t s = 0x2545f491u;
  const auto uniform = [&s] {
    s ^= s << 13;
    s ^= s >> 17;
    s ^= s << 5;
    // The top 24 bits are scaled by 2 / 2^24, which gives values from -1 up to but not including
    // 1.
    return static_cast<float>((s >> 8) * (2.0 / 16777216.0) - 1.0);
  };
  Inputs in;
  float g = 1.0f;
  for (int n = 0; n < 48; ++n) {
    in.d[n] = 1000.0f * uniform();
    in.r[n] = 300.0f * uniform();
    // hp starts at exactly 1 and then stays within a decaying envelope: 0.85 at n = 1, about 0.72
    // at n = 2.
    in.hp[n] = n == 0 ? 1.0f : g * uniform();
    g *= 0.85f;
  }
  return in;
}

void BM_FcbSearch(benchmark::State& state) {
  const bool sixPulses = state.range(0) == 1;
  static lowvox::ScratchArea area;
  lowvox::ScratchStack stack;
  lowvox::SelectScratchArea(stack, area);
  const Inputs in = RandomInputs();
  uint32_t indices[3];
  for (auto _ : state) {
    Subframe d = in.d, r = in.r;  // both are overwritten by the search
    if (sixPulses) {
      lowvox::SearchFcb6Pulse(stack, d.data(), r.data(), in.hp.data(), indices);
    } else {
      lowvox::SearchFcb3Pulse(stack, d.data(), r.data(), in.hp.data(), indices);
    }
    benchmark::DoNotOptimize(indices);
  }
  state.SetLabel(sixPulses ? "flavor 1, six pulses" : "flavor 0, three pulses");
}
BENCHMARK(BM_FcbSearch)->Arg(0)->Arg(1);

}  // namespace
