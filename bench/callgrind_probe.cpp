// Runs one codec in one direction over a fixed 10 s signal, for counting instructions under
// callgrind: only probe_encode or probe_decode (the coding loop itself) is collected, so creation,
// file reading and the encoding that feeds a decode run stay out of the count.
//
//   callgrind_probe DATA_DIR CODEC_NAME encode|decode
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "peer_codecs.h"

namespace {

constexpr std::size_t kSamples = 80000;  // 10 s at 8 kHz

// The bundled English and Italian prompts, repeated to fill 10 s.
std::vector<int16_t> TenSeconds(const std::string& dir) {
  std::vector<int16_t> speech;
  for (const char* name : {"/speech_en_us.wav", "/speech_it_it.wav"}) {
    std::ifstream in(dir + name, std::ios::binary);
    const std::vector<uint8_t> b((std::istreambuf_iterator<char>(in)),
                                 std::istreambuf_iterator<char>());
    for (std::size_t i = 44; i + 1 < b.size(); i += 2) {
      speech.push_back(static_cast<int16_t>(b[i] | b[i + 1] << 8));
    }
  }
  std::vector<int16_t> pcm;
  while (!speech.empty() && pcm.size() < kSamples) {
    pcm.insert(pcm.end(), speech.begin(), speech.end());
  }
  pcm.resize(kSamples);
  return pcm;
}

}  // namespace

namespace {

void EncodeAll(lowvox::bench::SpeechCodec& codec, const std::vector<int16_t>& pcm,
               std::vector<std::vector<uint8_t>>& frames) {
  const std::size_t block = static_cast<std::size_t>(codec.block_samples());
  uint8_t out[512];
  for (std::size_t pos = 0; pos + block <= pcm.size(); pos += block) {
    const int n = codec.Encode(&pcm[pos], out);
    frames.emplace_back(out, out + n);
  }
}

}  // namespace

// The measured loops; callgrind collects inside the one named on its command line.
extern "C" __attribute__((noinline)) void probe_encode(lowvox::bench::SpeechCodec* codec,
                                                       const std::vector<int16_t>* pcm,
                                                       std::vector<std::vector<uint8_t>>* frames) {
  EncodeAll(*codec, *pcm, *frames);
}

extern "C" __attribute__((noinline)) void probe_decode(
    lowvox::bench::SpeechCodec* codec, const std::vector<std::vector<uint8_t>>* frames) {
  int16_t decoded[1024];
  for (const auto& f : *frames) codec->Decode(f.data(), static_cast<int>(f.size()), decoded);
}

int main(int argc, char** argv) {
  if (argc != 4 || (std::strcmp(argv[3], "encode") != 0 && std::strcmp(argv[3], "decode") != 0)) {
    std::fprintf(stderr, "usage: callgrind_probe DATA_DIR CODEC_NAME encode|decode\n");
    return 2;
  }
  const std::vector<int16_t> pcm = TenSeconds(argv[1]);
  for (auto& codec : lowvox::bench::MakeCodecs(true)) {
    if (codec->name() != argv[2]) continue;
    std::vector<std::vector<uint8_t>> frames;
    frames.reserve(kSamples / 80 + 1);
    const int decode = std::strcmp(argv[3], "decode") == 0;
    if (decode) {
      // The frames to decode, coded by a second instance so the measured one starts fresh.
      auto fresh = lowvox::bench::MakeCodecs(true);
      for (auto& other : fresh) {
        if (other->name() == argv[2]) EncodeAll(*other, pcm, frames);
      }
      probe_decode(codec.get(), &frames);
    } else {
      probe_encode(codec.get(), &pcm, &frames);
    }
    return 0;
  }
  std::fprintf(stderr, "callgrind_probe: no codec named %s\n", argv[2]);
  return 1;
}
