/*
 * Bounds what the LSF decoder can output by growing intervals for the predictor memory, the
 * decoded sum and the previous output until they stop changing. Each round applies the good-frame
 * and the lost-frame update to the interval ends and then stabilizes the sums, whose result feeds
 * the next round's lost frames.
 */
#include "trainer/lsf_reach.h"

#include <algorithm>
#include <cmath>

namespace lowvox::trainer {

namespace {

constexpr double kPrediction = 0.33f;
constexpr double kLostPrediction = 0.108900011f;
constexpr double kLostScale = 0.5988024f;

// The decoder's reordering pass and spacing step (with the limits on element 9), in double.
std::array<double, 10> Stabilize(std::array<double, 10> v) {
  // A single bubble pass over elements 0 to 8, not a full sort; element 9 takes no part.
  for (int j = 0; j < 8; ++j) {
    if (v[j] > v[j + 1]) std::swap(v[j], v[j + 1]);
  }
  double low = 50.0;
  // Raises values in order: 30 and 70 become 50 and 100.
  for (int j = 0; j < 9; ++j) {
    if (v[j] < low) v[j] = low;
    low = v[j] + 50.0;
  }
  v[9] = std::min(std::max(v[9], -325.0), 520.0);
  return v;
}

}  // namespace

LsfReach BoundLsfReach(const LsfTables& t) {
  std::array<double, 10> cLow, cHigh;
  for (int i = 0; i < 10; ++i) {
    const auto& cb = t.codebooks[i / 2];
    cLow[i] = cHigh[i] = cb[0][i % 2];
    for (const Pair& e : cb) {
      cLow[i] = std::min(cLow[i], static_cast<double>(e[i % 2]));
      cHigh[i] = std::max(cHigh[i], static_cast<double>(e[i % 2]));
    }
  }
  LsfReach r;
  std::array<double, 10> prevLow, prevHigh;
  for (int i = 0; i < 10; ++i) {
    prevLow[i] = prevHigh[i] = t.mean[i];
    r.sumLow[i] = r.sumHigh[i] = t.mean[i];
  }
  for (r.iterations = 1; r.iterations <= 100000; ++r.iterations) {
    double change = 0.0;
    // Intervals only grow, and change keeps the largest growth of the round for the stop test.
    auto widen = [&](double& low, double& high, double lo, double hi) {
      if (lo < low) {
        change = std::max(change, low - lo);
        low = lo;
      }
      if (hi > high) {
        change = std::max(change, hi - high);
        high = hi;
      }
    };
    // Working on copies lets all elements of a round use the bounds of the round before.
    std::array<double, 10> sumLow = r.sumLow, sumHigh = r.sumHigh;
    std::array<double, 10> memLow = r.memoryLow, memHigh = r.memoryHigh;
    for (int i = 0; i < 10; ++i) {
      const double mean = t.mean[i];
      // Good frame: mean + 0.33 memory + residual; the memory becomes the residual.
      widen(sumLow[i], sumHigh[i], mean + kPrediction * r.memoryLow[i] + cLow[i],
            mean + kPrediction * r.memoryHigh[i] + cHigh[i]);
      widen(memLow[i], memHigh[i], cLow[i], cHigh[i]);
      // Lost frame: halfway between the previous vector and the next good frame's.
      const double lostLow =
          kLostScale * ((prevLow[i] - mean) - kLostPrediction * r.memoryHigh[i] + cLow[i]) + mean;
      // The memory enters with a minus sign, so its low end gives the upper bound and its high end
      // the lower one.
      const double lostHigh =
          kLostScale * ((prevHigh[i] - mean) - kLostPrediction * r.memoryLow[i] + cHigh[i]) + mean;
      widen(sumLow[i], sumHigh[i], lostLow, lostHigh);
      // Its residual: lost sum - 0.33 memory - mean, with the memory entering twice.
      const double k = kLostScale * kLostPrediction + kPrediction;
      widen(memLow[i], memHigh[i],
            kLostScale * (prevLow[i] - mean) + kLostScale * cLow[i] - k * r.memoryHigh[i],
            kLostScale * (prevHigh[i] - mean) + kLostScale * cHigh[i] - k * r.memoryLow[i]);
    }
    r.sumLow = sumLow;
    r.sumHigh = sumHigh;
    r.memoryLow = memLow;
    r.memoryHigh = memHigh;
    r.outLow = Stabilize(r.sumLow);
    r.outHigh = Stabilize(r.sumHigh);
    for (int i = 0; i < 10; ++i) {
      // The next lost frame starts from the stabilized vector, so these bounds follow the output,
      // not the sum.
      widen(prevLow[i], prevHigh[i], r.outLow[i], r.outHigh[i]);
    }
    if (change < 1e-9) break;
  }
  return r;
}

}  // namespace lowvox::trainer
