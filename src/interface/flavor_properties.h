// Flavor property queries of the host entry points.
#pragma once

#include <cstdint>

namespace lowvox {

// Answers a property query through the process-wide property object created at library load;
// null with size 0 when the object does not exist or the property has no value.
const uint8_t* QueryFlavorProperty(uint16_t flavor, uint16_t propertyId, uint16_t* size);

}  // namespace lowvox
