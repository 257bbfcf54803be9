// Speed of lowvox beside the peer codecs. The program first prints one table: every codec
// encodes and then decodes the same speech (the bundled English and Italian prompts) in turn,
// round after round, so that all codecs see the same machine conditions; each figure is the
// median over the rounds of coded audio seconds per second of computing (x-realtime), counted
// from the exact samples each codec coded (whole blocks only). The ratio column divides by
// G.729A's figure of the same direction. lowvox comes at its three encoder levels (fast, the
// reference, deep); they share one decoder, which comes once more with the postfilter on. Then the
// Google Benchmark cases of the whole program run (pass --table to stop after the table).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "peer_codecs.h"

namespace {

// The fixtures are read from the source tree the build was configured from: without them every
// figure would be a meaningless zero, so the program stops instead.
std::vector<int16_t> ReadPcm(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<uint8_t> bytes;
  if (in) bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  if (bytes.size() <= 44) {
    std::fprintf(stderr, "lowvox_bench: cannot read the speech fixture %s\n", path.c_str());
    std::exit(2);
  }
  std::vector<int16_t> pcm;
  // The fixtures carry the canonical 44-byte header.
  for (std::size_t i = 44; i + 1 < bytes.size(); i += 2) {
    pcm.push_back(static_cast<int16_t>(bytes[i] | bytes[i + 1] << 8));
  }
  return pcm;
}

std::vector<int16_t> Speech() {
  std::vector<int16_t> pcm = ReadPcm(std::string(LOWVOX_TEST_DATA_DIR) + "/speech_en_us.wav");
  const std::vector<int16_t> it = ReadPcm(std::string(LOWVOX_TEST_DATA_DIR) + "/speech_it_it.wav");
  pcm.insert(pcm.end(), it.begin(), it.end());
  return pcm;
}

// One second of the bundled English prompt, for the Google Benchmark cases.
std::vector<int16_t> OneSecond() {
  std::vector<int16_t> pcm = ReadPcm(std::string(LOWVOX_TEST_DATA_DIR) + "/speech_en_us.wav");
  pcm.resize(8000, 0);
  return pcm;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
}

double Seconds(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void PrintTable(int rounds) {
  using Clock = std::chrono::steady_clock;
  auto codecs = lowvox::bench::MakeCodecs(true);
  const std::vector<int16_t> pcm = Speech();
  const std::size_t count = codecs.size();
  std::vector<std::vector<std::vector<uint8_t>>> frames(count);
  std::vector<std::size_t> samples(count);
  std::vector<std::vector<double>> encode(count), decode(count);
  std::vector<int16_t> decoded(8192);
  uint8_t out[512];
  for (int round = 0; round < rounds; ++round) {
    for (std::size_t c = 0; c < count; ++c) {
      auto& codec = *codecs[c];
      const std::size_t block = static_cast<std::size_t>(codec.block_samples());
      frames[c].clear();
      samples[c] = pcm.size() / block * block;
      auto start = Clock::now();
      for (std::size_t pos = 0; pos + block <= pcm.size(); pos += block) {
        const int n = codec.Encode(&pcm[pos], out);
        frames[c].emplace_back(out, out + n);
      }
      const double audio = static_cast<double>(samples[c]) / 8000.0;
      encode[c].push_back(audio / Seconds(start));
      start = Clock::now();
      for (const auto& f : frames[c]) {
        codec.Decode(f.data(), static_cast<int>(f.size()), decoded.data());
      }
      benchmark::DoNotOptimize(decoded.data());
      decode[c].push_back(audio / Seconds(start));
    }
  }
  std::size_t reference = count;
  for (std::size_t c = 0; c < count; ++c) {
    if (codecs[c]->name().rfind("G.729A", 0) == 0) reference = c;
  }
  const double refEncode = reference < count ? Median(encode[reference]) : 0.0;
  const double refDecode = reference < count ? Median(decode[reference]) : 0.0;
  std::printf("Speed on %zu samples of speech, median of %d interleaved rounds (x-realtime)\n",
              pcm.size(), rounds);
  std::printf("%-24s %8s %10s %10s %10s %10s\n", "codec", "samples", "encode", "enc/G729A",
              "decode", "dec/G729A");
  for (std::size_t c = 0; c < count; ++c) {
    const double e = Median(encode[c]);
    const double d = Median(decode[c]);
    std::printf("%-24s %8zu %10.1f %10.2f %10.1f %10.2f\n", codecs[c]->name().c_str(), samples[c],
                e, refEncode > 0 ? e / refEncode : 0.0, d, refDecode > 0 ? d / refDecode : 0.0);
  }
  std::fflush(stdout);
}

void Encode(benchmark::State& state, std::size_t index) {
  auto codecs = lowvox::bench::MakeCodecs(true);
  auto& codec = *codecs.at(index);
  const std::vector<int16_t> pcm = OneSecond();
  const std::size_t block = static_cast<std::size_t>(codec.block_samples());
  uint8_t out[512];
  for (auto _ : state) {
    for (std::size_t pos = 0; pos + block <= pcm.size(); pos += block) {
      benchmark::DoNotOptimize(codec.Encode(&pcm[pos], out));
    }
  }
  // Items are the samples actually coded (whole blocks), so items_per_second / 8000 is the
  // x-realtime factor.
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(pcm.size() / block * block));
  state.SetLabel(codec.name());
}

void Decode(benchmark::State& state, std::size_t index) {
  auto codecs = lowvox::bench::MakeCodecs(true);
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
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(frames.size() * block));
  state.SetLabel(codec.name());
}

// Registers one encode and one decode benchmark per codec this build found.
const bool kRegistered = [] {
  const auto codecs = lowvox::bench::MakeCodecs(true);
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

int main(int argc, char** argv) {
  bool tableOnly = false;
  int rounds = 15;
  std::vector<char*> rest;
  for (int i = 0; i < argc; ++i) {
    if (std::strcmp(argv[i], "--table") == 0) {
      tableOnly = true;
    } else if (std::strncmp(argv[i], "--rounds=", 9) == 0) {
      rounds = std::max(1, std::atoi(argv[i] + 9));
    } else {
      rest.push_back(argv[i]);
    }
  }
  PrintTable(rounds);
  if (tableOnly) return 0;
  int restCount = static_cast<int>(rest.size());
  benchmark::Initialize(&restCount, rest.data());
  if (benchmark::ReportUnrecognizedArguments(restCount, rest.data())) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
