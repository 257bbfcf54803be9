/*
 * Supplies the trainer with two kinds of table data: the few values training must leave alone, and
 * full copies of the tables built into the library. The fixed values are function-local statics
 * returned by reference, so they stay valid for the whole run. The compiled tables are returned by
 * value, so a caller can alter its copy without touching the library.
 */
#include "trainer/codec_tables.h"

#include "kernel/gain_table.h"
#include "kernel/lsf_tables.h"

namespace lowvox::trainer {

const std::array<float, 10>& GivenLsfMean() {
  static const std::array<float, 10> mean = {378.34238f, 575.89545f, 974.59033f, 1444.8749f,
                                             1809.4308f, 2258.499f,  2609.0881f, 3025.1072f,
                                             3291.4497f, 96.4561f};
  return mean;
}

const std::vector<FixedEntry>& GivenLsfEntries(int split) {
  // Indexed by split, 0 to 4, without a range check. The last index in each row is the codebook
  // size minus one, such as 63 for 64 entries.
  static const std::vector<FixedEntry> given[kSplits] = {
      {{0, {9.6611f, -7.441f}}, {1, {53.6831f, -35.7114f}}, {63, {-149.9389f, -257.9664f}}},
      {{0, {32.3566f, 7.7616f}}, {1, {-88.8753f, 13.5594f}}, {127, {-350.3195f, 10.4657f}}},
      {{0, {31.3333f, 7.893f}}, {1, {-275.8037f, -506.9654f}}, {127, {-225.3832f, 171.1295f}}},
      {{0, {-4.575f, -28.5798f}}, {1, {89.9571f, 36.0766f}}, {127, {259.5522f, 63.0307f}}},
      {{0, {-60.7406f, 10.1888f}}, {1, {14.4275f, 82.7965f}}, {31, {236.94f, -88.1981f}}},
  };
  return given[split];
}

const std::vector<FixedEntry>& GivenGainEntries() {
  static const std::vector<FixedEntry> given = {
      {0, {0.03523f, 0.16154f}},     {1, {0.049223f, 0.448359f}},  {2, {0.057443f, 0.809043f}},
      {3, {0.072434f, 1.760306f}},   {63, {0.756587f, 0.893078f}}, {64, {0.767797f, 0.499246f}},
      {103, {1.000013f, 0.967498f}}, {119, {1.15f, 7.999f}},       {126, {1.252236f, 2.778535f}},
      {127, {1.301176f, 1.923126f}},
  };
  return given;
}

LsfTables CompiledLsfTables() {
  LsfTables t;
  for (int i = 0; i < 10; ++i) t.mean[i] = kLsfMean[i];
  for (int j = 0; j < kSplits; ++j) {
    // The codebook vectors start empty and must be sized before entries are assigned by index.
    t.codebooks[j].resize(static_cast<std::size_t>(kLsfCodebookSizes[j]));
    for (int e = 0; e < kLsfCodebookSizes[j]; ++e) {
      t.codebooks[j][e] = {kLsfCodebooks[j][e][0], kLsfCodebooks[j][e][1]};
    }
  }
  return t;
}

GainTable CompiledGainTable() {
  GainTable g;
  for (int e = 0; e < kGainEntries; ++e) g.entries[e] = {kGainCodebook[e][0], kGainCodebook[e][1]};
  return g;
}

}  // namespace lowvox::trainer
