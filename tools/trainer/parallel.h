// Work spread over threads without giving up determinism: every item writes only its own result
// slot, and the caller reduces the slots in item order afterwards.
#pragma once

#include <atomic>
#include <cstddef>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace lowvox::trainer {

// Runs work(item, worker) for item = 0..count-1 on up to threads workers (worker = 0..threads-1
// names the calling thread, e.g. to pick its scratch area). The first exception is rethrown.
inline void ParallelFor(std::size_t count, int threads,
                        const std::function<void(std::size_t item, int worker)>& work) {
  if (threads < 1) threads = 1;
  std::atomic<std::size_t> next{0};
  std::exception_ptr failure;
  std::mutex failureLock;
  auto run = [&](int worker) {
    for (std::size_t item = next++; item < count; item = next++) {
      try {
        work(item, worker);
      } catch (...) {
        std::lock_guard<std::mutex> lock(failureLock);
        if (!failure) failure = std::current_exception();
      }
    }
  };
  std::vector<std::thread> pool;
  for (int w = 1; w < threads; ++w) pool.emplace_back(run, w);
  run(0);
  for (std::thread& t : pool) t.join();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace lowvox::trainer
