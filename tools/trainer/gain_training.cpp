/*
 * Trains a gain table by alternating between encoder runs and centroid passes. RunEncoder collects
 * a GainRecord per coded subframe, Assign repeats the codec's search on those records to build
 * per-entry sums, and Update turns the sums into a new table. InitialTable supplies the starting
 * point from a run with unquantized gains. Both table builders end in Arrange, which sorts entries
 * by gp and fits them between the given ones, because Search relies on that order. One seed is
 * threaded by reference through the design steps, so the order of calls affects the result.
 */
#include "trainer/gain_training.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <limits>
#include <string>

#include "bitstream/frame.h"
#include "encoder/encoder_state.h"
#include "kernel/scratch_stack.h"
#include "trainer/parallel.h"
#include "trainer/progress.h"
#include "trainer/random.h"
#include "trainer/vq2.h"

namespace lowvox::trainer {

namespace {

constexpr float kGammaLow = 0.16154f;
constexpr float kGammaHigh = 7.999f;
// Neighbouring floats near 1.0 are about 1.2e-7 apart, so adding this step survives rounding and
// gives a strictly larger gp.
constexpr float kOrderStep = 2e-6f;  // smallest gp step between neighbouring entries
constexpr double kLogScale = 0.25;   // gamma enters the first design as 0.25 ln(gamma)

// Per-entry sums of the quadratic error of its subframes:
// E(gp, gamma) = s00 gp^2 + s1 gp + s22 gamma^2 + s3 gamma + s4 gp gamma (weighted).
struct EntrySums {
  double s00 = 0, s1 = 0, s22 = 0, s3 = 0, s4 = 0;
  double count = 0;  // subframes
  double error = 0;  // sum of w (|x|^2 + E) at the chosen entry
  // Folds the predicted gain into the sums, so that they are a quadratic in gamma although the
  // record is one in gc = gamma * gPred. With w = 1, gPred = 2 and G[2] = 3, s22 grows by 12;
  // gamma = 0.5 then costs 12 * 0.25 = 3, the same as G[2] * gc^2 with gc = 1.
  void Add(const GainRecord& r, double w, double residual) {
    const double g = r.gPred;
    s00 += w * r.G[0];
    s1 += w * r.G[1];
    s22 += w * r.G[2] * g * g;
    s3 += w * r.G[3] * g;
    s4 += w * r.G[4] * g;
    count += 1.0;
    error += w * residual;
  }
  void Merge(const EntrySums& o) {
    s00 += o.s00;
    s1 += o.s1;
    s22 += o.s22;
    s3 += o.s3;
    s4 += o.s4;
    count += o.count;
    error += o.error;
  }
  // Leaves out the constant target energy, so the result can be negative. It serves to compare
  // points on the same sums, not as an error figure.
  double Value(double gp, double gamma) const {
    return s00 * gp * gp + s1 * gp + s22 * gamma * gamma + s3 * gamma + s4 * gp * gamma;
  }
};

// Loud subframes count by relative error, while the floor limits the weight of quiet ones to 1 /
// floor. At a floor of 43200, a target energy of 43200 gives 1/86400, half the weight of silence.
// The floor must be positive if a target energy can be zero.
double Weight(const GainRecord& r, double floor) {
  return 1.0 / (r.targetEnergy + floor);
}

// E of the gain search for entry (gp, gamma), as the encoder forms it.
double SearchError(const GainRecord& r, double gp, double gamma) {
  // The product is rounded to float before use and the rest stays in double. The returned value
  // lacks the target energy, which callers add when they need the actual squared error.
  const double gc = static_cast<float>(gamma * r.gPred);
  return gp * (r.G[0] * gp + r.G[4] * gc + r.G[1]) + gc * (r.G[2] * gc + r.G[3]);
}

// The entry the codec's search picks for r with table t.
int32_t Search(const GainTable& t, const GainRecord& r) {
  // The loop tests the entries 32 to n - 33, so start is at most n - 64 and the window of 64 stays
  // inside the first n entries: at most 64 for n = 128 and 38 for n = 102. As gp ascends, the
  // count centres the window on gpIn. If just entries 32 to 41 lie below gpIn, start is 10 and the
  // window 10 to 73, with gpIn between its two middle entries.
  const int32_t n = r.resonance == 1 ? 102 : kGainEntries;
  int32_t start = 0;
  for (int32_t j = 32; j <= n - 33; ++j) {
    if (t.entries[j][0] < r.gpIn) ++start;
  }
  // The running minimum is kept in float while e is double, so near ties depend on this rounding;
  // changing either width can change the chosen index. On an exact tie in float the lower index
  // stays.
  float best = FLT_MAX;
  int32_t bestIndex = start;
  for (int32_t j = start; j < start + 64; ++j) {
    const double e = SearchError(r, t.entries[j][0], t.entries[j][1]);
    if (e < best) {
      best = static_cast<float>(e);
      bestIndex = j;
    }
  }
  return bestIndex;
}

// The minimum of a convex quadratic over a box: the inside stationary point when it lies in the
// box, else the best point of the four edges.
Pair MinimizeInBox(const EntrySums& s, double gpLow, double gpHigh, double gLow, double gHigh) {
  // The determinant of the second derivatives. When it is positive, setting both first derivatives
  // to zero has one solution. With s00 = 1, s1 = -1, s22 = 1, s3 = -2 and s4 = 0 it is 4, which
  // gives gp = 2/4 = 0.5 and gamma = 4/4 = 1.
  const double det = 4.0 * s.s00 * s.s22 - s.s4 * s.s4;
  if (det > 0.0) {
    const double gp = (s.s4 * s.s3 - 2.0 * s.s22 * s.s1) / det;
    const double gamma = (s.s4 * s.s1 - 2.0 * s.s00 * s.s3) / det;
    if (gp >= gpLow && gp <= gpHigh && gamma >= gLow && gamma <= gHigh) {
      return {static_cast<float>(gp), static_cast<float>(gamma)};
    }
  }
  // With no stationary point inside, a convex quadratic has its box minimum on the boundary, so
  // the best point of the four edges is enough. The low corner is the answer if no candidate
  // compares as smaller.
  double bestValue = std::numeric_limits<double>::max();
  Pair best{static_cast<float>(gpLow), static_cast<float>(gLow)};
  auto consider = [&](double gp, double gamma) {
    const double v = s.Value(gp, gamma);
    if (v < bestValue) {
      bestValue = v;
      best = {static_cast<float>(gp), static_cast<float>(gamma)};
    }
  };
  // With one coordinate held at an edge, the other has a one-dimensional minimum, which is clamped
  // to the edge's ends. A zero square term has no such minimum, so the low bound stands in and no
  // division by zero occurs.
  for (double gp : {gpLow, gpHigh}) {
    const double gamma = s.s22 > 0.0 ? -(s.s3 + s.s4 * gp) / (2.0 * s.s22) : gLow;
    consider(gp, std::clamp(gamma, gLow, gHigh));
  }
  for (double gamma : {gLow, gHigh}) {
    const double gp = s.s00 > 0.0 ? -(s.s1 + s.s4 * gamma) / (2.0 * s.s00) : gpLow;
    consider(std::clamp(gp, gpLow, gpHigh), gamma);
  }
  return best;
}

// The index layout that the given entries impose on a table. For a given entry both bounds equal
// its gp; for a free one they enclose the gp values that keep it between its nearest given
// neighbours.
struct Slots {
  std::vector<bool> fixed;
  std::vector<int32_t> free;     // free indices, ascending
  std::vector<float> low, high;  // gp bounds of each index (inclusive)
};

// Built once, on the first call, and shared read-only afterwards.
const Slots& GetSlots() {
  static const Slots slots = [] {
    Slots s;
    s.fixed.assign(kGainEntries, false);
    GainTable given{};
    for (const FixedEntry& g : GivenGainEntries()) {
      s.fixed[static_cast<std::size_t>(g.index)] = true;
      given.entries[static_cast<std::size_t>(g.index)] = g.value;
    }
    s.low.resize(kGainEntries);
    s.high.resize(kGainEntries);
    for (int32_t j = 0; j < kGainEntries; ++j) {
      if (s.fixed[j]) {
        s.low[j] = s.high[j] = given.entries[j][0];
        continue;
      }
      s.free.push_back(j);
      // These scans stop only at a given entry, so the first and the last index of the table must
      // both be given. Arrange relies on the same condition when it looks at j - 1 and j + 1.
      int32_t before = j, after = j;
      while (!s.fixed[before]) --before;
      while (!s.fixed[after]) ++after;
      float low = given.entries[before][0] + kOrderStep;
      float high = given.entries[after][0] - kOrderStep;
      // Overlapping limits combine by taking the smaller one: index 50 falls under all three and
      // ends up below 0.95. The 1.0 limit may be reached, whereas the other two are strict and
      // therefore back off by one step. No lower limit is set for entries from 103 on, so their gp
      // > 1.0 rests on the given entry before them.
      if (j < 103) high = std::min(high, 1.0f);
      if (j >= 32 && j <= 69) high = std::min(high, 0.95f - kOrderStep);
      if (j >= 32 && j <= 95) high = std::min(high, 1.2f - kOrderStep);
      s.low[j] = low;
      s.high[j] = high;
    }
    return s;
  }();
  return slots;
}

// Places candidate free entries into the free slots by ascending gp, moves each to the best
// point of its slot's range under its own statistics (or clamps it when it has none), and
// spaces equal gp values apart, so that the table keeps every rule.
GainTable Arrange(std::vector<std::pair<Pair, EntrySums>> candidates) {
  const Slots& slots = GetSlots();
  // Ties in gp are ordered by gamma, so the layout does not depend on the order in which distinct
  // candidates arrive. There must be at least one candidate per free slot, since the loop below
  // indexes them in parallel.
  std::stable_sort(candidates.begin(), candidates.end(), [](const auto& a, const auto& b) {
    return a.first[0] < b.first[0] || (a.first[0] == b.first[0] && a.first[1] < b.first[1]);
  });
  GainTable t{};
  for (const FixedEntry& g : GivenGainEntries())
    t.entries[static_cast<std::size_t>(g.index)] = g.value;
  // The k-th smallest candidate goes to the k-th free slot, which need not be the index it came
  // from. Its sums travel with it, so a correction still uses the subframes that shaped this
  // candidate.
  for (std::size_t k = 0; k < slots.free.size(); ++k) {
    const int32_t j = slots.free[k];
    const auto& [value, sums] = candidates[k];
    Pair e = value;
    // An entry outside its slot is minimized again instead of just clamped, because the best gamma
    // changes once gp is forced to a bound. Without statistics there is nothing to minimize.
    if (sums.count > 0.0 &&
        (e[0] < slots.low[j] || e[0] > slots.high[j] || e[1] < kGammaLow || e[1] > kGammaHigh)) {
      e = MinimizeInBox(sums, slots.low[j], slots.high[j], kGammaLow, kGammaHigh);
    }
    e[0] = std::clamp(e[0], slots.low[j], slots.high[j]);
    e[1] = std::clamp(e[1], kGammaLow, kGammaHigh);
    t.entries[static_cast<std::size_t>(j)] = e;
  }
  // Strictly ascending gp inside each run of free entries, within the slot ranges.
  for (std::size_t k = 1; k < slots.free.size(); ++k) {
    // The forward pass pushes equal or reversed values up. An entry right after a given one is
    // skipped, as its lower bound already lies a step above it.
    const int32_t j = slots.free[k];
    if (slots.fixed[j - 1]) continue;
    float& gp = t.entries[j][0];
    gp = std::max(gp, t.entries[j - 1][0] + kOrderStep);
  }
  // The backward pass undoes any push beyond the upper bound. Three entries at 0.5 with an upper
  // bound of 0.5 first become 0.5, 0.500002 and 0.500004, then 0.499996, 0.499998 and 0.5. The
  // lower bound is not tested again, so a stretch must be wide enough for its entries at this
  // spacing.
  for (std::size_t k = slots.free.size(); k-- > 0;) {
    const int32_t j = slots.free[k];
    float& gp = t.entries[j][0];
    gp = std::min(gp, slots.high[j]);
    if (!slots.fixed[j + 1]) gp = std::min(gp, t.entries[j + 1][0] - kOrderStep);
  }
  return t;
}

// Encoder runs over every recording, level and flavor; the gain records in item order.
std::vector<GainRecord> RunEncoder(const std::vector<Recording>& recordings, const LsfTables& lsf,
                                   const GainTable& gain, GainMode mode,
                                   const GainTrainingOptions& o, const std::string& label) {
  const std::size_t levels = o.levelsDb.size();
  const std::size_t items = recordings.size() * levels * 2;
  std::vector<std::vector<GainRecord>> perItem(items);
  // One scratch area per worker, picked by the worker number, so that jobs running at the same
  // time do not share working memory.
  std::vector<ScratchArea> areas(static_cast<std::size_t>(std::max(o.threads, 1)));
  Progress progress(label, items, o.quiet);
  const TableView view(lsf, gain);
  ParallelFor(items, o.threads, [&](std::size_t item, int worker) {
    // Unpacks the item number with the flavor varying fastest, then the level, then the recording.
    // With two levels, item 5 is recording 1, level 0, and the odd item selects mode 0.
    const Recording& rec = recordings[item / (levels * 2)];
    const double level = o.levelsDb[(item / 2) % levels];
    const uint32_t frameMode = item % 2 == 0 ? 1u : 0u;  // flavor 0, then flavor 1
    ScratchStack stack;
    SelectScratchArea(stack, areas[static_cast<std::size_t>(worker)]);
    // Decibels become an amplitude factor, so 20 dB means times 10. At 0 dB the samples are used
    // as they are and avoid a pass through the scaling.
    std::vector<int16_t> pcm =
        level == 0.0 ? rec.pcm : ScaleLevel(rec.pcm, std::pow(10.0, level / 20.0));
    const int32_t frames = FramesFor(pcm.size());
    pcm.resize(static_cast<std::size_t>(frames) * kFrameSamples, 0);
    // A fresh state per item makes its records independent of which worker ran what before. Within
    // an item the frames must stay in order, because the state carries over from one to the next.
    EncoderState state;
    ResetEncoder(state);
    std::vector<GainRecord>& out = perItem[item];
    out.reserve(static_cast<std::size_t>(frames) * 3);
    for (int32_t n = 0; n < frames; ++n) {
      FrameParams params{};
      params.mode = frameMode;
      EncodeTrainingFrame(stack, state, pcm.data() + static_cast<std::size_t>(n) * kFrameSamples,
                          params, view, mode, &out);
    }
    progress.Tick();
  });
  std::size_t total = 0;
  for (const auto& v : perItem) total += v.size();
  std::vector<GainRecord> records;
  records.reserve(total);
  // Joining by item number, not by finishing time, keeps the record order the same for any thread
  // count. The swap releases each buffer once it is copied, which clear() would not do, so memory
  // use falls as the loop advances.
  for (auto& v : perItem) {
    records.insert(records.end(), v.begin(), v.end());
    std::vector<GainRecord>().swap(v);
  }
  return records;
}

// One assignment pass of the search over the records: the sums of every entry.
std::vector<EntrySums> Assign(const GainTable& t, const std::vector<GainRecord>& records,
                              const GainTrainingOptions& o) {
  // The chunk size is fixed instead of derived from the thread count, so the floating-point sums
  // are added in the same order however many threads run. 40000 records give three chunks, the
  // last holding 7232; no records give no chunks and all-zero sums.
  constexpr std::size_t kChunk = 16384;
  const std::size_t chunks = (records.size() + kChunk - 1) / kChunk;
  std::vector<std::vector<EntrySums>> partial(chunks);
  ParallelFor(chunks, o.threads, [&](std::size_t chunk, int) {
    std::vector<EntrySums> sums(kGainEntries);
    const std::size_t end = std::min(records.size(), (chunk + 1) * kChunk);
    for (std::size_t i = chunk * kChunk; i < end; ++i) {
      const GainRecord& r = records[i];
      // The index stored in the record belongs to the table of the encoder run. The table moves
      // between inner passes, so the choice is made anew here.
      const int32_t j = Search(t, r);
      const double e = SearchError(r, t.entries[j][0], t.entries[j][1]);
      sums[static_cast<std::size_t>(j)].Add(r, Weight(r, o.weightFloor), r.targetEnergy + e);
    }
    partial[chunk] = std::move(sums);
  });
  std::vector<EntrySums> sums(kGainEntries);
  for (const auto& p : partial) {
    for (int32_t j = 0; j < kGainEntries; ++j) sums[j].Merge(p[j]);
  }
  return sums;
}

// Centroid step: every free entry to the minimum of its subframes' error; unused ones re-seeded
// next to the entry with the largest error share; then arranged to keep the rules.
GainTable Update(const GainTable& t, std::vector<EntrySums>& sums, uint32_t& seed) {
  const Slots& slots = GetSlots();
  std::vector<std::pair<Pair, EntrySums>> candidates;
  // Starts as a copy so that given entries, and free ones that no subframe chose, keep their place
  // unless changed below.
  std::vector<Pair> moved(t.entries.begin(), t.entries.end());
  for (int32_t j : slots.free) {
    if (sums[j].count > 0.0) {
      // The gp range here is that of the whole table, not the entry's own slot, because sorting in
      // Arrange may still assign the entry to another slot.
      moved[j] = MinimizeInBox(sums[j], GetSlots().low[0], GetSlots().high[kGainEntries - 1],
                               kGammaLow, kGammaHigh);
    }
  }
  for (int32_t j : slots.free) {
    if (sums[j].count > 0.0) continue;
    int32_t worst = -1;
    for (int32_t k = 0; k < kGainEntries; ++k) {
      // An entry with a single subframe cannot usefully be split. Given entries may be picked too,
      // as their subframes can gain from a free neighbour.
      if (sums[k].count < 2.0) continue;
      if (worst < 0 || sums[k].error > sums[worst].error) worst = k;
    }
    // The counts do not change in this loop, so no later unused entry would find a partner either;
    // the remaining ones stay where they were.
    if (worst < 0) break;
    const double sign = (NextRandom(seed) & 1u) ? 1.0 : -1.0;
    const double step = 0.008 + 0.004 * UniformRandom(seed);
    const double ratio = 1.1 + 0.05 * UniformRandom(seed);
    // Splits around the new centroid, or around the shifted point if this entry was split before.
    // With sign = 1, step = 0.01 and ratio = 1.125, a centre of (0.6, 1.0) gives the unused entry
    // (0.61, 1.125) and moves the old one to about (0.59, 0.889). A given entry stays put and only
    // the newcomer is displaced.
    const Pair centre = moved[worst];
    moved[j] = {static_cast<float>(centre[0] + sign * step),
                static_cast<float>(centre[1] * (sign > 0 ? ratio : 1.0 / ratio))};
    if (!slots.fixed[worst]) {
      moved[worst] = {static_cast<float>(centre[0] - sign * step),
                      static_cast<float>(centre[1] * (sign > 0 ? 1.0 / ratio : ratio))};
    }
    // Halving the error share lets the next unused entry turn to a different one once this is no
    // longer the worst.
    sums[worst].error *= 0.5;
    sums[j] = EntrySums{};
  }
  for (int32_t j : slots.free) candidates.emplace_back(moved[j], sums[j]);
  return Arrange(std::move(candidates));
}

// A first table from the unquantized gains: per stretch of free entries between two given ones,
// an LBG design in (gp, 0.25 ln gamma) on the subframes whose best gp falls in that stretch.
GainTable InitialTable(const std::vector<GainRecord>& records, const GainTrainingOptions& o,
                       uint32_t& seed) {
  const Slots& slots = GetSlots();
  std::vector<std::pair<Pair, EntrySums>> candidates;
  std::size_t k = 0;
  while (k < slots.free.size()) {
    // Finds a run of consecutive free indices. Free indices 1, 2, 3, 5 form two stretches, 1 to 3
    // and 5 alone, each designed on its own subframes.
    std::size_t end = k;
    while (end + 1 < slots.free.size() && slots.free[end + 1] == slots.free[end] + 1) ++end;
    const int32_t first = slots.free[k];
    const int32_t last = slots.free[end];
    const int32_t count = last - first + 1;
    const double low = slots.low[first];
    const double high = slots.high[last];
    std::vector<Point2> points;
    std::vector<double> weights;
    for (const GainRecord& r : records) {
      const double det = 4.0 * r.G[0] * r.G[2] - static_cast<double>(r.G[4]) * r.G[4];
      // Written as a negation so that NaN is skipped along with subframes that have no unique best
      // gain pair.
      if (!(det > 0.0)) continue;
      const double gp = (static_cast<double>(r.G[4]) * r.G[3] - 2.0 * r.G[2] * r.G[1]) / det;
      if (gp < low || gp > high) continue;
      const double gc = -(r.G[3] + r.G[4] * gp) / (2.0 * r.G[2]);
      // Clamping before the logarithm keeps its argument positive even when the best fixed gain is
      // negative. On the scaled log axis a doubling of gamma is a distance of 0.173, comparable to
      // that step in gp.
      const double gamma =
          std::clamp(gc / r.gPred, static_cast<double>(kGammaLow), static_cast<double>(kGammaHigh));
      points.push_back({gp, kLogScale * std::log(gamma)});
      weights.push_back(Weight(r, o.weightFloor));
    }
    // Asks for at least two subframes per entry. The design has to return exactly count points,
    // since Arrange expects one candidate per free slot.
    if (static_cast<int32_t>(points.size()) >= 2 * count) {
      LbgOptions lbg;
      lbg.size = count;
      lbg.threads = o.threads;
      lbg.seed = NextRandom(seed);
      lbg.finalIterations = 40;
      const std::vector<Point2> book = DesignLbg(points, weights, lbg, nullptr);
      for (const Point2& p : book) {
        candidates.push_back(
            {{static_cast<float>(p[0]), static_cast<float>(std::exp(p[1] / kLogScale))},
             EntrySums{}});
      }
    } else {
      // Too little speech in this stretch: spread the entries evenly with unit correction.
      for (int32_t i = 0; i < count; ++i) {
        // Places entries at the middle of equal parts: two entries between 0.2 and 0.6 land at 0.3
        // and 0.5, clear of both ends.
        candidates.push_back(
            {{static_cast<float>(low + (high - low) * (i + 0.5) / count), 1.0f}, EntrySums{}});
      }
    }
    k = end + 1;
  }
  return Arrange(std::move(candidates));
}

}  // namespace

// The range and order tests are negated comparisons, so a NaN fails them. Given entries must match
// exactly, without tolerance.
bool GainTableKeepsRules(const GainTable& t) {
  for (const FixedEntry& g : GivenGainEntries()) {
    if (t.entries[static_cast<std::size_t>(g.index)] != g.value) return false;
  }
  for (int32_t j = 0; j < kGainEntries; ++j) {
    const float gp = t.entries[j][0];
    const float gamma = t.entries[j][1];
    if (!(gamma >= kGammaLow && gamma <= kGammaHigh)) return false;
    if (j > 0 && !(gp > t.entries[j - 1][0])) return false;
    if (j < 103 ? !(gp <= 1.0f) : !(gp > 1.0f)) return false;
    if (j >= 32 && j <= 69 && !(gp < 0.95f)) return false;
    if (j >= 32 && j <= 95 && !(gp < 1.2f)) return false;
  }
  return true;
}

// The table must be the one the records were coded with, because r.index refers to it. The squared
// error cannot be negative in theory, but cancellation between large terms can make it slightly
// so, hence the limit at zero. No records give 0 dB.
double WeightedTargetSnrDb(const std::vector<GainRecord>& records, const GainTable& t,
                           double weightFloor) {
  double signal = 0.0, error = 0.0;
  for (const GainRecord& r : records) {
    const double w = Weight(r, weightFloor);
    const Pair& e = t.entries[r.index];
    signal += w * r.targetEnergy;
    error += w * std::max(0.0, r.targetEnergy + SearchError(r, e[0], e[1]));
  }
  return 10.0 * std::log10((signal + 1e-30) / (error + 1e-30));
}

double SynthesisSegmentalSnrDb(const std::vector<GainRecord>& records) {
  double sum = 0.0;
  std::size_t count = 0;
  for (const GainRecord& r : records) {
    // 48 * 900 is the energy of 48 samples at an RMS of 30. Skipped subframes do not enter the
    // mean, and if all are skipped the result is 0.
    if (r.speechEnergy < 48.0 * 900.0) continue;
    sum += std::clamp(10.0 * std::log10(r.speechEnergy / (r.synthesisError + 1e-9)), -10.0, 35.0);
    ++count;
  }
  return count > 0 ? sum / count : 0.0;
}

// Returns the table with the best measured run, which need not be the last one trained. With no
// outer passes the initial table comes back unmeasured.
GainTable TrainGainTable(const std::vector<Recording>& recordings, const LsfTables& lsf,
                         const GainTrainingOptions& o, GainTrainingSummary* summary) {
  uint32_t seed = o.seed;
  GainTrainingSummary s;
  GainTable given{};
  for (const FixedEntry& g : GivenGainEntries())
    given.entries[static_cast<std::size_t>(g.index)] = g.value;
  // For comparison: the table the library was built with, on the new LSF tables.
  const GainTable compiled = CompiledGainTable();
  std::vector<GainRecord> records = RunEncoder(recordings, lsf, compiled, GainMode::kTable, o,
                                               "gain run with the built-in table");
  s.builtInSnrDb = WeightedTargetSnrDb(records, compiled, o.weightFloor);
  s.builtInSynthesisSegSnrDb = SynthesisSegmentalSnrDb(records);
  records =
      RunEncoder(recordings, lsf, given, GainMode::kIdeal, o, "gain run 0 (unquantized gains)");
  s.idealSynthesisSegSnrDb = SynthesisSegmentalSnrDb(records);
  GainTable table = InitialTable(records, o, seed);
  GainTable best = table;
  double bestSnr = -std::numeric_limits<double>::max();
  int32_t stall = 0;
  // Each run measures the table built from the previous run's records. The gains feed back into
  // the encoder's later frames, so a table that is better on old records can score worse here;
  // that is why the best one is kept apart.
  for (int32_t run = 1; run <= o.outerPasses; ++run) {
    records =
        RunEncoder(recordings, lsf, table, GainMode::kTable, o, "gain run " + std::to_string(run));
    const double snr = WeightedTargetSnrDb(records, table, o.weightFloor);
    s.runSnrDb.push_back(snr);
    const double synthesisSnr = SynthesisSegmentalSnrDb(records);
    s.runSynthesisSegSnrDb.push_back(synthesisSnr);
    s.subframes = records.size();
    ++s.runs;
    if (!o.quiet) {
      std::fprintf(stderr,
                   "gain run %d: weighted target SNR %.3f dB, synthesis segmental SNR %.3f dB\n",
                   run, snr, synthesisSnr);
    }
    // A gain of 1e-4 dB or less counts as a stall. Training then goes on from the current table,
    // not from the best, until patience runs without improvement have followed one another.
    if (snr > bestSnr + 1e-4) {
      bestSnr = snr;
      best = table;
      stall = 0;
      std::vector<EntrySums> sums = Assign(table, records, o);
      s.unusedEntries = 0;
      for (const EntrySums& e : sums) s.unusedEntries += e.count == 0.0 ? 1 : 0;
    } else if (++stall >= o.patience) {
      break;
    }
    // An update after the last run would produce a table that no run measures.
    if (run == o.outerPasses) break;
    // The records stay fixed over these passes; only the assignment and the centroids alternate,
    // which costs far less than encoding again.
    for (int32_t pass = 0; pass < o.innerPasses; ++pass) {
      std::vector<EntrySums> sums = Assign(table, records, o);
      table = Update(table, sums, seed);
    }
    // Stops before the encoder runs with a table whose gp order no longer supports the search
    // window.
    if (!GainTableKeepsRules(table)) throw std::logic_error("gain table lost its ordering rules");
  }
  s.bestSnrDb = bestSnr;
  if (summary != nullptr) *summary = s;
  return best;
}

}  // namespace lowvox::trainer
