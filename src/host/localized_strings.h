// Localized texts: string resources looked up in the language modules that the registry
// registers for the current language, then in the library's own string table.
//
// Registry, under the classes root:
//   Software\Korvanta\Languages\Locale - default value: the language id, in decimal
//   Software\Korvanta\Languages\32bit\<language id>\<product key> - one subkey per language
//       module, named by the module's file name
// The language id is read again before every lookup; when it differs from the current one the
// modules of the new language replace the loaded ones and the id is written back.
#pragma once

#include <cstdint>

#include "platform/platform.h"

namespace lowvox {

constexpr int32_t kMaxLanguageLibraries = 42;
constexpr int32_t kDefaultLanguageId = 1024;  // the library's own texts; never enumerated
constexpr int32_t kKeyPathBytes = 256;        // a key path of at most 255 characters
constexpr int32_t kSubkeyNameBytes = 256;
constexpr int32_t kLanguageValueBytes = 20;  // the language id value: 19 characters and a zero

constexpr char kLanguageIdKey[] = "Software\\Korvanta\\Languages\\Locale";
constexpr char kLanguageKeyPrefix[] = "Software\\Korvanta\\Languages\\32bit\\";

struct LocalizedStrings {
  platform::ModuleHandle ownModule = nullptr;  // the library itself (its own string table)
  char productKey[kKeyPathBytes] = {};  // product name, '\', major, '.', minor; empty if too long
  int32_t currentLanguageId = kDefaultLanguageId;
  platform::ModuleHandle languageLibraries[kMaxLanguageLibraries] = {};  // in load order
  int32_t languageLibraryCount = 0;  // loaded entries at the front of languageLibraries
};

// Starts strings at their load state: no language module loaded, the current language id 1024,
// module as the library's own module and the product key "<productName>\<major>.<minor>". A
// product key that does not fit is refused (left empty), and then no language module is ever
// loaded. Reads and loads nothing.
void InitLocalizedStrings(LocalizedStrings& strings, platform::ModuleHandle module,
                          const char* productName, int32_t major, int32_t minor);

// Copies the text of string id into buffer (maxLength bytes, including the zero): from the first
// loaded language module that has it, else from the library's own table, truncated to
// maxLength - 1 characters. Returns the length without the zero, 0 when no text was found.
int32_t LoadLocalizedString(LocalizedStrings& strings, uint32_t id, char* buffer,
                            int32_t maxLength);

// Frees every loaded language module and empties the table.
void ReleaseLanguageLibraries(LocalizedStrings& strings);

// The language id in the registry: the decimal number at the start of the value (white space
// and one sign allowed before it; no digits give 0; beyond the 32-bit range it saturates), or
// 1024 when the key is missing or its value has more than 19 characters.
int32_t ReadLanguageId();

// When languageId differs from the current one: frees the loaded modules, loads the first 42
// that load of those registered for languageId, makes it current and writes it to the registry.
void SelectLanguage(LocalizedStrings& strings, int32_t languageId);

// Writes languageId into the registry as decimal text; failures are ignored.
void StoreLanguageId(int32_t languageId);

// Selects the registry's language when it differs from the current one; returns the current id.
int32_t SyncLanguage(LocalizedStrings& strings);

}  // namespace lowvox
