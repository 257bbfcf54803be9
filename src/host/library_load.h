// The library's load and unload handling, and the process-wide objects it starts and ends: the
// localized strings and the flavor property object.
#pragma once

#include "host/flavor_properties.h"
#include "host/localized_strings.h"
#include "platform/platform.h"

namespace lowvox {

// Library load: starts the localized strings with the library's own module and the product
// "Lumora Player" 4.0, then creates the flavor property object (none if that fails).
void AttachLibrary(platform::ModuleHandle ownModule);

// Library unload: frees the language modules, then destroys the flavor property object.
void DetachLibrary();

// The process's localized strings.
LocalizedStrings& ProcessLocalizedStrings();

// The process's flavor property object; null before load, after unload or if creation failed.
FlavorPropertyTable* ProcessFlavorProperties();

}  // namespace lowvox
