#include "safe_output.h"

#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "errors.h"

namespace lowvox::cli {

namespace {

// The temporary files of the outputs being written. Creating one and listing it happen under
// the lock, and so does the removal on SIGINT/SIGTERM/SIGHUP: those signals are blocked in every
// thread and taken by one thread of their own with sigwait, which runs ordinary code, so the
// list can be as long as there are outputs and no file is ever between creation and listing
// when the signal is handled.
std::mutex gTempLock;
std::vector<std::string>* gTempPaths = nullptr;  // never destroyed: read until the process ends

std::vector<std::string>& TempPaths() {
  if (gTempPaths == nullptr) gTempPaths = new std::vector<std::string>();
  return *gTempPaths;
}

void ForgetTemp(const std::string& path) {
  std::vector<std::string>& paths = TempPaths();
  const auto it = std::find(paths.begin(), paths.end(), path);
  if (it != paths.end()) paths.erase(it);
}

[[noreturn]] void RemoveTempFilesAndDie(int sig) {
  {
    const std::lock_guard lock(gTempLock);
    for (const std::string& path : TempPaths()) unlink(path.c_str());
    TempPaths().clear();
    // Held until the end: no thread creates another temporary file now.
    signal(sig, SIG_DFL);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, sig);
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    raise(sig);
  }
  _exit(128 + sig);
}

void SignalThread(sigset_t set) {
  int sig = 0;
  while (sigwait(&set, &sig) != 0) {
  }
  RemoveTempFilesAndDie(sig);
}

std::string DirName(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string BaseName(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

std::string ResolveLinks(std::string path) {
  for (int depth = 0; depth < 40; ++depth) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
    char buffer[PATH_MAX];
    const ssize_t n = readlink(path.c_str(), buffer, sizeof buffer - 1);
    if (n < 0) return path;
    const std::string link(buffer, static_cast<std::size_t>(n));
    path = link.starts_with('/') ? link : DirName(path) + "/" + link;
  }
  throw DataError("cannot write " + Quoted(path) + ": too many levels of symbolic links");
}

namespace {

bool IsStdout(const std::string& path) {
  return path == "-" || path == "/dev/stdout" || path == "/dev/fd/1" || path == "/proc/self/fd/1";
}

std::string ErrnoText() {
  return std::strerror(errno);
}

}  // namespace

void InstallSignalHandlers() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&set, sig);
  // Blocked here, before any other thread exists, so every thread inherits the mask.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  TempPaths();
  std::thread(SignalThread, set).detach();
  signal(SIGPIPE, SIG_IGN);
}

[[noreturn]] void DieOfBrokenPipe() {
  RemoveTempFilesAndDie(SIGPIPE);
}

bool FileIdentity(const std::string& path, dev_t& device, ino_t& inode) {
  struct stat st;
  if (path == "-" || stat(path.c_str(), &st) != 0) return false;
  device = st.st_dev;
  inode = st.st_ino;
  return true;
}

void CheckNotSameFile(const std::string& input, const std::string& output) {
  dev_t inDev, outDev;
  ino_t inIno, outIno;
  if (!FileIdentity(input, inDev, inIno) || !FileIdentity(output, outDev, outIno)) return;
  struct stat st;
  if (stat(output.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) return;  // /dev/null as both
  if (inDev == outDev && inIno == outIno) {
    throw DataError("output " + Quoted(output) + " is the input file; choose another name");
  }
}

void WriteAll(int fd, const void* data, std::size_t bytes, const std::string& name) {
  const auto* p = static_cast<const uint8_t*>(data);
  while (bytes > 0) {
    const ssize_t n = write(fd, p, bytes);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EPIPE) DieOfBrokenPipe();
    if (n <= 0) throw DataError("cannot write " + Quoted(name) + ": " + ErrnoText());
    p += n;
    bytes -= static_cast<std::size_t>(n);
  }
}

OutputFile::OutputFile(const std::string& path) : path_(path) {
  if (path.empty()) throw UsageError("the output name is empty");
  if (IsStdout(path)) {
    fd_ = STDOUT_FILENO;
    RefuseTerminal();
    return;
  }
  struct stat st;
  if (stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    if (S_ISDIR(st.st_mode))
      throw DataError("cannot write " + Quoted(path) + ": it is a directory");
    // FIFOs, devices, sockets: written in place, never created, replaced or removed.
    fd_ = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd_ < 0) throw DataError("cannot write " + Quoted(path) + ": " + ErrnoText());
    ownsFd_ = true;
    RefuseTerminal();
    return;
  }
  target_ = ResolveLinks(path);
  const std::string dir = DirName(target_);
  std::string pattern = dir + "/." + BaseName(target_) + ".XXXXXX";
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  {
    const std::lock_guard lock(gTempLock);
    fd_ = mkostemp(name.data(), O_CLOEXEC);
    if (fd_ >= 0) {
      try {
        TempPaths().push_back(name.data());
        tempPath_ = name.data();
      } catch (const std::bad_alloc&) {
        close(fd_);
        fd_ = -1;
        unlink(name.data());
        errno = ENOMEM;
      }
    }
  }
  if (fd_ < 0) {
    throw DataError("cannot write " + Quoted(path) + ": " + ErrnoText());
  }
  ownsFd_ = true;
  // The new file gets the permissions the destination has, or those a new file would get; and
  // its owner and group where this process may give them (root, as install -p does), so that
  // rewriting another user's file does not take it from them.
  mode_t mode;
  if (stat(target_.c_str(), &st) == 0) {
    mode = st.st_mode & 07777;
    if ((st.st_uid != geteuid() || st.st_gid != getegid()) &&
        fchown(fd_, st.st_uid, st.st_gid) != 0) {
      [[maybe_unused]] const int ignored = fchown(fd_, static_cast<uid_t>(-1), st.st_gid);
    }
  } else {
    const mode_t mask = umask(0);
    umask(mask);
    mode = 0666 & ~mask;
  }
  fchmod(fd_, mode);  // after fchown, which clears the set-user-ID bits
}

// Coded streams and audio are binary: on a terminal they would only garble it.
void OutputFile::RefuseTerminal() const {
  if (isatty(fd_) == 0) return;
  throw DataError((path_ == "-" ? std::string("standard output") : Quoted(path_)) +
                  " is a terminal: not writing binary data to it; redirect it to a file or a "
                  "pipe, or name an output file");
}

OutputFile::~OutputFile() {
  if (ownsFd_ && fd_ >= 0) close(fd_);
  if (!tempPath_.empty()) {
    const std::lock_guard lock(gTempLock);
    unlink(tempPath_.c_str());
    ForgetTemp(tempPath_);
  }
}

void OutputFile::Commit() {
  if (ownsFd_) {
    const int fd = fd_;
    fd_ = -1;
    ownsFd_ = false;
    if (close(fd) != 0) throw DataError("cannot write " + Quoted(path_) + ": " + ErrnoText());
  }
  if (tempPath_.empty()) return;
  const std::lock_guard lock(gTempLock);
  if (rename(tempPath_.c_str(), target_.c_str()) != 0) {
    throw DataError("cannot write " + Quoted(path_) + ": " + ErrnoText());
  }
  ForgetTemp(tempPath_);
  tempPath_.clear();
}

}  // namespace lowvox::cli
