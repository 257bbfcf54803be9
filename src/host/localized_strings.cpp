/*
 * Finds texts by id in the modules of the current language, falling back to the library's own
 * table. Each lookup first goes through SyncLanguage, which compares the registry's id with
 * currentLanguageId and on a change has SelectLanguage release the old modules, load the new ones
 * and write the id back. InitLocalizedStrings must run first, since it supplies the module handle
 * and the product key that ends the registry path.
 */
#include "host/localized_strings.h"

#include <cstdint>
#include <cstdio>

namespace lowvox {
namespace {

bool IsSpace(char c) {
  return c == ' ' || (c >= '\t' && c <= '\r');
}

// The decimal number at the start of text, as the C library's atoi reads it, saturated to the
// 32-bit range.
int32_t ParseLanguageId(const char* text) {
  while (IsSpace(*text)) ++text;
  const bool negative = *text == '-';
  if (*text == '-' || *text == '+') ++text;
  int64_t magnitude = 0;
  for (; *text >= '0' && *text <= '9'; ++text) {
    magnitude = magnitude * 10 + (*text - '0');
    // Clamping after each digit keeps the next multiplication far from 64-bit overflow however
    // many digits follow. The limit is one above INT32_MAX so that -2147483648 is still reached
    // exactly.
    if (magnitude > INT64_C(2147483648)) magnitude = INT64_C(2147483648);
  }
  const int64_t value = negative ? -magnitude : magnitude;
  // Only the positive side can exceed the range here: 2147483648 becomes 2147483647.
  return value > INT32_MAX ? INT32_MAX : static_cast<int32_t>(value);
}

// A usable module handle: the loader reports failure with a value of 32 or less.
bool LoadedHandle(platform::ModuleHandle module) {
  return reinterpret_cast<uintptr_t>(module) > 32;
}

}  // namespace

void InitLocalizedStrings(LocalizedStrings& strings, platform::ModuleHandle module,
                          const char* productName, int32_t major, int32_t minor) {
  // Frees modules left from an earlier start, so strings must already hold a valid count and
  // table, as its default initializers give.
  ReleaseLanguageLibraries(strings);
  strings.ownModule = module;
  strings.currentLanguageId = kDefaultLanguageId;
  const int length = std::snprintf(strings.productKey, sizeof strings.productKey, "%s\\%d.%d",
                                   productName != nullptr ? productName : "", major, minor);
  // snprintf returns the length the full text needs, so 256 or more means the key was cut.
  if (productName == nullptr || length < 0 || length >= kKeyPathBytes) strings.productKey[0] = '\0';
}

int32_t LoadLocalizedString(LocalizedStrings& strings, uint32_t id, char* buffer,
                            int32_t maxLength) {
  // Comes before the buffer check, so even a call without a buffer can switch the language.
  SyncLanguage(strings);
  if (buffer == nullptr || maxLength < 1) return 0;
  for (int32_t i = 0; i < strings.languageLibraryCount; ++i) {
    if (strings.languageLibraries[i] == nullptr) continue;
    const int32_t length =
        platform::LoadModuleString(strings.languageLibraries[i], id, buffer, maxLength);
    if (length != 0) return length;
  }
  return platform::LoadModuleString(strings.ownModule, id, buffer, maxLength);
}

void ReleaseLanguageLibraries(LocalizedStrings& strings) {
  for (int32_t i = 0; i < strings.languageLibraryCount && i < kMaxLanguageLibraries; ++i) {
    if (strings.languageLibraries[i] != nullptr) {
      platform::FreeLanguageModule(strings.languageLibraries[i]);
      strings.languageLibraries[i] = nullptr;
    }
  }
  strings.languageLibraryCount = 0;
}

int32_t ReadLanguageId() {
  int32_t languageId = kDefaultLanguageId;
  platform::RegistryKey key = nullptr;
  if (!platform::OpenClassesRootKey(kLanguageIdKey, &key)) return languageId;
  char value[kLanguageValueBytes];
  if (platform::QueryDefaultValue(key, value, kLanguageValueBytes)) {
    value[kLanguageValueBytes - 1] = '\0';
    languageId = ParseLanguageId(value);
  }
  platform::CloseKey(key);
  return languageId;
}

void SelectLanguage(LocalizedStrings& strings, int32_t languageId) {
  if (languageId == strings.currentLanguageId) return;
  ReleaseLanguageLibraries(strings);
  char keyPath[kKeyPathBytes];
  // An empty product key gives -1, which skips the registry search below but still lets the
  // language change.
  const int pathLength = strings.productKey[0] == '\0'
                             ? -1
                             : std::snprintf(keyPath, sizeof keyPath, "%s%d\\%s",
                                             kLanguageKeyPrefix, languageId, strings.productKey);
  platform::RegistryKey key = nullptr;
  if (pathLength > 0 && pathLength < kKeyPathBytes && platform::OpenClassesRootKey(keyPath, &key)) {
    char name[kSubkeyNameBytes];
    // The table holds 42 modules; further registered ones are not looked at.
    for (uint32_t index = 0; strings.languageLibraryCount < kMaxLanguageLibraries &&
                             platform::EnumerateSubkey(key, index, name, kSubkeyNameBytes);
         ++index) {
      name[kSubkeyNameBytes - 1] = '\0';
      const platform::ModuleHandle module = platform::LoadLanguageModule(name);
      if (LoadedHandle(module)) {
        // Only loaded modules take a slot, so the table has no gaps even though index also counts
        // the failed ones.
        strings.languageLibraries[strings.languageLibraryCount++] = module;
      }
    }
    platform::CloseKey(key);
  }
  // Set even when no module was found, so the next lookup does not search again for the same id.
  strings.currentLanguageId = languageId;
  StoreLanguageId(languageId);
}

void StoreLanguageId(int32_t languageId) {
  platform::RegistryKey key = nullptr;
  if (!platform::CreateClassesRootKey(kLanguageIdKey, &key)) return;
  char text[kLanguageValueBytes];
  const int length = std::snprintf(text, sizeof text, "%d", languageId);
  // length excludes the zero; the longest id, -2147483648, takes 11 characters.
  if (length > 0 && length < kLanguageValueBytes) platform::SetDefaultValue(key, text, length);
  platform::CloseKey(key);
}

int32_t SyncLanguage(LocalizedStrings& strings) {
  const int32_t languageId = ReadLanguageId();
  if (languageId != strings.currentLanguageId) SelectLanguage(strings, languageId);
  return strings.currentLanguageId;
}

}  // namespace lowvox
