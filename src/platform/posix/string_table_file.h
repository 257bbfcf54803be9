// String table files: the POSIX form of a language module. A module holds texts by string id,
// as a Windows string-table resource does, and is only ever read as data.
//
// File format (bytes; every line ends with a line feed, texts are escaped as text_file.h says):
//
//   lowvox-strings 1
//   1301 6,5 kbit/s Sprache
//   1321 Diese Einstellung eignet sich für Sprache ...%0D%0AFrequenzgang : 4 kHz.
//   end
//
// - The first line is exactly "lowvox-strings 1", the last exactly "end"; nothing follows it.
// - Each line between them is a string id (1 to 5 decimal digits, at most 65535), one space and
//   the text. An id appears at most once. An empty text is the same as no text.
// - Anything else, or a file above 1 MiB, makes the file unreadable: the module fails to load.
//   A file cut short at any byte is therefore never half-read.
// Language module files are found by file name: an absolute name is used as it is; any other is
// taken relative to $LOWVOX_LANGUAGE_DIR when set and not empty, else to
// $XDG_DATA_HOME/lowvox/languages when XDG_DATA_HOME is absolute, else to
// $HOME/.local/share/lowvox/languages, else to the working directory. The suggested file name
// extension is ".lvxstr".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace lowvox::platform::posix {

struct StringTableEntry {
  uint16_t id;
  std::string text;
};

// Parses a string table file. False (and no entries) when data is not a valid file.
bool ParseStringTable(std::string_view data, std::vector<StringTableEntry>* entries);

// The file text of entries (ids must be distinct); ParseStringTable of it gives them back.
std::string FormatStringTable(const std::vector<StringTableEntry>& entries);

// Where LoadLanguageModule looks for a module of this file name.
std::string LanguageModulePath(const std::string& fileName);

}  // namespace lowvox::platform::posix
