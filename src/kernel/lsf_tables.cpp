/*
 * Gathers the LSF mean and split codebooks behind parallel size and pointer arrays, both indexed
 * by split.
 */
#include "kernel/lsf_tables.h"

namespace lowvox {

// Placeholder until the tables land.
namespace {
const float kSplit1[64][2] = {};
const float kSplit2[128][2] = {};
const float kSplit3[128][2] = {};
const float kSplit4[128][2] = {};
const float kSplit5[32][2] = {};
}  // namespace

const float kLsfMean[10] = {};
// Each size must equal its table's row count: DecodeLsf bounds an index only by masking, so 32
// keeps 0..31.
const int32_t kLsfCodebookSizes[kLsfSplits] = {64, 128, 128, 128, 32};
const float (*const kLsfCodebooks[kLsfSplits])[2] = {kSplit1, kSplit2, kSplit3, kSplit4, kSplit5};

}  // namespace lowvox
