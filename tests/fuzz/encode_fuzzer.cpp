// Fuzzes the encoder with arbitrary samples, and decodes what it codes: any input must encode
// without fault and decode to samples, in both flavors.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "lowvox/lowvox.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const int flavor = data[0] & 1;
  const int block = lowvox_block_samples(flavor);
  std::vector<int16_t> pcm((size - 1) / 2 + static_cast<size_t>(block));
  std::memcpy(pcm.data(), data + 1, (size - 1) / 2 * 2);
  LowvoxEncoder* encoder = lowvox_encoder_create(flavor, nullptr);
  LowvoxDecoder* decoder = lowvox_decoder_create(flavor, nullptr);
  if (encoder == nullptr || decoder == nullptr) std::abort();
  uint8_t coded[32];
  std::vector<int16_t> decoded(static_cast<size_t>(block));
  for (size_t pos = 0; pos + static_cast<size_t>(block) <= pcm.size(); pos += static_cast<size_t>(block)) {
    const int bytes = lowvox_encode(encoder, &pcm[pos], block, coded, sizeof coded);
    if (bytes != lowvox_block_bytes(flavor)) std::abort();
    if (lowvox_decode(decoder, coded, bytes, ~0u, decoded.data(), block) != block) std::abort();
  }
  lowvox_encoder_destroy(encoder);
  lowvox_decoder_destroy(decoder);
  return 0;
}
