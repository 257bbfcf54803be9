// Every tier of the kernels (the portable reference, SSE2 and AVX where the build and the processor
// have them) against plain loops of their definitions written out here: every output must be the
// same float, bit for bit, since the bitstream depends on it. Inputs span a wide dynamic range and
// include signed zeros, so a sum whose terms are added in another order gives other bits; lengths
// cover odd counts and the shortest cases, where a wide tier hands its last outputs to a narrower
// one.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include "codebook/fcb_search_primitives.h"
#include "codebook/pulse_codebook.h"
#include "encoder/adaptive_codebook_search.h"
#include "encoder/lp_analysis.h"
#include "encoder/lpc_to_lsp.h"
#include "encoder/open_loop_pitch.h"
#include "kernel/adaptive_codebook.h"
#include "kernel/gain_decoder.h"
#include "kernel/gain_table.h"
#include "kernel/kernel_table.h"
#include "kernel/lp_filters.h"
#include "scratch_fixture.h"
#include "test_support.h"

namespace {

using namespace lowvox;

using KernelExactness = test::ScratchTest;

// Values below 2 mixed with +-2^30 and signed zeros. The products of the large values, +-2^60,
// are exact in double but absorb the small ones, and they cancel each other often, so a term
// added out of turn changes the rounded float result.
std::vector<float> Signal(test::XorShift& rng, int32_t n) {
  std::vector<float> v(static_cast<size_t>(n));
  for (float& x : v) {
    const int32_t kind = rng.Range(0, 19);
    if (kind == 0) {
      x = 0.0f;
    } else if (kind == 1) {
      x = -0.0f;
    } else if (kind < 8) {
      x = static_cast<float>((rng.Range(0, 1) ? 1 : -1) * 1073741824.0);
    } else {
      x = static_cast<float>(2.0 * rng.Uniform());
    }
  }
  return v;
}

// A stable order-10 filter: reflection coefficients below 0.95 in magnitude.
std::vector<float> Filter(test::XorShift& rng) {
  std::vector<double> a = {1.0};
  for (int m = 1; m <= 10; ++m) {
    const double k = 0.95 * rng.Uniform();
    std::vector<double> next(a);
    next.push_back(0.0);
    for (int j = 1; j <= m; ++j) next[j] = a.size() > static_cast<size_t>(j) ? a[j] : 0.0;
    for (int j = 1; j < m; ++j) next[j] += k * a[m - j];
    next[m] = k;
    a = next;
  }
  return std::vector<float>(a.begin(), a.end());
}

// An order-10 filter with one coefficient of +-1 and others of +-2^-30 or zero: its outputs grow
// no faster than the sums of its inputs, and from the generator's +-2^30 its products cancel
// while the small ones are absorbed, so that a term out of turn shows in a recurrence too.
std::vector<float> SparseFilter(test::XorShift& rng) {
  std::vector<float> a(11, 0.0f);
  a[0] = 1.0f;
  for (int k = 1; k <= 10; ++k) {
    if (rng.Range(0, 1) == 1) a[k] = (rng.Range(0, 1) ? 1.0f : -1.0f) * 0x1p-30f;
  }
  a[rng.Range(1, 10)] = rng.Range(0, 1) ? 1.0f : -1.0f;
  return a;
}

// Runs a check on every kernel table this build has and the processor runs, each from the same
// random inputs.
template <typename Check>
void ForEachTier(Check check) {
  const KernelTable* tables[3];
  const int32_t count = RunnableKernelTables(tables);
  for (int32_t t = 0; t < count; ++t) {
    SCOPED_TRACE(tables[t]->name);
    check(*tables[t]);
  }
}

TEST(KernelTables, TheLoadedTableIsTheWidestTheProcessorRuns) {
  const KernelTable* tables[3];
  const int32_t count = RunnableKernelTables(tables);
  ASSERT_GE(count, 1);
  EXPECT_EQ(tables[0], &kReferenceKernels);
  EXPECT_EQ(&Kernels(), tables[count - 1]);
}

void ExpectSameBits(const float* got, const float* want, int32_t n, const char* what, int trial) {
  for (int32_t i = 0; i < n; ++i) {
    ASSERT_EQ(std::bit_cast<uint32_t>(got[i]), std::bit_cast<uint32_t>(want[i]))
        << what << " trial " << trial << " index " << i << ": " << got[i] << " vs " << want[i];
  }
}

// Plain all-pole recurrence from mem (oldest first).
std::vector<float> PlainSynthesis(const float* a, const float* x, int32_t n, const float* mem) {
  std::vector<float> w(mem, mem + 10);
  for (int32_t t = 0; t < n; ++t) {
    double s = x[t];
    for (int32_t j = 1; j <= 10; ++j) s -= static_cast<double>(a[j]) * w[10 + t - j];
    w.push_back(static_cast<float>(s));
  }
  return w;  // the 10 memory values, then the n outputs
}

TEST_F(KernelExactness, SynthesisFilterAndItsLanesMatchThePlainRecurrence) {
  ForEachTier([&](const KernelTable& kernels) {
    test::XorShift rng(101);
    for (int trial = 0; trial < 60; ++trial) {
      // Every third call also forms an adaptive vector in the lanes' loop; some of the others run
      // past 64 steps, where a tier may go over to another form of its loop.
      const bool withSide = trial % 3 == 0;
      const int32_t n = trial % 6 == 0                ? rng.Range(1, 9)
                        : trial % 5 == 4 && !withSide ? rng.Range(65, 200)
                                                      : rng.Range(10, 60);
      const int32_t count = 1 + trial % 4;
      std::vector<std::vector<float>> a(4), x(4), mem(4), y(4), want(4);
      FilterLane lanes[4];
      for (int32_t l = 0; l < count; ++l) {
        a[l] = Filter(rng);
        x[l] = Signal(rng, n);
        mem[l] = Signal(rng, 10);
        want[l] = PlainSynthesis(a[l].data(), x[l].data(), n, mem[l].data());
        y[l] = x[l];  // in place, as the coder uses it
        lanes[l] = {a[l].data(), y[l].data(), y[l].data(), mem[l].data()};
      }
      const int32_t update = trial % 2;
      // The adaptive vector's lags from 1 up: the shortest feed side outputs into later ones.
      const int32_t t0 = 1 + trial % 40, frac = trial % 3 - 1;
      std::vector<float> exc = Signal(rng, 154 + 64);
      std::vector<float> wantExc = exc;
      if (count == 1 && (trial % 8 == 0 || n > 64)) {
        kernels.synthesis10(a[0].data(), y[0].data(), y[0].data(), n, mem[0].data(), update,
                            nullptr, nullptr, nullptr, false, nullptr);
      } else if (withSide) {
        float taps[20];
        float* next = exc.data() + 154;
        const int32_t offset = AdaptiveVectorTaps(t0, frac, taps);
        const bool pairs = n % 2 == 0 && OutputsMayBePaired(next, next + offset, 20);
        kernels.synthesisLanes(lanes, count, n, update, next + offset, next, taps, pairs);
        BuildAdaptiveVector(wantExc.data() + 154, t0, frac, n);
      } else {
        kernels.synthesisLanes(lanes, count, n, update, nullptr, nullptr, nullptr, false);
      }
      ExpectSameBits(exc.data(), wantExc.data(), 154 + 64, "adaptive vector", trial);
      for (int32_t l = 0; l < count; ++l) {
        ExpectSameBits(y[l].data(), want[l].data() + 10, n, "outputs", trial);
        // With update the memory holds the 10 newest values of memory-then-outputs.
        const float* newest = update ? want[l].data() + n : want[l].data();
        ExpectSameBits(mem[l].data(), newest, 10, "memory", trial);
      }
    }
  });
}

TEST(KernelExactnessPlain, SynthesisWithTheNextAdaptiveVectorMatchesBothDoneApart) {
  ForEachTier([&](const KernelTable& kernels) {
    test::XorShift rng(808);
    for (int trial = 0; trial < 40; ++trial) {
      const std::vector<float> a = Filter(rng);
      const int32_t n = trial % 7 == 0 ? rng.Range(1, 47) : 48;
      const std::vector<float> x = Signal(rng, n);
      std::vector<float> mem = Signal(rng, 10);
      // Lags from 1 up: below about 21 the side outputs feed later side outputs.
      const int32_t t0 = trial < 20 ? 1 + trial : rng.Range(18, 143);
      const int32_t frac = trial % 3 - 1;
      std::vector<float> exc = Signal(rng, 154 + 48 + 16);
      std::vector<float> wantExc = exc;
      float* next = exc.data() + 154;
      float taps[20];
      const int32_t offset = AdaptiveVectorTaps(t0, frac, taps);
      std::vector<float> y(static_cast<size_t>(n));
      std::vector<float> wantMem = mem;
      const bool pairs = n % 2 == 0 && OutputsMayBePaired(next, next + offset, 20);
      kernels.synthesis10(a.data(), x.data(), y.data(), n, mem.data(), 1, next + offset, next, taps,
                          pairs, nullptr);

      const std::vector<float> want = PlainSynthesis(a.data(), x.data(), n, wantMem.data());
      ExpectSameBits(y.data(), want.data() + 10, n, "synthesis", trial);
      ExpectSameBits(mem.data(), want.data() + n, 10, "memory", trial);
      // BuildAdaptiveVector is itself checked against the plain interpolation below.
      BuildAdaptiveVector(wantExc.data() + 154, t0, frac, n);
      ExpectSameBits(exc.data(), wantExc.data(), 154 + 48 + 16, "adaptive vector", trial);
    }
  });
}

// The decoder's output stage in one loop: synthesis, then the second-order section on each output
// as it is formed, alone and with the next adaptive vector's sums beside it.
TEST(KernelExactnessPlain, SynthesisWithItsOutputSectionMatchesBothDoneApart) {
  ForEachTier([&](const KernelTable& kernels) {
    test::XorShift rng(909);
    const float sectionA[3] = {1.0f, 1.9330735f, -0.935892f};
    const float sectionB[3] = {0.9398058f, -1.8795834f, 0.9398058f};
    for (int trial = 0; trial < 40; ++trial) {
      // Every third filter is A(z) = 1, which hands its input to the section unchanged: inputs
      // with full mantissas over a wide range of exponents.
      std::vector<float> a = Filter(rng);
      if (trial % 3 == 0) std::fill(a.begin() + 1, a.end(), 0.0f);
      const int32_t n = trial % 7 == 0 ? rng.Range(1, 47) : 48;
      std::vector<float> x = Signal(rng, n);
      for (float& v : x)
        v = static_cast<float>(rng.Uniform() * std::ldexp(1.0, rng.Range(-20, 30)));
      std::vector<float> mem = Signal(rng, 10);
      const std::vector<float> hpStart = Signal(rng, 4);
      float xmem[2] = {hpStart[0], hpStart[1]}, ymem[2] = {hpStart[2], hpStart[3]};
      const SecondOrderSection section = {sectionA, sectionB, xmem, ymem};
      std::vector<float> y = x;  // in place, as the decoder's last subframe runs
      std::vector<float> exc = Signal(rng, 154 + 48 + 16);
      std::vector<float> wantExc = exc;
      const int32_t t0 = rng.Range(1, 143);
      const int32_t frac = trial % 3 - 1;
      const std::vector<float> wantMem = mem;
      if (trial % 2 == 0) {
        kernels.synthesis10(a.data(), y.data(), y.data(), n, mem.data(), 1, nullptr, nullptr,
                            nullptr, false, &section);
      } else {
        float taps[20];
        float* next = exc.data() + 154;
        const int32_t offset = AdaptiveVectorTaps(t0, frac, taps);
        const bool pairs = n % 2 == 0 && OutputsMayBePaired(next, next + offset, 20);
        kernels.synthesis10(a.data(), x.data(), y.data(), n, mem.data(), 1, next + offset, next,
                            taps, pairs, &section);
        BuildAdaptiveVector(wantExc.data() + 154, t0, frac, n);
      }

      std::vector<float> want = PlainSynthesis(a.data(), x.data(), n, wantMem.data());
      ExpectSameBits(mem.data(), want.data() + n, 10, "memory", trial);
      float wantX[2] = {hpStart[0], hpStart[1]}, wantY[2] = {hpStart[2], hpStart[3]};
      SecondOrderFilter(want.data() + 10, n, sectionA, sectionB, wantX, wantY);
      ExpectSameBits(y.data(), want.data() + 10, n, "section outputs", trial);
      ExpectSameBits(xmem, wantX, 2, "section input memory", trial);
      ExpectSameBits(ymem, wantY, 2, "section output memory", trial);
      ExpectSameBits(exc.data(), wantExc.data(), 154 + 48 + 16, "adaptive vector", trial);
    }
  });
}

TEST(KernelExactnessPlain, TwoTrackEnergiesMatchTheOneTrackSums) {
  ForEachTier([&](const KernelTable& kernels) {
    test::XorShift rng(1010);
    for (int trial = 0; trial < 600; ++trial) {
      const std::vector<float> hp = Signal(rng, 48);
      const std::vector<float> filteredSum = Signal(rng, 48);
      const std::vector<float> halfEnergy = Signal(rng, 48);
      std::vector<float> sign(48);
      for (float& v : sign) v = rng.Range(0, 1) ? 1.0f : -1.0f;
      const int32_t tA = trial % 3, tB = (tA + 1) % 3;
      float wantA[16], wantB[16], gotA[16], gotB[16];
      for (int32_t q = 0; q < 16; ++q) {
        for (const auto& [t, want] : {std::pair{tA, wantA}, std::pair{tB, wantB}}) {
          const int32_t m = 3 * q + t;
          double corr = 0.0;
          for (int32_t k = 0; k < 48 - m; ++k)
            corr += static_cast<double>(filteredSum[m + k]) * hp[k];
          want[q] = static_cast<float>(halfEnergy[16 * t + q] + sign[m] * corr);
        }
      }
      kernels.twoTrackEnergies(hp.data(), filteredSum.data(), tA, tB, sign.data(),
                               halfEnergy.data(), gotA, gotB);
      ExpectSameBits(gotA, wantA, 16, "first track", trial);
      ExpectSameBits(gotB, wantB, 16, "second track", trial);
    }
  });
}

// Code vectors added up in float four at a time against the plain double-precision additions of
// each pulse's shape, in pulse order, rounded to float after every pulse.
TEST(KernelExactnessPlain, CodeVectorsMatchTheirPulseByPulseSums) {
  ForEachTier([&](const KernelTable& kernels) {
    test::XorShift rng(1111);
    for (int trial = 0; trial < 200; ++trial) {
      std::vector<float> shape = Signal(rng, 48);
      if (trial % 2) {  // full mantissas over a wide range of exponents
        for (float& v : shape)
          v = static_cast<float>(rng.Uniform() * std::ldexp(1.0, rng.Range(-30, 30)));
      }
      const bool six = trial % 3 != 0;
      uint32_t indices[3];
      std::vector<std::pair<int32_t, bool>> pulses;  // position, negative
      for (int32_t k = 0; k < 3; ++k) {
        indices[k] = static_cast<uint32_t>(rng.Range(0, six ? 511 : 31));
        if (six) {
          const int32_t q2 = static_cast<int32_t>(indices[k] & 15u);
          const int32_t q1 = static_cast<int32_t>((indices[k] >> 4) & 15u);
          const bool negative = (indices[k] & 0x100u) != 0;
          pulses.push_back({3 * q1 + k, negative});
          pulses.push_back({3 * q2 + k, q2 >= q1 ? negative : !negative});
        } else {
          pulses.push_back(
              {3 * static_cast<int32_t>(indices[k] & 15u) + k, (indices[k] & 16u) != 0});
        }
      }
      std::vector<float> want(48, 0.0f), got(48);
      for (const auto& [m, negative] : pulses) {
        for (int32_t n = m; n < 48; ++n) {
          const double v = static_cast<double>(want[n]);
          want[n] = static_cast<float>(negative ? v - shape[n - m] : v + shape[n - m]);
        }
      }
      if (six) {
        BuildCodeVector6Pulse(indices, shape.data(), got.data());
      } else {
        BuildCodeVector3Pulse(indices, shape.data(), got.data());
      }
      ExpectSameBits(got.data(), want.data(), 48, "code vector", trial);
      std::fill(got.begin(), got.end(), 0.0f);
      for (const auto& [m, negative] : pulses)
        kernels.placePulse(got.data(), shape.data(), m, negative, m);
      ExpectSameBits(got.data(), want.data(), 48, "placed pulses", trial);
    }
  });
}

// The pair search's rule written out: every first pulse among the candidates, every second pulse,
// in increasing order, the criterion's sums in the order (corr + d'[i]) + d'[j] and
// ((ener + energyA[u]) + energyB[v]) + pairCorr[u][v].
struct PairResult {
  float corr, ener;
  int32_t i, j;
};
PairResult PlainPairSearch(int32_t tA, float corr, float ener, const std::vector<float>& dPrime,
                           const std::vector<float>& est, const std::vector<float>& energyA,
                           const std::vector<float>& energyB, const std::vector<float>& pairCorr) {
  const int32_t tB = (tA + 1) % 3;
  double bestCorr2 = -1.0, bestEner = 1.0, bestCorr = 0.0;
  PairResult r{corr, ener, tA, tB};
  bool found = false;
  for (int32_t u = 0; u < 16; ++u) {
    const int32_t i = 3 * u + tA;
    if (!(est[i] < 0.0f)) continue;
    for (int32_t v = 0; v < 16; ++v) {
      const int32_t j = 3 * v + tB;
      const double c = (static_cast<double>(corr) + dPrime[i]) + dPrime[j];
      const double e =
          ((static_cast<double>(ener) + energyA[u]) + energyB[v]) + pairCorr[256 * tA + 16 * u + v];
      if (c * c * bestEner - e * bestCorr2 > 0.0) {
        bestCorr2 = c * c;
        bestEner = e;
        bestCorr = c;
        r.i = i;
        r.j = j;
        found = true;
      }
    }
  }
  if (found) {
    r.corr = static_cast<float>(bestCorr);
    r.ener = static_cast<float>(bestEner);
  }
  return r;
}

// The pair search (four second pulses tested at a time, or the winner found without the series
// and then shown to be it, in the AVX tier) against the one-by-one rule, on values from a few
// levels (many equal criteria, where the earlier pair must stay), on wide-range values (long runs
// of new winners, and sums whose order shows in their bits) and on values a few units of double
// precision apart (criteria too close for float to order, where the rounded comparison decides).
TEST(KernelExactnessPlain, PairSearchFourAtATimeMatchesTheSequentialSearch) {
  ForEachTier([&](const KernelTable& kernels) {
    test::XorShift rng(1212);
    for (int trial = 0; trial < 450; ++trial) {
      const bool levels = trial % 2 == 0 && trial < 300;
      const bool close = trial >= 300;
      // The energy terms are sums of few values, exact in double unless their exponents lie far
      // apart: besides +-2^30 and zeros they take full mantissas over a wide range of exponents,
      // so that large terms cancel and leave small ones whose rounding shows.
      auto values = [&](int32_t n, double scale) {
        std::vector<float> v = Signal(rng, n);
        for (float& x : v) {
          if (close) {
            x = static_cast<float>(scale * (1.0 + rng.Range(-2, 2) * std::ldexp(1.0, -23)));
          } else if (levels) {
            x = static_cast<float>(rng.Range(1, 4) * scale);
          } else if (std::fabs(x) < 4.0f && rng.Range(0, 1)) {
            x = static_cast<float>((rng.Uniform() - 0.5) * std::ldexp(1.0, rng.Range(-24, 24)));
          }
        }
        return v;
      };
      const std::vector<float> dPrime = values(48, 1.0), energyA = values(16, 4.0),
                               energyB = values(16, 4.0);
      std::vector<float> est(48), pairCorr = values(3 * 256, 0.5);
      if (levels) {
        for (float& v : pairCorr) v = static_cast<float>(rng.Range(-1, 1));
      }
      for (float& v : est) v = rng.Range(0, 2) == 0 ? -1.0f : 1.0f;
      const int32_t tA = trial % 3;
      const std::vector<float> start = values(2, 3.0);
      const float corr0 = trial % 4 < 2 ? 0.0f : start[0], ener0 = trial % 4 < 2 ? 0.0f : start[1];
      const PairResult want =
          PlainPairSearch(tA, corr0, ener0, dPrime, est, energyA, energyB, pairCorr);
      float corr = corr0, ener = ener0;
      int32_t i = -1, j = -1;
      kernels.searchPulsePair(tA, corr, ener, i, j, dPrime.data(), est.data(), energyA.data(),
                              energyB.data(), pairCorr.data());
      ASSERT_EQ(i, want.i) << trial;
      ASSERT_EQ(j, want.j) << trial;
      ExpectSameBits(&corr, &want.corr, 1, "corr", trial);
      ExpectSameBits(&ener, &want.ener, 1, "ener", trial);
    }
  });
}

TEST(KernelExactnessPlain, FirFiltersAndCorrelationsMatchTheirSums) {
  ForEachTier([&](const KernelTable& kernels) {
    test::XorShift rng(202);
    for (int trial = 0; trial < 40; ++trial) {
      const int32_t n = trial < 4 ? trial + 1 : rng.Range(1, 64);
      const std::vector<float> a = Filter(rng);
      const std::vector<float> input = Signal(rng, n + 10);
      const float* x = input.data() + 10;
      const std::vector<float> h = Signal(rng, n);
      std::vector<float> got(static_cast<size_t>(n)), want(static_cast<size_t>(n));

      // A stable filter, and coefficients of the wide-range generator, whose products cancel and
      // leave sums that round differently when their terms come in another order.
      test::XorShift wideRng(2020 + trial);
      std::vector<float> wide = Signal(wideRng, 11);
      wide[0] = 1.0f;
      const std::vector<float>* coefficientSets[] = {&a, &wide};
      for (const std::vector<float>* coefficients : coefficientSets) {
        const float* c = coefficients->data();
        kernels.analysisFilter10(c, x, got.data(), 0, n);
        for (int32_t t = 0; t < n; ++t) {
          double s = x[t];
          for (int32_t i = 1; i <= 10; ++i) s += static_cast<double>(c[i]) * x[t - i];
          want[t] = static_cast<float>(s);
        }
        ExpectSameBits(got.data(), want.data(), n, "AnalysisFilter", trial);
      }

      kernels.convolve(x, h.data(), got.data(), 0, n);
      for (int32_t t = 0; t < n; ++t) {
        double s = 0.0;
        for (int32_t i = 0; i <= t; ++i) s += static_cast<double>(x[i]) * h[t - i];
        want[t] = static_cast<float>(s);
      }
      ExpectSameBits(got.data(), want.data(), n, "Convolve", trial);

      kernels.backwardCorrelate(x, got.data(), h.data(), 0, n);
      for (int32_t t = 0; t < n; ++t) {
        double s = 0.0;
        for (int32_t k = 0; k < n - t; ++k) s += static_cast<double>(x[t + k]) * h[k];
        want[t] = static_cast<float>(s);
      }
      ExpectSameBits(got.data(), want.data(), n, "BackwardCorrelate", trial);
    }
  });
}

// The network layers' products: rows and inputs of the enhancer's layers (64 x 20, 192 x 64,
// 192 x 64, 32 x 64, 12 x 32) and odd counts around the tiers' blocks of 4, 8 and 16 rows and 4
// inputs, with and without the bias, from row 0 and from a later row.
TEST(KernelExactnessPlain, LayerProductsMatchTheirRowSums) {
  struct Shape {
    int32_t rows, inputs;
  };
  const Shape shapes[] = {{64, 20}, {192, 64}, {32, 64}, {12, 32}, {1, 1},  {3, 5},   {4, 4},
                          {5, 3},   {7, 9},    {8, 1},   {9, 6},   {17, 7}, {31, 67}, {20, 2}};
  ForEachTier([&](const KernelTable& kernels) {
    test::XorShift rng(1111);
    int trial = 0;
    for (const Shape& shape : shapes) {
      for (int32_t variant = 0; variant < 4; ++variant, ++trial) {
        const int32_t rows = shape.rows, inputs = shape.inputs;
        const bool withBias = variant % 2 == 0;
        const int32_t from = variant < 2 ? 0 : rng.Range(0, rows - 1);
        const std::vector<float> w = Signal(rng, rows * inputs);
        const std::vector<float> bias = Signal(rng, rows);
        const std::vector<float> in = Signal(rng, inputs);
        // Rows before `from` keep what they held.
        std::vector<double> got(static_cast<size_t>(rows), 1.25), want(got);
        for (int32_t i = from; i < rows; ++i) {
          double s = withBias ? static_cast<double>(bias[i]) : 0.0;
          for (int32_t j = 0; j < inputs; ++j) {
            s += static_cast<double>(w[static_cast<size_t>(i * inputs + j)]) * in[j];
          }
          want[i] = s;
        }
        kernels.matrixVector(w.data(), withBias ? bias.data() : nullptr, in.data(), inputs, rows,
                             from, got.data());
        for (int32_t i = 0; i < rows; ++i) {
          ASSERT_EQ(std::bit_cast<uint64_t>(got[i]), std::bit_cast<uint64_t>(want[i]))
              << rows << " x " << inputs << " from " << from << (withBias ? " with" : " without")
              << " bias, trial " << trial << " row " << i << ": " << got[i] << " vs " << want[i];
        }
      }
    }
  });
}

TEST_F(KernelExactness, AutocorrelationMatchesItsSums) {
  ForEachTier([&](const KernelTable& kernels) {
    test::XorShift rng(303);
    for (int trial = 0; trial < 20; ++trial) {
      const int32_t length = trial < 3 ? 9 + trial : rng.Range(12, 240);
      // Orders past 10 as well: a tier's blocks of lags may end inside the order or past it.
      const int32_t order = 1 + trial % 16;
      const std::vector<float> x = Signal(rng, length);
      const std::vector<float> window = Signal(rng, length);
      std::vector<float> r(static_cast<size_t>(order) + 1), want(r.size());
      WindowedAutocorrelation(stack_, x.data(), r.data(), order, length, window.data());
      std::vector<float> y(static_cast<size_t>(length));
      for (int32_t n = 0; n < length; ++n) {
        y[n] = static_cast<float>(static_cast<double>(window[n]) * x[n]);
      }
      for (int32_t k = 0; k <= order; ++k) {
        double s = 0.0;
        for (int32_t n = 0; n < length - k; ++n) s += static_cast<double>(y[n]) * y[n + k];
        want[k] = static_cast<float>(s);
      }
      std::vector<float> lags(r.size());
      kernels.autocorrelate(y.data(), length, 0, order, lags.data());
      ExpectSameBits(lags.data(), want.data(), order + 1, "Autocorrelate", trial);
      if (std::bit_cast<int32_t>(want[0]) < std::bit_cast<int32_t>(1.0f)) want[0] = 1.0f;
      ExpectSameBits(r.data(), want.data(), order + 1, "WindowedAutocorrelation", trial);
    }
  });
}

TEST(KernelExactnessPlain, PitchInterpolationMatchesItsSumsAlsoForShortLags) {
  ForEachTier([&](const KernelTable& kernels) {
    test::XorShift rng(404);
    for (int trial = 0; trial < 48; ++trial) {
      // Lags from 1 up: below about 21 the newest outputs are inputs of the following ones.
      const int32_t t0 = trial < 24 ? 1 + trial : rng.Range(18, 143);
      const int32_t frac = trial % 3 - 1;
      const int32_t n = trial % 5 == 0 ? rng.Range(1, 47) : 48;
      std::vector<float> got = Signal(rng, 154 + 48 + 16);  // reads reach 10 past the outputs
      std::vector<float> want = got, built = got;
      BuildAdaptiveVector(built.data() + 154, t0, frac, n);
      float taps[20];
      float* out = got.data() + 154;
      const float* in = out + AdaptiveVectorTaps(t0, frac, taps);
      kernels.interpolate20(in, out, taps, 0, n, OutputsMayBePaired(out, in, 20));
      // The plain interpolation, output by output, so later outputs see earlier ones.
      float* e = want.data() + 154;
      const float* c = kPitchInterpolationFilter;
      for (int32_t j = 0; j < n; ++j) {
        double s = 0.0;
        const float* x0 = e - t0;
        if (frac == 0) {
          for (int32_t k = 0; k < 20; ++k) s += static_cast<double>(x0[j - 9 + k]) * c[2 * k];
        } else if (frac < 0) {  // phase +1
          for (int32_t k = 0; k < 20; ++k) s += static_cast<double>(x0[j - 9 + k]) * c[2 * k + 1];
        } else {  // phase -1
          for (int32_t k = 0; k < 20; ++k) s += static_cast<double>(x0[j - 10 + k]) * c[39 - 2 * k];
        }
        e[j] = static_cast<float>(s);
      }
      ExpectSameBits(got.data(), want.data(), 154 + 48 + 16, "interpolation", trial);
      ExpectSameBits(built.data(), want.data(), 154 + 48 + 16, "BuildAdaptiveVector", trial);
    }
  });
}

TEST(KernelExactnessPlain, OpenLoopPitchAndPitchCorrelationsMatchTheirSums) {
  ForEachTier([&](const KernelTable& kernels) {
    test::XorShift rng(505);
    for (int trial = 0; trial < 12; ++trial) {
      const std::vector<float> buffer = Signal(rng, 143 + 144);
      const float* sw = buffer.data() + 143;
      const int32_t high[3] = {143, 79, 39}, low[3] = {80, 40, 20};
      for (int32_t section = 0; section < 3; ++section) {
        float norm = 0.0f;
        const int32_t lag = OpenLoopPitchSection(sw, 144, high[section], low[section], norm);
        float best = -3.4e38f;
        int32_t wantLag = high[section];
        for (int32_t k = high[section]; k >= low[section]; --k) {
          double s = 0.0;
          for (int32_t n = 0; n < 144; ++n) s += static_cast<double>(sw[n]) * sw[n - k];
          if (static_cast<float>(s) > best) {
            best = static_cast<float>(s);
            wantLag = k;
          }
        }
        double e = 0.01;
        for (int32_t n = 0; n < 144; ++n)
          e += static_cast<double>(sw[n - wantLag]) * sw[n - wantLag];
        const float wantNorm =
            static_cast<float>(static_cast<double>(best) * InverseSqrt(static_cast<float>(e)));
        ASSERT_EQ(lag, wantLag) << trial << " " << section;
        ExpectSameBits(&norm, &wantNorm, 1, "normalized correlation", trial);
        // The lags' sums in blocks of up to 64, as the search forms them.
        for (int32_t top = high[section]; top >= low[section]; top -= 64) {
          const int32_t count = std::min(top - low[section] + 1, 64);
          double sums[64];
          kernels.correlateLags(sw, 144, top, 0, count, sums);
          for (int32_t j = 0; j < count; ++j) {
            double s = 0.0;
            for (int32_t n = 0; n < 144; ++n) s += static_cast<double>(sw[n]) * sw[n - top + j];
            ASSERT_EQ(std::bit_cast<uint64_t>(sums[j]), std::bit_cast<uint64_t>(s))
                << "correlateLags trial " << trial << " lag " << top - j;
          }
        }
      }

      // The pitch search's correlations: each lag's filtered excitation by direct convolution.
      const std::vector<float> excBuffer = Signal(rng, 160 + 48);
      const float* exc = excBuffer.data() + 160;
      const std::vector<float> x = Signal(rng, 48);
      std::vector<float> h = Signal(rng, 48);
      h[0] = 1.0f;
      const int32_t lagLow = rng.Range(16, 130);
      const int32_t lagHigh = lagLow + rng.Range(0, 17);  // odd and even lag counts
      float corr[18];
      // The first lag's filtered vector by direct convolution, the later ones by the recursion.
      std::vector<float> first(48);
      for (int32_t t = 0; t < 48; ++t) {
        double s = 0.0;
        for (int32_t i = 0; i <= t; ++i) s += static_cast<double>(exc[i - lagLow]) * h[t - i];
        first[t] = static_cast<float>(s);
      }
      std::vector<float> work = first;
      kernels.normalizedCorrelation(exc, x.data(), h.data(), lagLow, lagLow, lagHigh, work.data(),
                                    corr);
      std::vector<float> y(48);
      for (int32_t k = lagLow; k <= lagHigh; ++k) {
        if (k == lagLow) {
          y = first;
        } else {
          for (int32_t n = 47; n >= 1; --n) {
            y[n] = static_cast<float>(y[n - 1] + static_cast<double>(exc[-k]) * h[n]);
          }
          y[0] = exc[-k];
        }
        double num = 0.0, den = 0.01;
        for (int32_t n = 0; n < 48; ++n) {
          num += static_cast<double>(x[n]) * y[n];
          den += static_cast<double>(y[n]) * y[n];
        }
        const float want =
            static_cast<float>(static_cast<float>(num) * InverseSqrt(static_cast<float>(den)));
        ExpectSameBits(&corr[k - lagLow], &want, 1, "NormalizedCorrelation", trial);
      }
    }
  });
}

TEST(KernelExactnessPlain, InverseSqrtStartsFromTheLibraryExponent) {
  test::XorShift rng(707);
  std::vector<double> values = {1.0, 0.5, 2.0, 3.0, 0.01, 1e-310, 4.9e-324, 1.7e308, 0.0, -4.0};
  for (int i = 0; i < 200; ++i)
    values.push_back(std::ldexp(1.0 + rng.Uniform(), rng.Range(-1074, 1023)));
  for (const double x : values) {
    int ex = 0;
    std::frexp(x, &ex);
    const int half = ex >= 0 ? ex / 2 : -((-ex + 1) / 2);
    double want = std::ldexp(1.0, -half);
    for (int i = 0; i < 5; ++i) want = want * (1.5 - 0.5 * x * want * want);
    const double got = InverseSqrt(x);
    ASSERT_EQ(std::bit_cast<uint64_t>(got), std::bit_cast<uint64_t>(want)) << x;
  }
  // The two-lane forms against the one-lane form, normal and special values mixed.
  ForEachTier([&](const KernelTable& kernels) {
    for (size_t i = 0; i + 1 < values.size(); ++i) {
      double y0 = 0.0, y1 = 0.0;
      kernels.inverseSqrtPair(values[i], values[i + 1], y0, y1);
      ASSERT_EQ(std::bit_cast<uint64_t>(y0), std::bit_cast<uint64_t>(InverseSqrt(values[i]))) << i;
      ASSERT_EQ(std::bit_cast<uint64_t>(y1), std::bit_cast<uint64_t>(InverseSqrt(values[i + 1])))
          << i;
    }
  });
}

TEST_F(KernelExactness, PrototypesInTwoStepsEqualTheOneStepPrototype) {
  test::XorShift rng(606);
  for (int trial = 0; trial < 12; ++trial) {
    const int32_t count = 1 + trial % 3;
    std::vector<float> lpc;
    for (int32_t s = 0; s < count; ++s) {
      const std::vector<float> a = Filter(rng);
      lpc.insert(lpc.end(), a.begin(), a.end());
    }
    std::vector<float> twoStep(static_cast<size_t>(48 * count));
    FilterPulsePrototypes(lpc.data(), count, twoStep.data());
    for (int32_t s = 0; s < count; ++s) {
      const int32_t lag = rng.Range(0, 60);
      SharpenPulsePrototype(twoStep.data() + 48 * s, lag);
      float oneStep[48];
      BuildPulsePrototype(stack_, lpc.data() + 11 * s, lag, oneStep);
      ExpectSameBits(twoStep.data() + 48 * s, oneStep, 48, "prototype", trial);
    }
  }
}

// Every table sets every entry: a tier's table written before a kernel was added to KernelTable
// would leave it null (an aggregate's missing members are zero), and the codec would call it.
TEST(KernelTables, EveryTableSetsEveryEntry) {
  using Entry = void (*)();
  constexpr size_t kEntries = (sizeof(KernelTable) - sizeof(const char*)) / sizeof(Entry);
  static_assert(sizeof(KernelTable) == sizeof(const char*) + kEntries * sizeof(Entry));
  ForEachTier([&](const KernelTable& kernels) {
    Entry entries[kEntries];
    std::memcpy(entries, reinterpret_cast<const char*>(&kernels) + sizeof(const char*),
                sizeof entries);
    for (size_t i = 0; i < kEntries; ++i) EXPECT_NE(entries[i], nullptr) << "entry " << i;
  });
}

// The fixed-codebook search's tables: every pair sum, signed, against its plain sum; the single
// pulse energies against the signed sums they read. hp and the signs come from the wide-range
// generator and random signs, so a sum taken in another order or stored in another slot shows.
int32_t PlainPairSlot(int32_t a, int32_t b) {
  const int32_t ta = a % 3, tb = b % 3;
  return tb == (ta + 1) % 3 ? 256 * ta + 16 * (a / 3) + b / 3 : 256 * tb + 16 * (b / 3) + a / 3;
}

// The signed sum of the pair (a, b), a < b: hp[k] hp[k + b - a] for k = 0..47-b, ascending from +0.
double PlainSignedPairSum(const std::vector<float>& hp, const std::vector<float>& sign, int32_t a,
                          int32_t b) {
  double s = 0.0;
  for (int32_t k = 0; k <= 47 - b; ++k) s += static_cast<double>(hp[k]) * hp[k + b - a];
  return s * sign[a] * sign[b];
}

TEST(KernelExactnessPlain, PairCorrelationsAndSinglePulseEnergiesMatchTheirSums) {
  ForEachTier([&](const KernelTable& kernels) {
    test::XorShift rng(1212);
    for (int trial = 0; trial < 40; ++trial) {
      std::vector<float> hp = Signal(rng, 48);
      // Some prototypes end in zeros, the short sums of the far pairs then all zeros of either
      // sign.
      if (trial % 5 == 4) std::fill(hp.begin() + rng.Range(1, 47), hp.end(), -0.0f);
      std::vector<float> sign(48);
      for (float& v : sign) v = rng.Range(0, 1) ? 1.0f : -1.0f;
      if (trial % 7 == 3) std::fill(sign.begin(), sign.end(), 1.0f);
      const std::vector<float> halfEnergy = Signal(rng, 48);
      std::vector<float> pairCorr(768, 7.0f), pairSums(1536, 7.0f), corrOnly(768, 7.0f);
      kernels.pairCorrelations(hp.data(), sign.data(), pairCorr.data(), pairSums.data());
      kernels.pairCorrelations(hp.data(), sign.data(), corrOnly.data(), nullptr);
      std::vector<double> want(768, 0.0);
      for (int32_t b = 1; b < 48; ++b) {
        for (int32_t a = 0; a < b; ++a) {
          if ((b - a) % 3 == 0) continue;
          want[PlainPairSlot(a, b)] = PlainSignedPairSum(hp, sign, a, b);
        }
      }
      for (int32_t slot = 0; slot < 768; ++slot) {
        double got;
        std::memcpy(&got, pairSums.data() + 2 * slot, sizeof got);
        ASSERT_EQ(std::bit_cast<uint64_t>(got), std::bit_cast<uint64_t>(want[slot]))
            << "pair sum trial " << trial << " slot " << slot;
        const float wantCorr = static_cast<float>(want[slot]);
        ExpectSameBits(&pairCorr[slot], &wantCorr, 1, "pair correlation", trial);
        ExpectSameBits(&corrOnly[slot], &wantCorr, 1, "pair correlation alone", trial);
      }
      for (int32_t p = 0; p < 48; ++p) {
        for (const int32_t t : {(p + 1) % 3, (p + 2) % 3}) {
          float got[16], wantE[16];
          kernels.singlePulseEnergies(pairSums.data(), halfEnergy.data(), p, t, got);
          for (int32_t q = 0; q < 16; ++q) {
            const int32_t m = 3 * q + t;
            const double s = PlainSignedPairSum(hp, sign, std::min(p, m), std::max(p, m));
            wantE[q] = static_cast<float>(halfEnergy[16 * t + q] + s);
          }
          ExpectSameBits(got, wantE, 16, "single pulse energies", trial);
        }
      }
    }
  });
}

// The quantizers' scans against the plain loop of the rule (a value below the running best wins,
// the best kept rounded to float): wide-range entries, entries crowded round the target so that
// distances differ below float resolution (where the rounded best decides), repeated entries,
// zero gain entries between the others, non-finite targets, and lengths that leave a wide tier a
// last partial block.
int32_t PlainFirstMinimum(const std::vector<double>& values, int32_t none) {
  float best = 3.40282347e38f;
  int32_t index = none;
  for (size_t k = 0; k < values.size(); ++k) {
    if (values[k] < best) {
      best = static_cast<float>(values[k]);
      index = static_cast<int32_t>(k);
    }
  }
  return index;
}

TEST(KernelExactnessPlain, QuantizerScansMatchTheirPlainLoops) {
  ForEachTier([&](const KernelTable& kernels) {
    test::XorShift rng(1313);
    for (int trial = 0; trial < 300; ++trial) {
      const int32_t sizes[] = {1, 2, 3, 5, 7, 9, 32, 64, 128};
      const int32_t size = sizes[trial % 9];
      const int32_t kind = (trial / 9) % 4;
      std::vector<float> target = Signal(rng, 2);
      std::vector<float> flat = Signal(rng, 2 * size);
      if (kind == 1) {  // crowded round the target
        for (int32_t e = 0; e < size; ++e) {
          for (int32_t i = 0; i < 2; ++i) {
            flat[2 * e + i] = static_cast<float>(target[i] + std::ldexp(rng.Uniform(), -12));
          }
        }
      } else if (kind == 2) {  // entries repeated
        for (int32_t e = 1; e < size; e += 2) {
          flat[2 * e] = flat[2 * e - 2];
          flat[2 * e + 1] = flat[2 * e - 1];
        }
      } else if (kind == 3 && trial % 2 == 0) {
        target[trial % 4 / 2] = trial % 8 < 4 ? NAN : INFINITY;
      }
      const auto* codebook = reinterpret_cast<const float(*)[2]>(flat.data());
      std::vector<double> distances(static_cast<size_t>(size));
      for (int32_t e = 0; e < size; ++e) {
        const double d0 = static_cast<double>(target[0]) - codebook[e][0];
        const double d1 = static_cast<double>(target[1]) - codebook[e][1];
        distances[static_cast<size_t>(e)] = d0 * d0 + d1 * d1;
      }
      ASSERT_EQ(kernels.nearestSplitEntry(codebook, size, target[0], target[1]),
                PlainFirstMinimum(distances, 0))
          << "split trial " << trial;

      // The gain window from a start inside a longer table.
      const int32_t start = rng.Range(0, 5);
      const std::vector<float> G = Signal(rng, 5);
      float predicted = static_cast<float>(2.0 * rng.Uniform());
      if (kind == 1 || kind == 3) predicted = trial % 2 == 0 ? 1.0f : -1.0f;  // exact products
      std::vector<float> tableFlat = Signal(rng, 2 * (start + size));
      if (kind == 1) {  // gains crowded round one entry
        for (size_t i = 2; i < tableFlat.size(); ++i) {
          tableFlat[i] = static_cast<float>(tableFlat[i % 2] + std::ldexp(rng.Uniform(), -14));
        }
      }
      if (kind == 3) {
        // Every other entry (0, 0) has the error 0: the entry after it wins exactly when its own
        // error is negative, and under cancellation the sign of an error is what the order of
        // its additions decides.
        for (int32_t k = 1; k < size; k += 2) {
          tableFlat[2 * (start + k)] = 0.0f;
          tableFlat[2 * (start + k) + 1] = 0.0f;
        }
      }
      const auto* table = reinterpret_cast<const float(*)[2]>(tableFlat.data());
      std::vector<double> errors(static_cast<size_t>(size));
      for (int32_t k = 0; k < size; ++k) {
        const double gp = table[start + k][0];
        const double gc = static_cast<float>(static_cast<double>(table[start + k][1]) * predicted);
        errors[static_cast<size_t>(k)] =
            gp * (G[0] * gp + G[4] * gc + G[1]) + gc * (G[2] * gc + G[3]);
      }
      ASSERT_EQ(kernels.searchGainWindow(table, start, size, predicted, G.data()),
                start + PlainFirstMinimum(errors, 0))
          << "gain trial " << trial;
    }

    // Probes of the rounded error of one entry A: a window A, B, B, B whose entry B (pitch gain
    // 0) has the error gamma_B exactly (G2 = 0, G3 = 1), set just below A's rounded error (B
    // wins) or equal to it (A stays). In half the probes A's first two products cancel exactly,
    // so a sum taken in another order changes A's error and the winner.
    for (int trial = 0; trial < 400; ++trial) {
      std::vector<float> G = Signal(rng, 5);
      G[2] = 0.0f;
      G[3] = 1.0f;
      float a[2] = {Signal(rng, 1)[0], Signal(rng, 1)[0]};
      const float predicted = trial % 4 < 2 ? 1.0f : -1.0f;
      if (trial % 2 == 0) {
        a[1] = a[0] * predicted;  // gc = gp
        G[4] = -G[0];
      }
      const double gp = a[0];
      const double gc = static_cast<float>(static_cast<double>(a[1]) * predicted);
      const float errorA = static_cast<float>(gp * (G[0] * gp + G[4] * gc + G[1]) + gc * G[3]);
      if (!std::isfinite(errorA)) continue;
      const float gammaB = trial % 8 < 4 ? std::nextafter(errorA, -INFINITY) : errorA;
      // gc of B = gammaB * predicted rounded, times predicted again: gammaB back exactly.
      const float b[2] = {0.0f, gammaB * predicted};
      const float window[4][2] = {{a[0], a[1]}, {b[0], b[1]}, {b[0], b[1]}, {b[0], b[1]}};
      const int32_t want = gammaB < errorA ? 1 : 0;
      ASSERT_EQ(kernels.searchGainWindow(window, 0, 4, predicted, G.data()), want)
          << "gain probe " << trial;
    }
  });
}

// The candidate preselection against its plain scan: values with ties (equal values, +0 beside
// -0), negative values below the mark, marks already set, values that are not numbers, and every
// count of picks.
TEST(KernelExactnessPlain, PreselectionMatchesItsScan) {
  ForEachTier([&](const KernelTable& kernels) {
    test::XorShift rng(1414);
    for (int trial = 0; trial < 400; ++trial) {
      std::vector<float> est(48);
      const int32_t kind = trial % 5;
      for (float& v : est) {
        const int32_t r = rng.Range(0, 9);
        v = kind == 0   ? Signal(rng, 1)[0]
            : kind == 1 ? static_cast<float>(rng.Range(0, 3))  // many ties
            : kind == 2 ? (r < 3   ? 0.0f
                           : r < 6 ? -0.0f
                                   : static_cast<float>(rng.Range(-3, 3)))
            : kind == 3 ? (r == 0 ? -1.0f : static_cast<float>(std::fabs(2.0 * rng.Uniform())))
                        : (r == 0 ? NAN : static_cast<float>(rng.Uniform()));
      }
      std::vector<float> want = est;
      const int32_t t = trial % 3;
      const int32_t n = rng.Range(0, 16);
      int32_t wantPicked[16] = {}, gotPicked[16] = {};
      for (int32_t c = 0; c < n; ++c) {
        int32_t best = t;
        for (int32_t m = t + 3; m < 48; m += 3) {
          if (want[m] > want[best]) best = m;
        }
        want[best] = -1.0f;
        wantPicked[c] = best;
      }
      kernels.preselect(est.data(), t, n, -1.0f, trial % 7 == 0 ? nullptr : gotPicked);
      ExpectSameBits(est.data(), want.data(), 48, "ranking values", trial);
      if (trial % 7 != 0) {
        for (int32_t c = 0; c < n; ++c) ASSERT_EQ(gotPicked[c], wantPicked[c]) << trial << " " << c;
      }
    }
  });
}

// The root search's polynomial values at several points against the one-point recurrence written
// out here: grid points and random points, coefficients of the wide-range generator (signed zeros
// among them) or of filter size, every degree the search uses and more, counts that leave a wide
// tier a last partial block.
TEST(KernelExactnessPlain, ChebyshevPointsMatchTheOnePointRecurrence) {
  ForEachTier([&](const KernelTable& kernels) {
    test::XorShift rng(1515);
    for (int trial = 0; trial < 600; ++trial) {
      const int32_t m = 1 + trial / 4 % 6;
      const int32_t kind = trial % 4;
      std::vector<float> c = Signal(rng, m + 1);
      if (kind == 1 || kind == 2) {
        for (float& v : c) v = static_cast<float>(4.0 * rng.Uniform());
      } else if (kind == 3) {
        // Powers of two far apart at points with exact doubled values: the recurrence's terms
        // cancel exactly or absorb each other in double, where another order of its additions
        // gives other bits.
        for (float& v : c) {
          v = static_cast<float>((rng.Range(0, 1) ? 1.0 : -1.0) * (rng.Range(0, 1) ? 1.0 : 1.5) *
                                 std::ldexp(1.0, 60 * rng.Range(-1, 1)));
        }
      }
      const int32_t count = rng.Range(0, 9);
      std::vector<float> x(static_cast<size_t>(count)), got(static_cast<size_t>(count));
      // At +-0.5 (t = +-1) the first step's product t b1 is c[0] again when c[1] is absorbed.
      const float exactPoints[8] = {0.5f, -0.5f, 0.5f, -0.5f, 1.0f, -1.0f, 0.0f, 0.25f};
      for (int32_t i = 0; i < count; ++i) {
        x[static_cast<size_t>(i)] = kind == 3   ? exactPoints[rng.Range(0, 7)]
                                    : kind == 2 ? static_cast<float>(rng.Uniform())
                                                : kLspSearchGrid[rng.Range(0, 60)];
      }
      kernels.chebyshevPoints(x.data(), count, c.data(), m, got.data());
      for (int32_t i = 0; i < count; ++i) {
        const float xi = x[static_cast<size_t>(i)];
        const float t = static_cast<float>(2.0 * xi);
        float b2 = c[0];
        float b1 = static_cast<float>(static_cast<double>(t) * c[0] + c[1]);
        for (int32_t j = 2; j < m; ++j) {
          const float b0 = static_cast<float>(static_cast<double>(t) * b1 - b2 + c[j]);
          b2 = b1;
          b1 = b0;
        }
        const float want =
            static_cast<float>(static_cast<double>(c[m]) / 2.0 + static_cast<double>(xi) * b1 - b2);
        ExpectSameBits(&got[static_cast<size_t>(i)], &want, 1, "Chebyshev value", trial);
      }
    }
  });
}

// ---- The postfilter's kernels ----

// The postfilter's pole-zero filter, from mem (past outputs, oldest first) with the 10 inputs in
// front of x, written out: the numerator terms, then the denominator terms, in one sum.
std::vector<float> PlainPoleZero(const float* num, const float* den, const float* x, int32_t n,
                                 const float* mem) {
  std::vector<float> w(mem, mem + 10);
  for (int32_t t = 0; t < n; ++t) {
    double s = x[t];
    for (int32_t j = 1; j <= 10; ++j) s += static_cast<double>(num[j]) * x[t - j];
    for (int32_t j = 1; j <= 10; ++j) s -= static_cast<double>(den[j]) * w[10 + t - j];
    w.push_back(static_cast<float>(s));
  }
  return w;  // the 10 memory values, then the n outputs
}

// The gain control written out: the smoothed gain, the scaled samples, then the section.
void PlainGainControl(const GainControlJob& job, int32_t n, float* sectionXmem,
                      float* sectionYmem) {
  float g = *job.gain;
  for (int32_t i = 0; i < n; ++i) {
    g = static_cast<float>(job.keep * g + job.move * job.target);
    job.out[i] = static_cast<float>(static_cast<double>(job.w[i]) * g);
  }
  *job.gain = g;
  if (job.section != nullptr) {
    SecondOrderFilter(job.out, n, job.section->a, job.section->b, sectionXmem, sectionYmem);
  }
}

// Numerators of wide-range values (every numerator term out of turn shows), a stable
// denominator, odd lengths and the shortest ones, where the wide tiers hand over the last
// outputs; with and without the impulse response and the gain control beside it (with and
// without its section), and beside a synthesis (with and without its adaptive vector), all of
// which must come out as on their own.
TEST(KernelExactnessPostfilter, PoleZeroFilterMatchesItsSums) {
  ForEachTier([&](const KernelTable& kernels) {
    test::XorShift rng(707);
    for (int trial = 0; trial < 240; ++trial) {
      const int32_t n = trial < 8 ? trial + 1 : rng.Range(kPostfilterImpulseLength, 64);
      const bool withImpulse = n >= kPostfilterImpulseLength && trial % 2 == 0;
      const bool withSide = trial % 3 != 0;
      const bool withSection = trial % 4 < 2;
      // Half the trials have wide-range recurrence coefficients, the first two with memories that
      // make their products +-2^60: they cancel each other and absorb the small terms in between,
      // so that the first output shows a recurrence term out of turn (later ones overflow).
      const bool wideRecurrences = trial % 4 >= 2;
      auto cancelFirstTwo = [&](std::vector<float>& coefficients, std::vector<float>& memory) {
        if (!wideRecurrences) return;
        coefficients[1] = coefficients[2] = 1073741824.0f;
        memory[9] = 1073741824.0f;
        memory[8] = -1073741824.0f;
      };
      const std::vector<float> num = Signal(rng, 11);
      std::vector<float> den = wideRecurrences ? Signal(rng, 11) : Filter(rng);
      const std::vector<float> input = Signal(rng, n + 10);
      std::vector<float> mem = Signal(rng, 10);
      cancelFirstTwo(den, mem);
      const std::vector<float> want =
          PlainPoleZero(num.data(), den.data(), input.data() + 10, n, mem.data());

      // The side: wide-range samples, a gain and a target below 2, a stable section.
      const std::vector<float> w = Signal(rng, n);
      std::vector<float> out(static_cast<size_t>(n)), wantOut(out);
      float gain = static_cast<float>(1.0 + rng.Uniform()), wantGain = gain;
      const double target = 1.0 + rng.Uniform();
      const float sa[3] = {1.0f, 1.9330735f, -0.935892f};
      const float sb[3] = {0.9398058f, -1.8795834f, 0.9398058f};
      std::vector<float> sectionMem = Signal(rng, 4), wantSectionMem = sectionMem;
      const SecondOrderSection section = {sa, sb, sectionMem.data(), sectionMem.data() + 2};
      const SecondOrderSection wantSection = {sa, sb, wantSectionMem.data(),
                                              wantSectionMem.data() + 2};
      const GainControlJob side{
          w.data(), out.data(), &gain, 0.9, 0.1, target, withSection ? &section : nullptr};
      if (withSide) {
        PlainGainControl(GainControlJob{w.data(), wantOut.data(), &wantGain, 0.9, 0.1, target,
                                        withSection ? &wantSection : nullptr},
                         n, wantSectionMem.data(), wantSectionMem.data() + 2);
      }

      std::vector<float> y(static_cast<size_t>(n));
      float impulse[kPostfilterImpulseLength];
      const PoleZeroJob job{num.data(),
                            den.data(),
                            input.data() + 10,
                            y.data(),
                            mem.data(),
                            withImpulse ? impulse : nullptr,
                            withSide ? &side : nullptr};
      // Every second call in the loop of a synthesis, every fourth also with the synthesis's
      // adaptive vector beside (lags from 1 up: the shortest feed side outputs into later ones).
      const bool withSynthesis = trial % 2 == 1;
      const bool withFir = trial % 4 == 1;
      std::vector<float> a = wideRecurrences ? Signal(rng, 11) : Filter(rng);
      const std::vector<float> synthesisIn = Signal(rng, n);
      std::vector<float> synthesisMem = Signal(rng, 10), synthesisOut(static_cast<size_t>(n));
      cancelFirstTwo(a, synthesisMem);
      const std::vector<float> wantSynthesis =
          PlainSynthesis(a.data(), synthesisIn.data(), n, synthesisMem.data());
      // Room for the adaptive vector's interpolation, which reads up to 10 samples past the
      // last output at the shortest lags.
      std::vector<float> exc = Signal(rng, 154 + 64 + 10), wantExc = exc;
      if (!withSynthesis) {
        kernels.poleZero10(job, n);
      } else if (!withFir) {
        kernels.synthesisBesidePoleZero(a.data(), synthesisIn.data(), synthesisOut.data(), n,
                                        synthesisMem.data(), nullptr, nullptr, nullptr, false, job);
      } else {
        const int32_t t0 = 1 + trial % 40, frac = trial % 3 - 1;
        float taps[20];
        float* next = exc.data() + 154;
        const int32_t offset = AdaptiveVectorTaps(t0, frac, taps);
        const bool pairs = n % 2 == 0 && OutputsMayBePaired(next, next + offset, 20);
        kernels.synthesisBesidePoleZero(a.data(), synthesisIn.data(), synthesisOut.data(), n,
                                        synthesisMem.data(), next + offset, next, taps, pairs, job);
        BuildAdaptiveVector(wantExc.data() + 154, t0, frac, n);
      }
      if (withSynthesis) {
        ExpectSameBits(synthesisOut.data(), wantSynthesis.data() + 10, n, "synthesis", trial);
        ExpectSameBits(synthesisMem.data(), wantSynthesis.data() + n, 10, "synthesis memory",
                       trial);
        ExpectSameBits(exc.data(), wantExc.data(), 154 + 64 + 10, "adaptive vector", trial);
      }
      ExpectSameBits(y.data(), want.data() + 10, n, "PoleZero10", trial);
      ExpectSameBits(mem.data(), want.data() + n, 10, "PoleZero10 memory", trial);
      if (withImpulse) {
        float impulseIn[kPostfilterImpulseLength] = {}, zeros[10] = {};
        std::copy(num.begin(), num.end(), impulseIn);
        const std::vector<float> wantImpulse =
            PlainSynthesis(den.data(), impulseIn, kPostfilterImpulseLength, zeros);
        ExpectSameBits(impulse, wantImpulse.data() + 10, kPostfilterImpulseLength,
                       "PoleZero10 impulse response", trial);
      }
      if (withSide) {
        ExpectSameBits(out.data(), wantOut.data(), n, "PoleZero10 gain control", trial);
        ExpectSameBits(&gain, &wantGain, 1, "PoleZero10 gain", trial);
        ExpectSameBits(sectionMem.data(), wantSectionMem.data(), 4, "PoleZero10 section", trial);
      }
    }
  });
}

// Signed values of random 24-bit mantissas at exponents from -12 to 12, and signed zeros. Squares
// do not cancel, so Signal's +-2^30 would absorb every other term whatever the order; here every
// square is kept to 48 bits and a sum of them rounds differently when its terms come in another
// order.
std::vector<float> SpreadSignal(test::XorShift& rng, int32_t n) {
  std::vector<float> v(static_cast<size_t>(n));
  for (float& x : v) {
    const int32_t kind = rng.Range(0, 19);
    const double magnitude = std::ldexp(1.0 + rng.Uniform(), rng.Range(-12, 12));
    const float value = static_cast<float>(rng.Range(0, 1) ? magnitude : -magnitude);
    x = kind == 0 ? 0.0f : kind == 1 ? -0.0f : value;
  }
  return v;
}

TEST(KernelExactnessPostfilter, WindowEnergiesMatchTheirSums) {
  ForEachTier([&](const KernelTable& kernels) {
    test::XorShift rng(808);
    for (int trial = 0; trial < 60; ++trial) {
      const int32_t length = trial < 4 ? trial + 1 : rng.Range(5, 64);
      const int32_t count = 1 + trial % 9;
      const int32_t from = trial % 5 == 4 ? count / 2 : 0;
      const std::vector<float> x =
          trial % 2 == 0 ? Signal(rng, length + count) : SpreadSignal(rng, length + count);
      std::vector<double> got(static_cast<size_t>(count), -1.0), want(got);
      for (int32_t j = from; j < count; ++j) {
        double e = 0.0;
        for (int32_t n = 0; n < length; ++n) e += static_cast<double>(x[j + n]) * x[j + n];
        want[j] = e;
      }
      kernels.windowEnergies(x.data(), length, from, count, got.data());
      for (int32_t j = 0; j < count; ++j) {
        ASSERT_EQ(std::bit_cast<uint64_t>(got[j]), std::bit_cast<uint64_t>(want[j]))
            << "WindowEnergies trial " << trial << " window " << j;
      }
    }
  });
}

// The postfilter takes the first 20 samples of its short-term filter's impulse response from the
// filter's kernel, by the order-10 recurrence from a zero memory, whose extra terms subtract
// products with zero memory values after the real ones: every sample keeps its value (at most a
// zero changes sign), so the energy r(0) keeps its bits and r(1) its value.
TEST(KernelExactnessPostfilter, ImpulseResponseByTheFullRecurrenceKeepsItsValues) {
  ForEachTier([&](const KernelTable& kernels) {
    test::XorShift rng(909);
    for (int trial = 0; trial < 60; ++trial) {
      std::vector<float> num = Signal(rng, 11);
      if (trial % 3 == 0) num[0] = 1.0f;  // as the weighted LP vectors have it
      const std::vector<float> den = Filter(rng);
      float want[20];
      for (int32_t n = 0; n < 20; ++n) {
        double s = n <= 10 ? num[n] : 0.0;
        for (int32_t j = 1; j <= std::min(n, 10); ++j)
          s -= static_cast<double>(den[j]) * want[n - j];
        want[n] = static_cast<float>(s);
      }
      float signal[30] = {}, filtered[20], memory[10] = {}, got[20];
      kernels.poleZero10(
          PoleZeroJob{num.data(), den.data(), signal + 10, filtered, memory, got, nullptr}, 20);
      double r0 = 0.0, r1 = 0.0, wantR0 = 0.0, wantR1 = 0.0;
      for (int32_t n = 0; n < 20; ++n) {
        ASSERT_EQ(got[n], want[n]) << "trial " << trial << " sample " << n;
        r0 += static_cast<double>(got[n]) * got[n];
        wantR0 += static_cast<double>(want[n]) * want[n];
        if (n + 1 < 20) {
          r1 += static_cast<double>(got[n]) * got[n + 1];
          wantR1 += static_cast<double>(want[n]) * want[n + 1];
        }
      }
      EXPECT_EQ(std::bit_cast<uint64_t>(r0), std::bit_cast<uint64_t>(wantR0)) << "trial " << trial;
      EXPECT_EQ(r1, wantR1) << "trial " << trial;
    }
  });
}

// The output conversion against its one-sample definition: the limits and their neighbours,
// the half-way points, infinities, NaNs and signed zeros, the largest float below one half (the
// one input whose sum with 0.5 rounds up to 1 in float arithmetic, where the definition's double
// sum truncates to 0), then every 4099th float bit pattern,
// in odd lengths so that every tier also hands over its last samples. (All 2^32 floats agree in
// every tier; that sweep is too slow to run here.)
TEST(KernelExactnessPostfilter, OutputConversionMatchesTheSampleDefinition) {
  std::vector<float> x = {32766.5f,  32766.499f, 32767.0f,  32767.5f,  1e10f,     -32767.5f,
                          -32768.0f, -32768.5f,  -32769.0f, -1e10f,    0.5f,      -0.5f,
                          -0.6f,     -1.7f,      0.0f,      -0.0f,     INFINITY,  -INFINITY,
                          NAN,       -NAN,       1.49f,     -32767.9f, 32766.51f, 2.5f,
                          0.49999997f};
  for (uint64_t bits = 0; bits <= 0xFFFFFFFFu; bits += 4099) {
    x.push_back(std::bit_cast<float>(static_cast<uint32_t>(bits)));
  }
  auto one = [](float v) {
    const double r = static_cast<double>(v) + 0.5;
    if (std::isnan(r)) return static_cast<int16_t>(0);
    if (r >= 32767.0) return static_cast<int16_t>(32767);
    if (r <= -32768.0) return static_cast<int16_t>(-32768);
    return static_cast<int16_t>(static_cast<int32_t>(r));
  };
  ForEachTier([&](const KernelTable& kernels) {
    for (const int32_t n : {1, 3, 7, 144}) {
      std::vector<int16_t> pcm(x.size());
      for (size_t i = 0; i < x.size(); i += static_cast<size_t>(n)) {
        const int32_t count = static_cast<int32_t>(std::min(x.size() - i, static_cast<size_t>(n)));
        kernels.toPcm(x.data() + i, pcm.data() + i, count);
      }
      for (size_t i = 0; i < x.size(); ++i) {
        ASSERT_EQ(pcm[i], one(x[i])) << "input " << x[i] << " bits " << std::hex
                                     << std::bit_cast<uint32_t>(x[i]) << " length " << n;
      }
    }
  });
}

// The long-term postfilter's sums at one to three lags, from the shortest lags on (the wide tiers
// read the delayed signal in blocks that reach up to the undelayed one).
TEST(KernelExactnessPostfilter, LongTermSumsMatchTheirSums) {
  ForEachTier([&](const KernelTable& kernels) {
    test::XorShift rng(1010);
    for (int trial = 0; trial < 60; ++trial) {
      const int32_t length = trial < 6 ? trial + 1 : rng.Range(7, 64);
      const int32_t count = 1 + trial % 3;
      const int32_t top = trial < 12 ? count + trial % 4 : rng.Range(count, 150);
      const std::vector<float> signal =
          trial % 2 == 0 ? Signal(rng, top + length) : SpreadSignal(rng, top + length);
      const float* x = signal.data() + top;
      double corr[3] = {-1, -1, -1}, delayed[3] = {-1, -1, -1}, energy = -1;
      kernels.longTermSums(x, length, top, count, corr, delayed, &energy);
      double wantEnergy = 0.0;
      for (int32_t n = 0; n < length; ++n) wantEnergy += static_cast<double>(x[n]) * x[n];
      EXPECT_EQ(std::bit_cast<uint64_t>(energy), std::bit_cast<uint64_t>(wantEnergy))
          << "energy, trial " << trial;
      for (int32_t j = 0; j < count; ++j) {
        double c = 0.0, e = 0.0;
        for (int32_t n = 0; n < length; ++n) {
          c += static_cast<double>(x[n]) * x[n - top + j];
          e += static_cast<double>(x[n - top + j]) * x[n - top + j];
        }
        EXPECT_EQ(std::bit_cast<uint64_t>(corr[j]), std::bit_cast<uint64_t>(c))
            << "correlation " << j << ", trial " << trial;
        EXPECT_EQ(std::bit_cast<uint64_t>(delayed[j]), std::bit_cast<uint64_t>(e))
            << "delayed energy " << j << ", trial " << trial;
      }
    }
  });
}

// The decoder's table of the gain codebook's corrections in dB against the expression it
// replaces, for every entry: all the inputs the decoder can meet.
TEST(KernelExactnessPostfilter, GainCodebookDbIsTheLogarithmOfEveryEntry) {
  for (uint32_t i = 0; i < static_cast<uint32_t>(kGainCodebookSize); ++i) {
    const float want =
        static_cast<float>(20.0 * std::log10(static_cast<double>(kGainCodebook[i][1])));
    EXPECT_EQ(std::bit_cast<uint32_t>(GainCodebookDb(i)), std::bit_cast<uint32_t>(want)) << i;
  }
}

// The analysis filter and the convolution in the wide tiers' blocks (four, eight and twelve
// outputs), from the first output and from a later one, with inputs and coefficients of the
// wide-range generator. A term taken out of turn shows only where two products of +-2^60 cancel
// around a small one, which few outputs meet, so many filters are tried.
TEST(KernelExactnessEncoder, WideBlocksOfFirFiltersKeepEveryTermInTurn) {
  ForEachTier([&](const KernelTable& kernels) {
    test::XorShift rng(2323);
    for (int trial = 0; trial < 400; ++trial) {
      const int32_t n = 40 + trial % 25;
      const int32_t from = trial % 7 < 4 ? 0 : rng.Range(1, 13);
      const std::vector<float> input = Signal(rng, n + 10);
      const float* x = input.data() + 10;
      std::vector<float> c = Signal(rng, 11);
      c[0] = 1.0f;
      std::vector<float> got(static_cast<size_t>(n)), want(static_cast<size_t>(n));
      kernels.analysisFilter10(c.data(), x, got.data(), from, n);
      for (int32_t t = from; t < n; ++t) {
        double s = x[t];
        for (int32_t i = 1; i <= 10; ++i) s += static_cast<double>(c[i]) * x[t - i];
        want[t] = static_cast<float>(s);
      }
      ExpectSameBits(got.data() + from, want.data() + from, n - from, "AnalysisFilter", trial);

      const std::vector<float> h = Signal(rng, n);
      kernels.convolve(x, h.data(), got.data(), from, n);
      for (int32_t t = from; t < n; ++t) {
        double s = 0.0;
        for (int32_t i = 0; i <= t; ++i) s += static_cast<double>(x[i]) * h[t - i];
        want[t] = static_cast<float>(s);
      }
      ExpectSameBits(got.data() + from, want.data() + from, n - from, "Convolve", trial);
    }
  });
}

// The synthesis beside the pole-zero filter with its adaptive vector at every lag from the
// shortest on and at each fraction, over whole and shortened subframes: the wide tiers form the
// adaptive vector's sums in blocks of neighbouring outputs only where no output of a block reads
// another one (inputs 21 and 22 samples behind the outputs may be paired but not taken four at a
// time), and hand the outputs past the last block over one at a time.
TEST(KernelExactnessPostfilterBlocks, AdaptiveVectorBesideThePoleZeroFilterAtEveryLag) {
  ForEachTier([&](const KernelTable& kernels) {
    test::XorShift rng(1111);
    int trial = 0;
    for (const int32_t n : {48, 46, 45, 24}) {
      for (int32_t t0 = 1; t0 <= 60; ++t0) {
        for (int32_t frac = -1; frac <= 1; ++frac, ++trial) {
          const std::vector<float> num = Signal(rng, 11), den = Filter(rng), a = Filter(rng);
          const std::vector<float> input = Signal(rng, n + 10), synthesisIn = Signal(rng, n);
          std::vector<float> mem = Signal(rng, 10), synthesisMem = Signal(rng, 10);
          const std::vector<float> want =
              PlainPoleZero(num.data(), den.data(), input.data() + 10, n, mem.data());
          const std::vector<float> wantSynthesis =
              PlainSynthesis(a.data(), synthesisIn.data(), n, synthesisMem.data());
          std::vector<float> exc = Signal(rng, 154 + 64 + 10), wantExc = exc;
          float taps[20];
          float* next = exc.data() + 154;
          const int32_t offset = AdaptiveVectorTaps(t0, frac, taps);
          const bool pairs = n % 2 == 0 && OutputsMayBePaired(next, next + offset, 20);
          std::vector<float> y(static_cast<size_t>(n)), synthesisOut(y);
          float impulse[kPostfilterImpulseLength];
          const PoleZeroJob job{num.data(), den.data(), input.data() + 10, y.data(), mem.data(),
                                impulse,    nullptr};
          kernels.synthesisBesidePoleZero(a.data(), synthesisIn.data(), synthesisOut.data(), n,
                                          synthesisMem.data(), next + offset, next, taps, pairs,
                                          job);
          BuildAdaptiveVector(wantExc.data() + 154, t0, frac, n);
          ExpectSameBits(exc.data(), wantExc.data(), 154 + 64 + 10, "adaptive vector", trial);
          ExpectSameBits(synthesisOut.data(), wantSynthesis.data() + 10, n, "synthesis", trial);
          ExpectSameBits(y.data(), want.data() + 10, n, "PoleZero10", trial);
          ASSERT_FALSE(HasFailure()) << "lag " << t0 << " fraction " << frac << " length " << n;
        }
      }
    }
  });
}

// The subframe target and impulse response against the four recurrences and the analysis
// filter written out one after the other: a tier that runs them side by side must give each its
// own inputs and history, in the reference order. Stable filters, and numerators of the
// wide-range generator, whose cancelling products show a term out of turn.
TEST(KernelExactnessEncoder, SubframeTargetMatchesItsRecurrencesOneAfterAnother) {
  ForEachTier([&](const KernelTable& kernels) {
    test::XorShift rng(2424);
    for (int trial = 0; trial < 200; ++trial) {
      // In odd trials Aq(z) = 1 (and in every fourth wD(z) = 1 too), so that the analysis filter
      // meets the generator's values themselves and its products can cancel exactly.
      std::vector<float> aq = Filter(rng), wD = Filter(rng);
      std::vector<float> wN = trial % 2 == 0 ? Filter(rng) : Signal(rng, 11);
      wN[0] = 1.0f;
      if (trial % 2 == 1) std::fill(aq.begin() + 1, aq.end(), 0.0f);
      if (trial % 8 == 2) aq = SparseFilter(rng);
      if (trial % 4 == 3) std::fill(wD.begin() + 1, wD.end(), 0.0f);
      const std::vector<float> res = Signal(rng, 48), targetMemory = Signal(rng, 10);
      const std::vector<float> pulse = Signal(rng, 48);
      std::vector<float> error = Signal(rng, 58), x(48), h = pulse;
      const std::vector<float> errorMemory(error.begin(), error.begin() + 10);
      // A third signal through Aq(z) in half the trials.
      const bool alone = trial % 2 == 0;
      const std::vector<float> third = Signal(rng, 48);
      std::vector<float> hAq = third;
      kernels.subframeTarget({aq.data(), wN.data(), wD.data(), res.data(), error.data() + 10,
                              targetMemory.data(), x.data(), h.data(),
                              alone ? hAq.data() : nullptr});

      const std::vector<float> zeros(10, 0.0f);
      const std::vector<float> e = PlainSynthesis(aq.data(), res.data(), 48, errorMemory.data());
      std::vector<float> filtered(48);
      for (int32_t t = 0; t < 48; ++t) {
        double v = e[10 + t];
        for (int32_t i = 1; i <= 10; ++i) v += static_cast<double>(wN[i]) * e[10 + t - i];
        filtered[t] = static_cast<float>(v);
      }
      const std::vector<float> target =
          PlainSynthesis(wD.data(), filtered.data(), 48, targetMemory.data());
      const std::vector<float> first = PlainSynthesis(aq.data(), pulse.data(), 48, zeros.data());
      const std::vector<float> impulse =
          PlainSynthesis(wD.data(), first.data() + 10, 48, zeros.data());
      ExpectSameBits(error.data(), errorMemory.data(), 10, "error memory", trial);
      ExpectSameBits(error.data() + 10, e.data() + 10, 48, "error", trial);
      ExpectSameBits(x.data(), target.data() + 10, 48, "target", trial);
      ExpectSameBits(h.data(), impulse.data() + 10, 48, "impulse response", trial);
      if (alone) {
        const std::vector<float> want = PlainSynthesis(aq.data(), third.data(), 48, zeros.data());
        ExpectSameBits(hAq.data(), want.data() + 10, 48, "third signal through Aq", trial);
      }
    }
  });
}

// The pitch interpolation's sums with taps of the wide-range generator, whose products of
// +-2^60 cancel, so that a term out of turn shows (the codec's own taps hide it): outputs apart
// from their inputs, in the wide tiers' blocks and their remainders, from the first output and
// from a later one.
TEST(KernelExactnessEncoder, InterpolationKeepsEveryTermInTurnWithWideRangeTaps) {
  ForEachTier([&](const KernelTable& kernels) {
    test::XorShift rng(2525);
    for (int trial = 0; trial < 300; ++trial) {
      const int32_t n = trial % 3 == 0 ? rng.Range(1, 48) : 48;
      const int32_t from = trial % 5 == 0 ? rng.Range(0, n - 1) : 0;
      const std::vector<float> x = Signal(rng, n + 19), taps = Signal(rng, 20);
      std::vector<float> got(static_cast<size_t>(n), 0.0f), want = got;
      kernels.interpolate20(x.data(), got.data(), taps.data(), from, n, true);
      for (int32_t j = from; j < n; ++j) {
        double v = 0.0;
        for (int32_t k = 0; k < 20; ++k) v += static_cast<double>(x[j + k]) * taps[k];
        want[j] = static_cast<float>(v);
      }
      ExpectSameBits(got.data(), want.data(), n, "interpolation", trial);
    }
  });
}

// The gain control's section from memories whose first products cancel: b2 x2 against a2 y2 at
// 2^40, so that the first output keeps a1 y1's low bits only when a2 y2 + a1 y1 is formed first
// and b2 x2 added to it, as SecondOrderFilter does. Alone and beside the pole-zero filter.
TEST(KernelExactnessPostfilterBlocks, GainControlSectionKeepsItsOrder) {
  const float sa[3] = {1.0f, 1.9330735f, -0.935892f};
  const float sb[3] = {0.9398058f, -1.8795834f, 0.9398058f};
  // b2 x2 = -a2 y2 exactly.
  const float x2 = std::ldexp(-sa[2], 40), y2 = std::ldexp(sb[2], 40);
  ForEachTier([&](const KernelTable& kernels) {
    test::XorShift rng(1212);
    for (int trial = 0; trial < 40; ++trial) {
      const int32_t n = trial % 2 == 0 ? 48 : 21 + trial;
      const float y1 = static_cast<float>(1.0 + rng.Uniform());
      const float x1 = static_cast<float>(rng.Uniform() - 0.5);
      const std::vector<float> w = Signal(rng, n);
      float sectionMem[4] = {x1, x2, y1, y2}, wantMem[4] = {x1, x2, y1, y2};
      const SecondOrderSection section = {sa, sb, sectionMem, sectionMem + 2};
      float gain = 1.0f, wantGain = 1.0f;
      std::vector<float> out(static_cast<size_t>(n)), wantOut(out);
      const double target = 1.0 + rng.Uniform();
      const SecondOrderSection wantSection = {sa, sb, wantMem, wantMem + 2};
      PlainGainControl(
          GainControlJob{w.data(), wantOut.data(), &wantGain, 0.9, 0.1, target, &wantSection}, n,
          wantMem, wantMem + 2);
      const GainControlJob job{w.data(), out.data(), &gain, 0.9, 0.1, target, &section};
      if (trial % 4 < 2) {
        kernels.gainControl(job, n);
      } else {
        const std::vector<float> num = Signal(rng, 11), den = Filter(rng), x = Signal(rng, n + 10);
        std::vector<float> y(static_cast<size_t>(n)), mem = Signal(rng, 10);
        kernels.poleZero10(
            PoleZeroJob{num.data(), den.data(), x.data() + 10, y.data(), mem.data(), nullptr, &job},
            n);
      }
      ExpectSameBits(out.data(), wantOut.data(), n, "gain control", trial);
      ExpectSameBits(sectionMem, wantMem, 4, "section memories", trial);
      ExpectSameBits(&gain, &wantGain, 1, "gain", trial);
    }
  });
}

// The synthesis recurrences, alone and in lanes, and their output section where a kernel runs one
// in the same loop, on filters whose products cancel (SparseFilter) and from section memories
// whose first products cancel (b2 x2 against a2 y2 at 2^40, as above): a tier that forms a step's
// sum in another order first and keeps it where the reference order gives the same float meets
// steps where the two differ, and must then give the reference order's value.
TEST(KernelExactnessDecoder, SynthesisWhoseTermsCancelKeepsTheReferenceOrder) {
  const float sa[3] = {1.0f, 1.9330735f, -0.935892f};
  const float sb[3] = {0.9398058f, -1.8795834f, 0.9398058f};
  const float x2 = std::ldexp(-sa[2], 40), y2 = std::ldexp(sb[2], 40);
  ForEachTier([&](const KernelTable& kernels) {
    test::XorShift rng(3131);
    for (int trial = 0; trial < 80; ++trial) {
      const int32_t n = trial % 4 == 0 ? rng.Range(1, 47) : (trial % 4 == 1 ? 130 : 48);
      const int32_t count = 1 + trial % 4;
      const bool withSection = trial % 3 != 0;
      std::vector<std::vector<float>> a(4), x(4), mem(4), y(4), plain(4);
      for (int32_t l = 0; l < count; ++l) {
        a[l] = SparseFilter(rng);
        x[l] = Signal(rng, n);
        mem[l] = Signal(rng, 10);
        plain[l] = PlainSynthesis(a[l].data(), x[l].data(), n, mem[l].data());
        y[l] = x[l];
      }
      const float x1 = static_cast<float>(rng.Uniform() - 0.5);
      const float y1 = static_cast<float>(1.0 + rng.Uniform());
      float sectionMem[4] = {x1, x2, y1, y2}, wantMem[4] = {x1, x2, y1, y2};
      const SecondOrderSection section = {sa, sb, sectionMem, sectionMem + 2};
      // The lanes kernels for two to four lanes, else the one-lane filter.
      const int32_t lanes = trial % 8 < 4 && count > 1 ? count : 1;
      if (lanes > 1) {
        FilterLane lane[4];
        for (int32_t l = 0; l < count; ++l) {
          lane[l] = {a[l].data(), y[l].data(), y[l].data(), mem[l].data()};
        }
        if (withSection) {
          kernels.synthesisLanesThenSection(lane, count, n, 1, nullptr, nullptr, nullptr, false,
                                            section);
        } else {
          kernels.synthesisLanes(lane, count, n, 1, nullptr, nullptr, nullptr, false);
        }
      } else {
        kernels.synthesis10(a[0].data(), y[0].data(), y[0].data(), n, mem[0].data(), 1, nullptr,
                            nullptr, nullptr, false, withSection ? &section : nullptr);
      }
      for (int32_t l = 0; l < lanes; ++l) {
        ExpectSameBits(mem[l].data(), plain[l].data() + n, 10, "memory", trial);
        if (withSection && l == lanes - 1) {
          SecondOrderFilter(plain[l].data() + 10, n, sa, sb, wantMem, wantMem + 2);
          ExpectSameBits(sectionMem, wantMem, 4, "section memories", trial);
        }
        ExpectSameBits(y[l].data(), plain[l].data() + 10, n, "outputs", trial);
      }
    }
  });
}

// The FIR-20 side sums beside the synthesis recurrences with taps from the wide-range generator,
// so that a term added out of turn shows, and side outputs anywhere from before their inputs to
// well past them: one at a time where an output feeds the next ones, else in whatever groups a
// tier forms. The sums must match one sequential pass (each output stored before the next is
// formed), and the recurrences their plain outputs (through the second-order section after them
// where a kernel runs one in the same loop).
TEST(KernelExactnessDecoder, SynthesisSideSumsMatchOneSequentialPass) {
  ForEachTier([&](const KernelTable& kernels) {
    test::XorShift rng(2121);
    const float sectionA[3] = {1.0f, 1.9330735f, -0.935892f};
    const float sectionB[3] = {0.9398058f, -1.8795834f, 0.9398058f};
    for (int trial = 0; trial < 120; ++trial) {
      const int32_t n = trial % 5 == 0 ? rng.Range(1, 47) : (trial % 5 == 1 ? 44 : 48);
      // The side outputs lie gap floats past the start of their inputs.
      const int32_t gap = trial < 60 ? trial - 8 : rng.Range(-30, 80);
      const std::vector<float> taps = Signal(rng, 20);
      std::vector<float> buffer = Signal(rng, 260);
      const int32_t sideAt = 100;
      float* side = buffer.data() + sideAt;
      const float* sideIn = side - gap;
      std::vector<float> want = buffer;
      for (int32_t t = 0; t < n; ++t) {
        double f = 0.0;
        for (int32_t k = 0; k < 20; ++k) {
          f += static_cast<double>(want[static_cast<size_t>(sideAt - gap + t + k)]) * taps[k];
        }
        want[static_cast<size_t>(sideAt + t)] = static_cast<float>(f);
      }
      const bool pairs = n % 2 == 0 && OutputsMayBePaired(side, sideIn, 20);
      const int32_t count = 1 + trial % 4;
      std::vector<std::vector<float>> a(4), x(4), mem(4), y(4), plain(4);
      for (int32_t l = 0; l < count; ++l) {
        a[l] = Filter(rng);
        x[l] = Signal(rng, n);
        mem[l] = Signal(rng, 10);
        plain[l] = PlainSynthesis(a[l].data(), x[l].data(), n, mem[l].data());
        y[l] = x[l];
      }
      if (trial % 3 == 0) {
        FilterLane lanes[4];
        for (int32_t l = 0; l < count; ++l) {
          lanes[l] = {a[l].data(), y[l].data(), y[l].data(), mem[l].data()};
        }
        if (trial % 2 == 0) {
          kernels.synthesisLanes(lanes, count, n, 1, sideIn, side, taps.data(), pairs);
        } else {
          // The last lane's outputs through the section in the same loop.
          float xmem[2] = {0.5f, -0.25f}, ymem[2] = {0.125f, 1.0f};
          const SecondOrderSection section = {sectionA, sectionB, xmem, ymem};
          kernels.synthesisLanesThenSection(lanes, count, n, 1, sideIn, side, taps.data(), pairs,
                                            section);
          float wantX[2] = {0.5f, -0.25f}, wantY[2] = {0.125f, 1.0f};
          SecondOrderFilter(plain[count - 1].data() + 10, n, sectionA, sectionB, wantX, wantY);
          ExpectSameBits(xmem, wantX, 2, "section input memory", trial);
          ExpectSameBits(ymem, wantY, 2, "section output memory", trial);
        }
      } else {
        float xmem[2] = {0.5f, -0.25f}, ymem[2] = {0.125f, 1.0f};
        const SecondOrderSection section = {sectionA, sectionB, xmem, ymem};
        kernels.synthesis10(a[0].data(), x[0].data(), y[0].data(), n, mem[0].data(), 1, sideIn,
                            side, taps.data(), pairs, trial % 3 == 1 ? &section : nullptr);
        if (trial % 3 == 1) {
          float wantX[2] = {0.5f, -0.25f}, wantY[2] = {0.125f, 1.0f};
          SecondOrderFilter(plain[0].data() + 10, n, sectionA, sectionB, wantX, wantY);
        }
      }
      ExpectSameBits(buffer.data(), want.data(), 260, "side sums", trial);
      const int32_t lanes = trial % 3 == 0 ? count : 1;
      for (int32_t l = 0; l < lanes; ++l) {
        ExpectSameBits(y[l].data(), plain[l].data() + 10, n, "outputs", trial);
      }
    }
  });
}

}  // namespace
