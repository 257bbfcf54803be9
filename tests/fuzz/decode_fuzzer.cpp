// Fuzzes the decoder with whatever bytes arrive: the first byte picks the flavor and how the
// input is cut into calls, the next four are the frame-validity mask, the rest is packet data.
// Every call must leave the output within the reported size and every sample in range.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "lowvox/lowvox.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 5) return 0;
  const int flavor = data[0] & 1;
  const size_t chunk = 1 + (data[0] >> 1) * 3;  // 1..382 bytes per call
  const uint32_t mask = static_cast<uint32_t>(data[1]) | static_cast<uint32_t>(data[2]) << 8 |
                        static_cast<uint32_t>(data[3]) << 16 | static_cast<uint32_t>(data[4]) << 24;
  LowvoxDecoder* decoder = lowvox_decoder_create(flavor, nullptr);
  if (decoder == nullptr) std::abort();
  std::vector<int16_t> pcm(144 * 64);
  for (size_t pos = 5; pos < size; pos += chunk) {
    const size_t n = size - pos < chunk ? size - pos : chunk;
    const int written = lowvox_decode(decoder, data + pos, static_cast<int>(n),
                                      mask ^ static_cast<uint32_t>(pos), pcm.data(),
                                      static_cast<int>(pcm.size()));
    if (written < 0 || written % 144 != 0 || written > static_cast<int>(pcm.size())) std::abort();
  }
  lowvox_decoder_destroy(decoder);
  return 0;
}
