#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "Deblock.h"
#include "StandardTables.h"
#include "WorkerContext.h"

namespace marvolt {
namespace {

constexpr uint8_t kIntra = 0, kInter = kFirstInterMbType;

TEST(Deblock, BoundaryStrengths) {
  BlockItem pi[16] = {}, qi[16] = {};
  MacroblockRecord p{}, q{};
  p.blockInfo = pi;
  q.blockInfo = qi;
  struct Case {
    uint8_t pType, qType;
    int pCoeff, qCoeff, pRef, qRef, dmvx, dmvy;
    bool edge0;
    int bS;
  };
  const Case cases[] = {
      {kIntra, kInter, 0, 0, 0, 0, 0, 0, true, 4}, {kInter, kIntra, 0, 0, 0, 0, 0, 0, false, 3},
      {kInter, kInter, 1, 0, 0, 0, 0, 0, true, 2}, {kInter, kInter, 0, 5, 0, 0, 0, 0, false, 2},
      {kInter, kInter, 0, 0, 0, 0, 0, 0, true, 0}, {kInter, kInter, 0, 0, 0, 0, 4, 0, true, 1},
      {kInter, kInter, 0, 0, 0, 0, 3, 3, true, 0}, {kInter, kInter, 0, 0, 0, 0, 0, -4, false, 1},
      {kInter, kInter, 0, 0, 0, 1, 0, 0, true, 1},
  };
  for (const Case& c : cases) {
    p.mbType = c.pType;
    q.mbType = c.qType;
    pi[3] = {static_cast<uint8_t>(c.pCoeff), 1, static_cast<int8_t>(c.pRef), 0, 10, 10};
    qi[6] = {static_cast<uint8_t>(c.qCoeff),   1, static_cast<int8_t>(c.qRef), 0, static_cast<int16_t>(10 + c.dmvx),
             static_cast<int16_t>(10 + c.dmvy)};
    EXPECT_EQ(c.bS, BoundaryStrength(p, 3, q, 6, c.edge0));
  }
}

// The strengths of a whole macroblock, inner edges of shared motion included, against the
// segment-by-segment rule: random records, half of them with one vector for all sixteen blocks,
// and some of those without coefficients typed as skipped (each with its own vector).
TEST(Deblock, MacroblockStrengthsFollowTheSegmentRule) {
  std::mt19937 rng(17);
  BlockItem pi[16], qi[16];
  MacroblockRecord p{}, q{};
  p.blockInfo = pi;
  q.blockInfo = qi;
  constexpr int kRasterToCoding[16] = {0, 1, 4, 5, 2, 3, 6, 7, 8, 9, 12, 13, 10, 11, 14, 15};
  for (int it = 0; it < 4000; ++it) {
    const bool oneMotion = it % 2 == 0, skipped = it % 4 == 0;
    int16_t mvx = static_cast<int16_t>(rng() % 9) - 4, mvy = static_cast<int16_t>(rng() % 9) - 4;
    for (BlockItem* items : {pi, qi}) {
      if (skipped) mvx = static_cast<int16_t>(rng() % 9) - 4, mvy = static_cast<int16_t>(rng() % 9) - 4;
      for (int k = 0; k < 16; ++k) {
        items[k].totalCoeff = static_cast<uint8_t>(!skipped && rng() % 4 == 0 ? 1 + rng() % 16 : 0);
        items[k].tag = static_cast<uint8_t>(rng());
        items[k].reserved = static_cast<uint8_t>(rng());
        const bool moved = !oneMotion && rng() % 3 == 0;
        items[k].refIdx = static_cast<int8_t>(moved && rng() % 4 == 0 ? 1 : 0);
        items[k].mvx = static_cast<int16_t>(mvx + (moved ? static_cast<int>(rng() % 11) - 5 : 0));
        items[k].mvy = static_cast<int16_t>(mvy + (moved ? static_cast<int>(rng() % 11) - 5 : 0));
      }
    }
    const uint8_t inter = skipped ? kSkipMbType : kInter;
    p.mbType = rng() % 5 == 0 ? kIntra : (rng() % 4 == 0 ? kInter : inter);
    q.mbType = rng() % 5 == 0 ? kIntra : (rng() % 4 == 0 ? kInter : inter);
    for (bool vertical : {true, false}) {
      int bS[4][4];
      MacroblockEdgeStrengths(p, q, vertical, bS);
      for (int k = 0; k < 4; ++k)
        for (int s = 0; s < 4; ++s) {
          const int qx = vertical ? k : s, qy = vertical ? s : k;
          const int px = vertical ? (k + 3) % 4 : s, py = vertical ? s : (k + 3) % 4;
          const int want =
              BoundaryStrength(k == 0 ? p : q, kRasterToCoding[4 * py + px], q, kRasterToCoding[4 * qy + qx], k == 0);
          ASSERT_EQ(want, bS[k][s]) << "it " << it << (vertical ? " vertical" : " horizontal") << " edge " << k;
        }
    }
  }
}

struct Picture48 {
  brolH264Param param{};
  std::vector<uint8_t> y, u, v;
  PicturePlanes planes{};
  Picture48() {
    param.width = 48;
    param.height = 48;
    param.fps = 25;
    param.bps = 100000;
    param.num_ref_frames = 1;
    param.csp = 1;
    testing::internal::CaptureStdout();
    EXPECT_EQ(0, InitWorkerContexts(&param));
    testing::internal::GetCapturedStdout();
    y.assign(48 * 48, 0);
    u.assign(24 * 24, 0);
    v.assign(24 * 24, 0);
    // Each macroblock column flat at 100 + 4 column (luma and both chroma planes).
    for (int r = 0; r < 48; ++r)
      for (int x = 0; x < 48; ++x) y[r * 48 + x] = static_cast<uint8_t>(100 + 4 * (x / 16));
    for (int r = 0; r < 24; ++r)
      for (int x = 0; x < 24; ++x) u[r * 24 + x] = v[r * 24 + x] = static_cast<uint8_t>(100 + 4 * (x / 8));
    planes = {y.data(), u.data(), v.data(), 48, 24};
  }
  ~Picture48() { FreeWorkerContexts(&param); }
  WorkerContext& Ctx() { return WorkerContexts(&param)[0]; }
  void SetAll(uint8_t type, int qp) {
    for (int r = 0; r < 3; ++r)
      for (int c = 0; c < 3; ++c) {
        Ctx().Record(c, r)->mbType = type;
        Ctx().Record(c, r)->qp = static_cast<uint8_t>(qp);
      }
  }
};

TEST(Deblock, IntraMacroblockEdgesByHandAndRowOrder) {
  Picture48 pic;
  pic.SetAll(kIntra, 30);  // alpha 25, beta 8: the strong filter on each step of 4
  for (WorkerContext* c : {&pic.Ctx()}) {
    DeblockMacroblockRows(0, *c, pic.planes);  // nothing yet
    EXPECT_EQ(100, pic.y[15]);
    DeblockMacroblockRows(16, *c, pic.planes);  // filters row 0 only
    EXPECT_EQ(102, pic.y[15]);
    EXPECT_EQ(100, pic.y[16 * 48 + 15]);
    DeblockMacroblockRows(32, *c, pic.planes);  // the last: rows 1 and 2
  }
  // Computed from 8.7.2.4 for p = 100 | q = 104 and p = 104 | q = 108; then the internal edge 4
  // samples on (bS 3, tC0 2) sees p2 = 103, p1 = p0 = q0 = 104 and moves p1 by (103 + 104 - 208) >> 1 = -1.
  const uint8_t expectRow[48] = {100, 100, 100, 100, 100, 100, 100, 100, 100, 100, 100, 100, 100, 101, 101, 102,
                                 103, 103, 103, 104, 104, 104, 104, 104, 104, 104, 104, 104, 104, 105, 105, 106,
                                 107, 107, 107, 108, 108, 108, 108, 108, 108, 108, 108, 108, 108, 108, 108, 108};
  // Rows above the first horizontal macroblock edge's reach; below it the order of macroblocks
  // matters (a macroblock's top edge sees its right neighbour's left edge not yet filtered).
  for (int r = 0; r < 13; ++r)
    for (int x = 0; x < 48; ++x) ASSERT_EQ(expectRow[x], pic.y[r * 48 + x]) << x << "," << r;
  // Columns no vertical edge reaches stay flat through the horizontal edges too.
  for (int r = 0; r < 48; ++r)
    for (int x : {8, 24, 40}) ASSERT_EQ(expectRow[x], pic.y[r * 48 + x]) << x << "," << r;
  // Chroma (QPc(30) = 29: alpha 22, beta 7), bS 4: p0 = (2 p1 + p0 + q1 + 2) >> 2.
  for (const auto* plane : {&pic.u, &pic.v})
    for (int r = 0; r < 24; ++r) {
      ASSERT_EQ(100, (*plane)[r * 24 + 6]);
      ASSERT_EQ(101, (*plane)[r * 24 + 7]);
      ASSERT_EQ(103, (*plane)[r * 24 + 8]);
      ASSERT_EQ(105, (*plane)[r * 24 + 15]);
      ASSERT_EQ(107, (*plane)[r * 24 + 16]);
    }
}

TEST(Deblock, InterEdgesFollowMotionAndPictureBordersStay) {
  Picture48 pic;
  pic.SetAll(kInter, 30);
  WorkerContext& c = pic.Ctx();
  // Equal motion, no coefficients: bS 0, nothing changes.
  DeblockMacroblockRows(16, c, pic.planes);
  DeblockMacroblockRows(32, c, pic.planes);
  EXPECT_EQ(100, pic.y[15]);
  EXPECT_EQ(104, pic.y[16]);
  // Macroblock (1, 0) moves by exactly 4 quarter samples: bS 1 on its left edge, tC0(30, 1) = 1.
  for (int k = 0; k < 16; ++k) c.Record(1, 0)->blockInfo[k].mvx = 4;
  DeblockMacroblockRows(16, c, pic.planes);
  // ap = aq = 0 < beta: tC = 1 + 2 = 3; delta = clip(3, (4 x 4 + 4) >> 3 = 2) = 2; p1/q1 move by
  // clip(1, (100 + 102 - 200) >> 1 = 1) = 1.
  EXPECT_EQ(101, pic.y[14]);
  EXPECT_EQ(102, pic.y[15]);
  EXPECT_EQ(102, pic.y[16]);
  EXPECT_EQ(103, pic.y[17]);
  EXPECT_EQ(100, pic.y[0]);  // the picture's left border is never an edge
  EXPECT_EQ(100, pic.y[16 * 48 + 15]);
}

TEST(Deblock, TableEncodingsPerSlot) {
  EXPECT_EQ(-1, LumaVerticalTc(40, 0));
  EXPECT_EQ(4, LumaVerticalTc(40, 1));
  EXPECT_EQ(0, LumaHorizontalTc(40, 0));
  EXPECT_EQ(8, LumaHorizontalTc(40, 3));
  EXPECT_EQ(26, ChromaTc(51, 3));
  EXPECT_EQ(39, kChromaQp[51]);
  EXPECT_EQ(29, kChromaQp[30]);
  EXPECT_EQ(255, kAlpha[51]);
  EXPECT_EQ(18, kBeta[51]);
}

}  // namespace
}  // namespace marvolt
