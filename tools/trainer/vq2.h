// Two-dimensional vector quantizer design: generalized Lloyd iterations with codebook growth by
// splitting (LBG), some entries held fixed. Plain (optionally weighted) squared error.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

namespace lowvox::trainer {

using Point2 = std::array<double, 2>;

// Per-cell sums of one Lloyd pass.
struct CellSums {
  double weight = 0.0;
  double sum[2] = {0.0, 0.0};
  double sumSquares[3] = {0.0, 0.0, 0.0};  // xx, yy, xy
  double distortion = 0.0;
  void Add(const Point2& p, double w, double d);
  void Merge(const CellSums& other);
};

// The entry nearest to p; ties go to the lower index.
int32_t NearestEntry(const std::vector<Point2>& codebook, const Point2& p);

// Moves every free entry to its cell's centroid. An empty free entry is re-seeded by splitting
// the cell with the largest distortion among those holding at least two points: it takes a
// point a small step from that cell's centroid along the cell's principal axis (a free
// splitting cell moves the same step the other way). Returns the number of re-seeded entries.
// The seed varies the length of the splitting step a little (between 4 % and 6 % of the
// cell's spread), so runs with different seeds explore different designs.
int32_t UpdateCentroids(std::vector<Point2>& codebook, const std::vector<bool>& fixed,
                        std::vector<CellSums>& cells, uint32_t& seed);

struct LbgOptions {
  int32_t size = 0;                 // entries of the codebook
  std::vector<int32_t> fixedIndex;  // entries that keep the values given in fixedValue
  std::vector<Point2> fixedValue;
  int32_t iterationsPerStage = 25;  // Lloyd passes after each growth stage (fewer if converged)
  int32_t finalIterations = 60;     // Lloyd passes at full size
  double tolerance = 1e-5;          // stop a stage when the distortion falls by less (relative)
  int32_t threads = 1;
  uint32_t seed = 1;
};

// LBG design on points (weights may be empty for unit weights). The free entries grow from the
// centroid by splitting, doubling while they can and then splitting the cells of largest
// distortion, until the codebook is full; they end in the order the splitting left them.
std::vector<Point2> DesignLbg(const std::vector<Point2>& points, const std::vector<double>& weights,
                              const LbgOptions& options, double* finalDistortion);

}  // namespace lowvox::trainer
