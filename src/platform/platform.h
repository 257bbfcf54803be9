// The thin operating-system layer under the localized strings: a registry under the classes root,
// language modules loaded by file name, and string resources looked up by id.
//
// Windows (platform/win32/): the real registry and resource calls. Language modules only provide
// string tables, so they are mapped as data (LoadLibraryExA with LOAD_LIBRARY_AS_DATAFILE |
// LOAD_LIBRARY_AS_IMAGE_RESOURCE): their code, DllMain included, never runs in this process.
//
// POSIX (platform/posix/): a registry kept in one text file and language modules that are string
// table files, both read strictly as data; the formats are described in
// platform/posix/registry_store.h and platform/posix/string_table_file.h. The library's own
// texts are compiled in and reached through LibraryModule().
//
// Every text operation is bounded by the buffer the caller passes; no operation throws.
#pragma once

#include <cstdint>

namespace lowvox::platform {

struct RegistryKeyObject;  // opaque: an HKEY on Windows
struct ModuleObject;       // opaque: an HMODULE on Windows

using RegistryKey = RegistryKeyObject*;
using ModuleHandle = ModuleObject*;

// Opens the key at path (components separated by backslashes, letters compared without regard
// to case) under the classes root. True and *key set on success; the key must be closed.
bool OpenClassesRootKey(const char* path, RegistryKey* key);

// Creates the key at path under the classes root, with its missing parents, or opens it when it
// exists. True and *key set on success; the key must be closed.
bool CreateClassesRootKey(const char* path, RegistryKey* key);

// Writes the name of subkey number index (0, 1, ...) into name (nameBytes bytes, terminated).
// False when there is no such subkey or its name and the zero do not fit nameBytes.
bool EnumerateSubkey(RegistryKey key, uint32_t index, char* name, int32_t nameBytes);

// Reads the key's default (unnamed) value as text into value (valueBytes bytes, terminated).
// A key whose default value was never set reads as the empty text. False when the value and its
// zero do not fit valueBytes.
bool QueryDefaultValue(RegistryKey key, char* value, int32_t valueBytes);

// Sets the key's default value to the length characters of text. False when it cannot be stored.
bool SetDefaultValue(RegistryKey key, const char* text, int32_t length);

void CloseKey(RegistryKey key);

// Loads a language module by file name, as data only. A failed load gives a handle whose value is
// 32 or less (null here); callers test the handle value as the platform's loader defines it.
ModuleHandle LoadLanguageModule(const char* fileName);

// Frees a module that LoadLanguageModule returned; null is ignored.
void FreeLanguageModule(ModuleHandle module);

// Copies the text of string id of module into buffer: at most maxLength - 1 characters, always
// followed by a zero when maxLength > 0. Returns the number of characters copied, 0 when the
// module has no such string (or it is empty) or maxLength < 1.
int32_t LoadModuleString(ModuleHandle module, uint32_t id, char* buffer, int32_t maxLength);

#ifndef _WIN32
// The library's own string table (compiled into the library). Never freed.
ModuleHandle LibraryModule();
#endif

}  // namespace lowvox::platform
