// Introspection of the process-wide codec the host entry points own (for tests and tools).
#pragma once

namespace lowvox {

enum class ScratchOwner { kEncoder, kDecoder };

// Current top of the process-wide scratch stack.
const float* ProcessScratchTop();

// The ceiling (element 8191) of one direction's area.
const float* ProcessScratchCeiling(ScratchOwner owner);

}  // namespace lowvox
