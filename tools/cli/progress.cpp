/*
 * Draws one self-overwriting progress line and prints summaries and warnings, with a mutex keeping
 * their writes apart. The constructor decides once whether the line may appear; Update redraws it
 * at most every 250 ms and sets shown_, which tells Clear there is something to erase. Summary and
 * Warning do not erase the line themselves, so Clear has to come first.
 */
#include "progress.h"

#include <unistd.h>

#include <cstdio>
#include <mutex>

#include "messages.h"

namespace lowvox::cli {

namespace {

constexpr double kShortInputSeconds = 5.0;  // inputs this short get no progress line
constexpr auto kInterval = std::chrono::milliseconds(250);

std::mutex gStderr;

}  // namespace

Progress::Progress(bool enabled, double totalSeconds)
    : enabled_(enabled && isatty(fileno(MessageFile())) == 1 &&
               (totalSeconds < 0 || totalSeconds > kShortInputSeconds)),
      total_(totalSeconds),
      start_(std::chrono::steady_clock::now()),
      last_(start_) {}

Progress::~Progress() {
  Clear();
}

double Progress::Speed(double secondsDone) const {
  const double wall =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
  // 60 s of audio after 2 s of wall time gives 30; when no time has passed the result is 0 instead
  // of a division by zero.
  return wall > 0 ? secondsDone / wall : 0.0;
}

void Progress::Update(double secondsDone, double fraction) {
  if (!enabled_) return;
  const auto now = std::chrono::steady_clock::now();
  if (now - last_ < kInterval) return;
  last_ = now;
  // With an unknown duration the constructor could not rule out a short input, so the line waits
  // until more than 5 s are done.
  if (total_ < 0 && secondsDone <= kShortInputSeconds) return;
  const std::lock_guard lock(gStderr);
  if (fraction >= 0) {
    std::fprintf(MessageFile(), "\r%10.1f s  %3.0f%%  %6.0fx realtime", secondsDone,
                 100.0 * (fraction > 1.0 ? 1.0 : fraction), Speed(secondsDone));
  } else {
    std::fprintf(MessageFile(), "\r%10.1f s  %6.0fx realtime", secondsDone, Speed(secondsDone));
  }
  std::fflush(MessageFile());
  shown_ = true;
}

void Progress::Clear() {
  if (!shown_) return;
  const std::lock_guard lock(gStderr);
  std::fprintf(MessageFile(), "\r\033[K");
  std::fflush(MessageFile());
  shown_ = false;
}

void Summary(bool quiet, const std::string& text) {
  if (quiet) return;
  const std::lock_guard lock(gStderr);
  std::fprintf(MessageFile(), "lowvox: %s\n", text.c_str());
}

void Warning(const std::string& text) {
  const std::lock_guard lock(gStderr);
  std::fprintf(MessageFile(), "lowvox: warning: %s\n", text.c_str());
}

}  // namespace lowvox::cli
