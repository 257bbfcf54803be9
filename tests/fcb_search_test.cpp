// Fixed-codebook searches: the correlation tables against direct sums over shifted copies of hp,
// the pulse-pair search and the three-pulse search against brute force over their own criterion
// and candidate restriction, the index packing against decoding, and the silence, tie and
// scratch-stack behaviour of both searches.
#include "codebook/fcb_search.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "codebook/fcb_search_primitives.h"
#include "codebook/pulse_codebook.h"
#include "kernel/scratch_stack.h"
#include "scratch_fixture.h"
#include "test_support.h"

namespace {

using namespace lowvox;

constexpr int kN = kFcbPositions;

using Signal = std::array<float, kN>;
using Amplitudes = std::array<int, kN>;  // signed pulse count per position

using FcbSearchTest = test::ScratchTest;

// A filtered-prototype-like response: 1 at n = 0, then a random decaying tail.
Signal RandomHp(test::XorShift& rng, double decay = 0.85) {
  Signal hp{};
  double g = 1.0;
  hp[0] = 1.0f;
  for (int n = 1; n < kN; ++n) {
    g *= decay;
    hp[n] = static_cast<float>(g * rng.Uniform());
  }
  return hp;
}

Signal RandomSignal(test::XorShift& rng, double scale) {
  Signal x{};
  for (float& v : x) v = static_cast<float>(scale * rng.Uniform());
  return x;
}

void RandomSigns(test::XorShift& rng, FcbSearchWorkspace& ws) {
  for (int n = 0; n < kN; ++n) {
    ws.sign[n] = (rng.Next() & 1) ? -1.0f : 1.0f;
    ws.negSign[n] = -ws.sign[n];
  }
}

// sum over pulses of amplitude * hp shifted to the pulse position, cut at the subframe end.
std::array<double, kN> FilteredPulses(const Amplitudes& amp, const Signal& hp) {
  std::array<double, kN> y{};
  for (int m = 0; m < kN; ++m) {
    for (int n = m; n < kN; ++n) y[n] += amp[m] * static_cast<double>(hp[n - m]);
  }
  return y;
}

double HalfEnergy(const std::array<double, kN>& y) {
  double e = 0.0;
  for (double v : y) e += v * v;
  return 0.5 * e;
}

// Ener of a pulse set: half the energy of its filtered vector.
double DirectEner(const Amplitudes& amp, const Signal& hp) {
  return HalfEnergy(FilteredPulses(amp, hp));
}

// Corr of a pulse set against the sign-adjusted correlation (pulses carry their fixed signs, so
// each contributes |amplitude| * dPrime).
double DirectCorr(const Amplitudes& amp, const float* dPrime) {
  double c = 0.0;
  for (int m = 0; m < kN; ++m) c += std::abs(amp[m]) * static_cast<double>(dPrime[m]);
  return c;
}

// Pulse amplitudes of a code vector built with a unit impulse as the shape.
Amplitudes AmplitudesOf(const uint32_t indices[3],
                        void (*build)(const uint32_t*, const float*, float*)) {
  float impulse[kN] = {1.0f};
  float out[kN];
  build(indices, impulse, out);
  Amplitudes amp{};
  for (int n = 0; n < kN; ++n) amp[n] = static_cast<int>(out[n]);
  return amp;
}
Amplitudes DecodeSixPulses(const uint32_t indices[3]) {
  return AmplitudesOf(indices, BuildCodeVector6Pulse);
}
Amplitudes DecodeThreePulses(const uint32_t indices[3]) {
  return AmplitudesOf(indices, BuildCodeVector3Pulse);
}

Amplitudes PulsesAt(std::initializer_list<std::pair<int, int>> pulses) {
  Amplitudes amp{};
  for (const auto& [m, s] : pulses) amp[m] += s;
  return amp;
}

// Positions of track t ordered by decreasing value, the lower position first among equals.
std::vector<int> RankTrack(const float* value, int t) {
  std::vector<int> pos;
  for (int m = t; m < kN; m += 3) pos.push_back(m);
  std::stable_sort(pos.begin(), pos.end(), [&](int a, int b) { return value[a] > value[b]; });
  return pos;
}

TEST_F(FcbSearchTest, TablesMatchDirectSumsOverShiftedPrototypes) {
  test::XorShift rng(5);
  for (int trial = 0; trial < 10; ++trial) {
    const Signal hp = RandomHp(rng);
    FcbSearchWorkspace ws = TakeFcbSearchWorkspace(stack_);
    RandomSigns(rng, ws);
    const std::vector<float> sign(ws.sign, ws.sign + kN);
    PrepareFcbSearch(hp.data(), ws);

    for (int m = 0; m < kN; ++m) {
      const float* row = PulseRow(ws, m);
      for (int n = 0; n < kN; ++n) {
        ASSERT_EQ(row[n], n < m ? 0.0f : sign[m] * hp[n - m]) << m << " " << n;
      }
      const double expected = DirectEner(PulsesAt({{m, 1}}), hp);
      ASSERT_NEAR(ws.halfEnergy[16 * TrackOf(m) + PositionIndex(m)], expected, 1e-6 * expected);
    }
    for (int t = 0; t < 3; ++t) {
      for (int u = 0; u < 16; ++u) {
        for (int v = 0; v < 16; ++v) {
          const int mu = 3 * u + t, mv = 3 * v + (t + 1) % 3;
          double c = 0.0;
          for (int n = std::max(mu, mv); n < kN; ++n) {
            c += static_cast<double>(hp[n - mu]) * hp[n - mv];
          }
          ASSERT_NEAR(ws.pairCorr[256 * t + 16 * u + v], sign[mu] * sign[mv] * c, 1e-6)
              << t << " " << u << " " << v;
        }
      }
    }
    // Three pulses, one per track: the tables add up to the energy of the summed vector.
    for (int k = 0; k < 50; ++k) {
      const int q[3] = {rng.Range(0, 15), rng.Range(0, 15), rng.Range(0, 15)};
      const int m[3] = {3 * q[0], 3 * q[1] + 1, 3 * q[2] + 2};
      double ener = 0.0;
      for (int t = 0; t < 3; ++t) {
        ener += ws.halfEnergy[16 * t + q[t]] + ws.pairCorr[256 * t + 16 * q[t] + q[(t + 1) % 3]];
      }
      const Amplitudes amp = PulsesAt({{m[0], static_cast<int>(sign[m[0]])},
                                       {m[1], static_cast<int>(sign[m[1]])},
                                       {m[2], static_cast<int>(sign[m[2]])}});
      ASSERT_NEAR(ener, DirectEner(amp, hp), 1e-5);
    }
    // The last position keeps hp[0] only; positions 47 and 45 overlap in hp[0] hp[2].
    EXPECT_EQ(ws.halfEnergy[16 * 2 + 15], static_cast<float>(0.5 * hp[0] * hp[0]));
    EXPECT_EQ(ws.pairCorr[256 * 2 + 16 * 15 + 15],
              sign[47] * sign[45] * static_cast<float>(static_cast<double>(hp[0]) * hp[2]));
    GiveBackFcbSearchWorkspace(stack_);
  }
}

TEST_F(FcbSearchTest, TrackEnergiesAreTheGrowthOfEnerByOnePulse) {
  test::XorShift rng(6);
  for (int trial = 0; trial < 20; ++trial) {
    const Signal hp = RandomHp(rng);
    FcbSearchWorkspace ws = TakeFcbSearchWorkspace(stack_);
    RandomSigns(rng, ws);
    const std::vector<float> sign(ws.sign, ws.sign + kN);
    PrepareFcbSearch(hp.data(), ws);

    // Two or four earlier pulses anywhere, a position possibly taken twice.
    const int a = rng.Range(0, 47), b = rng.Range(0, 47), c = rng.Range(0, 47);
    const int e = trial % 2 ? a : rng.Range(0, 47);
    Amplitudes placed{};
    placed[a] += static_cast<int>(sign[a]);
    placed[b] += static_cast<int>(sign[b]);
    SetFilteredSum(ws, a, b);
    if (trial % 4 >= 2) {
      placed[c] += static_cast<int>(sign[c]);
      placed[e] += static_cast<int>(sign[e]);
      AddToFilteredSum(ws, c, e);
    }
    const std::array<double, kN> y = FilteredPulses(placed, hp);
    for (int n = 0; n < kN; ++n) ASSERT_NEAR(ws.filteredSum[n], y[n], 1e-5);

    const double before = HalfEnergy(y);
    for (int t = 0; t < 3; ++t) {
      float out[16];
      UpdateTrackEnergies(hp.data(), ws.filteredSum, t, ws.sign, ws.halfEnergy, out);
      for (int q = 0; q < 16; ++q) {
        const int m = 3 * q + t;
        Amplitudes more = placed;
        more[m] += static_cast<int>(sign[m]);
        ASSERT_NEAR(out[q], DirectEner(more, hp) - before, 1e-5) << trial << " " << m;
      }
    }
    GiveBackFcbSearchWorkspace(stack_);
  }
}

// The fast forms of the track energies give the plain sums' values bit for bit: two tracks at
// once (vectorized where the machine allows) after two or four pulses, and one pulse's energies
// read from the pair sums the table set-up keeps.
TEST_F(FcbSearchTest, FastTrackEnergiesEqualThePlainSumsBitForBit) {
  test::XorShift rng(8);
  for (int trial = 0; trial < 20; ++trial) {
    const Signal hp = RandomHp(rng, trial % 2 ? 0.85 : 0.98);
    FcbSearchWorkspace ws = TakeFcbSearchWorkspace(stack_);
    RandomSigns(rng, ws);
    float* pairSums = ScratchAlloc(stack_, kPairSumFloats);
    PrepareFcbSearch(hp.data(), ws, pairSums);
    float plainA[16], plainB[16], fastA[16], fastB[16];
    for (int p = 0; p < kN; ++p) {
      for (int t = 0; t < 3; ++t) {
        if (t == p % 3) continue;
        std::copy(PulseRow(ws, p), PulseRow(ws, p) + kN, ws.filteredSum);
        UpdateTrackEnergies(hp.data(), ws.filteredSum, t, ws.sign, ws.halfEnergy, plainA);
        SinglePulseTrackEnergies(ws, pairSums, p, t, fastA);
        ASSERT_EQ(std::memcmp(plainA, fastA, sizeof(fastA)), 0) << trial << " " << p << " " << t;
      }
    }
    SetFilteredSum(ws, rng.Range(0, 47), rng.Range(0, 47));
    if (trial % 2) AddToFilteredSum(ws, rng.Range(0, 47), rng.Range(0, 47));
    for (int tA = 0; tA < 3; ++tA) {
      const int tB = (tA + 1) % 3;
      UpdateTrackEnergies(hp.data(), ws.filteredSum, tA, ws.sign, ws.halfEnergy, plainA);
      UpdateTrackEnergies(hp.data(), ws.filteredSum, tB, ws.sign, ws.halfEnergy, plainB);
      UpdateTwoTrackEnergies(hp.data(), ws.filteredSum, tA, tB, ws.sign, ws.halfEnergy, fastA,
                             fastB);
      ASSERT_EQ(std::memcmp(plainA, fastA, sizeof(fastA)), 0) << trial << " " << tA;
      ASSERT_EQ(std::memcmp(plainB, fastB, sizeof(fastB)), 0) << trial << " " << tB;
    }
    ScratchRelease(stack_, kPairSumFloats);
    GiveBackFcbSearchWorkspace(stack_);
  }
}

TEST(FcbPreselection, MarksTheLargestValuesOfATrackLowerPositionFirst) {
  struct Case {
    const char* name;
    int levels;  // 0: continuous random values, otherwise values drawn from 0..levels-1
    std::vector<int> counts;  // successive calls on the same array
  };
  const Case cases[] = {
      {"distinct values", 0, {6}},
      {"all equal", 1, {6}},
      {"many ties", 3, {3, 3}},
      {"whole track", 2, {16}},
  };
  test::XorShift rng(7);
  for (const Case& c : cases) {
    for (int t = 0; t < 3; ++t) {
      float est[kN];
      for (float& v : est) {
        v = c.levels == 0 ? static_cast<float>(rng.Uniform() + 1.0)
                          : static_cast<float>(rng.Range(0, c.levels - 1));
      }
      float original[kN];
      std::copy(est, est + kN, original);
      const std::vector<int> ranked = RankTrack(original, t);

      size_t taken = 0;
      for (int n : c.counts) {
        int picked[16];
        PreselectCandidates(est, t, n, picked);
        for (int k = 0; k < n; ++k) EXPECT_EQ(picked[k], ranked[taken + k]) << c.name << " " << t;
        taken += static_cast<size_t>(n);
      }
      for (int m = 0; m < kN; ++m) {
        const bool marked = std::find(ranked.begin(), ranked.begin() + static_cast<long>(taken),
                                      m) != ranked.begin() + static_cast<long>(taken);
        EXPECT_EQ(est[m], marked ? kCandidateMark : original[m]) << c.name << " " << m;
      }
    }
  }
}

TEST(FcbCriterion, ComparisonKeepsTheEarlierOfEqualCriteria) {
  struct Case {
    const char* name;
    std::vector<std::pair<double, double>> offers;  // (corr, ener) in order
    std::vector<bool> wins;
  };
  const Case cases[] = {
      {"first always wins", {{0.0, 5.0}}, {true}},
      {"zero then zero", {{0.0, 1.0}, {0.0, 2.0}}, {true, false}},
      {"equal criterion", {{1.0, 1.0}, {2.0, 4.0}, {-3.0, 9.0}}, {true, false, false}},
      {"strictly better", {{1.0, 1.0}, {2.0, 3.0}, {-2.0, 2.5}}, {true, true, true}},
      {"worse", {{2.0, 1.0}, {1.0, 0.5}}, {true, false}},
  };
  for (const Case& c : cases) {
    CriterionBest best;
    for (size_t k = 0; k < c.offers.size(); ++k) {
      EXPECT_EQ(OfferCandidate(best, c.offers[k].first, c.offers[k].second), c.wins[k])
          << c.name << " " << k;
    }
  }
}

TEST_F(FcbSearchTest, PulsePairIsTheBestPairUnderTheCriterion) {
  test::XorShift rng(8);
  int exactMatches = 0;
  for (int trial = 0; trial < 90; ++trial) {
    const int tA = trial % 3, tB = (tA + 1) % 3;
    const int placedPulses = 2 * ((trial / 3) % 3);  // 0, 2 or 4 pulses before the pair
    const Signal hp = RandomHp(rng);
    const Signal dPrime = RandomSignal(rng, 1.0);
    Signal est = RandomSignal(rng, 1.0);
    for (float& v : est) v = std::fabs(v);
    for (int t = 0; t < 3; ++t) PreselectCandidates(est.data(), t, 6, nullptr);

    FcbSearchWorkspace ws = TakeFcbSearchWorkspace(stack_);
    RandomSigns(rng, ws);
    PrepareFcbSearch(hp.data(), ws);

    Amplitudes placed{};
    int prior[4];
    for (int k = 0; k < placedPulses; ++k) {
      prior[k] = rng.Range(0, 47);
      placed[prior[k]] += static_cast<int>(ws.sign[prior[k]]);
    }
    // The criterion terms of the pulses placed before, taken from their vectors.
    const float corrIn = static_cast<float>(DirectCorr(placed, dPrime.data()));
    float corr = corrIn, ener = static_cast<float>(DirectEner(placed, hp));
    int i = -1, j = -1;
    if (placedPulses == 0) {
      SearchPulsePair(tA, corr, ener, i, j, dPrime.data(), est.data(), ws.halfEnergy + 16 * tA,
                      ws.halfEnergy + 16 * tB, ws.pairCorr);
    } else {
      SetFilteredSum(ws, prior[0], prior[1]);
      if (placedPulses == 4) AddToFilteredSum(ws, prior[2], prior[3]);
      SearchFollowingPulsePair(ws, hp.data(), dPrime.data(), est.data(), tA, corr, ener, i, j);
    }

    // Every candidate first pulse against every second pulse, from the vectors themselves.
    double best = -1.0, second = -1.0, chosen = -1.0, chosenEner = 0.0;
    int bestI = -1, bestJ = -1;
    for (int a = tA; a < kN; a += 3) {
      if (!(est[a] < 0.0f)) continue;
      for (int b = tB; b < kN; b += 3) {
        Amplitudes amp = placed;
        amp[a] += static_cast<int>(ws.sign[a]);
        amp[b] += static_cast<int>(ws.sign[b]);
        const double c = corrIn + static_cast<double>(dPrime[a]) + dPrime[b];
        const double e = DirectEner(amp, hp);
        const double crit = c * c / e;
        if (a == i && b == j) {
          chosen = crit;
          chosenEner = e;
        }
        if (crit > best) {
          second = best;
          best = crit;
          bestI = a;
          bestJ = b;
        } else if (crit > second) {
          second = crit;
        }
      }
    }
    ASSERT_GE(chosen, 0.0) << "pair outside the candidates: " << i << " " << j;
    EXPECT_GE(chosen, best * (1.0 - 1e-5)) << trial;
    if (best > second * (1.0 + 1e-4)) {
      EXPECT_EQ(i, bestI) << trial;
      EXPECT_EQ(j, bestJ) << trial;
      ++exactMatches;
    }
    EXPECT_NEAR(corr, corrIn + static_cast<double>(dPrime[i]) + dPrime[j], 1e-5);
    EXPECT_NEAR(ener, chosenEner, 1e-4 * chosenEner);
    GiveBackFcbSearchWorkspace(stack_);
  }
  EXPECT_GT(exactMatches, 60);  // the margin test must not make the check vacuous
}

TEST_F(FcbSearchTest, PulsePairWithoutCorrelationTakesTheFirstPair) {
  test::XorShift rng(9);
  const Signal hp = RandomHp(rng);
  const Signal zero{};
  for (int tA = 0; tA < 3; ++tA) {
    Signal est = RandomSignal(rng, 1.0);
    for (float& v : est) v = std::fabs(v);
    int picked[6];
    PreselectCandidates(est.data(), tA, 6, picked);
    FcbSearchWorkspace ws = TakeFcbSearchWorkspace(stack_);
    RandomSigns(rng, ws);
    PrepareFcbSearch(hp.data(), ws);
    float corr = 0.0f, ener = 0.0f;
    int i = -1, j = -1;
    SearchPulsePair(tA, corr, ener, i, j, zero.data(), est.data(), ws.halfEnergy + 16 * tA,
                    ws.halfEnergy + 16 * ((tA + 1) % 3), ws.pairCorr);
    EXPECT_EQ(i, *std::min_element(picked, picked + 6));
    EXPECT_EQ(j, (tA + 1) % 3);
    EXPECT_EQ(corr, 0.0f);
    GiveBackFcbSearchWorkspace(stack_);
  }
}

TEST(FcbPacking, TwoPulsesOfATrackDecodeBackInEitherOrder) {
  const float signs[2] = {1.0f, -1.0f};
  for (int t = 0; t < 3; ++t) {
    for (int q1 = 0; q1 < 16; ++q1) {
      for (int q2 = 0; q2 < 16; ++q2) {
        for (float s1 : signs) {
          for (float s2 : signs) {
            if (q1 == q2 && s1 != s2) continue;  // a position has one sign
            const int m1 = 3 * q1 + t, m2 = 3 * q2 + t;
            const Amplitudes expected =
                PulsesAt({{m1, static_cast<int>(s1)}, {m2, static_cast<int>(s2)}});
            uint32_t forward[3] = {kEmptyTrackIndex, kEmptyTrackIndex, kEmptyTrackIndex};
            uint32_t backward[3] = {kEmptyTrackIndex, kEmptyTrackIndex, kEmptyTrackIndex};
            AddPulseToTrackIndex(forward, m1, s1);
            AddPulseToTrackIndex(forward, m2, s2);
            AddPulseToTrackIndex(backward, m2, s2);
            AddPulseToTrackIndex(backward, m1, s1);
            ASSERT_EQ(forward[t], backward[t]) << m1 << " " << m2;
            ASSERT_LT(forward[t], 512u);
            // Fill the other tracks with a known pair so the whole index set decodes.
            for (int k = 0; k < 3; ++k) {
              if (k != t) forward[k] = 0;
            }
            Amplitudes full = expected;
            for (int k = 0; k < 3; ++k) {
              if (k != t) full[k] += 2;
            }
            ASSERT_EQ(DecodeSixPulses(forward), full) << m1 << " " << s1 << " " << m2 << " " << s2;
          }
        }
      }
    }
  }
  for (int m = 0; m < kN; ++m) {
    for (float s : signs) {
      uint32_t idx[3] = {0, 0, 0};
      idx[TrackOf(m)] = PulseCode(m, s);
      Amplitudes expected = PulsesAt({{m, static_cast<int>(s)}});
      for (int k = 0; k < 3; ++k) {
        if (k != TrackOf(m)) expected[k] += 1;
      }
      ASSERT_EQ(DecodeThreePulses(idx), expected) << m << " " << s;
    }
  }
}

TEST_F(FcbSearchTest, ThreePulseSearchIsTheBestOfItsCombinations) {
  test::XorShift rng(10);
  int exactMatches = 0;
  for (int trial = 0; trial < 40; ++trial) {
    const Signal hp = RandomHp(rng);
    const Signal d0 = RandomSignal(rng, 1000.0);
    Signal d = d0, est{};
    uint32_t idx[3];
    SearchFcb3Pulse(stack_, d.data(), est.data(), hp.data(), idx);
    const Amplitudes amp = DecodeThreePulses(idx);
    for (int k = 0; k < 3; ++k) ASSERT_LT(idx[k], 32u);

    // Signs follow the target correlation; d comes back as |d|.
    Signal mag{};
    for (int n = 0; n < kN; ++n) {
      mag[n] = std::fabs(d0[n]);
      ASSERT_EQ(d[n], mag[n]);
      if (amp[n] != 0) {
        ASSERT_EQ(amp[n], d0[n] < 0.0f ? -1 : 1) << n;
      }
    }
    // All combinations the search may take: the first pulse among the three largest |d| of the
    // first track of a rotation, the second among the six largest of the next track, the third
    // anywhere in the remaining track.
    double best = -1.0, second = -1.0;
    Amplitudes bestAmp{};
    for (int rho = 0; rho < 3; ++rho) {
      const int t1 = rho, t2 = (rho + 1) % 3, t3 = (rho + 2) % 3;
      const std::vector<int> r1 = RankTrack(mag.data(), t1), r2 = RankTrack(mag.data(), t2);
      for (int a = 0; a < 3; ++a) {
        for (int b = 0; b < 6; ++b) {
          for (int c = t3; c < kN; c += 3) {
            Amplitudes cand{};
            for (int m : {r1[a], r2[b], c}) cand[m] = d0[m] < 0.0f ? -1 : 1;
            const double corr = DirectCorr(cand, mag.data());
            const double crit = corr * corr / DirectEner(cand, hp);
            if (cand == bestAmp) continue;  // the same triple reached from another rotation
            if (crit > best) {
              second = best;
              best = crit;
              bestAmp = cand;
            } else if (crit > second) {
              second = crit;
            }
          }
        }
      }
    }
    const double corr = DirectCorr(amp, mag.data());
    EXPECT_GE(corr * corr / DirectEner(amp, hp), best * (1.0 - 1e-5)) << trial;
    if (best > second * (1.0 + 1e-4)) {
      EXPECT_EQ(amp, bestAmp) << trial;
      ++exactMatches;
    }
  }
  EXPECT_GT(exactMatches, 25);
}

// Constant |d| with an impulse for hp: every combination has the same criterion, so the
// earliest one scanned must be kept. Silence is the same tie with all signs +1.
TEST_F(FcbSearchTest, SearchesKeepTheEarliestOfTiedCandidates) {
  Signal delta{};
  delta[0] = 1.0f;
  test::XorShift rng(11);
  struct Case {
    const char* name;
    int kind;  // 0: +0 everywhere, 1: -0 everywhere, 2: +-1 with random signs
    const Signal* hp;
  };
  const Signal hp = RandomHp(rng);
  const Case cases[] = {
      {"silence", 0, &hp},
      {"negative zeros", 1, &hp},
      {"equal magnitudes", 2, &delta},
  };
  for (const Case& c : cases) {
    Signal d{};
    for (float& v : d) {
      v = c.kind == 0 ? 0.0f : c.kind == 1 ? -0.0f : ((rng.Next() & 1) ? -1.0f : 1.0f);
    }
    const auto signAt = [&](int m) { return d[m] < 0.0f ? -1 : 1; };
    {
      Signal dd = d, est{};
      uint32_t idx[3];
      SearchFcb3Pulse(stack_, dd.data(), est.data(), c.hp->data(), idx);
      // Rotation 0, first listed first pulse 0, first candidate 1, first position 2.
      EXPECT_EQ(DecodeThreePulses(idx), PulsesAt({{0, signAt(0)}, {1, signAt(1)}, {2, signAt(2)}}))
          << c.name;
      if (c.kind != 2) {
        for (int k = 0; k < 3; ++k) EXPECT_EQ(idx[k], 0u) << c.name;
      }
    }
    {
      Signal dd = d, r = d;
      if (c.kind == 2) r.fill(0.0f);
      uint32_t idx[3];
      SearchFcb6Pulse(stack_, dd.data(), r.data(), c.hp->data(), idx);
      if (c.kind != 2) {
        // Every pair search returns its first pair, and rotation 0 stays: an amplitude-2 pulse
        // at positions 0, 1 and 2.
        for (int k = 0; k < 3; ++k) EXPECT_EQ(idx[k], 0u) << c.name;
      } else {
        // With an impulse response a pulse on top of an earlier one costs more than a fresh
        // position, so each later pair takes the next free positions of its tracks.
        Amplitudes expected{};
        for (int m = 0; m < 6; ++m) expected[m] = signAt(m);
        EXPECT_EQ(DecodeSixPulses(idx), expected) << c.name;
      }
    }
  }
}

TEST_F(FcbSearchTest, ThreePulseSearchIgnoresTheWorkArrayContents) {
  test::XorShift rng(12);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  for (int trial = 0; trial < 10; ++trial) {
    const Signal hp = RandomHp(rng);
    const Signal d0 = RandomSignal(rng, 100.0);
    uint32_t reference[3];
    {
      Signal d = d0, est{};
      SearchFcb3Pulse(stack_, d.data(), est.data(), hp.data(), reference);
    }
    for (const float fill : {nan, -1.0f, 1e30f, -0.0f}) {
      Signal d = d0, est;
      est.fill(fill);
      uint32_t idx[3];
      SearchFcb3Pulse(stack_, d.data(), est.data(), hp.data(), idx);
      for (int k = 0; k < 3; ++k) EXPECT_EQ(idx[k], reference[k]) << trial << " " << fill;
    }
  }
}

// A target made of six known pulses: with the residual pointing at them, the search finds them
// again, including two pulses stacked on one position. (For any set of pulses, Corr^2 / Ener is
// at most twice the target energy, reached by the planted set itself.)
TEST_F(FcbSearchTest, SixPulseSearchFindsPlantedPulses) {
  const Amplitudes planted[] = {
      PulsesAt({{0, 1}, {12, -1}, {7, 1}, {31, 1}, {20, -1}, {44, -1}}),
      PulsesAt({{3, -1}, {45, 1}, {1, 1}, {40, -1}, {23, 2}}),
      PulsesAt({{9, 2}, {19, -1}, {34, -1}, {5, 1}, {47, 1}}),
      PulsesAt({{15, 1}, {18, 1}, {28, -1}, {37, -1}, {26, 1}, {38, -1}}),
  };
  test::XorShift rng(13);
  for (const Amplitudes& p : planted) {
    for (int trial = 0; trial < 5; ++trial) {
      const Signal hp = RandomHp(rng, 0.5);
      const std::array<double, kN> x = FilteredPulses(p, hp);
      Signal d{}, r{};
      for (int n = 0; n < kN; ++n) {
        double c = 0.0;
        for (int k = 0; n + k < kN; ++k) c += x[n + k] * hp[k];
        d[n] = static_cast<float>(1000.0 * c);
        r[n] = static_cast<float>(700.0 * p[n]);
      }
      uint32_t idx[3];
      SearchFcb6Pulse(stack_, d.data(), r.data(), hp.data(), idx);
      EXPECT_EQ(DecodeSixPulses(idx), p) << trial;
    }
  }
}

// Hand-worked cases with an impulse for hp, where Ener is half the sum of squared amplitudes: a
// fresh pulse adds 0.5 to it, a pulse on top of an earlier one 1.5.
TEST_F(FcbSearchTest, SixPulseSearchChoosesAmongTrackOrdersAndCandidates) {
  struct Case {
    const char* name;
    std::vector<std::pair<int, float>> d, r;  // nonzero entries
    Amplitudes expected;
  };
  const Case cases[] = {
      // Track orders (0 1 2) and (1 2 0) reach Corr 16, Ener 5; (2 0 1) stacks all three pairs
      // on 5, 6 and 7 for Corr 18, Ener 6.
      {"a later track order wins",
       {{3, 1.0f}, {5, -4.0f}, {6, 3.0f}, {7, 2.0f}},
       {},
       PulsesAt({{5, -2}, {6, 2}, {7, 2}})},
      // All three orders reach Corr 16, Ener 5 with different pulses; the first order stays.
      {"tied track orders keep the first",
       {{0, 2.0f}, {1, 1.0f}, {2, -2.0f}, {7, 3.0f}, {8, -4.0f}},
       {},
       PulsesAt({{0, 1}, {3, 1}, {7, 2}, {8, -2}})},
      // The residual ranks five empty positions of track 0 and position 21 (d 0.5, ranked
      // sixth) above 0 and 3, so only one of those can be reached, as the second pulse of a
      // pair, and the first pulse in track 0 goes to 21 (Corr 17.5 instead of 18).
      {"first pulses come from the candidates",
       {{0, -1.0f}, {3, 1.0f}, {1, 4.0f}, {2, 4.0f}, {21, 0.5f}},
       {{6, 100.0f}, {9, 100.0f}, {12, 100.0f}, {15, 100.0f}, {18, 100.0f}, {21, 50.0f}},
       PulsesAt({{0, -1}, {21, 1}, {1, 2}, {2, 2}})},
  };
  Signal delta{};
  delta[0] = 1.0f;
  for (const Case& c : cases) {
    Signal d{}, r{};
    for (const auto& [m, v] : c.d) d[m] = v;
    for (const auto& [m, v] : c.r) r[m] = v;
    uint32_t idx[3];
    SearchFcb6Pulse(stack_, d.data(), r.data(), delta.data(), idx);
    EXPECT_EQ(DecodeSixPulses(idx), c.expected) << c.name;
  }
}

TEST_F(FcbSearchTest, SixPulseSearchPlacesTwoPulsesPerTrackWithTheEstimatedSigns) {
  test::XorShift rng(14);
  for (int trial = 0; trial < 40; ++trial) {
    const Signal hp = RandomHp(rng);
    const Signal d0 = RandomSignal(rng, 1000.0);
    const Signal r0 = RandomSignal(rng, trial % 2 ? 50.0 : 5000.0);
    Signal d = d0, r = r0;
    uint32_t idx[3];
    SearchFcb6Pulse(stack_, d.data(), r.data(), hp.data(), idx);
    double er = 1.0, ed = 1.0;
    for (int n = 0; n < kN; ++n) {
      er += static_cast<double>(r0[n]) * r0[n];
      ed += static_cast<double>(d0[n]) * d0[n];
    }
    const double k = std::sqrt(ed / er);
    const Amplitudes amp = DecodeSixPulses(idx);
    int perTrack[3] = {};
    for (int n = 0; n < kN; ++n) {
      perTrack[n % 3] += std::abs(amp[n]);
      const double s = 2.0 * d0[n] + k * r0[n];
      if (amp[n] != 0) {
        EXPECT_EQ(amp[n] > 0, s >= 0.0) << trial << " " << n;
      }
      EXPECT_EQ(d[n], s < 0.0 ? -d0[n] : d0[n]);
    }
    for (int t = 0; t < 3; ++t) {
      EXPECT_EQ(perTrack[t], 2) << trial;
      EXPECT_LT(idx[t], 512u);
    }
  }
}

// Inputs no real subframe produces still give well-formed indices.
TEST_F(FcbSearchTest, SearchesAcceptAnyNumbers) {
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float big = std::numeric_limits<float>::max();
  const float values[] = {nan, inf, -inf, big, -big, 0.0f, 1e-45f};
  test::XorShift rng(16);
  for (int trial = 0; trial < 200; ++trial) {
    Signal d = RandomSignal(rng, 1000.0), r = RandomSignal(rng, 1000.0), hp = RandomHp(rng);
    for (Signal* x : {&d, &r, &hp}) {
      const int mode = rng.Range(0, 3);  // 0: untouched, 1: a few entries, 2: all, 3: all zero
      for (float& v : *x) {
        if (mode == 3) v = 0.0f;
        if (mode == 2 || (mode == 1 && rng.Range(0, 7) == 0)) v = values[rng.Range(0, 6)];
      }
    }
    Signal d3 = d, e3 = r;
    uint32_t idx[3];
    SearchFcb3Pulse(stack_, d3.data(), e3.data(), hp.data(), idx);
    for (int t = 0; t < 3; ++t) ASSERT_LT(idx[t], 32u) << trial;
    SearchFcb6Pulse(stack_, d.data(), r.data(), hp.data(), idx);
    int perTrack[3] = {};
    const Amplitudes amp = DecodeSixPulses(idx);
    for (int n = 0; n < kN; ++n) perTrack[n % 3] += std::abs(amp[n]);
    for (int t = 0; t < 3; ++t) {
      ASSERT_LT(idx[t], 512u) << trial;
      ASSERT_EQ(perTrack[t], 2) << trial;
    }
  }
}

double Criterion(const Amplitudes& amp, const float* dPrime, const Signal& hp) {
  const double c = DirectCorr(amp, dPrime);
  return c * c / DirectEner(amp, hp);
}

// The deeper six-pulse search: its list starts with the plain search's choice, holds distinct
// six-pulse codes, and its best entry is pair-wise optimal against brute force: for every two
// neighbouring tracks, some pulse of each can be taken out so that no placement of two pulses in
// those tracks (anywhere, with their fixed signs) raises the criterion.
TEST_F(FcbSearchTest, SixPulseCandidatesStartFromThePlainChoiceAndEndPairwiseOptimal) {
  test::XorShift rng(16);
  int refined = 0;
  constexpr int kTrials = 20;
  for (int trial = 0; trial < kTrials; ++trial) {
    const Signal hp = RandomHp(rng);
    const Signal d0 = RandomSignal(rng, 1000.0);
    const Signal r0 = RandomSignal(rng, 500.0);
    Signal d = d0, r = r0;
    uint32_t plain[3];
    SearchFcb6Pulse(stack_, d.data(), r.data(), hp.data(), plain);
    Signal dPrime = d0;
    r = r0;
    uint32_t list[3][3];
    const int count =
        SearchFcb6PulseCandidates(stack_, dPrime.data(), r.data(), hp.data(), list, 3);
    ASSERT_GE(count, 1);
    ASSERT_LE(count, 3);
    for (int t = 0; t < 3; ++t) ASSERT_EQ(list[0][t], plain[t]) << trial;
    int best = 0;
    for (int k = 0; k < count; ++k) {
      for (int j = 0; j < k; ++j) ASSERT_NE(DecodeSixPulses(list[k]), DecodeSixPulses(list[j]));
      if (Criterion(DecodeSixPulses(list[k]), dPrime.data(), hp) >
          Criterion(DecodeSixPulses(list[best]), dPrime.data(), hp)) {
        best = k;
      }
    }
    if (best != 0) ++refined;
    const Amplitudes amp = DecodeSixPulses(list[best]);
    const double criterion = Criterion(amp, dPrime.data(), hp);
    for (int tA = 0; tA < 3; ++tA) {
      const int tB = (tA + 1) % 3;
      std::vector<int> inA, inB;  // the pulses of each track, a doubled one twice
      for (int m = 0; m < kN; ++m) {
        if (m % 3 == tA) inA.insert(inA.end(), std::abs(amp[m]), m);
        if (m % 3 == tB) inB.insert(inB.end(), std::abs(amp[m]), m);
      }
      bool someRemovalIsOptimal = false;
      for (int a : inA) {
        for (int b : inB) {
          Amplitudes rest = amp;
          rest[a] -= amp[a] > 0 ? 1 : -1;
          rest[b] -= amp[b] > 0 ? 1 : -1;
          bool improvable = false;
          for (int i = tA; i < kN && !improvable; i += 3) {
            for (int j = tB; j < kN && !improvable; j += 3) {
              Amplitudes trial2 = rest;
              trial2[i] += dPrime[i] == d0[i] ? 1 : -1;
              trial2[j] += dPrime[j] == d0[j] ? 1 : -1;
              improvable = Criterion(trial2, dPrime.data(), hp) > criterion * (1.0 + 1e-6);
            }
          }
          if (!improvable) someRemovalIsOptimal = true;
        }
      }
      EXPECT_TRUE(someRemovalIsOptimal) << "trial " << trial << " tracks " << tA << " " << tB;
    }
  }
  EXPECT_GT(refined, 0);
}

// The deeper three-pulse search: the plain choice first, then distinct codes in decreasing order
// of the criterion.
TEST_F(FcbSearchTest, ThreePulseCandidatesStartFromThePlainChoiceThenRank) {
  test::XorShift rng(17);
  for (int trial = 0; trial < 30; ++trial) {
    const Signal hp = RandomHp(rng);
    const Signal d0 = RandomSignal(rng, 1000.0);
    Signal d = d0, est{};
    uint32_t plain[3];
    SearchFcb3Pulse(stack_, d.data(), est.data(), hp.data(), plain);
    d = d0;
    uint32_t list[8][3];
    const int count = SearchFcb3PulseCandidates(stack_, d.data(), est.data(), hp.data(), list, 8);
    ASSERT_GE(count, 2);
    ASSERT_LE(count, 8);
    for (int t = 0; t < 3; ++t) ASSERT_EQ(list[0][t], plain[t]) << trial;
    double previous = Criterion(DecodeThreePulses(list[0]), d.data(), hp);
    for (int k = 1; k < count; ++k) {
      for (int j = 0; j < k; ++j) ASSERT_NE(DecodeThreePulses(list[k]), DecodeThreePulses(list[j]));
      const double c = Criterion(DecodeThreePulses(list[k]), d.data(), hp);
      EXPECT_LE(c, previous * (1.0 + 1e-6)) << trial << " " << k;
      previous = c;
    }
  }
}

// Each search takes its workspace below the caller's top, writes nothing above it and nothing
// beyond the workspace, and gives it all back.
TEST_F(FcbSearchTest, SearchesStayInsideTheirWorkspace) {
  test::XorShift rng(15);
  const Signal hp = RandomHp(rng);
  for (int flavor = 0; flavor < 2; ++flavor) {
    const float canary = 12345.0f;
    std::fill(std::begin(area_.data), std::end(area_.data), canary);
    ScratchAlloc(stack_, 200);  // a caller's block above the search
    float* entryTop = stack_.top;
    Signal d = RandomSignal(rng, 100.0), r = RandomSignal(rng, 100.0);
    uint32_t idx[3];
    if (flavor == 0) {
      SearchFcb3Pulse(stack_, d.data(), r.data(), hp.data(), idx);
    } else {
      SearchFcb6Pulse(stack_, d.data(), r.data(), hp.data(), idx);
    }
    EXPECT_EQ(stack_.top, entryTop);
    for (float* p = area_.data; p < area_.data + kScratchAreaFloats; ++p) {
      const int32_t taken = kFcbWorkspaceFloats + (flavor == 0 ? kPairSumFloats : 0);
      const bool inWorkspace = p >= entryTop - taken && p < entryTop;
      if (!inWorkspace) {
        ASSERT_EQ(*p, canary) << flavor << " " << (p - area_.data);
      }
    }
    ScratchRelease(stack_, 200);
  }
}

}  // namespace
