// Coding speed of one second of speech-like input (8000 samples) per flavor.
#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "lowvox/codec.h"

namespace {

// Encodes a fixed mix of 140 Hz and 910 Hz tones through the codec's global entry points, where
// SetFlavor and InitEncoder come before the first Encode and the encoder is not set up again
// between iterations.
std::vector<int16_t> SyntheticSecond() {
  std::vector<int16_t> pcm(8064);
  for (size_t i = 0; i < pcm.size(); ++i) {
    const double t = static_cast<double>(i) / 8000.0;
    pcm[i] = static_cast<int16_t>(6000.0 * std::sin(2 * M_PI * 140 * t) +
                                  2500.0 * std::sin(2 * M_PI * 910 * t));
  }
  return pcm;
}

void BM_EntryPointEncodeSecond(benchmark::State& state) {
  const uint16_t flavor = static_cast<uint16_t>(state.range(0));
  const std::vector<int16_t> pcm = SyntheticSecond();
  uint32_t samples = 0, bytes = 0;
  SetFlavor(flavor);
  InitEncoder(0, 0, &samples, &bytes);
  // InitEncoder reports the block length in samples and the coded size in bytes, which fix the
  // loop step and this buffer.
  std::vector<uint8_t> out(bytes);
  for (auto _ : state) {
    for (size_t pos = 0; pos + samples <= 8064; pos += samples) Encode(&pcm[pos], out.data());
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["x_realtime"] = benchmark::Counter(
      static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_EntryPointEncodeSecond)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
