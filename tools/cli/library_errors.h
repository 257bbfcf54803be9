// Failures the library reports, in the tool's terms. The library throws lowvox::Error carrying
// its LOWVOX_ERR_* code; the tool decides from that code which exit code the failure gets, and
// puts what it was doing before the library's own text.
#pragma once

#include <string>

#include "errors.h"
#include "lowvox/lowvox.hpp"

namespace lowvox::cli {

// An argument the library refuses is a bad command line (exit 1): values from the command line
// (a complexity, a loss percentage, a comment) reach the library as given. Every other code
// (a stream that is not lowvox, a damaged header, an unsupported version, a truncated stream, a
// failed read or write, memory) is about the input, the output or the data (exit 2).
inline int ExitCode(const lowvox::Error& error) {
  return error.code() == LOWVOX_ERR_BAD_ARG ? kExitUsage : kExitData;
}

// The library's error again as one of the tool's: "<doing>: <the library's text>".
[[noreturn]] inline void Rethrow(const lowvox::Error& error, const std::string& doing) {
  const std::string text = doing + ": " + error.what();
  if (ExitCode(error) == kExitUsage) throw UsageError(text);
  throw DataError(text);
}

}  // namespace lowvox::cli
