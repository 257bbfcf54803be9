/*
 * Designs the LSF codebooks split by split and measures the result. AnalyzeLsf turns recordings
 * into LSF sequences; TrainLsfTables makes an open-loop design from them and hands it to Refine,
 * which runs the predictive quantizer over the data and moves the entries to the centroids of the
 * targets they met. Once all splits are trained, a last stage lowers entries and retrains until
 * the bound from BoundLsfReach fits the band. EvaluateLsf then reports the spectral distortion of
 * the tables. Frames must stay in time order throughout, as each target depends on the entry
 * chosen before it.
 */
#include "trainer/lsf_training.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <limits>

#include "encoder/encoder_state.h"
#include "encoder/frame_encoder.h"
#include "encoder/lsf_quantizer.h"
#include "kernel/lsf_decoder.h"
#include "kernel/lsp.h"
#include "kernel/scratch_stack.h"
#include "trainer/lsf_reach.h"
#include "trainer/parallel.h"
#include "trainer/progress.h"
#include "trainer/random.h"
#include "trainer/training_encoder.h"
#include "trainer/vq2.h"

namespace lowvox::trainer {

namespace {

constexpr float kPrediction = 0.33f;
// Every decodable frequency stays at least kBandMargin below the decoder's band top (3950 Hz), so
// that its band limit never has to act and the 4 kHz edge is never reached.
constexpr double kBandLimit = kLsfBandTop;
constexpr double kBandMargin = 10.0;

// One pass of split j's search over the data, as the quantizer runs it: cell sums of the targets
// it met and the squared error it made.
std::vector<CellSums> ClosedLoopPass(const std::vector<Pair>& cb, int split, const float* mean,
                                     const std::vector<LsfSequence>& data, int threads) {
  // Work is divided by sequence and not by frame, because the memory links a frame to the one
  // before it. Each sequence starts from zero memory.
  const int u = 2 * split;
  std::vector<std::vector<CellSums>> perFile(data.size());
  ParallelFor(data.size(), threads, [&](std::size_t f, int) {
    std::vector<CellSums> cells(cb.size());
    float memory[2] = {0.0f, 0.0f};
    for (const LsfFrame& frame : data[f]) {
      float r[2];
      for (int k = 0; k < 2; ++k) {
        r[k] = static_cast<float>(static_cast<double>(frame.lsf[u + k]) - mean[u + k] -
                                  static_cast<double>(kPrediction) * memory[k]);
      }
      // The search compares against a float minimum, while bestD keeps the same distance in double
      // for the statistics.
      float best = FLT_MAX;
      std::size_t bestIndex = 0;
      double bestD = 0.0;
      for (std::size_t e = 0; e < cb.size(); ++e) {
        const double d0 = static_cast<double>(r[0]) - cb[e][0];
        const double d1 = static_cast<double>(r[1]) - cb[e][1];
        const double d = d0 * d0 + d1 * d1;
        if (d < best) {
          best = static_cast<float>(d);
          bestIndex = e;
          bestD = d;
        }
      }
      // The target recorded here depends on the entries chosen earlier, so moving the codebook
      // also moves the targets. The distortion can therefore rise after a centroid step.
      cells[bestIndex].Add({r[0], r[1]}, 1.0, bestD);
      memory[0] = cb[bestIndex][0];
      memory[1] = cb[bestIndex][1];
    }
    perFile[f] = std::move(cells);
  });
  // Merging in sequence order makes the sums independent of thread timing.
  std::vector<CellSums> cells(cb.size());
  for (const auto& file : perFile) {
    for (std::size_t e = 0; e < cells.size(); ++e) cells[e].Merge(file[e]);
  }
  return cells;
}

// Each frame was added with weight 1, so the optional count is the number of frames.
double TotalDistortion(const std::vector<CellSums>& cells, double* count) {
  double d = 0.0, n = 0.0;
  for (const CellSums& c : cells) {
    d += c.distortion;
    n += c.weight;
  }
  if (count != nullptr) *count = n;
  return d;
}

std::vector<Pair> ToFloat(const std::vector<Point2>& book) {
  std::vector<Pair> out(book.size());
  for (std::size_t e = 0; e < book.size(); ++e) {
    out[e] = {static_cast<float>(book[e][0]), static_cast<float>(book[e][1])};
  }
  return out;
}

std::vector<Point2> ToDouble(const std::vector<Pair>& book) {
  std::vector<Point2> out(book.size());
  for (std::size_t e = 0; e < book.size(); ++e) out[e] = {book[e][0], book[e][1]};
  return out;
}

// Limits on the free entries of one split (element-wise upper bounds), so the decoded frequencies
// cannot leave the band.
struct Caps {
  // The defaults are so large that they limit nothing.
  double high[2] = {std::numeric_limits<double>::max(), std::numeric_limits<double>::max()};
};

void ApplyCaps(std::vector<Point2>& book, const std::vector<bool>& fixed, const Caps& caps) {
  for (std::size_t e = 0; e < book.size(); ++e) {
    if (fixed[e]) continue;
    for (int k = 0; k < 2; ++k) book[e][k] = std::min(book[e][k], caps.high[k]);
  }
}

// Closed-loop refinement of one split from book: pass, centroids, pass ... until the distortion
// of the running quantizer stops falling. Returns the best codebook met.
std::vector<Pair> Refine(std::vector<Pair> book, const std::vector<bool>& fixed, int split,
                         const float* mean, const std::vector<LsfSequence>& data, const Caps& caps,
                         const LsfTrainingOptions& o, uint32_t& seed, int32_t* passes,
                         double* rms) {
  // The starting book may itself be returned, so it must already obey the caps and hold the given
  // values. Any book produced by the update in the last allowed pass is dropped, since its
  // distortion was not measured.
  std::vector<Pair> best = book;
  double bestD = std::numeric_limits<double>::max();
  double frames = 0.0;
  int32_t stall = 0;
  double reference = bestD;
  int32_t pass = 0;
  for (; pass < o.maxPasses; ++pass) {
    std::vector<CellSums> cells = ClosedLoopPass(book, split, mean, data, o.threads);
    const double d = TotalDistortion(cells, &frames);
    if (d < bestD) {
      bestD = d;
      best = book;
    }
    // Any drop in distortion updates best, but only one beyond the tolerance resets the stall
    // count. With reference 100 and tolerance 0.001 the limit is 99.9, so 99.95 becomes the new
    // best and still counts as a stall. This keeps a long run of tiny gains from going on until
    // maxPasses.
    if (d < reference * (1.0 - o.tolerance)) {
      reference = d;
      stall = 0;
    } else if (++stall >= o.patience) {
      // The break skips the loop's own increment, so the pass just made is counted here.
      ++pass;
      break;
    }
    std::vector<Point2> next = ToDouble(book);
    UpdateCentroids(next, fixed, cells, seed);
    // Caps are applied after the centroid step, which could otherwise carry a free entry back
    // above its limit.
    ApplyCaps(next, fixed, caps);
    book = ToFloat(next);
    for (std::size_t e = 0; e < book.size(); ++e) {
      if (fixed[e]) book[e] = best[e];  // bit-exact given values
    }
  }
  *passes += pass;
  *rms = frames > 0 ? std::sqrt(bestD / frames) : 0.0;
  return best;
}

}  // namespace

std::vector<LsfSequence> AnalyzeLsf(const std::vector<Recording>& recordings, int threads,
                                    bool quiet) {
  std::vector<LsfSequence> out(recordings.size());
  std::vector<ScratchArea> areas(static_cast<std::size_t>(std::max(threads, 1)));
  Progress progress("LP analysis", recordings.size(), quiet);
  ParallelFor(recordings.size(), threads, [&](std::size_t i, int worker) {
    ScratchStack stack;
    SelectScratchArea(stack, areas[static_cast<std::size_t>(worker)]);
    // The state is reset per recording, so the results do not depend on how recordings are spread
    // over the workers.
    EncoderState state;
    ResetEncoder(state);
    const std::vector<int16_t>& pcm = recordings[i].pcm;
    const int32_t frames = FramesFor(pcm.size());
    std::vector<int16_t> padded(pcm);
    padded.resize(static_cast<std::size_t>(frames) * kFrameSamples, 0);
    out[i].resize(static_cast<std::size_t>(frames));
    float buf[kAnalysisBufferFloats];
    float r[11];
    float lpc[11];
    for (int32_t n = 0; n < frames; ++n) {
      LsfFrame& f = out[i][static_cast<std::size_t>(n)];
      AnalyzeFrame(stack, state, padded.data() + static_cast<std::size_t>(n) * kFrameSamples, buf,
                   r, lpc, f.lsp.data());
      // Only the analysis stage runs here, so the loop itself has to carry the LSP vector into the
      // state for the next frame.
      for (int k = 0; k < 10; ++k) state.previousLsp[k] = f.lsp[k];
      int32_t resonance = 0;
      LsfQuantizerTarget(f.lsp.data(), f.lsf.data(), resonance);
    }
    progress.Tick();
  });
  return out;
}

LsfTables TrainLsfTables(const std::vector<LsfSequence>& data, const LsfTrainingOptions& o,
                         std::array<LsfSplitSummary, kSplits>* summary) {
  LsfTables t;
  t.mean = GivenLsfMean();
  // A single seed runs through all splits in turn, so a change in one split's random draws also
  // alters the splits after it.
  uint32_t seed = o.seed;
  std::array<std::vector<bool>, kSplits> fixed;
  for (int j = 0; j < kSplits; ++j) {
    const int u = 2 * j;
    const int size = kSplitSizes[j];
    LbgOptions lbg;
    lbg.size = size;
    lbg.threads = o.threads;
    lbg.seed = NextRandom(seed);
    fixed[j].assign(static_cast<std::size_t>(size), false);
    for (const FixedEntry& g : GivenLsfEntries(j)) {
      lbg.fixedIndex.push_back(g.index);
      lbg.fixedValue.push_back({g.value[0], g.value[1]});
      fixed[j][static_cast<std::size_t>(g.index)] = true;
    }
    // First targets: as if every earlier frame had been quantized without error, so that the
    // memory holds the previous target itself.
    std::vector<Point2> points;
    for (const LsfSequence& seq : data) {
      double memory[2] = {0.0, 0.0};
      for (const LsfFrame& f : seq) {
        Point2 r;
        for (int k = 0; k < 2; ++k) {
          // A steady offset of 100 Hz from the mean gives the targets 100, 67 and 77.89 in turn,
          // as 0.33 of the previous target is taken off each time. The real quantizer's memory
          // holds codebook entries instead, which is why Refine follows.
          r[k] = static_cast<double>(f.lsf[u + k]) - t.mean[u + k] - kPrediction * memory[k];
          memory[k] = r[k];
        }
        points.push_back(r);
      }
    }
    double openLoop = 0.0;
    std::vector<Point2> design = DesignLbg(points, {}, lbg, &openLoop);
    std::vector<Pair> book = ToFloat(design);
    for (const FixedEntry& g : GivenLsfEntries(j))
      book[static_cast<std::size_t>(g.index)] = g.value;
    LsfSplitSummary s;
    // The lower limit of 1 avoids a division by zero when there are no frames.
    s.openLoopRms = std::sqrt(openLoop / std::max<double>(1.0, static_cast<double>(points.size())));
    t.codebooks[j] = Refine(book, fixed[j], j, t.mean.data(), data, Caps{}, o, seed, &s.passes,
                            &s.closedLoopRms);
    if (!o.quiet) {
      std::fprintf(stderr,
                   "LSF split %d (%d entries): open loop %.2f Hz rms, closed loop %.2f Hz rms"
                   " after %d passes\n",
                   j + 1, size, s.openLoopRms, s.closedLoopRms, s.passes);
    }
    if (summary != nullptr) (*summary)[j] = s;
  }

  // Keep every decodable frequency inside the band: while the bound on the highest decoded
  // frequency comes too close to the band top, lower the largest free entry of the element that
  // lifts it most and retrain that split with the new limit.
  std::array<Caps, kSplits> caps;
  // Each round takes one step of 10 on one element and retrains that split. The round limit ends
  // the loop even if the bound does not come down far enough.
  for (int round = 0; round < 200; ++round) {
    const LsfReach reach = BoundLsfReach(t);
    if (reach.outHigh[8] < kBandLimit - kBandMargin) break;
    int worstElement = -1;
    double worstGain = 0.0;
    for (int i = 0; i < 9; ++i) {
      // Tries the step on a copy of the tables, one element at a time, to see how far it lowers
      // the bound on element 8. The gain is zero where a given entry sets the element's maximum,
      // since lowering a free one then changes nothing.
      LsfTables trial = t;
      auto& cb = trial.codebooks[i / 2];
      std::size_t top = cb.size();
      for (std::size_t e = 0; e < cb.size(); ++e) {
        if (fixed[i / 2][e]) continue;
        if (top == cb.size() || cb[e][i % 2] > cb[top][i % 2]) top = e;
      }
      if (top == cb.size()) continue;
      cb[top][i % 2] -= 10.0f;
      const double gain = reach.outHigh[8] - BoundLsfReach(trial).outHigh[8];
      if (gain > worstGain) {
        worstGain = gain;
        worstElement = i;
      }
    }
    if (worstElement < 0) break;  // only the given entries hold it up; nothing to move
    // Elements are paired into splits: element 7 is the second component of split 3.
    const int j = worstElement / 2;
    const int k = worstElement % 2;
    double top = -std::numeric_limits<double>::max();
    for (std::size_t e = 0; e < t.codebooks[j].size(); ++e) {
      if (!fixed[j][e]) top = std::max(top, static_cast<double>(t.codebooks[j][e][k]));
    }
    // The cap also catches entries just below the top one: with free entries at 300 and 295 it
    // becomes 290 and both move there. Refine keeps the free entries under the cap, so a later
    // round on the same component can only tighten it.
    caps[j].high[k] = top - 10.0;
    std::vector<Point2> capped = ToDouble(t.codebooks[j]);
    ApplyCaps(capped, fixed[j], caps[j]);
    std::vector<Pair> book = ToFloat(capped);
    // Starts from the split's existing summary, so the design figures survive; the closed-loop rms
    // is replaced and the passes add up in bandPasses.
    LsfSplitSummary s = summary != nullptr ? (*summary)[j] : LsfSplitSummary{};
    int32_t passes = 0;
    t.codebooks[j] =
        Refine(book, fixed[j], j, t.mean.data(), data, caps[j], o, seed, &passes, &s.closedLoopRms);
    s.bandPasses += passes;
    if (summary != nullptr) (*summary)[j] = s;
  }
  return t;
}

DistortionStats EvaluateLsf(const LsfTables& t, const std::vector<LsfSequence>& data, int threads) {
  const TableView view(t, CompiledGainTable());
  std::vector<DistortionStats> perFile(data.size());
  std::vector<ScratchArea> areas(static_cast<std::size_t>(std::max(threads, 1)));
  ParallelFor(data.size(), threads, [&](std::size_t f, int worker) {
    ScratchStack stack;
    SelectScratchArea(stack, areas[static_cast<std::size_t>(worker)]);
    // Runs through the whole sequence without a reset, so prediction from quantized values is part
    // of what is measured.
    float memory[10] = {};
    for (const LsfFrame& frame : data[f]) {
      uint32_t indices[5];
      float q[10], lspq[10], a[11], aq[11];
      QuantizeLsfVector(stack, view.tables().lsf, memory, frame.lsf.data(), indices, q);
      LsfToLsp(q, lspq);
      // Both filters go through the same conversion from LSP, so the distortion reflects the
      // quantization and the LSF round trip, not a difference in how the two were derived.
      LspToLpc(frame.lsp.data(), a);
      LspToLpc(lspq, aq);
      perFile[f].Add(LogSpectralDistortion(a, aq));
    }
  });
  DistortionStats total;
  for (const DistortionStats& s : perFile) total.Merge(s);
  return total;
}

}  // namespace lowvox::trainer
