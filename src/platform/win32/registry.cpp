// Registry operations on the Windows registry under HKEY_CLASSES_ROOT.
#include <windows.h>

#include <cstring>

#include "platform/platform.h"

namespace lowvox::platform {
namespace {

HKEY ToHkey(RegistryKey key) {
  return reinterpret_cast<HKEY>(key);
}
RegistryKey FromHkey(HKEY key) {
  return reinterpret_cast<RegistryKey>(key);
}

}  // namespace

// An absent or inaccessible path gives false and leaves *key unwritten. After true the caller owns
// the handle and must hand it to CloseKey. A null path is refused here because RegOpenKeyA would
// answer it with HKEY_CLASSES_ROOT itself.
bool OpenClassesRootKey(const char* path, RegistryKey* key) {
  HKEY opened = nullptr;
  if (path == nullptr || key == nullptr ||
      RegOpenKeyA(HKEY_CLASSES_ROOT, path, &opened) != ERROR_SUCCESS) {
    return false;
  }
  *key = FromHkey(opened);
  return true;
}

// Opens the key when it already exists, so calling it twice for one path succeeds both times, with
// a handle to close for each.
bool CreateClassesRootKey(const char* path, RegistryKey* key) {
  HKEY created = nullptr;
  if (path == nullptr || key == nullptr ||
      RegCreateKeyA(HKEY_CLASSES_ROOT, path, &created) != ERROR_SUCCESS) {
    return false;
  }
  *key = FromHkey(created);
  return true;
}

// Callers count index up from 0 until false comes back, which also happens when a name does not
// fit in nameBytes.
bool EnumerateSubkey(RegistryKey key, uint32_t index, char* name, int32_t nameBytes) {
  if (name == nullptr || nameBytes <= 0) return false;
  if (RegEnumKeyA(ToHkey(key), index, name, static_cast<DWORD>(nameBytes)) != ERROR_SUCCESS) {
    name[0] = '\0';
    return false;
  }
  name[nameBytes - 1] = '\0';
  return true;
}

bool QueryDefaultValue(RegistryKey key, char* value, int32_t valueBytes) {
  if (value == nullptr || valueBytes <= 0) return false;
  // Goes in as the buffer's capacity and comes out as the size of the stored value.
  LONG bytes = valueBytes;
  if (RegQueryValueA(ToHkey(key), nullptr, value, &bytes) != ERROR_SUCCESS || bytes < 0 ||
      bytes > valueBytes) {
    value[0] = '\0';
    return false;
  }
  // A value stored without its zero fills the buffer only if there is room left to add one.
  if (bytes > 0 && value[bytes - 1] == '\0') return true;
  // With valueBytes 4, three stored bytes "abc" get their zero at value[3], while four bytes
  // "abcd" leave no room and fail.
  if (bytes == valueBytes) {
    value[0] = '\0';
    return false;
  }
  value[bytes] = '\0';
  return true;
}

bool SetDefaultValue(RegistryKey key, const char* text, int32_t length) {
  if (text == nullptr || length < 0) return false;
  return RegSetValueA(ToHkey(key), nullptr, REG_SZ, text, static_cast<DWORD>(length)) ==
         ERROR_SUCCESS;
}

void CloseKey(RegistryKey key) {
  RegCloseKey(ToHkey(key));
}

}  // namespace lowvox::platform
