// Language modules as string table files (platform/posix/string_table_file.h), and the library's
// own compiled-in string table.
#include <algorithm>
#include <cstring>
#include <iterator>
#include <new>
#include <string_view>
#include <vector>

#include "platform/library_texts.h"
#include "platform/platform.h"
#include "platform/posix/string_table_file.h"
#include "platform/posix/text_file.h"

namespace lowvox::platform {

// Looks up texts by numeric id in tables of id and text pairs, and copies them into the caller's
// buffer. A table comes either from a parsed language file, held on the heap, or from the texts
// compiled into the library. Both are reached through the same base object, so the lookup needs no
// knowledge of the source, while freeing has to tell them apart. The pairs hold views that own
// nothing, so a loaded module must stay alive during every lookup through its handle.
struct StringResource {
  uint32_t id;
  std::string_view text;
};

// A string table: the library's own (static) or one read from a file (a FileModule).
struct ModuleObject {
  const StringResource* table;
  size_t count;
};

namespace {

// The views point at string literals, which live as long as the program, and their sizes leave out
// the terminating zero.
constexpr StringResource kLibraryStrings[] = {
    {1301, LOWVOX_TEXT_1301}, {1302, LOWVOX_TEXT_1302}, {1321, LOWVOX_TEXT_1321},
    {1322, LOWVOX_TEXT_1322}, {1341, LOWVOX_TEXT_1341}, {1342, LOWVOX_TEXT_1342},
};

// Initialized at compile time, so the table can be used during the static initialization of other
// files.
constinit const ModuleObject kLibraryModule{kLibraryStrings, std::size(kLibraryStrings)};

// The base's table points into strings, whose views point into texts. Copying the object, or
// changing texts or strings after loading, can leave those pointers dangling. The base has no
// virtual destructor, so deletion must go through this type.
struct FileModule final : ModuleObject {
  std::string texts;                    // every text, back to back
  std::vector<StringResource> strings;  // views into texts
};

// Returns null when the file cannot be read or parsed, or when the module object cannot be
// allocated.
FileModule* ReadModule(const char* fileName) {
  std::string data;
  std::vector<posix::StringTableEntry> entries;
  if (!posix::ReadSmallFile(posix::LanguageModulePath(fileName), &data) ||
      !posix::ParseStringTable(data, &entries)) {
    return nullptr;
  }
  FileModule* module = new (std::nothrow) FileModule;
  if (module == nullptr) return nullptr;
  // All texts are joined before the first view is taken, because appending can move the string's
  // storage.
  for (const posix::StringTableEntry& entry : entries) module->texts += entry.text;
  size_t offset = 0;
  for (const posix::StringTableEntry& entry : entries) {
    // Offsets follow the joining order: texts of 3 and 5 bytes get views at 0 and 3.
    module->strings.push_back(
        {entry.id, std::string_view(module->texts).substr(offset, entry.text.size())});
    offset += entry.text.size();
  }
  // Taken only after the last push_back, since a growing vector moves its elements.
  module->table = module->strings.data();
  module->count = module->strings.size();
  return module;
}

}  // namespace

ModuleHandle LoadLanguageModule(const char* fileName) {
  if (fileName == nullptr) return nullptr;
  FileModule* module = nullptr;
  try {
    module = ReadModule(fileName);
  } catch (...) {
    // out of memory while reading: the module is not loaded
  }
  // Still null if ReadModule threw, as the assignment never took place.
  return module;
}

void FreeLanguageModule(ModuleHandle module) {
  // The library's table is static and not a FileModule, so it must be turned away before the cast
  // below.
  if (module == nullptr || module == &kLibraryModule) return;
  delete static_cast<FileModule*>(module);
}

int32_t LoadModuleString(ModuleHandle module, uint32_t id, char* buffer, int32_t maxLength) {
  if (buffer == nullptr || maxLength < 1) return 0;
  // An unknown id or a null module thus leaves an empty text in the buffer.
  buffer[0] = '\0';
  if (module == nullptr) return 0;
  for (size_t i = 0; i < module->count; ++i) {
    const StringResource& string = module->table[i];
    // The first match wins when an id occurs twice.
    if (string.id != id) continue;
    // One byte is kept for the zero: with maxLength 5, "6.5 Kbps voice" gives 4 characters and the
    // zero goes to buffer[4]. The check above keeps the subtraction from wrapping.
    const size_t length = std::min(string.text.size(), static_cast<size_t>(maxLength) - 1);
    std::memcpy(buffer, string.text.data(), length);
    buffer[length] = '\0';
    return static_cast<int32_t>(length);
  }
  return 0;
}

ModuleHandle LibraryModule() {
  // The handle type is not const but the object is, so nothing may be written through this handle.
  return const_cast<ModuleObject*>(&kLibraryModule);
}

}  // namespace lowvox::platform
