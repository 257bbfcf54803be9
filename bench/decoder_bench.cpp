// Decoding speed: one second of coded frames (56 frames, 8064 samples) per flavor through the host
// entry point. x_realtime is seconds of audio decoded per second of computing.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <vector>

#include "bitstream/frame.h"
#include "decoder/postfilter.h"
#include "kernel/adaptive_codebook.h"
#include "kernel/lsf_decoder.h"
#include "kernel/lsp.h"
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

// The postfilter alone, per sample: the committed 8.5 kbit/s speech fixture's frames, each with
// the LP filters and integer lags the decoder derives from its fields, over that fixture's
// decoded samples. per_sample (seconds per sample) is the figure to watch, one core.
void BM_PostfilterPerSample(benchmark::State& state) {
  const std::string dir = LOWVOX_TEST_DATA_DIR;
  std::ifstream codedFile(dir + "/speech_en_us.flavor1.coded", std::ios::binary);
  std::ifstream pcmFile(dir + "/speech_en_us.flavor1.decoded.pcm", std::ios::binary);
  const std::vector<uint8_t> coded((std::istreambuf_iterator<char>(codedFile)),
                                   std::istreambuf_iterator<char>());
  const std::vector<uint8_t> pcmBytes((std::istreambuf_iterator<char>(pcmFile)),
                                      std::istreambuf_iterator<char>());
  const size_t frames = std::min(coded.size() / 19, pcmBytes.size() / (2 * 144));
  if (frames == 0) {
    state.SkipWithError("speech fixture missing");
    return;
  }
  static lowvox::ScratchArea area;
  lowvox::ScratchStack stack;
  lowvox::SelectScratchArea(stack, area);
  lowvox::LsfDecoderState lsf;
  lowvox::ResetLsfDecoder(lsf);
  lowvox::PitchDecoderState pitch;
  lowvox::ResetPitchDecoder(pitch);
  float previous[lowvox::kLspSize];
  for (int i = 0; i < lowvox::kLspSize; ++i) previous[i] = lowvox::kInitialLsp[i];
  std::vector<float> aq(frames * 3 * lowvox::kLpSize), speech(frames * 144);
  std::vector<int32_t> lags(frames * 3);
  for (size_t f = 0; f < frames; ++f) {
    lowvox::FrameParams params;
    lowvox::UnpackFrame(params, &coded[f * 19], 1);
    float lsp[lowvox::kLspSize];
    lowvox::DecodeLsf(lsf, params.lsfIndex, lsp, 0);
    lowvox::InterpolateLsp(lsp, previous, &aq[f * 3 * lowvox::kLpSize], 3);
    for (int i = 0; i < lowvox::kLspSize; ++i) previous[i] = lsp[i];
    for (int s = 0; s < 3; ++s) {
      lags[f * 3 + s] = lowvox::DecodePitchLag(pitch, s, params.subframe[s].pitchIndex, 0).t0;
    }
    for (size_t j = 0; j < 144; ++j) {
      speech[f * 144 + j] =
          static_cast<int16_t>(pcmBytes[2 * (f * 144 + j)] | pcmBytes[2 * (f * 144 + j) + 1] << 8);
    }
  }
  lowvox::PostfilterState postfilter;
  lowvox::ResetPostfilter(postfilter);
  float frame[144];
  for (auto _ : state) {
    for (size_t f = 0; f < frames; ++f) {
      for (size_t j = 0; j < 144; ++j) frame[j] = speech[f * 144 + j];
      lowvox::PostfilterFrame(postfilter, &aq[f * 3 * lowvox::kLpSize], &lags[f * 3], frame);
      benchmark::DoNotOptimize(frame);
    }
  }
  state.counters["per_sample"] = benchmark::Counter(
      static_cast<double>(state.iterations() * frames * 144),
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert, benchmark::Counter::kIs1000);
}
BENCHMARK(BM_PostfilterPerSample)->Unit(benchmark::kMicrosecond);

}  // namespace
