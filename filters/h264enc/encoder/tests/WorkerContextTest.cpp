/*
 * Sets up the encoder's worker contexts for small pictures and checks the tables that
 * initialisation leaves in them: macroblock records with their neighbours and plane offsets, block
 * offsets, motion vector costs and kernels. The contexts hang off the parameter struct, so one
 * fixture initialises them, keeps what was printed meanwhile and frees them at the end of the
 * test. The expected values are worked out from the picture size, not read back from the tables.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "WorkerContext.h"

namespace marvolt {
namespace {

brolH264Param Param(unsigned w, unsigned h, unsigned threads = 1, int csp = 1) {
  brolH264Param p{};
  p.width = w;
  p.height = h;
  p.fps = 29.97;
  p.bps = 2000000;
  p.num_ref_frames = 1;
  p.csp = csp;
  p.num_of_thread = threads;
  return p;
}

// Holds its own copy of the parameters, because initialising, looking up and freeing must all go
// through the same struct. Freeing has to reset the encoder pointer to null.
struct Contexts {
  brolH264Param p;
  std::string printed;
  explicit Contexts(brolH264Param param) : p(param) {
    testing::internal::CaptureStdout();
    EXPECT_EQ(0, InitWorkerContexts(&p));
    printed = testing::internal::GetCapturedStdout();
  }
  ~Contexts() {
    FreeWorkerContexts(&p);
    EXPECT_EQ(nullptr, p.encoder);
  }
  WorkerContext& operator[](int k) { return WorkerContexts(&p)[k]; }
};

TEST(WorkerContext, RecordsOfA176x144Picture) {
  Contexts c(Param(176, 144));
  WorkerContext& w = c[0];
  EXPECT_EQ(11, w.mbw);
  EXPECT_EQ(9, w.mbh);
  // The records have a border of one column on the left and one row on top: (11 + 1) x (9 + 1) =
  // 120. Macroblock 0 therefore sits at 12 + 1 = 13.
  EXPECT_EQ(120u, w.mbRecords.size());
  EXPECT_EQ(13, w.mbRecordIndex[0]);
  EXPECT_EQ(99, w.macroblockCount);
  EXPECT_EQ(29, w.frameRate);
  // Starting at -1 takes in the border, whose tag 0 marks a neighbour outside the picture, down to
  // each block.
  for (int r = -1; r < w.mbh; ++r)
    for (int col = -1; col < w.mbw; ++col) {
      const MacroblockRecord& m = *w.Record(col, r);
      const bool picture = r >= 0 && col >= 0;
      ASSERT_EQ(picture ? 1 : 0, m.neighbourTag);
      for (int k = 0; k < 16; ++k) ASSERT_EQ(m.neighbourTag, m.blockInfo[k].tag);
      for (int k = 0; k < 4; ++k) ASSERT_EQ(m.neighbourTag, m.chromaBlockInfo[1][k].tag);
      if (!picture) continue;
      // Offsets into one planar 4:2:0 buffer: the macroblock at column 1, row 1 has luma at 16 +
      // 2816 = 2832 and Cb at 25344 + 8 + 704 = 26056.
      EXPECT_EQ(16 * col + 16 * 176 * r, m.lumaOffset);
      EXPECT_EQ(176 * 144 + 8 * col + 8 * 88 * r, m.cbOffset);
      EXPECT_EQ(176 * 144 * 5 / 4 + 8 * col + 8 * 88 * r, m.crOffset);
      EXPECT_EQ(16 * col, m.mbX);
      EXPECT_EQ(16 * r, m.mbY);
      const bool noUpRight = r == 0 || col == w.mbw - 1;
      EXPECT_EQ(noUpRight ? &w.unavailableRecord : w.Record(col + 1, r - 1), m.upRight);
    }
  // Blocks 0 and 5 touch the macroblock's top edge, so their upper neighbour is one record row
  // (12) back; block 2 finds its own inside the same record.
  EXPECT_EQ(-12, w.aboveRecordOffset[0]);
  EXPECT_EQ(-12, w.aboveRecordOffset[5]);
  EXPECT_EQ(0, w.aboveRecordOffset[2]);
  EXPECT_EQ(4 * 176 + 12, w.blockOffsets4x4[7]);
  EXPECT_EQ(12 * 176 + 12, w.blockOffsets4x4[15]);
  const SubPartition& s = w.subPartitionTable[2][2];  // quadrant 2, 4x8: (8, 10) and (9, 11)
  EXPECT_EQ(2, s.count);
  EXPECT_EQ(10, s.blocks[0][1]);
  EXPECT_EQ(9, s.blocks[1][0]);
  EXPECT_EQ(0u, reinterpret_cast<uintptr_t>(w.wideBuffer.get()) % 64);
  EXPECT_EQ(0u, reinterpret_cast<uintptr_t>(&w) % 64);
}

// Every worker's tables, whichever context built them.
TEST(WorkerContext, MotionVectorCostTables) {
  Contexts c(Param(64, 64, 3));
  for (int k = 0; k < 3; ++k) {
    SCOPED_TRACE(k);
    WorkerContext& w = c[k];
    // The pointer aims at the middle of its table, so negative differences index it directly. Each
    // entry is the signed Exp-Golomb length times a factor, 91 at QP 51: a difference of 2 takes 5
    // bits, 455, and 8192 takes 29 bits, 2639.
    const int16_t* t51 = w.mvCostTable[51];
    ASSERT_NE(nullptr, t51);
    EXPECT_EQ(91, t51[0]);
    EXPECT_EQ(273, t51[1]);
    EXPECT_EQ(273, t51[-1]);
    EXPECT_EQ(455, t51[2]);
    EXPECT_EQ(455, t51[-3]);
    EXPECT_EQ(2639, t51[8192]);
    EXPECT_EQ(2639, t51[-8192]);
    // At these QPs the factor is 1, which leaves the bare bit lengths.
    const int16_t expect[] = {1, 3, 5, 5, 7, 7, 7, 7, 9};
    for (int qp : {0, 15})
      for (int d = 0; d < 9; ++d) EXPECT_EQ(expect[d], w.mvCostTable[qp][d]);
  }
}

TEST(WorkerContext, Csp2SwapsTheChromaOffsets) {
  Contexts a(Param(64, 48, 1, 1)), b(Param(64, 48, 1, 2));
  for (int r = 0; r < 3; ++r)
    for (int col = 0; col < 4; ++col) {
      EXPECT_EQ(a[0].Record(col, r)->cbOffset, b[0].Record(col, r)->crOffset);
      EXPECT_EQ(a[0].Record(col, r)->crOffset, b[0].Record(col, r)->cbOffset);
    }
}

// A library prints nothing on its caller's standard output, once per worker least of all.
TEST(WorkerContext, OneContextPerWorkerAndNothingPrinted) {
  Contexts c(Param(320, 240, 4));
  EXPECT_EQ(4, WorkerContextCount(&c.p));
  EXPECT_EQ("", c.printed);
  for (int k = 0; k < 4; ++k) {
    KernelTable expect{};
    FillKernelTable(&expect, 0, c[k].cpuFlags);
    EXPECT_EQ(0, std::memcmp(&expect, &c[k].kernels, sizeof expect));
    EXPECT_EQ(300, c[k].macroblockCount);
  }
  // A thread count of 0 still gives one context.
  Contexts one(Param(320, 240, 0));
  EXPECT_EQ(1, WorkerContextCount(&one.p));
}

}  // namespace
}  // namespace marvolt
