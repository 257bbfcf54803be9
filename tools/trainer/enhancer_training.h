// Training of the decoder's learned enhancement (src/decoder/enhancer.h): pairs of clean speech
// and its reference decode at both rates, the decoder's own features, backpropagation written
// out through the network, the three cross-faded filters and the GRU's history within a segment,
// a floored asymmetric multi-resolution mel loss plus a small time-domain term, and Adam.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace lowvox::trainer {

struct EnhancerTrainingConfig {
  std::string corpusRoot;
  std::string validation;  // held-out list; never trained on
  int maxFiles = 0;        // 0: every training file; else an even subset of this many
  int epochs = 8;
  int batch = 32;            // segments per step
  int segment = 64;          // subframes per segment
  int warmup = 8;            // leading subframes of a segment outside the loss
  double peakRate = 3e-3;    // one-cycle learning rate peak
  double asymmetry = 6.0;    // weight of excess over deficit in the mel loss
  double floorDb = 45.0;     // mel floor below the frame's loudest target band
  double timeWeight = 0.05;  // weight of the normalized time-domain error
  uint32_t seed = 1;
  int threads = 8;
  bool quiet = false;
};

// The training files: every WAV below root in the voice directories of en_US, es_MX and it_IT
// (any directory named so or starting with that name and '_', so both the plain and the
// speaker-named layouts and the second Italian voice), relative to root, sorted, without any
// file whose language and name below its voice directory match an entry of the validation list.
std::vector<std::string> EnhancerTrainingFiles(const std::string& root,
                                               const std::string& validation);

// Trains and returns the weights (EnhancerLayout order). Log on stderr unless quiet.
std::vector<float> TrainEnhancer(const EnhancerTrainingConfig& config);

// Largest relative difference between the backpropagated gradient and central differences, over
// 200 random parameters of random weights on a synthetic segment (a check of the backward pass;
// differences below 1e-4 count as rounding).
double EnhancerGradientError(uint32_t seed);

// Source text of src/decoder/enhancer_weights.cpp; its first line names the command.
std::string EnhancerWeightsSource(const std::vector<float>& weights, const std::string& command);

}  // namespace lowvox::trainer
