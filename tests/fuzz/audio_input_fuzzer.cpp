// Fuzzes the command-line tool's audio input path: whatever libsndfile makes of the bytes (WAV,
// AIFF, FLAC, Ogg, ... or headerless PCM), downmixed and resampled to 8 kHz. The first byte picks
// headerless input and, with the next three, its rate and channel count. The reader must either
// refuse the input or deliver samples whose count follows from the frames it read: never more
// than the rate conversion gives, so no small input can turn into a flood of samples.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>
#include <vector>

#include "audio_input.h"
#include "errors.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  std::optional<lowvox::cli::RawFormat> raw;
  if (data[0] & 1) {
    lowvox::cli::RawFormat format;
    format.rate = lowvox::cli::kMinInputRate + (data[1] | data[2] << 8) * 11;
    format.channels = 1 + data[3] % 8;
    raw = format;
  }
  const std::span<const uint8_t> bytes(data + 4, size - 4);
  try {
    auto input = lowvox::cli::AudioInput::OpenMemory(bytes, "fuzz", raw, {});
    const int rate = input->input_rate();
    if (rate < lowvox::cli::kMinInputRate || rate > lowvox::cli::kMaxInputRate) std::abort();
    std::vector<int16_t> block(1 + data[0] % 300);
    uint64_t samples = 0;
    for (;;) {
      const std::size_t n = input->Read(block);
      if (n > block.size()) std::abort();
      samples += n;
      // The resampler's delay line adds a bounded tail beyond the converted length.
      const double bound =
          std::ceil(static_cast<double>(input->frames_read()) * lowvox::cli::kCodecRate / rate) +
          4096;
      if (static_cast<double>(samples) > bound) std::abort();
      if (n < block.size()) break;
    }
    if (rate == lowvox::cli::kCodecRate && samples != static_cast<uint64_t>(input->frames_read()))
      std::abort();
  } catch (const lowvox::cli::DataError&) {
  }
  return 0;
}
