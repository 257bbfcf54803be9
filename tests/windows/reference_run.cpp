// Native reference for the Windows host: runs the fixed entry-point session of codec_session.h on
// each WAV file with both flavors and writes the outputs as raw little-endian files,
//   OUT_DIR/<name>.f<flavor>.coded    the Encode blocks
//   OUT_DIR/<name>.f<flavor>.decoded  the samples decoded with every frame intact
//   OUT_DIR/<name>.f<flavor>.lossy    the samples decoded with frames lost
//   OUT_DIR/<name>.f<flavor>.random   the samples decoded from a random bit stream
// which the host compares with what lowvox.dll produces from the same input, and
//   OUT_DIR/math_calls.bin            every mathematics-library call made on the way
// for the Windows math probe.
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "codec_session.h"
#include "host_support.h"
#include "lowvox/codec.h"
#include "math_trace.h"

namespace {

template <typename T>
bool WriteRaw(const std::string& path, const std::vector<T>& values) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(values.data()),
            static_cast<std::streamsize>(values.size() * sizeof(T)));
  return static_cast<bool>(out);
}

std::string Stem(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  const size_t dot = name.rfind('.');
  return dot == std::string::npos ? name : name.substr(0, dot);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s OUT_DIR WAV...\n", argv[0]);
    return 2;
  }
  const lowvox::hosttest::CodecEntryPoints api{
      InitEncoder, Encode,    FreeEncoder,        InitDecoder,          Decode,
      FreeDecoder, SetFlavor, GetNumberOfFlavors, GetNumberOfKTFlavors, GetFlavorProperty};
  for (int i = 2; i < argc; ++i) {
    const std::vector<int16_t> speech = lowvox::hosttest::ReadWavSamples(argv[i]);
    if (speech.empty()) {
      std::fprintf(stderr, "%s: no 16-bit PCM samples\n", argv[i]);
      return 1;
    }
    for (uint16_t flavor : {uint16_t{0}, uint16_t{1}}) {
      const lowvox::hosttest::SessionOutput out = lowvox::hosttest::RunSession(api, flavor, speech);
      const std::string base =
          std::string(argv[1]) + "/" + Stem(argv[i]) + ".f" + std::to_string(flavor);
      if (!WriteRaw(base + ".coded", out.coded) || !WriteRaw(base + ".decoded", out.decoded) ||
          !WriteRaw(base + ".lossy", out.decodedLossy) ||
          !WriteRaw(base + ".random", out.decodedRandom)) {
        std::fprintf(stderr, "cannot write %s.*\n", base.c_str());
        return 1;
      }
    }
  }
  if (!lowvox::hosttest::WriteMathTrace(std::string(argv[1]) + "/math_calls.bin")) {
    std::fprintf(stderr, "cannot write %s/math_calls.bin\n", argv[1]);
    return 1;
  }
  return 0;
}
