// Load and unload hooks. Windows calls DllMain; on other systems the shared object's constructor
// and destructor run when it is loaded and unloaded (or at program start and exit when the
// library is linked statically).
#include "host/library_load.h"

#include <new>

#ifdef _WIN32
#include <windows.h>
#endif

namespace lowvox {
namespace {

constinit LocalizedStrings g_strings;
constinit FlavorPropertyTable* g_properties = nullptr;

}  // namespace

void AttachLibrary(platform::ModuleHandle ownModule) {
  InitLocalizedStrings(g_strings, ownModule, "Lumora Player", 4, 0);
  delete g_properties;  // only if attached twice without a detach
  g_properties = new (std::nothrow) CodecFlavorProperties(g_strings);
}

void DetachLibrary() {
  ReleaseLanguageLibraries(g_strings);
  delete g_properties;
  g_properties = nullptr;
}

LocalizedStrings& ProcessLocalizedStrings() {
  return g_strings;
}

FlavorPropertyTable* ProcessFlavorProperties() {
  return g_properties;
}

}  // namespace lowvox

#ifdef _WIN32

extern "C" BOOL WINAPI DllMain(HINSTANCE module, DWORD reason, LPVOID) {
  switch (reason) {
    case DLL_PROCESS_ATTACH:
      lowvox::AttachLibrary(reinterpret_cast<lowvox::platform::ModuleHandle>(module));
      break;
    case DLL_PROCESS_DETACH:
      lowvox::DetachLibrary();
      break;
    default:  // thread attach and detach
      break;
  }
  return TRUE;
}

#else

namespace {

// The library's own string table is compiled in; its handle stands for the library itself.
__attribute__((constructor)) void LoadLibraryHook() {
  lowvox::AttachLibrary(lowvox::platform::LibraryModule());
}

__attribute__((destructor)) void UnloadLibraryHook() {
  lowvox::DetachLibrary();
}

}  // namespace

#endif
