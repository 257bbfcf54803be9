// Cost of the decoder's output stages per sample, side by side: the classical postfilter, the
// learned enhancement (features, network and filters) and, for scale, G.729A's whole decoder.
// Counters: macs_per_sample (multiply-adds counted from the stages' sizes), ns_per_sample and
// x_realtime (seconds of audio per second of computing, one core). The stages run on the frames,
// filters and lags the decoder derives from the committed 8.5 kbit/s speech fixture.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <vector>

#include "bitstream/frame.h"
#include "decoder/decoder_state.h"
#include "decoder/enhancer.h"
#include "decoder/frame_decoder.h"
#include "decoder/postfilter.h"
#include "peer_codecs.h"

namespace {

using namespace lowvox;

std::vector<DecodedFrameInfo> FixtureFrames() {
  std::ifstream file(std::string(LOWVOX_TEST_DATA_DIR) + "/speech_en_us.flavor1.coded",
                     std::ios::binary);
  const std::vector<uint8_t> coded((std::istreambuf_iterator<char>(file)),
                                   std::istreambuf_iterator<char>());
  static ScratchArea area;
  ScratchStack stack;
  SelectScratchArea(stack, area);
  DecoderState state;
  ResetDecoder(state);
  std::vector<DecodedFrameInfo> frames;
  int16_t pcm[kFrameLength];
  for (std::size_t k = 0; k + 19 <= coded.size(); k += 19) {
    FrameParams params;
    UnpackFrame(params, &coded[k], 1);
    DecodedFrameInfo info;
    DecodeFrame(stack, state, params, pcm, 0, &info);
    frames.push_back(info);
  }
  return frames;
}

void Report(benchmark::State& state, std::size_t samples, double macs) {
  const double total = static_cast<double>(state.iterations()) * static_cast<double>(samples);
  state.counters["macs_per_sample"] = macs;
  state.counters["ns_per_sample"] =
      benchmark::Counter(total * 1e-9, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["x_realtime"] = benchmark::Counter(total / 8000.0, benchmark::Counter::kIsRate);
}

// Long-term lag choice (3 lags x 2 sums + the energy), the pole-zero filter (20), the impulse
// response and its correlations (about 200 per subframe), tilt (1) and gain sums (2).
constexpr double kPostfilterMacs = (3 * 2 * 48 + 48 + 200) / 48.0 + 20 + 1 + 2 + 1;

void BM_ClassicPostfilter(benchmark::State& state) {
  const std::vector<DecodedFrameInfo> frames = FixtureFrames();
  PostfilterState postfilter;
  ResetPostfilter(postfilter);
  float speech[kFrameLength];
  for (auto _ : state) {
    for (const DecodedFrameInfo& f : frames) {
      std::copy(f.speech, f.speech + kFrameLength, speech);
      PostfilterFrame(postfilter, f.aq, f.t0, speech);
      benchmark::DoNotOptimize(speech);
    }
  }
  Report(state, frames.size() * kFrameLength, kPostfilterMacs);
}
BENCHMARK(BM_ClassicPostfilter)->Unit(benchmark::kMicrosecond);

// Network: dense, three GRU gates on input and state, dense, head. Features: 31 DFT bins of 64
// samples (two products each), correlation and energies (3 x 48), cepstrum (36). Filters: comb
// (3), FIR (8), gain (1), the first half of a subframe twice.
constexpr double kNetworkMacs =
    kEnhancerHidden1 * kEnhancerFeatures + 3.0 * kEnhancerGru * (kEnhancerHidden1 + kEnhancerGru) +
    kEnhancerHidden2 * kEnhancerGru + kEnhancerOutputs * kEnhancerHidden2;
constexpr double kEnhancerMacs =
    (kNetworkMacs + 31 * 64 * 2 + 3 * 48 + 36) / 48.0 + (3 + 8 + 1) * 1.5;

void BM_LearnedEnhancer(benchmark::State& state) {
  const std::vector<DecodedFrameInfo> frames = FixtureFrames();
  EnhancerState enhancer;
  ResetEnhancer(enhancer);
  float speech[kFrameLength];
  for (auto _ : state) {
    for (const DecodedFrameInfo& f : frames) {
      std::copy(f.speech, f.speech + kFrameLength, speech);
      for (int32_t s = 0; s < 3; ++s) {
        const EnhancerSubframe sub{
            f.aq + kLpSize * s, f.t0[s], f.frac[s], f.gp[s], f.gc[s], f.mode};
        EnhanceSubframe(enhancer, kEnhancerWeights, sub, speech + kSubframeLength * s);
      }
      benchmark::DoNotOptimize(speech);
    }
  }
  Report(state, frames.size() * kFrameLength, kEnhancerMacs);
}
BENCHMARK(BM_LearnedEnhancer)->Unit(benchmark::kMicrosecond);

// G.729A's whole decoder on one second of its own coding of the fixture speech, when linked.
void BM_G729ADecoder(benchmark::State& state) {
  auto codecs = bench::MakeCodecs();
  bench::SpeechCodec* g729 = nullptr;
  for (auto& c : codecs) {
    if (c->name().rfind("G.729A", 0) == 0) g729 = c.get();
  }
  if (g729 == nullptr) {
    state.SkipWithError("G.729A not linked");
    return;
  }
  const std::vector<DecodedFrameInfo> frames = FixtureFrames();
  std::vector<int16_t> pcm;
  for (const DecodedFrameInfo& f : frames) {
    for (float v : f.speech)
      pcm.push_back(static_cast<int16_t>(std::clamp(v, -32768.0f, 32767.0f)));
  }
  const std::size_t block = static_cast<std::size_t>(g729->block_samples());
  std::vector<std::vector<uint8_t>> coded;
  uint8_t out[512];
  for (std::size_t pos = 0; pos + block <= pcm.size(); pos += block) {
    const int n = g729->Encode(&pcm[pos], out);
    coded.emplace_back(out, out + n);
  }
  std::vector<int16_t> decoded(8192);
  for (auto _ : state) {
    for (const auto& c : coded) g729->Decode(c.data(), static_cast<int>(c.size()), decoded.data());
    benchmark::DoNotOptimize(decoded.data());
  }
  Report(state, coded.size() * block, 0.0);
}
BENCHMARK(BM_G729ADecoder)->Unit(benchmark::kMicrosecond);

}  // namespace
