// The enhancer's commands of lowvox_trainer:
//   lowvox_trainer enhancer-train [options]   train and write src/decoder/enhancer_weights.cpp
//   lowvox_trainer enhancer-check [--weights FILE]
//       replays the command on the first line of FILE and compares the result byte for byte
#pragma once

#include <string>
#include <vector>

namespace lowvox::trainer {

// args[0] is the command name. Returns the exit status.
int EnhancerMain(const std::vector<std::string>& args);

}  // namespace lowvox::trainer
