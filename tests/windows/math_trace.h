// The recorder of the codec's mathematics-library calls (math_trace.cpp).
#pragma once

#include <string>

namespace lowvox::hosttest {

// Writes every call recorded so far as MathCall records (math_calls.h).
bool WriteMathTrace(const std::string& path);

}  // namespace lowvox::hosttest
