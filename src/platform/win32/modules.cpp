// Language modules and string resources through the Windows loader. Language modules are mapped
// as data only (see platform/platform.h): no code of theirs runs.
#include <windows.h>

#include "platform/platform.h"

#ifndef LOAD_LIBRARY_AS_IMAGE_RESOURCE
#define LOAD_LIBRARY_AS_IMAGE_RESOURCE 0x00000020
#endif

namespace lowvox::platform {
namespace {

HMODULE ToHmodule(ModuleHandle module) {
  return reinterpret_cast<HMODULE>(module);
}

}  // namespace

ModuleHandle LoadLanguageModule(const char* fileName) {
  if (fileName == nullptr) return nullptr;
  const HMODULE module =
      LoadLibraryExA(fileName, nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
  return reinterpret_cast<ModuleHandle>(module);
}

void FreeLanguageModule(ModuleHandle module) {
  if (module != nullptr) FreeLibrary(ToHmodule(module));
}

int32_t LoadModuleString(ModuleHandle module, uint32_t id, char* buffer, int32_t maxLength) {
  // maxLength 0 would ask LoadString for a pointer to the resource instead of a copy.
  if (buffer == nullptr || maxLength < 1) return 0;
  buffer[0] = '\0';
  if (module == nullptr) return 0;
  const int length = LoadStringA(ToHmodule(module), id, buffer, maxLength);
  if (length <= 0) {
    buffer[0] = '\0';
    return 0;
  }
  if (length >= maxLength) {  // never more than maxLength - 1 characters and the zero
    buffer[maxLength - 1] = '\0';
    return maxLength - 1;
  }
  return length;
}

}  // namespace lowvox::platform
