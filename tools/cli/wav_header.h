// The header of the WAV files the CLI writes: plain 16-bit mono PCM WAV that every reader takes,
// with room kept for the 64-bit sizes of RF64 so that an output past 4 GiB stays valid.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace lowvox::cli {

inline constexpr std::size_t kWavFileHeaderBytes = 80;

// The 80-byte header of a 16-bit mono WAV file holding dataBytes of samples: RIFF, a 28-byte
// JUNK chunk, a plain PCM fmt chunk and the data chunk's header. When the file would pass the
// 32-bit sizes of RIFF it is the RF64 form instead: the JUNK chunk becomes the ds64 chunk that
// carries the 64-bit sizes, and the 32-bit ones read 0xFFFFFFFF. Written first with a data size
// of 0 and rewritten when the output is complete.
inline std::vector<uint8_t> WavFileHeader(int rate, uint64_t dataBytes) {
  std::vector<uint8_t> h;
  h.reserve(kWavFileHeaderBytes);
  auto le = [&h](uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) h.push_back(static_cast<uint8_t>(v >> (8 * i)));
  };
  auto tag = [&h](const char* t) { h.insert(h.end(), t, t + 4); };
  // RIFF's size counts everything after its own 8 bytes: WAVE, JUNK/ds64 (8 + 28), fmt (8 + 16),
  // the data chunk's header and the samples.
  const uint64_t riffBytes = kWavFileHeaderBytes - 8 + dataBytes;
  const bool rf64 = riffBytes > 0xFFFFFFFFu;
  tag(rf64 ? "RF64" : "RIFF");
  le(rf64 ? 0xFFFFFFFFu : riffBytes, 4);
  tag("WAVE");
  tag(rf64 ? "ds64" : "JUNK");
  le(28, 4);
  le(rf64 ? riffBytes : 0, 8);
  le(rf64 ? dataBytes : 0, 8);
  le(rf64 ? dataBytes / 2 : 0, 8);  // sample frames: 16-bit mono
  le(0, 4);                         // no table of other chunk sizes
  tag("fmt ");
  le(16, 4);
  le(1, 2);  // PCM
  le(1, 2);  // mono
  le(static_cast<uint32_t>(rate), 4);
  le(static_cast<uint64_t>(static_cast<uint32_t>(rate)) * 2, 4);
  le(2, 2);  // bytes per sample frame
  le(16, 2);
  tag("data");
  le(rf64 ? 0xFFFFFFFFu : dataBytes, 4);
  return h;
}

}  // namespace lowvox::cli
