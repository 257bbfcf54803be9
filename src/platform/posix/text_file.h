// Small-file input and output and the escaped-field encoding shared by the registry file and the
// string table files.
//
// An escaped field is a run of bytes on one line: every byte stands for itself except '%', which
// starts a two-digit hexadecimal escape (%25 is '%', %0D%0A a line break). Bytes 0x00 to 0x1F,
// 0x7F and '%' never appear raw, so a line always ends at the first line feed; the zero byte
// (%00) is not allowed at all, since every text it encodes is handed on as a C string.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>

namespace lowvox::platform::posix {

// Files above this size are not read (treated like corrupt ones).
constexpr size_t kMaxTextFileBytes = 1 << 20;

// Reads a whole regular file of at most kMaxTextFileBytes into *data. False when the file does
// not exist, is not a regular file, is too large or cannot be read.
bool ReadSmallFile(const std::string& path, std::string* data);

// Replaces the file at path by data: writes a uniquely named temporary file in the same directory
// (creating the directory and its parents when missing) with permission bits mode, flushes it to
// disk and renames it over path, so the file at path is always either the old or the new one.
// The temporary file is removed on failure.
//
// owner, when given, is the user and group the replaced file had. A writer running as root gives
// the new file that owner and group (as `install -p` does), so a file of another user that root
// rewrites stays that user's; when they cannot be set, nothing is replaced. Other writers cannot
// give a file away, and their new file is their own, as any new file is.
struct FileOwner {
  uid_t uid;
  gid_t gid;
};
bool WriteFileAtomically(const std::string& path, std::string_view data, unsigned mode = 0644,
                         const FileOwner* owner = nullptr);

// Creates directory path and its missing parents (mode 0755). True when it exists afterwards.
bool MakeDirectories(const std::string& path);

// Splits the next line off *rest (without its line feed). False when no line feed is left.
bool TakeLine(std::string_view* rest, std::string_view* line);

// Decodes an escaped field. False on a raw control byte, a malformed escape or a zero byte.
bool DecodeField(std::string_view field, std::string* out);

// Appends text as an escaped field.
void AppendField(std::string_view text, std::string* out);

// ASCII letters compared without regard to case; other bytes compared as unsigned values.
int CompareNoCase(std::string_view a, std::string_view b);
inline bool EqualNoCase(std::string_view a, std::string_view b) {
  return CompareNoCase(a, b) == 0;
}

// Value of an environment variable, empty when unset.
std::string Environment(const char* name);

}  // namespace lowvox::platform::posix
