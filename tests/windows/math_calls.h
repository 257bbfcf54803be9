// The mathematics-library functions the codec calls whose results may differ between the C
// libraries of two platforms (frexp and ldexp are exact everywhere and left out). The native
// reference program records every call the codec makes to them, argument and result; the Windows
// math probe evaluates the same arguments with the functions linked into lowvox.dll, which tells
// exactly which functions disagree, how often and by how much.
#pragma once

#include <cmath>
#include <cstdint>

namespace lowvox::hosttest {

// One recorded call, as written to the trace file (little-endian, 32 bytes).
struct MathCall {
  uint32_t function;  // index into kMathFunctions
  uint32_t reserved;
  double x, y;    // arguments (y only for pow); float arguments widened
  double result;  // float results widened
};
static_assert(sizeof(MathCall) == 32);

struct MathFunction {
  const char* name;
  bool isFloat;                            // the float overload (result has float precision)
  double (*evaluate)(double x, double y);  // this build's function on the recorded arguments
};

inline const MathFunction kMathFunctions[] = {
    {"cos", false, [](double x, double) { return std::cos(x); }},
    {"acos", false, [](double x, double) { return std::acos(x); }},
    {"pow", false, [](double x, double y) { return std::pow(x, y); }},
    {"log10", false, [](double x, double) { return std::log10(x); }},
    {"exp", false, [](double x, double) { return std::exp(x); }},
    {"cosf", true,
     [](double x, double) { return static_cast<double>(std::cos(static_cast<float>(x))); }},
    {"acosf", true,
     [](double x, double) { return static_cast<double>(std::acos(static_cast<float>(x))); }},
    {"powf", true,
     [](double x, double y) {
       return static_cast<double>(std::pow(static_cast<float>(x), static_cast<float>(y)));
     }},
    {"log10f", true,
     [](double x, double) { return static_cast<double>(std::log10(static_cast<float>(x))); }},
    {"expf", true,
     [](double x, double) { return static_cast<double>(std::exp(static_cast<float>(x))); }},
};
constexpr uint32_t kMathFunctionCount = sizeof(kMathFunctions) / sizeof(kMathFunctions[0]);

}  // namespace lowvox::hosttest
