// Bit-exactness probe over the public C API: codes a long mixed signal in both flavors and writes
// everything the library produces (coded bytes, decoded samples, decoded samples under a seeded
// frame-loss pattern, and both decodes again through the postfilter) to one file, so two builds
// can be compared byte for byte.
//
//   bitexact_dump mix OUT.pcm WAV...   concatenates the 8 kHz mono 16-bit WAV files and appends
//                                      synthetic sections (silence, full-scale noise, square
//                                      waves, sweeps) as raw 16-bit PCM
//   bitexact_dump code IN.pcm OUT.bin  codes IN.pcm as described above
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "lowvox/lowvox.h"

namespace {

// The two commands share raw 16-bit PCM as their exchange format. The mix step gathers samples
// from AppendWav and then AppendSynthetic in one vector and writes it out; the code step reads
// such a file and runs it block by block through one encoder and four decoders per flavor.
// NextRandom with fixed seeds supplies the noise and the loss pattern, so both repeat exactly from
// run to run. The coded output carries no headers or separators, so the order of the writes in
// Code is its whole layout.
uint32_t Le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

// Appends the samples of an 8 kHz mono 16-bit PCM WAV file; other files are skipped.
bool AppendWav(const char* path, std::vector<int16_t>& pcm) {
  std::ifstream in(path, std::ios::binary);
  const std::vector<uint8_t> b((std::istreambuf_iterator<char>(in)),
                               std::istreambuf_iterator<char>());
  // A path that cannot be opened reads as an empty vector and is turned away here as well.
  if (b.size() < 12 || std::memcmp(b.data(), "RIFF", 4) != 0 ||
      std::memcmp(b.data() + 8, "WAVE", 4) != 0) {
    return false;
  }
  bool formatOk = false;
  for (std::size_t pos = 12; pos + 8 <= b.size();) {
    const uint32_t size = Le32(&b[pos + 4]);
    const std::size_t body = pos + 8;
    // The size tests keep the 16 bytes of format fields inside the buffer. A data chunk met before
    // an accepted fmt chunk is stepped over like an unknown one.
    if (std::memcmp(&b[pos], "fmt ", 4) == 0 && size >= 16 && body + 16 <= b.size()) {
      const unsigned format = b[body] | b[body + 1] << 8;
      const unsigned channels = b[body + 2] | b[body + 3] << 8;
      const uint32_t rate = Le32(&b[body + 4]);
      const unsigned bits = b[body + 14] | b[body + 15] << 8;
      formatOk = format == 1 && channels == 1 && rate == 8000 && bits == 16;
    } else if (std::memcmp(&b[pos], "data", 4) == 0 && formatOk) {
      // A data size that runs past the end of the file is cut to the bytes present, and the loop
      // drops an odd last byte.
      const std::size_t end = body + size <= b.size() ? body + size : b.size();
      for (std::size_t i = body; i + 1 < end; i += 2) {
        pcm.push_back(static_cast<int16_t>(b[i] | b[i + 1] << 8));
      }
      return true;
    }
    // RIFF pads odd-sized chunks to an even length: a 5-byte chunk moves pos by 8 + 5 + 1 = 14.
    pos = body + size + (size & 1u);
  }
  return false;
}

// Linear congruential generator modulo 2^32 whose state the caller owns. The low eight bits repeat
// after at most 256 steps, so they are shifted out and 24 bits remain.
uint32_t NextRandom(uint32_t& state) {
  state = state * 1664525u + 1013904223u;
  return state >> 8;
}

void AppendSynthetic(std::vector<int16_t>& pcm) {
  constexpr int kRate = 8000;
  pcm.insert(pcm.end(), 10 * kRate, 0);  // digital silence
  uint32_t seed = 12345;
  for (int i = 0; i < 20 * kRate; ++i) {  // full-scale white noise
    pcm.push_back(static_cast<int16_t>(static_cast<int32_t>(NextRandom(seed) & 0xFFFFu) - 32768));
  }
  for (int period : {16, 57, 143, 290}) {  // full-scale square waves
    // The half period rounds down: 57 gives runs of 28 samples, starting with the negative one.
    for (int i = 0; i < 5 * kRate; ++i) pcm.push_back((i / (period / 2)) % 2 ? 32767 : -32768);
  }
  for (double amplitude : {32767.0, 1000.0, 30.0}) {  // linear sweeps 50 Hz .. 3950 Hz
    const int n = 15 * kRate;
    for (int i = 0; i < n; ++i) {
      const double t = static_cast<double>(i) / kRate;
      // The pitch heard is the slope of the phase f * t, hence the division by 2: 50t + 130t^2 has
      // slope 50 + 260t, which reaches 3950 Hz at t = 15.
      const double f = 50.0 + (3900.0 / 15.0) * t / 2.0;
      pcm.push_back(static_cast<int16_t>(std::lround(amplitude * std::sin(2.0 * M_PI * f * t))));
    }
  }
  for (int i = 0; i < 5 * kRate; ++i) pcm.push_back(i % 2 ? 32767 : -32768);  // Nyquist tone
  pcm.insert(pcm.end(), 3 * kRate, -1);                                       // DC offset
}

int Code(const char* inPath, const char* outPath) {
  std::ifstream in(inPath, std::ios::binary);
  const std::vector<uint8_t> raw((std::istreambuf_iterator<char>(in)),
                                 std::istreambuf_iterator<char>());
  std::vector<int16_t> pcm(raw.size() / 2);
  std::memcpy(pcm.data(), raw.data(), pcm.size() * 2);
  FILE* out = std::fopen(outPath, "wb");
  if (out == nullptr) {
    std::fprintf(stderr, "bitexact_dump: cannot write %s\n", outPath);
    return 1;
  }
  for (int flavor = 0; flavor <= 1; ++flavor) {
    const int block = lowvox_block_samples(flavor);
    const int frames = block / LOWVOX_FRAME_SAMPLES;
    LowvoxEncoder* enc = lowvox_encoder_create(flavor, nullptr);
    LowvoxDecoder* clean = lowvox_decoder_create(flavor, nullptr);
    // Each output stream has its own decoder for the whole signal, so state left by lost frames
    // cannot leak into the clean streams.
    LowvoxDecoder* lossy = lowvox_decoder_create(flavor, nullptr);
    LowvoxDecoderOptions options;
    lowvox_decoder_options_init(&options);
    options.postfilter = 1;
    LowvoxDecoder* cleanPost = lowvox_decoder_create_with_options(flavor, &options, nullptr);
    LowvoxDecoder* lossyPost = lowvox_decoder_create_with_options(flavor, &options, nullptr);
    uint32_t seed = 2024u + static_cast<uint32_t>(flavor);
    uint8_t bytes[64];
    int16_t decoded[16 * LOWVOX_FRAME_SAMPLES];
    // Samples left over after the last whole block are not coded.
    for (std::size_t pos = 0; pos + static_cast<std::size_t>(block) <= pcm.size(); pos += block) {
      const int n = lowvox_encode(enc, &pcm[pos], block, bytes, sizeof bytes);
      if (n <= 0) {
        std::fprintf(stderr, "bitexact_dump: encode failed (%d)\n", n);
        return 1;
      }
      std::fwrite(bytes, 1, static_cast<std::size_t>(n), out);
      int got = lowvox_decode(clean, bytes, n, ~0u, decoded, 16 * LOWVOX_FRAME_SAMPLES);
      // A failed decode writes no samples and the run goes on, so it shows up as a shorter output.
      std::fwrite(decoded, 2, static_cast<std::size_t>(got > 0 ? got : 0), out);
      uint32_t mask = 0;  // about 15 % of the frames lost
      for (int f = 0; f < frames; ++f) {
        // A set bit marks a frame as received. One number is drawn per frame, and values 15 to 99
        // of 0 to 99 keep it.
        if (NextRandom(seed) % 100u >= 15u) mask |= 1u << f;
      }
      got = lowvox_decode(lossy, bytes, n, mask, decoded, 16 * LOWVOX_FRAME_SAMPLES);
      std::fwrite(decoded, 2, static_cast<std::size_t>(got > 0 ? got : 0), out);
      got = lowvox_decode(cleanPost, bytes, n, ~0u, decoded, 16 * LOWVOX_FRAME_SAMPLES);
      std::fwrite(decoded, 2, static_cast<std::size_t>(got > 0 ? got : 0), out);
      // Reusing the mask gives both lossy decoders the same losses, so their outputs differ only
      // through the postfilter.
      got = lowvox_decode(lossyPost, bytes, n, mask, decoded, 16 * LOWVOX_FRAME_SAMPLES);
      std::fwrite(decoded, 2, static_cast<std::size_t>(got > 0 ? got : 0), out);
    }
    lowvox_encoder_destroy(enc);
    lowvox_decoder_destroy(clean);
    lowvox_decoder_destroy(lossy);
    lowvox_decoder_destroy(cleanPost);
    lowvox_decoder_destroy(lossyPost);
  }
  // Closing flushes buffered output, so a write error that surfaces here also fails the run.
  return std::fclose(out) == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && std::strcmp(argv[1], "mix") == 0) {
    std::vector<int16_t> pcm;
    for (int i = 3; i < argc; ++i) AppendWav(argv[i], pcm);
    AppendSynthetic(pcm);
    FILE* out = std::fopen(argv[2], "wb");
    if (out == nullptr) return 1;
    std::fwrite(pcm.data(), 2, pcm.size(), out);
    std::fprintf(stderr, "bitexact_dump: %.1f s of input\n",
                 static_cast<double>(pcm.size()) / 8000);
    return std::fclose(out) == 0 ? 0 : 1;
  }
  if (argc == 4 && std::strcmp(argv[1], "code") == 0) return Code(argv[2], argv[3]);
  std::fprintf(stderr, "usage: bitexact_dump mix OUT.pcm WAV... | code IN.pcm OUT.bin\n");
  return 2;
}
