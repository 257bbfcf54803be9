/*
 * Keeps a private copy of standard error for the tool's messages and counts the live
 * QuietThirdParty objects under a lock, so they may nest or overlap across threads: the first
 * redirects descriptor 2, the last restores it.
 */
#include "messages.h"

#include <fcntl.h>
#include <unistd.h>

#include <mutex>

namespace lowvox::cli {

namespace {

std::mutex gQuietLock;
int gQuietCount = 0;
int gSavedStderr = -1;  // descriptor 2 as it was while silenced

}  // namespace

std::FILE* MessageFile() {
  static std::FILE* const file = [] {
    // Asks for 3 or higher, so the copy cannot land in a standard slot that happens to be closed.
    const int fd = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
    std::FILE* f = fd >= 0 ? fdopen(fd, "w") : nullptr;
    if (f == nullptr) return stderr;
    setvbuf(f, nullptr, _IONBF, 0);
    return f;
  }();
  return file;
}

QuietThirdParty::QuietThirdParty() {
  MessageFile();  // taken before descriptor 2 is ever redirected
  const std::lock_guard lock(gQuietLock);
  if (gQuietCount++ > 0) return;
  const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null < 0) return;
  gSavedStderr = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
  if (gSavedStderr >= 0) dup2(null, STDERR_FILENO);
  close(null);
}

QuietThirdParty::~QuietThirdParty() {
  const std::lock_guard lock(gQuietLock);
  // The count drops in either case; a negative gSavedStderr means nothing was redirected.
  if (--gQuietCount > 0 || gSavedStderr < 0) return;
  dup2(gSavedStderr, STDERR_FILENO);
  close(gSavedStderr);
  gSavedStderr = -1;
}

}  // namespace lowvox::cli
