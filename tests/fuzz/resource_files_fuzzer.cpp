// Fuzzes the parsers of the files the library reads from outside: the registry store and the
// language resource files. A file either parses, and then formats back to text that parses to
// the same contents, or is refused; nothing in between may fault.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "platform/posix/registry_store.h"
#include "platform/posix/string_table_file.h"

namespace posix = lowvox::platform::posix;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  posix::RegistryContents registry;
  if (posix::ParseRegistry(text, &registry)) {
    posix::RegistryContents again;
    if (!posix::ParseRegistry(posix::FormatRegistry(registry), &again)) std::abort();
    if (posix::FormatRegistry(again) != posix::FormatRegistry(registry)) std::abort();
  }
  std::vector<posix::StringTableEntry> strings;
  if (posix::ParseStringTable(text, &strings)) {
    std::vector<posix::StringTableEntry> again;
    if (!posix::ParseStringTable(posix::FormatStringTable(strings), &again)) std::abort();
    if (posix::FormatStringTable(again) != posix::FormatStringTable(strings)) std::abort();
  }
  return 0;
}
