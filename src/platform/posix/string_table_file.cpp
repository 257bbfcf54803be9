/*
 * Converts between the text of a string table and a list of id and text pairs, and works out where
 * a language module lies. Parsing goes line by line and keeps the whole table or nothing, and
 * formatting writes the layout that parsing expects. Escaping in both directions is left to
 * DecodeField and AppendField.
 */
#include "platform/posix/string_table_file.h"

#include <cstdio>

#include "platform/posix/text_file.h"

namespace lowvox::platform::posix {
namespace {

constexpr std::string_view kMagicLine = "lowvox-strings 1";
constexpr std::string_view kEndLine = "end";
constexpr size_t kMaxIdDigits = 5;

// Parses the id and the text of one table line.
bool ParseEntryLine(std::string_view line, StringTableEntry* entry) {
  const size_t space = line.find(' ');
  // The position of the space is also the number of digits, 4 for "1301 text". At most five digits
  // keep id below 100000, so the sum cannot overflow before the range check.
  if (space == 0 || space == std::string_view::npos || space > kMaxIdDigits) return false;
  uint32_t id = 0;
  for (size_t i = 0; i < space; ++i) {
    if (line[i] < '0' || line[i] > '9') return false;
    id = id * 10 + static_cast<uint32_t>(line[i] - '0');
  }
  if (id > 65535) return false;
  entry->id = static_cast<uint16_t>(id);
  return DecodeField(line.substr(space + 1), &entry->text);
}

}  // namespace

bool ParseStringTable(std::string_view data, std::vector<StringTableEntry>* entries) {
  entries->clear();
  std::string_view line;
  if (!TakeLine(&data, &line) || line != kMagicLine) return false;
  StringTableEntry entry;
  // One flag for each 16-bit id. Ids are compared as numbers, so "7" and "007" are duplicates.
  std::vector<bool> seen(65536, false);
  while (TakeLine(&data, &line)) {
    if (line == kEndLine) {
      if (data.empty()) return true;
      break;
    }
    if (!ParseEntryLine(line, &entry)) break;
    if (seen[entry.id]) break;  // an id appears once
    seen[entry.id] = true;
    entries->push_back(entry);
  }
  // A missing end line, a bad line, a repeated id and bytes after the end line all arrive here, so
  // entries already gathered are dropped.
  entries->clear();
  return false;
}

std::string FormatStringTable(const std::vector<StringTableEntry>& entries) {
  std::string text(kMagicLine);
  text.push_back('\n');
  for (const StringTableEntry& entry : entries) {
    char id[8];
    const int digits = std::snprintf(id, sizeof id, "%u", static_cast<unsigned>(entry.id));
    text.append(id, static_cast<size_t>(digits));
    text.push_back(' ');
    AppendField(entry.text, &text);
    text.push_back('\n');
  }
  text.append(kEndLine);
  text.push_back('\n');
  return text;
}

std::string LanguageModulePath(const std::string& fileName) {
  if (!fileName.empty() && fileName[0] == '/') return fileName;
  std::string directory = Environment("LOWVOX_LANGUAGE_DIR");
  if (directory.empty()) {
    const std::string data = Environment("XDG_DATA_HOME");
    const std::string home = Environment("HOME");
    if (!data.empty() && data[0] == '/') {
      directory = data + "/lowvox/languages";
    } else if (!home.empty()) {
      directory = home + "/.local/share/lowvox/languages";
    }
  }
  return directory.empty() ? fileName : directory + "/" + fileName;
}

}  // namespace lowvox::platform::posix
