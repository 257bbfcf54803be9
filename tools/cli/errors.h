// The two kinds of failure the tool reports, and the exit codes they map to.
#pragma once

#include <stdexcept>
#include <string>

namespace lowvox::cli {

inline constexpr int kExitUsage = 1;  // bad command line
inline constexpr int kExitData = 2;   // input, output or data error
inline constexpr int kExitDrift = 3;  // lockstep: encoder and decoder memories differ

// A command line that cannot be carried out: exit 1.
struct UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// An input that cannot be read or decoded, or an output that cannot be written: exit 2.
struct DataError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// A file name as messages show it: between single quotes, exactly as given ("-" too).
inline std::string Quoted(const std::string& path) {
  return "'" + path + "'";
}

}  // namespace lowvox::cli
