// Registry operations over the registry file (platform/posix/registry_store.h).
#include <algorithm>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "platform/posix/registry_store.h"

namespace lowvox::platform {

struct RegistryKeyObject {
  std::string path;                  // canonical path of the key
  bool enumerated = false;           // subkeys has been filled
  std::vector<std::string> subkeys;  // names as of the first enumeration through this key
};

namespace {

using posix::RegistryContents;

// Copies text and its zero into a buffer of bytes bytes; false when it does not fit.
bool CopyBounded(const std::string& text, char* buffer, int32_t bytes) {
  if (buffer == nullptr || bytes <= 0 || text.size() >= static_cast<size_t>(bytes)) return false;
  std::memcpy(buffer, text.c_str(), text.size() + 1);
  return true;
}

// Key names are limited as on Windows; a longer one cannot be opened or created.
bool ValidKeyPath(const std::string& path) {
  size_t start = 0;
  while (start <= path.size()) {
    const size_t end = std::min(path.find('\\', start), path.size());
    if (end - start > posix::kMaxKeyNameBytes) return false;
    start = end + 1;
  }
  return true;
}

bool MakeKey(std::string path, RegistryKey* key) {
  RegistryKeyObject* object = new (std::nothrow) RegistryKeyObject;
  if (object == nullptr) return false;
  object->path = std::move(path);
  *key = object;
  return true;
}

}  // namespace

bool OpenClassesRootKey(const char* path, RegistryKey* key) try {
  if (path == nullptr || key == nullptr) return false;
  std::string canonical = posix::CanonicalKeyPath(path);
  if (!ValidKeyPath(canonical) || !posix::KeyExists(posix::LoadRegistry(), canonical)) return false;
  return MakeKey(std::move(canonical), key);
} catch (...) {
  return false;
}

bool CreateClassesRootKey(const char* path, RegistryKey* key) try {
  if (path == nullptr || key == nullptr) return false;
  std::string canonical = posix::CanonicalKeyPath(path);
  if (!ValidKeyPath(canonical)) return false;
  const bool stored = posix::UpdateRegistry([&](RegistryContents& contents) {
    if (posix::KeyExists(contents, canonical)) return false;
    contents.entries.push_back({canonical, {}});
    return true;
  });
  return stored && MakeKey(std::move(canonical), key);
} catch (...) {
  return false;
}

bool EnumerateSubkey(RegistryKey key, uint32_t index, char* name, int32_t nameBytes) try {
  if (key == nullptr) return false;
  if (!key->enumerated) {
    key->subkeys = posix::SubkeyNames(posix::LoadRegistry(), key->path);
    key->enumerated = true;
  }
  return index < key->subkeys.size() && CopyBounded(key->subkeys[index], name, nameBytes);
} catch (...) {
  return false;
}

bool QueryDefaultValue(RegistryKey key, char* value, int32_t valueBytes) try {
  if (key == nullptr) return false;
  RegistryContents contents = posix::LoadRegistry();
  if (!posix::KeyExists(contents, key->path)) return false;
  const posix::RegistryEntry* entry = posix::FindEntry(contents, key->path);
  return CopyBounded(entry != nullptr ? entry->value : std::string(), value, valueBytes);
} catch (...) {
  return false;
}

bool SetDefaultValue(RegistryKey key, const char* text, int32_t length) try {
  if (key == nullptr || text == nullptr || length < 0) return false;
  // A text value ends at its first zero, as a C string does.
  const std::string value(text, strnlen(text, static_cast<size_t>(length)));
  return posix::UpdateRegistry([&](RegistryContents& contents) {
    posix::RegistryEntry* entry = posix::FindEntry(contents, key->path);
    if (entry == nullptr) {
      // A key that exists only as the parent of others gets an entry of its own (an empty value
      // is written too, so that the key stays when its subkeys go).
      contents.entries.push_back({key->path, value});
      return true;
    }
    if (entry->value == value) return false;
    entry->value = value;
    return true;
  });
} catch (...) {
  return false;
}

void CloseKey(RegistryKey key) {
  delete key;
}

}  // namespace lowvox::platform
