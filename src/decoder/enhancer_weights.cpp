// placeholder: replaced by lowvox_trainer enhancer-train
#include "decoder/enhancer.h"

namespace lowvox {

const float kEnhancerWeights[EnhancerLayout::kSize] = {};

}  // namespace lowvox
