#include "safe_output.h"

#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <vector>

#include "errors.h"

namespace lowvox::cli {

namespace {

// Temporary files the signal handler removes: fixed slots, so the handler only reads memory
// that is already there (async-signal-safe).
constexpr int kSlots = 256;
char gTempPaths[kSlots][PATH_MAX];
std::atomic<bool> gTempUsed[kSlots];

int ClaimSlot(const std::string& path) {
  if (path.size() >= PATH_MAX) return -1;
  for (int i = 0; i < kSlots; ++i) {
    bool expected = false;
    if (gTempUsed[i].load() || !gTempUsed[i].compare_exchange_strong(expected, true)) continue;
    std::memcpy(gTempPaths[i], path.c_str(), path.size() + 1);
    return i;
  }
  return -1;
}

void ReleaseSlot(int slot) {
  if (slot >= 0) gTempUsed[slot].store(false);
}

extern "C" void RemoveTempFilesAndDie(int sig) {
  for (int i = 0; i < kSlots; ++i) {
    if (gTempUsed[i].load()) unlink(gTempPaths[i]);
  }
  signal(sig, SIG_DFL);
  raise(sig);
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

// Follows a chain of symlinks to the path they finally name (which need not exist yet).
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

bool IsStdout(const std::string& path) {
  return path == "-" || path == "/dev/stdout" || path == "/dev/fd/1" || path == "/proc/self/fd/1";
}

std::string ErrnoText() {
  return std::strerror(errno);
}

}  // namespace

void InstallSignalHandlers() {
  struct sigaction action {};
  action.sa_handler = RemoveTempFilesAndDie;
  sigemptyset(&action.sa_mask);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaction(sig, &action, nullptr);
  signal(SIGPIPE, SIG_IGN);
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
    if (n <= 0) throw DataError("cannot write " + Quoted(name) + ": " + ErrnoText());
    p += n;
    bytes -= static_cast<std::size_t>(n);
  }
}

OutputFile::OutputFile(const std::string& path) : path_(path) {
  if (path.empty()) throw UsageError("the output name is empty");
  if (IsStdout(path)) {
    fd_ = STDOUT_FILENO;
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
    return;
  }
  target_ = ResolveLinks(path);
  const std::string dir = DirName(target_);
  std::string pattern = dir + "/." + BaseName(target_) + ".XXXXXX";
  // Claim the signal slot first, so an interrupt between creating and registering the file
  // cannot leave it behind.
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  {
    sigset_t block, previous;
    sigemptyset(&block);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&block, sig);
    pthread_sigmask(SIG_BLOCK, &block, &previous);
    fd_ = mkostemp(name.data(), O_CLOEXEC);
    const int saved = errno;
    if (fd_ >= 0) {
      tempPath_ = name.data();
      slot_ = ClaimSlot(tempPath_);
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    errno = saved;
  }
  if (fd_ < 0) {
    throw DataError("cannot write " + Quoted(path) + ": " + ErrnoText());
  }
  ownsFd_ = true;
  // The new file gets the permissions the destination has, or those a new file would get.
  mode_t mode;
  if (stat(target_.c_str(), &st) == 0) {
    mode = st.st_mode & 07777;
  } else {
    const mode_t mask = umask(0);
    umask(mask);
    mode = 0666 & ~mask;
  }
  fchmod(fd_, mode);
}

OutputFile::~OutputFile() {
  if (ownsFd_ && fd_ >= 0) close(fd_);
  if (!tempPath_.empty()) unlink(tempPath_.c_str());
  ReleaseSlot(slot_);
}

void OutputFile::Commit() {
  if (ownsFd_) {
    const int fd = fd_;
    fd_ = -1;
    ownsFd_ = false;
    if (close(fd) != 0) throw DataError("cannot write " + Quoted(path_) + ": " + ErrnoText());
  }
  if (tempPath_.empty()) return;
  if (rename(tempPath_.c_str(), target_.c_str()) != 0) {
    throw DataError("cannot write " + Quoted(path_) + ": " + ErrnoText());
  }
  tempPath_.clear();
  ReleaseSlot(slot_);
  slot_ = -1;
}

}  // namespace lowvox::cli
