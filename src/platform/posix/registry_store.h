// The POSIX registry: a tree of keys, each with a default text value, kept in one file.
//
// Location: $LOWVOX_REGISTRY_FILE when set and not empty; otherwise
// $XDG_CONFIG_HOME/lowvox/registry when XDG_CONFIG_HOME is an absolute path; otherwise
// $HOME/.config/lowvox/registry. With none of these there is no registry: every key is missing
// and every write fails.
//
// File format (bytes; every line ends with a line feed, fields are escaped as text_file.h says):
//
//   lowvox-registry 1
//   key Software\Korvanta\Languages\Locale
//   value 1031
//   key Software\Korvanta\Languages\32bit\1031\Lumora Player\4.0\german.lvxstr
//   end
//
// - The first line is exactly "lowvox-registry 1", the last exactly "end"; nothing follows it.
// - "key <path>" declares a key and, implicitly, all its parents. Components are separated by
//   backslashes; empty components are ignored. Key names compare without regard to the case of
//   ASCII letters; a second line naming the same key refers to the first.
// - "value <text>" right after a key line sets that key's default value. A key without one reads
//   as the empty text.
// - Anything else - an unknown line, a raw control byte, a bad escape, a missing "end", bytes
//   after it, a file above 1 MiB - makes the whole file unreadable, and it then holds no keys.
//   Since every strict prefix of a valid file lacks its final "end" line, a file cut short at
//   any byte holds no keys either.
//
// Each operation reads the file afresh, so changes made by other processes are seen at the next
// call. Subkeys are enumerated in name order without regard to case, as the Windows registry does.
//
// Changes never lose data (UpdateRegistry):
// - A change that the file already holds (a key that exists, a value already stored) writes
//   nothing, so processes that only read never touch the file.
// - Every read-modify-write holds an exclusive lock on "<file>.lock" beside the registry file
//   (flock), so writers in any number of processes keep each other's changes. The wait for the
//   lock ends after kRegistryLockWaitMs whatever stands at the lock path: the lock file must be a
//   regular file, and a symbolic link there (dangling or not), a named pipe, a directory or a
//   device is refused at once with the reason, without being followed, opened for waiting or
//   created through.
// - A file that exists but cannot be read or parsed, or is not a regular file, is never replaced:
//   the change fails and LastRegistryError() says why. So does a change that would make the file
//   larger than the reader accepts.
// - The file is rewritten whole, through a uniquely named temporary file renamed over it, with the
//   permission bits the old file had (0644 for a new one). A writer running as root gives the new
//   file the old one's owner and group, as `install -p` does, so a user's registry rewritten by
//   root stays readable by that user. A registry file that is a symbolic
//   link is updated at its target, and the link stays.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace lowvox::platform::posix {

// Longest key name (one path component) a key can be created with, as on Windows.
constexpr size_t kMaxKeyNameBytes = 255;

struct RegistryEntry {
  std::string path;   // components joined by single backslashes, as first written
  std::string value;  // default value; empty when never set
};

struct RegistryContents {
  std::vector<RegistryEntry> entries;  // in file order
};

// The registry file's location; empty when there is none.
std::string RegistryFilePath();

// Parses a registry file. False (and no entries) when data is not a valid file.
bool ParseRegistry(std::string_view data, RegistryContents* contents);

// The file text of contents; ParseRegistry of it gives the same entries.
std::string FormatRegistry(const RegistryContents& contents);

// The contents of the registry file; empty when it is missing or unreadable.
RegistryContents LoadRegistry();

// Reads the registry file under its lock, lets change edit the contents and saves them. change
// returns false when the contents already hold what it would write: then nothing is written.
// Before taking the lock the file is read once without it, and a change that is not needed then
// takes no lock and creates nothing. False, with the file untouched and LastRegistryError() set,
// when there is no registry location, the file cannot be read, parsed or written, the lock cannot
// be had in time, or the new file would be too large to read.
bool UpdateRegistry(const std::function<bool(RegistryContents&)>& change);

// Why the last failed UpdateRegistry of this thread failed; empty after one that succeeded.
const std::string& LastRegistryError();

// How long UpdateRegistry waits for the lock of another writer, in milliseconds.
constexpr int kRegistryLockWaitMs = 10000;

// A path with empty components removed ("a\\b\" -> "a\b").
std::string CanonicalKeyPath(std::string_view path);

// Whether the key at canonical path exists: declared, or the parent of a declared key. The root
// (empty path) always exists.
bool KeyExists(const RegistryContents& contents, std::string_view path);

// The entry declaring the key at canonical path, or null.
RegistryEntry* FindEntry(RegistryContents& contents, std::string_view path);

// Names of the direct subkeys of the key at canonical path, in order without regard to case.
std::vector<std::string> SubkeyNames(const RegistryContents& contents, std::string_view path);

}  // namespace lowvox::platform::posix
