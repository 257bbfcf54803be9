// A C++ program outside lowvox, built against an installed lowvox: codes a tone through the C++
// API at 8.5 kbit/s and back, and checks the sizes, the version, that sound comes out and that a
// wrong block size is reported as lowvox::Error. Exit 0 when all holds.
#include <array>
#include <cstdint>
#include <cstdio>
#include <lowvox/lowvox.hpp>
#include <string_view>

int main() {
  if (std::string_view(lowvox_version_string()) != "lowvox " LOWVOX_VERSION) {
    std::fprintf(stderr, "library reports '%s', headers are %s\n", lowvox_version_string(),
                 LOWVOX_VERSION);
    return 1;
  }
  lowvox::Encoder encoder(lowvox::Flavor::k8500);
  lowvox::Decoder decoder(lowvox::Flavor::k8500);
  std::array<int16_t, 144> pcm{};
  std::array<uint8_t, 19> block{};
  std::array<int16_t, 144> decoded{};
  double energy = 0.0;
  for (int b = 0; b < 40; ++b) {
    for (int i = 0; i < 144; ++i) {
      const int t = b * 144 + i;
      pcm[i] = static_cast<int16_t>(((t * 37) % 200 - 100) * 60);  // a 160 Hz sawtooth
    }
    const std::size_t bytes = encoder.Encode(pcm, block);
    const std::size_t samples = decoder.Decode(std::span(block).first(bytes), 1u, decoded);
    if (bytes != 19 || samples != 144) {
      std::fprintf(stderr, "block %d: %zu bytes, %zu samples\n", b, bytes, samples);
      return 1;
    }
    for (const int16_t s : decoded) energy += static_cast<double>(s) * s;
  }
  if (energy == 0.0) {
    std::fprintf(stderr, "the decoder produced silence\n");
    return 1;
  }
  try {
    encoder.Encode(std::span(pcm).first(100), block);
    std::fprintf(stderr, "a 100-sample block was accepted\n");
    return 1;
  } catch (const lowvox::Error& e) {
    if (e.code() != LOWVOX_ERR_BAD_ARG) {
      std::fprintf(stderr, "a 100-sample block gave error %d (%s)\n", e.code(), e.what());
      return 1;
    }
  }
  std::printf("C++ consumer: %s, 40 blocks of 19 bytes coded and decoded\n",
              lowvox_version_string());
  return 0;
}
