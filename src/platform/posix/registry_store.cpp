#include "platform/posix/registry_store.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <unordered_map>

#include "platform/posix/text_file.h"

namespace lowvox::platform::posix {
namespace {

constexpr std::string_view kMagicLine = "lowvox-registry 1";
constexpr std::string_view kEndLine = "end";
constexpr std::string_view kKeyPrefix = "key ";
constexpr std::string_view kValuePrefix = "value ";

bool StartsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// If path lies below parent, the first component below it (else empty).
std::string_view ChildBelow(std::string_view path, std::string_view parent) {
  if (!parent.empty()) {
    if (path.size() <= parent.size() + 1 || path[parent.size()] != '\\' ||
        !EqualNoCase(path.substr(0, parent.size()), parent)) {
      return {};
    }
    path.remove_prefix(parent.size() + 1);
  }
  return path.substr(0, path.find('\\'));
}

// Hash of a path without regard to case; equal for keys that compare equal.
struct NoCaseHash {
  size_t operator()(const std::string& path) const {
    uint64_t hash = 14695981039346656037ull;  // FNV-1a
    for (const char c : path) {
      hash ^= static_cast<unsigned char>((c >= 'a' && c <= 'z') ? c - 'a' + 'A' : c);
      hash *= 1099511628211ull;
    }
    return static_cast<size_t>(hash);
  }
};

struct NoCaseEqual {
  bool operator()(const std::string& a, const std::string& b) const { return EqualNoCase(a, b); }
};

// A subkey name and the position of the first entry that declared it.
struct Child {
  std::string_view name;
  size_t order;
};

}  // namespace

std::string RegistryFilePath() {
  const std::string explicitPath = Environment("LOWVOX_REGISTRY_FILE");
  if (!explicitPath.empty()) return explicitPath;
  const std::string config = Environment("XDG_CONFIG_HOME");
  if (!config.empty() && config[0] == '/') return config + "/lowvox/registry";
  const std::string home = Environment("HOME");
  if (!home.empty()) return home + "/.config/lowvox/registry";
  return {};
}

std::string CanonicalKeyPath(std::string_view path) {
  std::string canonical;
  while (!path.empty()) {
    const size_t end = std::min(path.find('\\'), path.size());
    if (end > 0) {
      if (!canonical.empty()) canonical.push_back('\\');
      canonical.append(path.substr(0, end));
    }
    path.remove_prefix(std::min(end + 1, path.size()));
  }
  return canonical;
}

RegistryEntry* FindEntry(RegistryContents& contents, std::string_view path) {
  for (RegistryEntry& entry : contents.entries) {
    if (EqualNoCase(entry.path, path)) return &entry;
  }
  return nullptr;
}

bool KeyExists(const RegistryContents& contents, std::string_view path) {
  if (path.empty()) return true;
  for (const RegistryEntry& entry : contents.entries) {
    if (EqualNoCase(entry.path, path) || !ChildBelow(entry.path, path).empty()) return true;
  }
  return false;
}

std::vector<std::string> SubkeyNames(const RegistryContents& contents, std::string_view path) {
  std::vector<Child> children;
  for (const RegistryEntry& entry : contents.entries) {
    const std::string_view child = ChildBelow(entry.path, path);
    if (!child.empty()) children.push_back({child, children.size()});
  }
  // Of names that differ only in case, the one written first is kept.
  std::sort(children.begin(), children.end(), [](const Child& a, const Child& b) {
    const int order = CompareNoCase(a.name, b.name);
    return order != 0 ? order < 0 : a.order < b.order;
  });
  std::vector<std::string> names;
  for (const Child& child : children) {
    if (names.empty() || !EqualNoCase(names.back(), child.name)) names.emplace_back(child.name);
  }
  return names;
}

bool ParseRegistry(std::string_view data, RegistryContents* contents) {
  contents->entries.clear();
  std::string_view line;
  if (!TakeLine(&data, &line) || line != kMagicLine) return false;
  std::unordered_map<std::string, size_t, NoCaseHash, NoCaseEqual> indexOf;  // path -> entry
  RegistryEntry* current = nullptr;  // the key the last line declared, if it was a key line
  std::string field;
  for (;;) {
    if (!TakeLine(&data, &line)) break;  // no "end" line
    if (line == kEndLine) {
      if (data.empty()) return true;
      break;
    }
    if (StartsWith(line, kKeyPrefix)) {
      if (!DecodeField(line.substr(kKeyPrefix.size()), &field)) break;
      std::string path = CanonicalKeyPath(field);
      const auto [slot, added] = indexOf.try_emplace(path, contents->entries.size());
      if (added) contents->entries.push_back({std::move(path), {}});
      current = &contents->entries[slot->second];
    } else if (StartsWith(line, kValuePrefix) && current != nullptr) {
      if (!DecodeField(line.substr(kValuePrefix.size()), &field)) break;
      current->value = field;
      current = nullptr;
    } else {
      break;
    }
  }
  contents->entries.clear();
  return false;
}

std::string FormatRegistry(const RegistryContents& contents) {
  std::string text(kMagicLine);
  text.push_back('\n');
  for (const RegistryEntry& entry : contents.entries) {
    text.append(kKeyPrefix);
    AppendField(entry.path, &text);
    text.push_back('\n');
    if (!entry.value.empty()) {
      text.append(kValuePrefix);
      AppendField(entry.value, &text);
      text.push_back('\n');
    }
  }
  text.append(kEndLine);
  text.push_back('\n');
  return text;
}

RegistryContents LoadRegistry() {
  RegistryContents contents;
  const std::string path = RegistryFilePath();
  std::string data;
  if (!path.empty() && ReadSmallFile(path, &data)) ParseRegistry(data, &contents);
  return contents;
}

namespace {

thread_local std::string t_lastError;

bool Fail(const std::string& why) {
  t_lastError = why;
  return false;
}

// Decimal text of n (std::to_string would add a weak template symbol to the library's exports).
std::string Decimal(unsigned long long n) {
  char text[24];
  std::snprintf(text, sizeof text, "%llu", n);
  return text;
}

std::string ErrnoText(int error) {
  return std::strerror(error);
}

// What a file of this type is, for messages about a file that ought to be a regular one.
std::string FileTypeText(mode_t mode) {
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISFIFO(mode)) return "a named pipe";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
  if (S_ISLNK(mode)) return "a symbolic link";
  return "a special file";
}

// The file a symbolic link at path leads to (all links resolved); empty when it cannot be found.
std::string ResolveLink(const std::string& path) {
  char resolved[PATH_MAX];
  return ::realpath(path.c_str(), resolved) != nullptr ? std::string(resolved) : std::string();
}

// The registry file as it is for a change: where to write, what it holds, its permission bits.
struct RegistryFile {
  std::string target;  // the file itself: the registry path with symbolic links resolved
  bool exists = false;
  unsigned mode = 0644;
  FileOwner owner{};  // of the existing file
  RegistryContents contents;
};

// Resolves path to the file a change must replace, and reads and parses it. A missing file is an
// empty registry; anything else that cannot be read whole and parsed refuses the change.
bool ReadForChange(const std::string& path, RegistryFile* file) {
  file->target = path;
  struct stat link;
  if (::lstat(path.c_str(), &link) != 0) {
    if (errno == ENOENT) return true;  // a new registry
    return Fail("registry file " + path + " cannot be examined (" + ErrnoText(errno) +
                "); it is left as it is");
  }
  if (S_ISLNK(link.st_mode)) {
    file->target = ResolveLink(path);
    if (file->target.empty()) {
      file->target = path;
      return Fail("registry file " + path + " is a symbolic link that cannot be followed (" +
                  ErrnoText(errno) + "); it is left as it is");
    }
  }
  struct stat info;
  if (::stat(file->target.c_str(), &info) != 0) {
    return Fail("registry file " + path + " cannot be examined (" + ErrnoText(errno) +
                "); it is left as it is");
  }
  if (!S_ISREG(info.st_mode)) {
    return Fail("registry file " + path + " is not a regular file; it is left as it is");
  }
  if (static_cast<unsigned long long>(info.st_size) > kMaxTextFileBytes) {
    return Fail("registry file " + path + " is larger than " + Decimal(kMaxTextFileBytes) +
                " bytes and cannot be read; it is left as it is");
  }
  const int fd = ::open(file->target.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    return Fail("registry file " + path + " cannot be read (" + ErrnoText(errno) +
                "); it is left as it is");
  }
  ::close(fd);
  std::string data;
  if (!ReadSmallFile(file->target, &data)) {
    return Fail("registry file " + path + " cannot be read; it is left as it is");
  }
  if (!ParseRegistry(data, &file->contents)) {
    return Fail("registry file " + path +
                " is damaged (not a valid registry file); it is left "
                "as it is");
  }
  file->exists = true;
  file->mode = info.st_mode & 07777;
  file->owner = {info.st_uid, info.st_gid};
  return true;
}

// The lock file of the registry file at path: beside the file that is replaced, named by its
// resolved path, so that every name of one registry file shares one lock. Creates the directory
// when missing; empty (with the error set) when that fails.
std::string LockPathFor(const std::string& path) {
  const size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash == 0 ? 1 : slash);
  if (!MakeDirectories(dir)) {
    Fail("the directory of registry file " + path + " cannot be created (" + ErrnoText(errno) +
         ")");
    return {};
  }
  const std::string linked = ResolveLink(path);
  if (!linked.empty()) return linked + ".lock";
  const std::string realDir = ResolveLink(dir);
  const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  return (realDir.empty() ? dir : realDir) + "/" + base + ".lock";
}

// Takes an exclusive lock on lockPath (created when missing), waiting at most
// kRegistryLockWaitMs for another holder. The descriptor, or -1 with the error set.
//
// Whatever stands at lockPath, this returns within that time: the last component is never
// followed (a link, dangling or not, is refused, so nothing is ever created where a link points),
// the open never waits (a named pipe opens at once and is then refused), and anything but a
// regular file is refused with its type.
int LockRegistry(const std::string& lockPath) {
  // Opened for reading only: flock needs no write access, so a lock file that another user
  // created serves every user who may write the registry.
  const int fd =
      ::open(lockPath.c_str(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
  if (fd < 0) {
    const int error = errno;
    struct stat info;
    if (error == ELOOP && ::lstat(lockPath.c_str(), &info) == 0 && S_ISLNK(info.st_mode)) {
      Fail("the lock file " + lockPath +
           " of the registry is a symbolic link, which is not followed; nothing was written");
    } else {
      Fail("the lock file " + lockPath + " of the registry cannot be opened (" +
           ErrnoText(error) + "); nothing was written");
    }
    return -1;
  }
  struct stat info {};
  const bool examined = ::fstat(fd, &info) == 0;
  if (!examined || !S_ISREG(info.st_mode)) {
    const int error = errno;
    ::close(fd);
    Fail("the lock file " + lockPath + " of the registry " +
         (examined ? "is " + FileTypeText(info.st_mode) + ", not a regular file"
                   : "cannot be examined (" + ErrnoText(error) + ")") +
         "; nothing was written");
    return -1;
  }
  // Polled with growing pauses against the monotonic clock, so that the wait has a bound however
  // long each pause or attempt takes.
  timespec start{};
  ::clock_gettime(CLOCK_MONOTONIC, &start);
  long pauseUs = 100;
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int error = errno;
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    const long long waitedMs = (now.tv_sec - start.tv_sec) * 1000LL +
                               (now.tv_nsec - start.tv_nsec) / 1000000LL;
    if ((error != EWOULDBLOCK && error != EINTR) || waitedMs >= kRegistryLockWaitMs) {
      ::close(fd);
      Fail(error != EWOULDBLOCK && error != EINTR
               ? "the registry lock " + lockPath + " cannot be taken (" + ErrnoText(error) + ")"
               : "another process has held the registry lock " + lockPath + " for more than " +
                     Decimal(kRegistryLockWaitMs / 1000) + " s; nothing was written");
      return -1;
    }
    const long leftUs = (kRegistryLockWaitMs - waitedMs) * 1000L;
    const long sleepUs = std::min(pauseUs, leftUs);
    const timespec pause{0, sleepUs * 1000};
    ::nanosleep(&pause, nullptr);
    pauseUs = std::min(pauseUs * 2, 5000L);
  }
  return fd;
}

}  // namespace

bool UpdateRegistry(const std::function<bool(RegistryContents&)>& change) {
  t_lastError.clear();
  const std::string path = RegistryFilePath();
  if (path.empty()) return Fail("there is no registry location (HOME is not set)");
  {
    // Most changes are already there (a language id that is stored, a key that exists): seen
    // without the lock, they cost no write at all.
    RegistryFile before;
    if (ReadForChange(path, &before) && !change(before.contents)) return true;
    t_lastError.clear();
  }
  const std::string lockPath = LockPathFor(path);
  if (lockPath.empty()) return false;
  const int lock = LockRegistry(lockPath);
  if (lock < 0) return false;
  RegistryFile file;
  bool ok = ReadForChange(path, &file);
  if (ok && change(file.contents)) {
    const std::string text = FormatRegistry(file.contents);
    if (text.size() > kMaxTextFileBytes) {
      ok = Fail("the change would make registry file " + path + " " + Decimal(text.size()) +
                " bytes, larger than the " + Decimal(kMaxTextFileBytes) +
                " bytes it can be read with; nothing was "
                "written");
    } else if (!WriteFileAtomically(file.target, text, file.exists ? file.mode : 0644,
                                   file.exists ? &file.owner : nullptr)) {
      ok = Fail("registry file " + path + " cannot be written (" + ErrnoText(errno) +
                "); it is left as it is");
    }
  }
  ::close(lock);  // releases the lock
  if (ok) t_lastError.clear();
  return ok;
}

const std::string& LastRegistryError() {
  return t_lastError;
}

}  // namespace lowvox::platform::posix
