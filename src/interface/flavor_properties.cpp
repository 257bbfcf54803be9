#include "interface/flavor_properties.h"

namespace lowvox {

// Placeholder until the property table lands.
const uint8_t* QueryFlavorProperty(uint16_t, uint16_t, uint16_t* size) {
  *size = 0;
  return nullptr;
}

}  // namespace lowvox
