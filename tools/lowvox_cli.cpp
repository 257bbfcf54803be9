// lowvox command-line tool.
#include <cstdio>

#include "lowvox/codec.h"

int main() {
  std::printf("flavors: GetNumberOfFlavors=%u GetNumberOfKTFlavors=%u\n", GetNumberOfFlavors(),
              GetNumberOfKTFlavors());
  for (uint16_t flavor = 0; flavor < 2; ++flavor) {
    uint32_t samples = 0, bytes = 0;
    SetFlavor(flavor);
    InitEncoder(0, 0, &samples, &bytes);
    std::printf("flavor %u: %u samples -> %u bytes per Encode call\n", flavor, samples, bytes);
  }
  return 0;
}
