// Vector predictors of 8.4.1 on hand-set neighbour items, the search limits and the decimation
// score that decides which weak residual blocks are dropped, and the residual SADs too small for
// any level.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "MacroblockCoder.h"
#include "MotionSearch.h"
#include "StandardTables.h"
#include "WorkerContext.h"

namespace marvolt {
namespace {

constexpr int kRasterToCoding[16] = {0, 1, 4, 5, 2, 3, 6, 7, 8, 9, 12, 13, 10, 11, 14, 15};

struct Picture {
  brolH264Param p{};
  Picture() {
    p.width = 64;
    p.height = 64;
    p.fps = 25;
    p.bps = 1000000;
    p.num_ref_frames = 1;
    p.csp = 1;
    p.num_of_thread = 1;
    testing::internal::CaptureStdout();
    EXPECT_EQ(0, InitWorkerContexts(&p));
    testing::internal::GetCapturedStdout();
  }
  ~Picture() { FreeWorkerContexts(&p); }
  WorkerContext& ctx() { return WorkerContexts(&p)[0]; }
  // Gives every block of macroblock (col, row) reference 0 and the vector (x, y).
  void SetInter(int col, int row, int x, int y) {
    MacroblockRecord& m = *ctx().Record(col, row);
    MarkBlocks(m, kFirstInterMbType, 0);
    SetPartitionMotion(m, 0, 0, 4, 4, {x, y});
  }
  void SetIntra(int col, int row) { MarkBlocks(*ctx().Record(col, row), 0, -1); }
};

TEST(MotionSearch, MedianAndSingleMatchingNeighbour) {
  Picture pic;
  WorkerContext& c = pic.ctx();
  pic.SetInter(0, 1, 4, 8);    // A
  pic.SetInter(1, 0, -12, 0);  // B
  pic.SetInter(2, 0, 6, 20);   // C
  MacroblockRecord& mb = *c.Record(1, 1);
  EXPECT_EQ((Mv{4, 8}), PredictMv(c, mb, 0, 0, 4, kShape16x16));  // median per component
  pic.SetIntra(1, 0);
  pic.SetIntra(2, 0);
  EXPECT_EQ((Mv{4, 8}), PredictMv(c, mb, 0, 0, 4, kShape16x16));  // only A uses reference 0
  pic.SetIntra(0, 1);
  pic.SetInter(2, 0, 6, 20);
  EXPECT_EQ((Mv{6, 20}), PredictMv(c, mb, 0, 0, 4, kShape16x16));  // only C
}

TEST(MotionSearch, DirectionalPredictorsOf16x8And8x16) {
  Picture pic;
  WorkerContext& c = pic.ctx();
  pic.SetInter(0, 1, 4, 8);    // A (left)
  pic.SetInter(1, 0, -12, 0);  // B (above)
  pic.SetInter(2, 0, 6, 20);   // C (above right)
  MacroblockRecord& mb = *c.Record(1, 1);
  MarkBlocks(mb, kFirstInterMbType, 0);
  EXPECT_EQ((Mv{-12, 0}), PredictMv(c, mb, 0, 0, 4, kShape16x8));  // upper: B
  SetPartitionMotion(mb, 0, 0, 4, 2, {1, 1});
  EXPECT_EQ((Mv{4, 8}), PredictMv(c, mb, 0, 2, 4, kShape16x8));   // lower: A
  EXPECT_EQ((Mv{4, 8}), PredictMv(c, mb, 0, 0, 2, kShape8x16));   // left: A
  EXPECT_EQ((Mv{6, 20}), PredictMv(c, mb, 2, 0, 2, kShape8x16));  // right: C
}

// Every shape at every place it can take: exactly the blocks it covers (by raster position) get
// reference 0 and the vector; the other fields and the other blocks are kept.
TEST(MotionSearch, PartitionMotionCoversExactlyItsBlocks) {
  for (int shape = 0; shape < kShapeCount; ++shape) {
    const int bw = kShapeW[shape], bh = kShapeH[shape];
    for (int by = 0; by + bh <= 4; by += bh)
      for (int bx = 0; bx + bw <= 4; bx += bw) {
        BlockItem items[16];
        for (int k = 0; k < 16; ++k) items[k] = {static_cast<uint8_t>(k), 7, -1, 9, 5, -5};
        MacroblockRecord mb{};
        mb.blockInfo = items;
        SetPartitionMotion(mb, bx, by, bw, bh, {-300, 17});
        for (int y = 0; y < 4; ++y)
          for (int x = 0; x < 4; ++x) {
            const int k = kRasterToCoding[4 * y + x];
            const bool inside = x >= bx && x < bx + bw && y >= by && y < by + bh;
            const BlockItem& b = mb.blockInfo[k];
            SCOPED_TRACE("shape " + std::to_string(shape) + " at " + std::to_string(bx) + "," + std::to_string(by) +
                         ", block " + std::to_string(x) + "," + std::to_string(y));
            EXPECT_EQ(k, b.totalCoeff);
            EXPECT_EQ(7, b.tag);
            EXPECT_EQ(9, b.reserved);
            EXPECT_EQ(inside ? 0 : -1, b.refIdx);
            EXPECT_EQ(inside ? -300 : 5, b.mvx);
            EXPECT_EQ(inside ? 17 : -5, b.mvy);
          }
      }
  }
}

TEST(MotionSearch, LaterBlocksOfTheMacroblockAreUnavailable) {
  Picture pic;
  WorkerContext& c = pic.ctx();
  pic.SetInter(0, 1, 4, 8);
  pic.SetInter(1, 0, -12, 0);
  pic.SetInter(2, 0, 6, 20);
  pic.SetInter(0, 0, 100, 100);  // D
  MacroblockRecord& mb = *c.Record(1, 1);
  MarkBlocks(mb, kFirstInterMbType, 0);
  SetPartitionMotion(mb, 0, 0, 4, 4, {40, 40});
  // Quadrant 3: C (right of its upper edge) is not coded yet, so D, block 3 with (40, 40), stands
  // in; A and B are blocks 6 and 9, also (40, 40).
  EXPECT_EQ((Mv{40, 40}), PredictMv(c, mb, 2, 2, 2, kShape8x8));
  // Quadrant 1: A is block 1 (40, 40), B the macroblock above (-12, 0), C above right (6, 20).
  EXPECT_EQ((Mv{6, 20}), PredictMv(c, mb, 2, 0, 2, kShape8x8));
  // The 4x4 block at (1, 1): its C at (2, 0) comes later in coding order, so D (0, 0) is used.
  mb.blockInfo[kRasterToCoding[4]].mvx = 8;  // block (0, 1): A
  EXPECT_EQ((Mv{40, 40}), PredictMv(c, mb, 1, 1, 1, kShape4x4));
}

TEST(MotionSearch, SkipVectorIsZeroAtEdgesAndForStillNeighbours) {
  Picture pic;
  WorkerContext& c = pic.ctx();
  pic.SetInter(0, 0, 8, 8);
  EXPECT_EQ((Mv{0, 0}), PredictSkipMv(c, *c.Record(1, 0)));  // no upper macroblock
  pic.SetInter(1, 0, 8, 8);
  pic.SetInter(2, 0, 8, 8);
  pic.SetInter(0, 1, 8, 8);
  EXPECT_EQ((Mv{8, 8}), PredictSkipMv(c, *c.Record(1, 1)));
  pic.SetInter(1, 0, 0, 0);  // the upper neighbour stands still
  EXPECT_EQ((Mv{0, 0}), PredictSkipMv(c, *c.Record(1, 1)));
}

TEST(MotionSearch, Limits) {
  const MvLimits first = MvSearchLimits(0, 0, 1280, 720);
  EXPECT_EQ(-64, first.left);
  EXPECT_EQ(-64, first.up);
  EXPECT_EQ(4 * 32, first.down);
  const MvLimits far = MvSearchLimits(640, 320, 1280, 720);
  EXPECT_EQ(-4 * 255, far.up);  // never more than 255 samples
  EXPECT_EQ(-4 * 255, far.left);
  EXPECT_EQ(4 * 255, far.right);
  EXPECT_EQ(4 * 16, MvSearchLimits(1264, 0, 1280, 720).right);  // reads stay in the built columns
  // Level 1 allows vertical vectors of -64 .. 63.75 samples; the search may add 16 samples.
  EXPECT_EQ(64, MaxVerticalMv(10));
  EXPECT_EQ(128, MaxVerticalMv(20));
  EXPECT_EQ(256, MaxVerticalMv(30));
  EXPECT_EQ(512, MaxVerticalMv(31));
  const MvLimits level1 = WithinLevel(MvSearchLimits(0, 128, 176, 144), MaxVerticalMv(10));
  EXPECT_EQ(-4 * 48, level1.up);
  EXPECT_EQ(4 * 32, level1.down);
  EXPECT_EQ(far.up, WithinLevel(far, MaxVerticalMv(40)).up);
}

TEST(MotionSearch, DecimationScores) {
  struct Case {
    std::vector<std::pair<int, int>> levels;  // (scan position, level)
    int score;
  };
  const Case cases[] = {
      {{{0, 1}}, 3}, {{{0, -1}, {1, 1}}, 6}, {{{2, 1}}, 2}, {{{5, 1}}, 1},
      {{{6, 1}}, 0}, {{{3, 2}}, 9},          {{}, 0},       {{{0, 1}, {15, -1}}, 3},
  };
  // The slot the inter residuals use, at every CPU level the table can be filled for.
  for (uint32_t flags : {0u, uint32_t{CPU_FLAG_SSE2}}) {
    KernelTable t{};
    FillKernelTable(&t, 0, flags);
    for (const Case& c : cases) {
      int16_t block[16] = {};
      for (auto [pos, v] : c.levels) block[kZigzag4x4[pos]] = static_cast<int16_t>(v);
      EXPECT_EQ(c.score, t.decimationScore(block, 0)) << flags;
    }
    int16_t chroma[16] = {};
    chroma[kZigzag4x4[1]] = 1;  // the first AC position
    EXPECT_EQ(3, t.decimationScore(chroma, 1)) << flags;
  }
}

// Against the walk itself on sparse random blocks of small levels (every run length, both signs,
// magnitudes 1 and 2, levels at the DC position that an AC walk must ignore).
TEST(MotionSearch, DecimationScoresFollowTheWalk) {
  auto walk = [](const int16_t* levels, int first) {
    static const int kRunScore[6] = {3, 2, 2, 1, 1, 1};
    int score = 0, run = 0;
    for (int k = first; k < 16; ++k) {
      const int v = std::abs(levels[kZigzag4x4[k]]);
      if (v > 1) return 9;
      if (v == 0) {
        ++run;
      } else {
        score += run < 6 ? kRunScore[run] : 0;
        run = 0;
      }
    }
    return score;
  };
  KernelTable portable{}, sse2{};
  FillKernelTable(&portable, 0, 0);
  FillKernelTable(&sse2, 0, CPU_FLAG_SSE2);
  std::mt19937 rng(7);
  for (int n = 0; n < 20000; ++n) {
    int16_t block[16];
    const unsigned density = rng() % 8, bigOdds = rng() % 4;
    for (int16_t& v : block) {
      v = 0;
      if (rng() % 8 < density) v = static_cast<int16_t>((rng() % 16 < bigOdds ? 2 : 1) * (rng() % 2 ? -1 : 1));
      if (rng() % 64 == 0) v = static_cast<int16_t>(static_cast<int>(rng() % 4001) - 2000);
    }
    for (int first = 0; first < 2; ++first)
      for (const KernelTable* t : {&portable, &sse2})
        ASSERT_EQ(walk(block, first), t->decimationScore(block, first)) << n << (t == &sse2 ? " sse2" : " c");
  }
}

// Below these SADs an inter residual is taken to have no levels, and its transform is not run: at
// the limit, in one sample (the bound's worst case, each position and sign) or spread at random,
// the transform and quantiser themselves give none, at every QP.
TEST(MotionSearch, ResidualsWithinTheZeroLimitsHaveNoLevels) {
  KernelTable t{};
  FillKernelTable(&t, 0, 0);
  std::mt19937 rng(5);
  // A residual of SAD `sad` (or as much of it as the samples hold) over n of the w x w samples,
  // sample k first when n is 1; src and pred carry it (stride w).
  auto make = [&](int w, int sad, int n, int k, bool negative, uint8_t* src, uint8_t* pred) {
    std::vector<int> order(static_cast<size_t>(w * w));
    for (int i = 0; i < w * w; ++i) order[static_cast<size_t>(i)] = i;
    std::shuffle(order.begin(), order.end(), rng);
    if (n == 1) order[0] = k;
    std::fill(src, src + w * w, 100);
    std::fill(pred, pred + w * w, 100);
    for (int i = 0; i < n && sad > 0; ++i) {
      const int v = std::min({sad, 255, i + 1 < n ? 1 + static_cast<int>(rng() % static_cast<unsigned>(sad)) : sad});
      const int at = order[static_cast<size_t>(i)];
      const bool minus = n == 1 ? negative : rng() % 2 == 0;
      pred[at] = minus ? 255 : 0;
      src[at] = static_cast<uint8_t>(minus ? 255 - v : v);
      sad -= v;
    }
  };
  for (int qp = 0; qp < 52; ++qp) {
    const int q6 = qp / 6, qbits = 15 + q6, round = (1 << qbits) / 6;
    const int16_t* qm = kQuantMultipliers.quant[qp % 6];
    const int16_t* dqm = kQuantMultipliers.dequant[qp % 6];
    for (int trial = 0; trial < 32 + 40; ++trial) {
      const int n = trial < 32 ? 1 : 1 + static_cast<int>(rng() % 16);
      uint8_t src[16], pred[16];
      make(4, ZeroLimits().luma[qp], n, trial % 16, trial >= 16, src, pred);
      int16_t coef[16], levels[16], signs[16];
      t.forwardTransform4x4(coef, src, 4, pred, 4);
      ASSERT_EQ(0, t.quantize4x4(levels, signs, coef, qm, dqm, q6, qbits, round)) << "luma qp " << qp;
    }
    for (int trial = 0; trial < 128 + 40; ++trial) {
      const int n = trial < 128 ? 1 : 1 + static_cast<int>(rng() % 64);
      uint8_t src[64], pred[64];
      make(8, ZeroLimits().chroma[qp], n, trial % 64, trial >= 64, src, pred);
      ChromaResidual r;
      ChromaTransformQuant(t, src, 8, pred, qp, false, r);
      for (int b = 0; b < 4; ++b) ASSERT_EQ(0, r.dcLevel[b]) << "chroma qp " << qp;
      for (int b = 0; b < 4; ++b) {  // AC before the decimation, which could hide a level
        int16_t coef[16], levels[16], signs[16];
        t.forwardTransform4x4(coef, src + (b >> 1) * 32 + (b & 1) * 4, 8, pred + (b >> 1) * 32 + (b & 1) * 4, 8);
        coef[0] = 0;
        ASSERT_EQ(0, t.quantize4x4(levels, signs, coef, qm, dqm, q6, qbits, round)) << "chroma qp " << qp;
      }
    }
  }
  EXPECT_GT(ZeroLimits().luma[26], 10);  // the limits are of use at common QPs
  EXPECT_GT(ZeroLimits().chroma[26], 10);
}

}  // namespace
}  // namespace marvolt
