// A progress line on stderr for long passes: redrawn in place on a terminal, a few plain lines
// otherwise. Safe to tick from several threads.
#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>

namespace lowvox::trainer {

class Progress {
 public:
  Progress(std::string label, std::size_t total, bool quiet);
  ~Progress();
  void Tick();  // one more item done
  void Done();  // final line with the elapsed time (also called by the destructor)

 private:
  void Draw(bool final);

  std::string label_;
  std::size_t total_;
  std::size_t done_ = 0;
  bool quiet_;
  bool terminal_;
  bool finished_ = false;
  int lastDecile_ = -1;
  std::chrono::steady_clock::time_point start_;
  std::chrono::steady_clock::time_point lastDraw_;
  std::mutex lock_;
};

}  // namespace lowvox::trainer
