// Decoding speed: one second of coded frames (56 frames, 8064 samples) per flavor through the host
// entry point. x_realtime is seconds of audio decoded per second of computing.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "lowvox/codec.h"

namespace {

constexpr int kFrames = 56;  // 8064 samples, just over a second at 8 kHz

void BM_DecodeSecond(benchmark::State& state) {
  const uint16_t flavor = static_cast<uint16_t>(state.range(0));
  const int blockBytes = flavor == 0 ? 29 : 19;
  const int blocks = flavor == 0 ? kFrames / 2 : kFrames;
  // Frames with random fields (a fixed xorshift sequence); decoding cost does not depend on them.
  std::vector<uint8_t> packets(static_cast<size_t>(blocks * blockBytes));
  uint32_t x = 0x2545F491u;
  for (uint8_t& b : packets) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<uint8_t>(x >> 24);
  }
  SetFlavor(flavor);
  const PcmFormat mono{8000, 16, 1};
  InitDecoder(&mono);
  std::vector<int16_t> pcm(288);
  for (auto _ : state) {
    for (int k = 0; k < blocks; ++k) {
      uint16_t bytes = 0;
      Decode(&packets[static_cast<size_t>(k * blockBytes)], static_cast<uint16_t>(blockBytes),
             pcm.data(), &bytes, 0xFFFFFFFFu);
    }
    benchmark::DoNotOptimize(pcm.data());
  }
  const double secondsPerIteration = kFrames * 144 / 8000.0;
  state.counters["x_realtime"] = benchmark::Counter(
      secondsPerIteration * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_DecodeSecond)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace
