// The progress line (stderr, only on a terminal and only for inputs longer than a few seconds)
// and the one-line summary after a run.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace lowvox::cli {

class Progress {
 public:
  // totalSeconds: the input's duration when known, else a negative number.
  Progress(bool enabled, double totalSeconds);
  ~Progress();
  // secondsDone: audio handled so far; fraction: the part of the input read, or negative when
  // the input's size is not known.
  void Update(double secondsDone, double fraction);
  // Removes the line before anything else is printed.
  void Clear();
  // Audio seconds per wall-clock second since the start.
  double Speed(double secondsDone) const;

 private:
  bool enabled_;
  double total_;
  bool shown_ = false;
  std::chrono::steady_clock::time_point start_, last_;
};

// Prints "lowvox: <text>" on stderr unless quiet.
void Summary(bool quiet, const std::string& text);
// Prints "lowvox: warning: <text>" on stderr (warnings are never silenced).
void Warning(const std::string& text);

}  // namespace lowvox::cli
