// SBR and PS building blocks: the transcribed codebooks, the band tables, the QMF banks.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <random>
#include <vector>

#include "sbr/sbr.h"
#include "sbr/sbr_tables.h"

using namespace aacenc;

namespace {

TEST(SbrTables, EveryCodebookIsACompletePrefixCode) {
  for (int b = 0; b < kSbrBookCount; ++b) {
    const SbrCodebook& book = kSbrBooks[b];
    // Kraft sum of exactly 1, in integer arithmetic over the longest code.
    uint64_t sum = 0;
    for (int i = 0; i < book.size(); ++i) sum += uint64_t{1} << (20 - book.bits[i]);
    EXPECT_EQ(sum, uint64_t{1} << 20) << "book " << b;
    for (int i = 0; i < book.size(); ++i) {
      EXPECT_LT(book.codes[i], 1u << book.bits[i]) << b << ":" << i;
      for (int j = 0; j < book.size(); ++j) {
        if (i == j || book.bits[j] < book.bits[i]) continue;
        EXPECT_NE(book.codes[j] >> (book.bits[j] - book.bits[i]), book.codes[i]) << b << ":" << i << "," << j;
      }
    }
    // The zero delta has the shortest code of its book.
    for (int i = 0; i < book.size(); ++i) EXPECT_GE(book.bits[i], book.bits[book.largest]) << b;
  }
}

TEST(SbrTables, QmfWindowKeepsTheBlockSignPattern) {
  // Unfolded by the block signs the prototype is smooth and symmetric about 320.
  auto smooth = [](int n) { return qmfWindowCoefficient(n) * ((n / 128) % 2 ? -1.0f : 1.0f); };
  for (int n = 1; n < 320; ++n) EXPECT_FLOAT_EQ(smooth(n), smooth(640 - n)) << n;
  EXPECT_FLOAT_EQ(qmfWindowCoefficient(0), 0.0f);
  EXPECT_FLOAT_EQ(qmfWindowCoefficient(320), 0.85373856f);
  EXPECT_FLOAT_EQ(qmfWindowCoefficient(384), -0.3611589903f);
}

TEST(SbrFreqTables, WorkedExampleAt44100) {
  SbrFreqTables t;
  ASSERT_EQ(sbrFreqTablesBuild(&t, 44100, false, 12, 9, 2, 1, 3), 0);
  EXPECT_EQ(t.k0, 23);
  EXPECT_EQ(t.k2, 47);
  const std::vector<int> master = {23, 24, 26, 28, 30, 32, 35, 38, 41, 44, 47};
  ASSERT_EQ(t.numMaster, 10);
  for (int i = 0; i <= 10; ++i) EXPECT_EQ(t.master[i], master[i]) << i;
  const std::vector<int> low = {23, 26, 30, 35, 41, 47};
  ASSERT_EQ(t.numLow, 5);
  for (int i = 0; i <= 5; ++i) EXPECT_EQ(t.low[i], low[i]) << i;
  ASSERT_EQ(t.numNoise, 3);
  const std::vector<int> noise = {23, 26, 35, 47};
  for (int i = 0; i <= 3; ++i) EXPECT_EQ(t.noise[i], noise[i]) << i;
  EXPECT_EQ((t.k0 * 44100 / 64 + 1) / 2, 7924);
}

TEST(SbrFreqTables, StopLimitsOddBandsAndDecoderLimits) {
  EXPECT_EQ(sbrStopBand(44100, 15, 23), 64);
  SbrFreqTables t;
  // Every table is strictly increasing and ends at k2; an odd high count keeps high[0].
  for (int rate : {16000, 22050, 24000, 32000, 44100, 48000})
    for (int start = 0; start < 16; ++start)
      for (int stop = 0; stop < 16; ++stop)
        for (int scale = 0; scale < 4; ++scale) {
          if (sbrFreqTablesBuild(&t, rate, rate <= 24000, start, stop, scale, 1, 2) != 0) continue;
          EXPECT_LE(t.k2 - t.k0, sbrMaxBandSpan(rate));
          EXPECT_LE(t.numNoise, 5);
          for (int i = 0; i < t.numMaster; ++i) ASSERT_LT(t.master[i], t.master[i + 1]);
          EXPECT_EQ(t.master[t.numMaster], t.k2);
          EXPECT_EQ(t.low[t.numLow], t.k2);
          if (t.numHigh % 2) {
            EXPECT_EQ(t.low[1], t.high[1]);
          }
        }
  // 44100 Hz allows at most 35 SBR bands: start 0 (k0 = 8) to stop 13 (k2 = 64) is refused.
  EXPECT_NE(sbrFreqTablesBuild(&t, 44100, false, 0, 13, 2, 1, 2), 0);
}

std::vector<float> lowBandNoise(size_t n, unsigned seed) {
  std::vector<float> x(n);
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> u(0, 1);
  for (int h = 0; h < 40; ++h) {
    const double f = u(rng) * 0.22, ph = u(rng) * 6.28;
    for (size_t i = 0; i < n; ++i) x[i] += static_cast<float>(1000 * std::sin(2 * M_PI * f * i + ph));
  }
  return x;
}

TEST(SbrQmf, AnalysisThenSynthesisReturnsTheLowHalfAtUnityGain) {
  const int frames = 6;
  std::vector<float> x = lowBandNoise(2048 * frames, 1);
  auto a = std::make_unique<QmfAnalysis>();
  auto s = std::make_unique<QmfSynthesis32>();
  auto slots = std::make_unique<QmfSlots>();
  std::vector<float> y(1024 * frames);
  for (int f = 0; f < frames; ++f) {
    qmfAnalysisFrame(a.get(), &x[2048 * f], 1, slots.get());
    qmfSynthesis32Frame(s.get(), *slots, &y[1024 * f]);
  }
  // The two banks delay by 577 samples of the input rate.
  double err = 0, energy = 0;
  for (int i = 1000; i < 1024 * frames; ++i) {
    const double r = y[i] - x[2 * i - 577];
    err += r * r;
    energy += double(x[2 * i - 577]) * x[2 * i - 577];
  }
  EXPECT_LT(10 * std::log10(err / energy), -50.0);
}

TEST(SbrQmf, SilenceGivesZeroAndInterleaveTwoPicksItsChannel) {
  auto a = std::make_unique<QmfAnalysis>();
  auto slots = std::make_unique<QmfSlots>();
  qmfAnalysisFrame(a.get(), nullptr, 1, slots.get());
  for (int s = 0; s < kQmfSlots; ++s)
    for (int k = 0; k < kQmfBands; ++k) ASSERT_EQ(slots->re[s][k], 0.0f);
  // A tone on the odd positions only lands in the band of its frequency for channel 1.
  std::vector<float> inter(4096);
  for (int i = 0; i < 2048; ++i) inter[2 * i + 1] = static_cast<float>(1000 * std::sin(2 * M_PI * (10.5 / 128) * i));
  auto b = std::make_unique<QmfAnalysis>();
  qmfAnalysisFrame(a.get(), inter.data(), 2, slots.get());
  float e0 = 0;
  for (int k = 0; k < kQmfBands; ++k) e0 += slots->re[20][k] * slots->re[20][k];
  EXPECT_EQ(e0, 0.0f);
  qmfAnalysisFrame(b.get(), inter.data() + 1, 2, slots.get());
  float energies[kSbrSlots][kQmfBands];
  qmfSubbandEnergies(*slots, energies);
  int peak = 0;
  for (int k = 1; k < kQmfBands; ++k)
    if (energies[10][k] > energies[10][peak]) peak = k;
  EXPECT_EQ(peak, 10);
}

}  // namespace
