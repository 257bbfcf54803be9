// The tool's commands, each on one input and one output ("-" = standard input or output), and
// the batch runner that spreads many files over threads.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "audio_input.h"
#include "lowvox/lowvox.hpp"

namespace lowvox::cli {

// The encoder's search depth unless --complexity says otherwise: the deepest level that still
// codes well over 100 times faster than real time on one core.
inline constexpr int kDefaultComplexity = 1;

struct EncodeSettings {
  lowvox::Flavor flavor = lowvox::Flavor::k6500;
  int complexity = kDefaultComplexity;
  std::vector<std::string> comments;  // --comment, --title, --artist: KEY=VALUE
  std::optional<uint32_t> serial;     // --serial; random when not given
  bool rawBlocks = false;             // --raw: bare coded blocks
  std::optional<RawFormat> rawInput;
  bool quiet = false;
};

struct PacketLoss {
  double percent = 0;
  int burst = 1;
  uint64_t seed = 0;
};

struct DecodeSettings {
  bool exact = false;  // reference output, no postfilter
  int postfilter = 1;  // output stage unless exact: 0 none, 1 classical postfilter, 2 learned
  int rate = kCodecRate;
  std::string type;
  bool rawPcm = false;                 // --raw: headerless 16-bit little-endian PCM
  std::optional<lowvox::Flavor> rawBlocksFlavor;  // --raw-input: bare coded blocks of this flavor
  std::optional<PacketLoss> loss;
  bool quiet = false;
};

void Encode(const std::string& input, const std::string& output, const EncodeSettings& settings);
void Decode(const std::string& input, const std::string& output, const DecodeSettings& settings);
// Encodes and decodes in one pass: what a listener would hear.
void Transcode(const std::string& input, const std::string& output, const EncodeSettings& encode,
               const DecodeSettings& decode);
// Prints what the codec offers.
void Info();
// Prints what a stream holds; quiet: one line.
void InfoFile(const std::string& file, bool quiet);
// Codes the input through encoder and decoder block by block and compares their memories;
// returns the exit code.
int Lockstep(const std::string& input, const EncodeSettings& settings);

// Runs job(input, output) for each input with outputs in outputDir named after the inputs with
// the extension `extension`, on `threads` threads. Prints one line per failed file; returns
// the exit code (2 when any failed).
int RunBatch(const std::vector<std::string>& inputs, const std::string& outputDir,
             const std::string& extension, int threads, bool quiet,
             const std::function<void(const std::string&, const std::string&)>& job);

}  // namespace lowvox::cli
