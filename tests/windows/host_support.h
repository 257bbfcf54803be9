// Helpers of the Windows test programs and of the native reference program that feeds them: the
// test suite's own header-only helpers (the Windows programs are built without GoogleTest).
#pragma once

#include "../test_support.h"

namespace lowvox::hosttest {

using lowvox::test::DataPath;
using lowvox::test::ReadFile;
using lowvox::test::ReadWavSamples;
using lowvox::test::XorShift;

}  // namespace lowvox::hosttest
