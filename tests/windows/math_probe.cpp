// Windows math probe: evaluates every mathematics-library call the native build of the codec made
// (recorded by math_trace.cpp) with the functions that are linked into lowvox.dll, and reports per
// function how many results differ, by how many units in the last place, and how many of those
// differences survive the rounding to the 32-bit float the codec stores.
//
// Usage: lowvox_math_probe TRACE_FILE   (prints a table; exit code 0 unless the file is unreadable)
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "host_support.h"
#include "math_calls.h"

namespace {

using lowvox::hosttest::kMathFunctionCount;
using lowvox::hosttest::kMathFunctions;
using lowvox::hosttest::MathCall;

struct Tally {
  uint64_t calls = 0;
  uint64_t differing = 0;         // results not bit-identical
  double largestRelative = 0;     // largest |difference| / |native result|
  uint64_t differingFloat = 0;    // results that still differ once rounded to float
  double worstX = 0, worstY = 0;  // the arguments of that call
};

void Evaluate(const std::vector<MathCall>& calls, Tally* tallies) {
  for (const MathCall& call : calls) {
    if (call.function >= kMathFunctionCount) continue;
    const lowvox::hosttest::MathFunction& fn = kMathFunctions[call.function];
    Tally& t = tallies[call.function];
    ++t.calls;
    const double here = fn.evaluate(call.x, call.y);
    if (std::memcmp(&here, &call.result, sizeof(double)) == 0) continue;
    ++t.differing;
    const double relative =
        call.result != 0 ? std::fabs((here - call.result) / call.result) : std::fabs(here);
    if (relative > t.largestRelative) {
      t.largestRelative = relative;
      t.worstX = call.x;
      t.worstY = call.y;
    }
    if (static_cast<float>(here) != static_cast<float>(call.result)) ++t.differingFloat;
  }
}

void Print(const char* precision, const Tally* tallies) {
  std::printf("math library of lowvox.dll (x87 at %s precision) against the native build:\n",
              precision);
  std::printf("  %-8s %9s %9s %12s %15s\n", "function", "calls", "differ", "largest rel.",
              "differ as float");
  for (uint32_t f = 0; f < kMathFunctionCount; ++f) {
    const Tally& t = tallies[f];
    if (t.calls == 0) continue;
    std::printf("  %-8s %9llu %9llu %12.1e %15llu", kMathFunctions[f].name,
                static_cast<unsigned long long>(t.calls),
                static_cast<unsigned long long>(t.differing), t.largestRelative,
                static_cast<unsigned long long>(t.differingFloat));
    if (t.differing > 0 && kMathFunctions[f].name[0] == 'p') {
      std::printf("   (largest at %.17g, %.17g)", t.worstX, t.worstY);
    } else if (t.differing > 0) {
      std::printf("   (largest at %.17g)", t.worstX);
    }
    std::printf("\n");
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::printf("usage: %s TRACE_FILE\n", argv[0]);
    return 2;
  }
  const std::vector<uint8_t> bytes = lowvox::hosttest::ReadFile(argv[1]);
  if (bytes.size() % sizeof(MathCall) != 0) {
    std::printf("%s: not a trace of math calls\n", argv[1]);
    return 1;
  }
  std::vector<MathCall> calls(bytes.size() / sizeof(MathCall));
  if (!calls.empty()) std::memcpy(calls.data(), bytes.data(), bytes.size());

  // The mathematics library runs on the x87 unit, whose precision the host sets: at full
  // precision (what this program starts with), at 53 bits (the MSVC runtime's default) and at
  // 24 bits (what Direct3D 9 sets).
  struct Precision {
    const char* name;
    uint16_t controlWord;
  } const precisions[] = {{"64-bit", 0x037F}, {"53-bit", 0x027F}, {"24-bit", 0x007F}};
  for (const Precision& precision : precisions) {
    Tally tallies[kMathFunctionCount];
    uint16_t saved = 0;
    __asm__ volatile("fnstcw %0" : "=m"(saved));
    __asm__ volatile("fldcw %0" : : "m"(precision.controlWord));
    Evaluate(calls, tallies);
    __asm__ volatile("fldcw %0" : : "m"(saved));
    Print(precision.name, tallies);
  }
  std::printf("  %zu calls recorded\n", calls.size());
  return 0;
}
