/*
 * Designs a two-dimensional codebook by growing it from the centroid of the data. DesignLbg
 * alternates growth, which splits the cells of largest distortion, with Lloyd passes that assign
 * points to their nearest entries and then move the free entries. Both steps work from the
 * CellSums gathered by Assign rather than from the points themselves. While designing, the fixed
 * entries sit at the front of the working book, and they go to their requested indices at the very
 * end.
 */
#include "trainer/vq2.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "trainer/parallel.h"
#include "trainer/random.h"

namespace lowvox::trainer {

// Accumulates raw moments, so the centroid and covariance can be derived later without visiting
// the points again. The caller supplies d, the squared distance to the entry the point was
// assigned to.
void CellSums::Add(const Point2& p, double w, double d) {
  weight += w;
  sum[0] += w * p[0];
  sum[1] += w * p[1];
  sumSquares[0] += w * p[0] * p[0];
  sumSquares[1] += w * p[1] * p[1];
  sumSquares[2] += w * p[0] * p[1];
  distortion += w * d;
}

void CellSums::Merge(const CellSums& o) {
  weight += o.weight;
  for (int k = 0; k < 2; ++k) sum[k] += o.sum[k];
  for (int k = 0; k < 3; ++k) sumSquares[k] += o.sumSquares[k];
  distortion += o.distortion;
}

// An empty codebook also yields 0, so a caller that indexes with the result needs at least one
// entry.
int32_t NearestEntry(const std::vector<Point2>& codebook, const Point2& p) {
  double best = std::numeric_limits<double>::max();
  int32_t bestIndex = 0;
  for (std::size_t e = 0; e < codebook.size(); ++e) {
    const double d0 = p[0] - codebook[e][0];
    const double d1 = p[1] - codebook[e][1];
    const double d = d0 * d0 + d1 * d1;
    if (d < best) {
      best = d;
      bestIndex = static_cast<int32_t>(e);
    }
  }
  return bestIndex;
}

namespace {

// Unit principal axis and standard deviation along it of a cell.
void PrincipalAxis(const CellSums& c, const Point2& centre, Point2& axis, double& spread) {
  // The weight must be positive, and centre must be the cell's true mean, since the covariance is
  // computed as the mean of products minus the product of means.
  const double w = c.weight;
  const double cxx = c.sumSquares[0] / w - centre[0] * centre[0];
  const double cyy = c.sumSquares[1] / w - centre[1] * centre[1];
  const double cxy = c.sumSquares[2] / w - centre[0] * centre[1];
  const double mid = 0.5 * (cxx + cyy);
  const double root = std::sqrt(std::max(0.0, 0.25 * (cxx - cyy) * (cxx - cyy) + cxy * cxy));
  // Larger eigenvalue of the 2x2 covariance. With cxx = cyy = 2 and cxy = 1, mid is 2 and root is
  // 1, so lambda is 3, the axis is (1, 1) before scaling and the spread is sqrt(3).
  const double lambda = mid + root;
  // With negligible correlation the eigenvector formula can collapse to (0, 0) and the
  // normalization would divide by zero, so the coordinate axis of larger variance is taken
  // instead.
  if (std::fabs(cxy) > 1e-12 * (std::fabs(cxx) + std::fabs(cyy))) {
    axis = {lambda - cyy, cxy};
  } else {
    axis = cxx >= cyy ? Point2{1.0, 0.0} : Point2{0.0, 1.0};
  }
  const double norm = std::hypot(axis[0], axis[1]);
  axis = {axis[0] / norm, axis[1] / norm};
  // Rounding can leave a tiny negative variance for coincident points, hence the clamp.
  spread = std::sqrt(std::max(lambda, 0.0));
}

Point2 Centroid(const CellSums& c) {
  return {c.sum[0] / c.weight, c.sum[1] / c.weight};
}

// Splits cell `from` and gives its second half to entry `to`.
void Split(std::vector<Point2>& codebook, const std::vector<bool>& fixed, const CellSums& cell,
           int32_t from, int32_t to, uint32_t& seed) {
  const Point2 centre = fixed[from] ? codebook[from] : Centroid(cell);
  Point2 axis;
  double spread;
  // The covariance needs the cell's own mean even when the split starts from a fixed entry lying
  // elsewhere.
  PrincipalAxis(cell, Centroid(cell), axis, spread);
  double step = (0.04 + 0.02 * UniformRandom(seed)) * spread;
  // A cell of identical points has zero spread. The fallback step, scaled to the coordinates,
  // still keeps the two entries apart.
  if (step <= 0.0) step = 1e-6 * (1.0 + std::fabs(centre[0]) + std::fabs(centre[1]));
  codebook[to] = {centre[0] + step * axis[0], centre[1] + step * axis[1]};
  if (!fixed[from]) codebook[from] = {centre[0] - step * axis[0], centre[1] - step * axis[1]};
}

// One assignment pass: the cell sums of every entry, in a fixed chunk order.
std::vector<CellSums> Assign(const std::vector<Point2>& codebook, const std::vector<Point2>& points,
                             const std::vector<double>& weights, int32_t threads) {
  constexpr std::size_t kChunk = 4096;
  // Chunk bounds depend on the number of points and not on the threads, and the partial sums are
  // merged in chunk order, so rounding is the same for any thread count. 10000 points give 3
  // chunks, the last holding 8192 to 9999.
  const std::size_t chunks = (points.size() + kChunk - 1) / kChunk;
  std::vector<std::vector<CellSums>> partial(chunks);
  ParallelFor(chunks, threads, [&](std::size_t chunk, int) {
    std::vector<CellSums> cells(codebook.size());
    const std::size_t end = std::min(points.size(), (chunk + 1) * kChunk);
    for (std::size_t i = chunk * kChunk; i < end; ++i) {
      const int32_t e = NearestEntry(codebook, points[i]);
      const double d0 = points[i][0] - codebook[e][0];
      const double d1 = points[i][1] - codebook[e][1];
      cells[e].Add(points[i], weights.empty() ? 1.0 : weights[i], d0 * d0 + d1 * d1);
    }
    partial[chunk] = std::move(cells);
  });
  std::vector<CellSums> cells(codebook.size());
  for (const auto& p : partial) {
    for (std::size_t e = 0; e < cells.size(); ++e) cells[e].Merge(p[e]);
  }
  return cells;
}

double Total(const std::vector<CellSums>& cells) {
  double d = 0.0;
  for (const CellSums& c : cells) d += c.distortion;
  return d;
}

}  // namespace

int32_t UpdateCentroids(std::vector<Point2>& codebook, const std::vector<bool>& fixed,
                        std::vector<CellSums>& cells, uint32_t& seed) {
  // Centroids must be set before any re-seeding, because Split also moves the free entry it splits
  // and a later centroid update would undo that.
  for (std::size_t e = 0; e < codebook.size(); ++e) {
    if (!fixed[e] && cells[e].weight > 0.0) codebook[e] = Centroid(cells[e]);
  }
  int32_t reseeded = 0;
  for (std::size_t e = 0; e < codebook.size(); ++e) {
    if (fixed[e] || cells[e].weight > 0.0) continue;
    int32_t worst = -1;
    for (std::size_t k = 0; k < cells.size(); ++k) {
      if (cells[k].weight < 2.0) continue;
      if (worst < 0 || cells[k].distortion > cells[worst].distortion) {
        worst = static_cast<int32_t>(k);
      }
    }
    // Weights do not change in this loop, so no later entry would find a cell to split either; the
    // remaining empty entries stay where they are.
    if (worst < 0) break;
    Split(codebook, fixed, cells[worst], worst, static_cast<int32_t>(e), seed);
    // The two halves share the old cell from now on; count it as spent.
    cells[worst].distortion *= 0.5;
    ++reseeded;
  }
  return reseeded;
}

std::vector<Point2> DesignLbg(const std::vector<Point2>& points, const std::vector<double>& weights,
                              const LbgOptions& o, double* finalDistortion) {
  // Without points the total weight would be zero and the starting centroid undefined.
  if (points.empty()) throw std::runtime_error("no training data for a codebook");
  uint32_t seed = o.seed;
  // Fixed entries first (at their indices in the end), the free ones after them.
  std::vector<Point2> book(o.fixedValue);
  std::vector<bool> fixed(book.size(), true);
  const int32_t freeCount = o.size - static_cast<int32_t>(o.fixedValue.size());
  {
    CellSums all;
    for (std::size_t i = 0; i < points.size(); ++i) {
      all.Add(points[i], weights.empty() ? 1.0 : weights[i], 0.0);
    }
    book.push_back(Centroid(all));
    fixed.push_back(false);
  }
  auto lloyd = [&](int32_t passes) {
    double previous = std::numeric_limits<double>::max();
    double d = previous;
    for (int32_t pass = 0; pass < passes; ++pass) {
      std::vector<CellSums> cells = Assign(book, points, weights, o.threads);
      d = Total(cells);
      const int32_t reseeded = UpdateCentroids(book, fixed, cells, seed);
      // A re-seeded entry has not yet affected d, so another pass is due whatever the gain.
      // Otherwise, at a tolerance of 1e-5 and a previous distortion of 100, a drop of 0.001 or
      // less stops the loop. The first pass compares with the largest double and so continues.
      if (reseeded == 0 && previous - d <= o.tolerance * previous) break;
      previous = d;
    }
    return d;
  };
  int32_t current = 1;
  while (current < freeCount) {
    std::vector<CellSums> cells = Assign(book, points, weights, o.threads);
    std::vector<int32_t> order;
    for (std::size_t e = 0; e < book.size(); ++e) {
      if (!fixed[e] && cells[e].weight >= 2.0) order.push_back(static_cast<int32_t>(e));
    }
    std::stable_sort(order.begin(), order.end(), [&](int32_t a, int32_t b) {
      return cells[a].distortion > cells[b].distortion;
    });
    // At most doubles the free entries: for freeCount 6 they grow 1, 2, 4, 6.
    const int32_t want = std::min(current, freeCount - current);
    int32_t added = 0;
    for (int32_t k = 0; k < want; ++k) {
      book.emplace_back();
      fixed.push_back(false);
      if (k < static_cast<int32_t>(order.size())) {
        Split(book, fixed, cells[order[k]], order[k], static_cast<int32_t>(book.size() - 1), seed);
      } else {
        // An exact copy loses every tie to its lower-indexed twin, so it receives no points and
        // UpdateCentroids sees it as empty.
        book.back() = book[book.size() - 2];  // too little data: an empty cell, re-seeded later
      }
      ++added;
    }
    current += added;
    lloyd(current < freeCount ? o.iterationsPerStage : o.finalIterations);
  }
  const double d = lloyd(o.finalIterations);
  if (finalDistortion != nullptr) *finalDistortion = d;
  // Put the fixed entries at their indices and the free ones, in order, into the rest.
  std::vector<Point2> out(static_cast<std::size_t>(o.size));
  std::vector<bool> taken(out.size(), false);
  // Indices must be distinct, below size and as many as the fixed values, so that the free entries
  // exactly fill the gaps. With size 4 and fixedIndex {2}, a book of F, a, b, c comes out as a, b,
  // F, c.
  for (std::size_t k = 0; k < o.fixedIndex.size(); ++k) {
    out[o.fixedIndex[k]] = o.fixedValue[k];
    taken[o.fixedIndex[k]] = true;
  }
  std::size_t next = o.fixedValue.size();
  for (std::size_t e = 0; e < out.size(); ++e) {
    if (!taken[e]) out[e] = book[next++];
  }
  return out;
}

}  // namespace lowvox::trainer
