/*
 * Builds the reference planes of a random picture in steps of sixteen rows, then compares the
 * padded full-sample plane and the three half-sample planes with values worked out sample by
 * sample. The full plane is checked against the picture first, because the expected half samples
 * are then calculated from it. A separate test pins the rows each step finishes, so that
 * consecutive steps leave no gap and no overlap.
 */
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "RefBands.h"

namespace marvolt {
namespace {

int Clip(int v) { return v < 0 ? 0 : (v > 255 ? 255 : v); }

struct Planes {
  int W, H, P;
  std::vector<uint8_t> full, b, h, j;
  std::vector<int16_t> sum;
  ReferencePlanes ref;
  Planes(int w, int hgt) : W(w), H(hgt), P(w + 96) {
    // The margin is 48 samples on each side; the 0xAB fill shows up wherever a step has not
    // written.
    const size_t n = static_cast<size_t>(P) * static_cast<size_t>(H + 96);
    full.assign(n, 0xAB);
    b.assign(n, 0xAB);
    h.assign(n, 0xAB);
    j.assign(n, 0xAB);
    // Exactly the window: the sanitizers see a step that reaches past it.
    sum.assign(static_cast<size_t>(P) * static_cast<size_t>(SumWindowRows(H)), 0x7777);
    ref = {full.data(), b.data(), h.data(), j.data(), sum.data(), W, H};
  }
  int F(int x, int y) { return *ref.At(full.data(), x, y); }
};

// The step at row 16 finishes full rows only up to 12, and the next goes on at 13. The vertical
// filter reads three rows below its own, so h stops at 9 and resumes at 10. The step at height -
// 16 takes all that is left.
TEST(RefBands, RowRangesOfTheBands) {
  BandRows first = BandRowsFor(16, 48), last = BandRowsFor(32, 48), mid = BandRowsFor(32, 96);
  EXPECT_EQ(0, first.full.first);
  EXPECT_EQ(12, first.full.last);
  EXPECT_EQ(-34, first.b.first);
  EXPECT_EQ(-32, first.h.first);
  EXPECT_EQ(9, first.h.last);
  EXPECT_EQ(13, last.full.first);
  EXPECT_EQ(47, last.full.last);
  EXPECT_EQ(48 + 34, last.b.last);
  EXPECT_EQ(48 + 31, last.j.last);
  EXPECT_EQ(13, mid.full.first);
  EXPECT_EQ(28, mid.full.last);
  EXPECT_EQ(10, mid.h.first);
  EXPECT_EQ(25, mid.h.last);
}

// After every band step of a picture, each plane holds the standard's values over its whole range.
TEST(RefBands, AllBandsCoverEveryPlaneRow) {
  uint32_t cpu;
  testing::internal::CaptureStdout();
  DetectCpu(&cpu);
  testing::internal::GetCapturedStdout();
  for (uint32_t flags : {0u, static_cast<uint32_t>(CPU_FLAG_SSE2), cpu}) {
    // At a height of 16 the single step is both first and last; at 32 there is no step between the
    // two.
    for (auto size : {std::pair{32, 48}, std::pair{48, 80}, std::pair{16, 16}, std::pair{32, 32}}) {
      const int W = size.first, H = size.second;
      Planes pl(W, H);
      std::mt19937 rng(static_cast<unsigned>(W * H));
      std::vector<uint8_t> recon(static_cast<size_t>(W * H));
      for (auto& v : recon) v = static_cast<uint8_t>(rng());
      const HalfSampleKernels k = SelectHalfSampleKernels(flags);
      for (int y = 0; y < H; y += 16) RunBandStep(y, pl.ref, recon.data(), k);

      auto pic = [&](int x, int y) {
        x = x < 0 ? 0 : (x >= W ? W - 1 : x);
        y = y < 0 ? 0 : (y >= H ? H - 1 : y);
        return static_cast<int>(recon[static_cast<size_t>(y * W + x)]);
      };
      for (int y = -48; y < H + 48; ++y)
        for (int x = -48; x < W + 48; ++x) ASSERT_EQ(pic(x, y), pl.F(x, y)) << x << "," << y;
      auto tap = [](auto f, int x, int y, int dx, int dy) {
        return f(x - 2 * dx, y - 2 * dy) - 5 * f(x - dx, y - dy) + 20 * f(x, y) + 20 * f(x + dx, y + dy) -
               5 * f(x + 2 * dx, y + 2 * dy) + f(x + 3 * dx, y + 3 * dy);
      };
      auto F = [&](int x, int y) { return pl.F(x, y); };
      // Two rows above and three below the range of j, the reach of the vertical filter.
      for (int y = -34; y <= H + 34; ++y)
        for (int x = -32; x < W + 32; ++x) {
          ASSERT_EQ(Clip((tap(F, x, y, 1, 0) + 16) >> 5), *pl.ref.At(pl.b.data(), x, y)) << x << "," << y;
        }
      // These sums stay unrounded and unclipped, since j rounds once after both passes: flat 100
      // gives 3200, then 102400, and (102400 + 512) >> 10 is 100 again.
      auto S = [&](int x, int y) { return tap(F, x, y, 1, 0); };
      for (int y = -32; y <= H + 31; ++y)
        for (int x = -32; x < W + 32; ++x) {
          ASSERT_EQ(Clip((tap(F, x, y, 0, 1) + 16) >> 5), *pl.ref.At(pl.h.data(), x, y)) << x << "," << y;
          ASSERT_EQ(Clip((tap(S, x, y, 0, 1) + 512) >> 10), *pl.ref.At(pl.j.data(), x, y)) << x << "," << y;
        }
      // The last 32 positions of each row's stride stay untouched.
      EXPECT_EQ(0xAB, *pl.ref.At(pl.b.data(), W + 32, 0));
    }
  }
}

}  // namespace
}  // namespace marvolt
