// Checks LsfToLsp's cosines against the C library's, rounded to float, for every float frequency
// in [0, 4100] Hz (about 1.2e9 values; some seconds on four threads). The converter evaluates its
// own series in that range; this is the check that it always gives the library's float.
//
//   lowvox_lsf_cosine_check        prints the count checked and the mismatches; exit 1 on any
#include <atomic>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <thread>

#include "kernel/lsp.h"

namespace {

constexpr int32_t kThreads = 4;
constexpr int32_t kBatch = 9;  // LsfToLsp's cosines per call

void CheckShare(uint32_t thread, uint32_t top, std::atomic<uint64_t>& checked,
                std::atomic<uint64_t>& mismatches) {
  float lsf[lowvox::kLspSize] = {}, lsp[lowvox::kLspSize];
  uint64_t count = 0, bad = 0;
  for (uint32_t u = thread * kBatch; u <= top; u += kThreads * kBatch) {
    for (int32_t i = 0; i < kBatch; ++i) lsf[i] = std::bit_cast<float>(u + i);
    lowvox::LsfToLsp(lsf, lsp);
    for (int32_t i = 0; i < kBatch && u + i <= top; ++i) {
      ++count;
      const float want =
          static_cast<float>(std::cos(static_cast<double>(lsf[i]) * lowvox::kHzToRadians));
      if (std::bit_cast<uint32_t>(want) != std::bit_cast<uint32_t>(lsp[i])) {
        if (bad < 10) std::printf("%.9g Hz: %.9g, library %.9g\n", lsf[i], lsp[i], want);
        ++bad;
      }
    }
  }
  checked += count;
  mismatches += bad;
}

}  // namespace

int main() {
  const uint32_t top = std::bit_cast<uint32_t>(4100.0f);
  std::atomic<uint64_t> checked{0}, mismatches{0};
  std::thread threads[kThreads];
  for (uint32_t t = 0; t < kThreads; ++t) {
    threads[t] = std::thread(CheckShare, t, top, std::ref(checked), std::ref(mismatches));
  }
  for (std::thread& t : threads) t.join();
  std::printf("%llu frequencies checked, %llu mismatches\n",
              static_cast<unsigned long long>(checked.load()),
              static_cast<unsigned long long>(mismatches.load()));
  return mismatches.load() == 0 ? 0 : 1;
}
