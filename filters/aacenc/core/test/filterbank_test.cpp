// The MDCT against the direct O(N^2) formula with windows computed here from their
// definitions, and block switching on transients.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <random>
#include <vector>

#include "aac_core.h"

using namespace aacenc;

namespace {

// Compares the fast MDCT filterbank with a direct transform on seeded random samples, checks the
// FFT against a written-out DFT, then tests the choice of long and short windows. The MDCT tests
// build the windowed input by hand from the history buffer and the new block, so they also pin
// down which samples each window sequence covers. The block switching tests feed blocks one at a
// time to a detector that keeps state between calls, so their frames must stay in order.
std::vector<double> kbdRising(int half, double alpha) {
  // Power series of the modified Bessel function I0: each term is the one before times (x / 2k)^2.
  // The largest argument here is 4 * pi, about 12.6, so terms shrink from k = 7 on and 80 are
  // plenty.
  auto i0 = [](double x) {
    double s = 1, t = 1;
    for (int k = 1; k < 80; ++k) {
      t *= (x / (2 * k)) * (x / (2 * k));
      s += t;
    }
    return s;
  };
  // The weights are symmetric and one longer than the output. The last one counts in the total but
  // not in the running sum, which makes out[n]^2 + out[half - 1 - n]^2 equal 1, as overlap-add
  // needs.
  std::vector<double> w(half + 1), out(half);
  double total = 0;
  for (int n = 0; n <= half; ++n) {
    const double r = (n - half / 2.0) / (half / 2.0);
    w[n] = i0(M_PI * alpha * std::sqrt(1 - r * r));
    total += w[n];
  }
  double run = 0;
  for (int n = 0; n < half; ++n) out[n] = std::sqrt((run += w[n]) / total);
  return out;
}

// For n from 0 to 127 this is the rising slope; from 128 to 255 it runs down again, which the long
// start window uses.
double sineShort(int n) { return std::sin(M_PI / 256.0 * (n + 0.5)); }

struct Frame {
  float buffer[kAnalysisLength];
  std::vector<float> block;
};

Frame randomFrame(unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> d(-20000.0f, 20000.0f);
  Frame f;
  for (float& x : f.buffer) x = d(rng);
  // Both interleaved channels get noise, so reading the wrong one would spoil the result.
  f.block.resize(2 * kFrameLength);  // interleaved, step 2
  for (float& x : f.block) x = d(rng);
  return f;
}

// The limit is relative to the largest direct coefficient, not to each line: a peak of 1e6 allows
// an error just under 2. An all-zero reference fails, because the comparison is strict.
void expectClose(const float* fast, const float* direct, int n) {
  double peak = 0, err = 0;
  for (int k = 0; k < n; ++k) {
    peak = std::fmax(peak, std::fabs(direct[k]));
    err = std::fmax(err, std::fabs(fast[k] - direct[k]));
  }
  EXPECT_LT(err, peak * 2e-6) << "peak " << peak;
}

TEST(AacFilterbank, LongSequencesMatchTheDirectTransform) {
  const std::vector<double> kbd = kbdRising(1024, 4.0);
  for (int seq : {kOnlyLong, kLongStart, kLongStop}) {
    Frame f = randomFrame(7 + seq);
    float z[2048];
    // The 2048 inputs are 1600 samples of history and the first 448 of the new block, taken from
    // channel 0 only.
    for (int i = 0; i < 1600; ++i) z[i] = f.buffer[i];
    for (int i = 0; i < 448; ++i) z[1600 + i] = f.block[2 * i];
    for (int i = 0; i < 1024; ++i) {
      double rise = kbd[i], fall = kbd[1023 - i];
      // A stop window is 448 zeros, a 128-sample short slope and 448 ones, 1024 in all. The start
      // window mirrors this in its second half.
      if (seq == kLongStop) rise = i < 448 ? 0 : (i < 576 ? sineShort(i - 448) : 1);
      if (seq == kLongStart) fall = i < 448 ? 1 : (i < 576 ? sineShort(128 + i - 448) : 0);
      z[i] = static_cast<float>(z[i] * rise);
      z[1024 + i] = static_cast<float>(z[1024 + i] * fall);
    }
    float direct[1024], fast[1024];
    mdctDirect(z, 2048, direct);
    // The filterbank shifts its buffer, so it works on a copy and the original stays for the
    // checks below.
    float buffer[kAnalysisLength];
    std::copy(f.buffer, f.buffer + kAnalysisLength, buffer);
    mdctFilterbank(buffer, f.block.data(), 2, fast, seq);
    expectClose(fast, direct, 1024);
    // The buffer moves on by one block: the old tail and the new block.
    EXPECT_EQ(buffer[0], f.buffer[1024]);
    EXPECT_EQ(buffer[576], f.block[0]);
  }
}

TEST(AacFilterbank, EightShortWindowsMatchTheDirectTransform) {
  Frame f = randomFrame(3);
  float fast[1024];
  float buffer[kAnalysisLength];
  std::copy(f.buffer, f.buffer + kAnalysisLength, buffer);
  mdctFilterbank(buffer, f.block.data(), 2, fast, kEightShort);
  // Window w covers 256 samples from 448 + 128 * w. The last one ends at 448 + 896 + 256 = 1600,
  // so short windows use the history alone and nothing of the new block.
  for (int w = 0; w < 8; ++w) {
    float z[256], direct[128];
    for (int i = 0; i < 256; ++i)
      z[i] = static_cast<float>(f.buffer[448 + 128 * w + i] * sineShort(i < 128 ? i : 255 - i));
    mdctDirect(z, 256, direct);
    expectClose(fast + 128 * w, direct, 128);
  }
}

// The input is the transform's own basis function for bin k. Its squares sum to 2048 / 2 = 1024,
// and it is orthogonal to the neighbouring bin, which must come out as zero.
TEST(AacFilterbank, CosineAtOneBinGivesHalfTheStandardScale) {
  float z[2048], out[1024];
  const int k = 37;
  for (int n = 0; n < 2048; ++n) z[n] = static_cast<float>(std::cos(2 * M_PI / 2048 * (n + 512.5) * (k + 0.5)));
  mdctDirect(z, 2048, out);
  EXPECT_NEAR(out[k], 1024.0f, 0.01f);
  EXPECT_NEAR(out[k + 1], 0.0f, 0.01f);
}

TEST(AacFilterbank, FftMatchesTheDft) {
  for (int n : {4, 8, 64, 512}) {
    std::vector<float> data(2 * n);
    std::mt19937 rng(n);
    std::uniform_real_distribution<float> d(-1, 1);
    for (float& x : data) x = d(rng);
    std::vector<float> fft = data;
    complexFftInterleaved(fft.data(), n, -1);
    // A few bins are enough: for n = 512 the step is 129, giving bins 0, 129, 258 and 387.
    for (int k = 0; k < n; k += n / 4 + 1) {
      double re = 0, im = 0;
      for (int j = 0; j < n; ++j) {
        const double a = -2 * M_PI * j * k / n;
        re += data[2 * j] * std::cos(a) - data[2 * j + 1] * std::sin(a);
        im += data[2 * j] * std::sin(a) + data[2 * j + 1] * std::cos(a);
      }
      EXPECT_NEAR(fft[2 * k], re, 1e-3);
      EXPECT_NEAR(fft[2 * k + 1], im, 1e-3);
    }
  }
}

std::vector<float> quietBlock(float level = 100.0f) {
  std::vector<float> b(kFrameLength);
  for (int i = 0; i < kFrameLength; ++i) b[i] = level * std::sin(0.05f * i);
  return b;
}

// The window sequence the detector chooses for each of six frames of a quiet tone; `change` may
// add to a frame's samples first.
std::vector<int> windowSequences(const std::function<void(int frame, std::vector<float>& samples)>& change) {
  // One detector serves all six frames, since its decision depends on what earlier blocks left in
  // it.
  BlockSwitching bs;
  bs.invAttackRatio = 0.1f;
  std::vector<int> seen;
  for (int frame = 0; frame < 6; ++frame) {
    std::vector<float> b = quietBlock();
    change(frame, b);
    blockSwitchingDetect(&bs, b.data(), 1);
    seen.push_back(bs.windowSequence);
  }
  return seen;
}

// Frames whose third has a click at window `window` (of eight short windows).
std::vector<int> windowSequencesWithAClickIn(int window) {
  // Ten loud samples inside one short window: for window 7 they are samples 956 to 965 of the
  // block.
  return windowSequences([&](int frame, std::vector<float>& b) {
    if (frame == 2)
      for (int i = window * 128 + 60; i < window * 128 + 70; ++i) b[i] = 30000.0f;
  });
}

// The sequence answers one frame late: the click arrives in frame 2, which becomes the start
// window, and short windows follow. With one filterbank call per block, sample 956 sits at buffer
// position 1532 in frame 3 and at 508 in frame 4, inside a short window both times.
TEST(AacBlockSwitching, ClickInLastWindowSwitchesAcrossTheFrameBorder) {
  EXPECT_EQ(windowSequencesWithAClickIn(7),
            (std::vector<int>{kOnlyLong, kOnlyLong, kLongStart, kEightShort, kEightShort, kLongStop}));
}

// A castanet's roll: a second onset 12-14 ms behind a first one, in the next block. The first
// click has died away by then, so the second is an attack of its own and its block is coded
// in short windows, not spread over a long stop window.
TEST(AacBlockSwitching, SecondOnsetRightBehindAFirstIsAnAttack) {
  for (int second : {200, 250, 300}) {
    const std::vector<int> seen = windowSequences([&](int frame, std::vector<float>& b) {
      // The click is cut at the block's end. Starting at 700 it has 324 samples, by which time its
      // envelope is down to about 9, well below the tone's 100.
      auto click = [&](int at) {
        for (int i = 0; at + i < kFrameLength && i < 400; ++i)
          b[at + i] += 30000.0f * std::exp(-i / 40.0f) * std::sin(1.1f * i);
      };
      if (frame == 2) click(700);
      if (frame == 3) click(second);
    });
    EXPECT_EQ(seen[3], kEightShort) << "first click, second at " << second;
    EXPECT_EQ(seen[4], kEightShort) << "second click at " << second;
  }
}

TEST(AacBlockSwitching, ClickInTheLastTwoWindowsKeepsTheNextFrameShort) {
  EXPECT_EQ(windowSequencesWithAClickIn(6),
            (std::vector<int>{kOnlyLong, kOnlyLong, kLongStart, kEightShort, kEightShort, kLongStop}));
}

TEST(AacBlockSwitching, SilenceAndSteadyTonesStayLong) {
  BlockSwitching bs;
  bs.invAttackRatio = 0.1f;
  std::vector<float> silent(kFrameLength, 0.0f);
  for (int frame = 0; frame < 5; ++frame) {
    // Tone and silence alternate, so even the step from silence up to a level of 200 must not
    // count as an attack. The temporary block lives until the call returns.
    blockSwitchingDetect(&bs, frame % 2 ? silent.data() : quietBlock(200.0f).data(), 1);
    EXPECT_EQ(bs.windowSequence, kOnlyLong);
  }
}

TEST(AacBlockSwitching, PairAgreesOnShortWithTheLouderChannelsGrouping) {
  BlockSwitching a, b;
  // The fields are set by hand instead of running the detector: only b is short, and b has the
  // higher energy, so a must take over both the sequence and the grouping.
  a.invAttackRatio = b.invAttackRatio = 0.1f;
  a.windowSequence = kOnlyLong;
  b.windowSequence = kEightShort;
  a.maxWindowEnergy = 10;
  b.maxWindowEnergy = 20;
  b.groupCount = 4;
  const int lengths[8] = {3, 1, 3, 1, 0, 0, 0, 0};
  std::copy(lengths, lengths + 8, b.groupLength);
  blockSwitchingSync(&a, &b, 2);
  EXPECT_EQ(a.windowSequence, kEightShort);
  EXPECT_EQ(b.windowSequence, kEightShort);
  EXPECT_EQ(a.groupCount, 4);
  EXPECT_EQ(a.groupLength[0], 3);
  EXPECT_EQ(a.groupLength[3], 1);
}

}  // namespace
