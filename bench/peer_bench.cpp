// Speed of lowvox beside the peer codecs: encoding and decoding one second of real speech per
// iteration, so items_per_second is the x-realtime factor.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "peer_codecs.h"

namespace {

// One second (8000 samples) of the bundled English prompt.
std::vector<int16_t> OneSecond() {
  std::ifstream in(std::string(LOWVOX_TEST_DATA_DIR) + "/speech_en_us.wav", std::ios::binary);
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<int16_t> pcm(8000, 0);
  for (std::size_t i = 0; i < pcm.size() && 44 + 2 * i + 1 < bytes.size(); ++i) {
    pcm[i] = static_cast<int16_t>(bytes[44 + 2 * i] | bytes[45 + 2 * i] << 8);
  }
  return pcm;
}

void Encode(benchmark::State& state, std::size_t index) {
  auto codecs = lowvox::bench::MakeCodecs();
  auto& codec = *codecs.at(index);
  const std::vector<int16_t> pcm = OneSecond();
  const std::size_t block = static_cast<std::size_t>(codec.block_samples());
  uint8_t out[512];
  for (auto _ : state) {
    for (std::size_t pos = 0; pos + block <= pcm.size(); pos += block) {
      benchmark::DoNotOptimize(codec.Encode(&pcm[pos], out));
    }
  }
  state.SetItemsProcessed(state.iterations());
  state.SetLabel(codec.name());
}

void Decode(benchmark::State& state, std::size_t index) {
  auto codecs = lowvox::bench::MakeCodecs();
  auto& codec = *codecs.at(index);
  const std::vector<int16_t> pcm = OneSecond();
  const std::size_t block = static_cast<std::size_t>(codec.block_samples());
  std::vector<std::vector<uint8_t>> frames;
  uint8_t out[512];
  for (std::size_t pos = 0; pos + block <= pcm.size(); pos += block) {
    const int n = codec.Encode(&pcm[pos], out);
    frames.emplace_back(out, out + n);
  }
  std::vector<int16_t> decoded(block);
  for (auto _ : state) {
    for (const auto& f : frames) codec.Decode(f.data(), static_cast<int>(f.size()), decoded.data());
    benchmark::DoNotOptimize(decoded.data());
  }
  state.SetItemsProcessed(state.iterations());
  state.SetLabel(codec.name());
}

// Registers one encode and one decode benchmark per codec this build found.
const bool kRegistered = [] {
  const auto codecs = lowvox::bench::MakeCodecs();
  for (std::size_t i = 0; i < codecs.size(); ++i) {
    const std::string name = codecs[i]->name();
    benchmark::RegisterBenchmark(("EncodeOneSecond/" + name).c_str(), Encode, i)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("DecodeOneSecond/" + name).c_str(), Decode, i)
        ->Unit(benchmark::kMillisecond);
  }
  return true;
}();

}  // namespace
