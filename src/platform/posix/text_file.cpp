/*
 * Supplies the file access and text encoding on which the registry and string table formats rest.
 * Files are read whole up to a size limit and replaced by renaming a finished temporary file over
 * them. Parsers take lines off a shrinking view and decode the escaped fields in them, while
 * formatters escape fields with the same rule for which bytes may not stand raw.
 */
#include "platform/posix/text_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace lowvox::platform::posix {
namespace {

// Writes all of data to fd, resuming after interruptions and short writes.
bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    // A write of zero bytes counts as failure, since retrying it could loop forever.
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The percent sign is included because it starts an escape. Bytes from 0x80 up pass unchanged, so
// UTF-8 text stays readable in the file.
bool NeedsEscape(unsigned char c) {
  return c < 0x20 || c == 0x7F || c == '%';
}

unsigned char FoldCase(unsigned char c) {
  return (c >= 'a' && c <= 'z') ? static_cast<unsigned char>(c - 'a' + 'A') : c;
}

}  // namespace

bool MakeDirectories(const std::string& path) {
  if (path.empty()) return true;
  // The search starts at 1 to skip a leading slash, which would give an empty prefix. "/a/b"
  // creates "/a", then "/a/b", where slash is npos and substr takes the whole path.
  for (size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
    const std::string prefix = path.substr(0, slash);
    if (::mkdir(prefix.c_str(), 0755) != 0 && errno != EEXIST) return false;
    if (slash == std::string::npos) return true;
  }
}

bool ReadSmallFile(const std::string& path, std::string* data) {
  data->clear();
  // Non-blocking, so that a named pipe at path cannot stall the open.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat info;
  // Type and size are taken from the open descriptor, so they describe the very file that is read
  // even if path is replaced meanwhile.
  bool ok = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) &&
            static_cast<unsigned long long>(info.st_size) <= kMaxTextFileBytes;
  if (ok) {
    char chunk[4096];
    for (;;) {
      const ssize_t n = ::read(fd, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) ok = false;
      if (n <= 0) break;
      data->append(chunk, static_cast<size_t>(n));
      if (data->size() > kMaxTextFileBytes) {  // grew while being read
        ok = false;
        break;
      }
    }
  }
  ::close(fd);
  if (!ok) data->clear();
  return ok;
}

bool WriteFileAtomically(const std::string& path, std::string_view data, unsigned mode,
                         const FileOwner* owner) {
  const size_t slash = path.rfind('/');
  if (slash != std::string::npos && !MakeDirectories(path.substr(0, slash))) return false;
  // The temporary file sits in the target's directory because rename cannot cross file systems.
  // mkstemp overwrites the X characters in place, so temp then holds the real name.
  std::string temp = path + ".XXXXXX";
  const int fd = ::mkstemp(temp.data());
  if (fd < 0) return false;
  // The owner first: a change of owner clears the set-id bits that fchmod then sets.
  const bool keepOwner = owner != nullptr && ::geteuid() == 0;
  bool ok = (!keepOwner || ::fchown(fd, owner->uid, owner->gid) == 0) &&
            ::fchmod(fd, static_cast<mode_t>(mode & 07777)) == 0 && WriteAll(fd, data) &&
            ::fsync(fd) == 0;
  // close stands on the left so that it runs even after a failure, and its own error also prevents
  // the rename.
  ok = (::close(fd) == 0) && ok;
  // Renaming comes last, after fsync, so path never names a partly written file.
  ok = ok && ::rename(temp.c_str(), path.c_str()) == 0;
  if (!ok) ::unlink(temp.c_str());
  return ok;
}

bool TakeLine(std::string_view* rest, std::string_view* line) {
  const size_t end = rest->find('\n');
  // Text without a final line feed is not a line, which is how a file cut short is noticed. rest
  // keeps its value then.
  if (end == std::string_view::npos) return false;
  *line = rest->substr(0, end);
  rest->remove_prefix(end + 1);
  return true;
}

bool DecodeField(std::string_view field, std::string* out) {
  out->clear();
  for (size_t i = 0; i < field.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(field[i]);
    if (c == '%') {
      if (i + 2 >= field.size()) return false;  // needs two digits after it
      const int high = HexDigit(field[i + 1]);
      const int low = HexDigit(field[i + 2]);
      // Refusing %00, together with raw control bytes below, means decoded text never contains a
      // NUL byte.
      if (high < 0 || low < 0 || (high == 0 && low == 0)) return false;
      // For "%0D" this is 0 * 16 + 13, a carriage return.
      out->push_back(static_cast<char>(high * 16 + low));
      i += 2;
    } else if (NeedsEscape(c)) {
      return false;
    } else {
      out->push_back(static_cast<char>(c));
    }
  }
  return true;
}

void AppendField(std::string_view text, std::string* out) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (const char ch : text) {
    const unsigned char c = static_cast<unsigned char>(ch);
    if (NeedsEscape(c)) {
      out->push_back('%');
      out->push_back(kHex[c >> 4]);
      out->push_back(kHex[c & 15]);
    } else {
      out->push_back(ch);
    }
  }
}

// Letters are compared in upper case and other bytes by unsigned value. When one text is a prefix
// of the other the shorter comes first, so "ab" precedes "ABC".
int CompareNoCase(std::string_view a, std::string_view b) {
  const size_t n = a.size() < b.size() ? a.size() : b.size();
  for (size_t i = 0; i < n; ++i) {
    const unsigned char x = FoldCase(static_cast<unsigned char>(a[i]));
    const unsigned char y = FoldCase(static_cast<unsigned char>(b[i]));
    if (x != y) return x < y ? -1 : 1;
  }
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

// An unset variable and an empty one give the same result, so callers test only for empty.
std::string Environment(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? std::string(value) : std::string();
}

}  // namespace lowvox::platform::posix
