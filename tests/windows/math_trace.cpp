// Records the codec's calls into the mathematics library. Linked into the native reference program
// with the linker's --wrap for each function of math_calls.h, so every call the library's objects
// make goes through a recorder here and then to the real function, unchanged.
#include "math_trace.h"

#include <fstream>
#include <vector>

#include "math_calls.h"

namespace {

std::vector<lowvox::hosttest::MathCall>& Calls() {
  static std::vector<lowvox::hosttest::MathCall> calls;
  return calls;
}

double Record(uint32_t function, double x, double y, double result) {
  Calls().push_back({function, 0, x, y, result});
  return result;
}

}  // namespace

extern "C" {
double __real_cos(double);
double __real_acos(double);
double __real_pow(double, double);
double __real_log10(double);
double __real_exp(double);
float __real_cosf(float);
float __real_acosf(float);
float __real_powf(float, float);
float __real_log10f(float);
float __real_expf(float);

// Indices follow kMathFunctions.
double __wrap_cos(double x) {
  return Record(0, x, 0, __real_cos(x));
}
double __wrap_acos(double x) {
  return Record(1, x, 0, __real_acos(x));
}
double __wrap_pow(double x, double y) {
  return Record(2, x, y, __real_pow(x, y));
}
double __wrap_log10(double x) {
  return Record(3, x, 0, __real_log10(x));
}
double __wrap_exp(double x) {
  return Record(4, x, 0, __real_exp(x));
}
float __wrap_cosf(float x) {
  return static_cast<float>(Record(5, x, 0, __real_cosf(x)));
}
float __wrap_acosf(float x) {
  return static_cast<float>(Record(6, x, 0, __real_acosf(x)));
}
float __wrap_powf(float x, float y) {
  return static_cast<float>(Record(7, x, y, __real_powf(x, y)));
}
float __wrap_log10f(float x) {
  return static_cast<float>(Record(8, x, 0, __real_log10f(x)));
}
float __wrap_expf(float x) {
  return static_cast<float>(Record(9, x, 0, __real_expf(x)));
}
}

namespace lowvox::hosttest {

bool WriteMathTrace(const std::string& path) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(Calls().data()),
            static_cast<std::streamsize>(Calls().size() * sizeof(MathCall)));
  return static_cast<bool>(out);
}

}  // namespace lowvox::hosttest
