/*
 * Counts finished items and reports them on stderr. Tick and Done both take lock_ before calling
 * Draw, which relies on it for the counters and the draw times. The first Done wins, so the
 * destructor adds no second final line.
 */
#include "trainer/progress.h"

#include <unistd.h>

#include <cstdio>

namespace lowvox::trainer {

Progress::Progress(std::string label, std::size_t total, bool quiet)
    : label_(std::move(label)),
      total_(total),
      quiet_(quiet),
      terminal_(isatty(STDERR_FILENO) != 0),
      start_(std::chrono::steady_clock::now()),
      lastDraw_(start_) {}

Progress::~Progress() {
  Done();
}

void Progress::Tick() {
  std::lock_guard<std::mutex> guard(lock_);
  ++done_;
  Draw(false);
}

void Progress::Done() {
  std::lock_guard<std::mutex> guard(lock_);
  if (finished_) return;
  finished_ = true;
  Draw(true);
}

void Progress::Draw(bool final) {
  if (quiet_) return;
  const auto now = std::chrono::steady_clock::now();
  const double elapsed = std::chrono::duration<double>(now - start_).count();
  const double percent = total_ > 0 ? 100.0 * static_cast<double>(done_) / total_ : 100.0;
  if (final) {
    std::fprintf(stderr, "%s%s: %zu/%zu done in %.1f s\n", terminal_ ? "\r\033[K" : "",
                 label_.c_str(), done_, total_, elapsed);
    return;
  }
  if (terminal_) {
    // At most five redraws a second; lastDraw_ begins at the start time, so a very short pass
    // shows just the final line.
    if (std::chrono::duration<double>(now - lastDraw_).count() < 0.2) return;
    lastDraw_ = now;
    const double eta = done_ > 0 ? elapsed * (total_ - done_) / done_ : 0.0;
    std::fprintf(stderr, "\r\033[K%s: %zu/%zu (%.0f%%), %.0f s left", label_.c_str(), done_, total_,
                 percent, eta);
  } else {
    // Steps of 25%: with 200 items, ticks 1, 50, 100 and 150 print a line, and 100% is left to
    // Done.
    const int decile = static_cast<int>(percent / 25.0);
    if (decile == lastDecile_ || decile >= 4) return;
    lastDecile_ = decile;
    std::fprintf(stderr, "%s: %.0f%%\n", label_.c_str(), percent);
  }
  std::fflush(stderr);
}

}  // namespace lowvox::trainer
