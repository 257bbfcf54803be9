// Encoder speed: one second of real speech (the bundled English prompt) through the frame driver
// per iteration, so x_realtime is seconds of speech coded per second; and the closed-loop pitch
// search of one subframe on its own.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "bitstream/frame.h"
#include "encoder/adaptive_codebook_search.h"
#include "encoder/encoder_state.h"
#include "encoder/frame_encoder.h"
#include "kernel/scratch_stack.h"

namespace {

constexpr size_t kSecond = 8064;  // 56 frames of 144 samples, just over one second

std::vector<int16_t> SpeechSecond() {
  std::ifstream in(std::string(LOWVOX_TEST_DATA_DIR) + "/speech_en_us.wav", std::ios::binary);
  const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                   std::istreambuf_iterator<char>());
  std::vector<int16_t> pcm(kSecond, 0);
  // The fixture has the canonical 44-byte header; skip its first 0.3 s of near silence.
  const size_t skip = 44 + 2 * 2400;
  for (size_t i = 0; i < kSecond && skip + 2 * i + 1 < bytes.size(); ++i) {
    pcm[i] = static_cast<int16_t>(bytes[skip + 2 * i] | bytes[skip + 2 * i + 1] << 8);
  }
  return pcm;
}

// mode 1 is the 6.5 kbit/s flavor 0, mode 0 the 8.5 kbit/s flavor 1.
void BM_EncodeFrameOneSecond(benchmark::State& state) {
  const uint32_t mode = static_cast<uint32_t>(state.range(0));
  const std::vector<int16_t> pcm = SpeechSecond();
  auto area = std::make_unique<lowvox::ScratchArea>();
  lowvox::ScratchStack stack;
  lowvox::SelectScratchArea(stack, *area);
  lowvox::EncoderState encoder;
  lowvox::ResetEncoder(encoder);
  lowvox::FrameParams params{};
  params.mode = mode;
  for (auto _ : state) {
    for (size_t pos = 0; pos + 144 <= pcm.size(); pos += 144) {
      lowvox::EncodeFrame(stack, encoder, &pcm[pos], params);
    }
    benchmark::DoNotOptimize(params);
  }
  const double seconds = static_cast<double>(kSecond) / 8000.0;
  state.counters["x_realtime"] = benchmark::Counter(
      seconds * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.SetLabel(mode == 1 ? "6.5 kbit/s" : "8.5 kbit/s");
}
BENCHMARK(BM_EncodeFrameOneSecond)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

void BM_AdaptiveCodebookSearch(benchmark::State& state) {
  std::vector<float> buffer(154 + 48);
  float x[48], h[48];
  for (size_t i = 0; i < buffer.size(); ++i) buffer[i] = static_cast<float>(std::sin(0.37 * i));
  for (int n = 0; n < 48; ++n) {
    x[n] = static_cast<float>(std::sin(0.37 * (n + 154 - 57)));
    h[n] = static_cast<float>(std::pow(0.8, n));
  }
  for (auto _ : state) {
    int32_t frac = 0;
    benchmark::DoNotOptimize(
        lowvox::AdaptiveCodebookSearch(buffer.data() + 154, x, h, 50, 59, 48, frac));
    benchmark::DoNotOptimize(frac);
  }
}
BENCHMARK(BM_AdaptiveCodebookSearch);

}  // namespace
