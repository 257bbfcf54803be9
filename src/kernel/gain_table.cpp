#include "kernel/gain_table.h"

namespace lowvox {

// Placeholder until the gain table lands.
const int32_t kGainCodebookEntries = kGainCodebookSize;
const float kGainCodebook[kGainCodebookSize][2] = {};

}  // namespace lowvox
