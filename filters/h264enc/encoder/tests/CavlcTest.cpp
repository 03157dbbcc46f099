#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "Cavlc.h"
#include "CavlcReader.h"
#include "WorkerContext.h"

namespace marvolt {
namespace {

struct Block {
  ResidualKind kind;
  int nC, maxNumCoeff;
  std::vector<int16_t> mags, signs;
};

int MaxCoeffOf(ResidualKind k) {
  switch (k) {
    case ResidualKind::kIntra16x16Ac:
    case ResidualKind::kChromaAc:
      return 15;
    case ResidualKind::kChromaDc:
      return 4;
    default:
      return 16;
  }
}

Block RandomBlock(std::mt19937& rng, ResidualKind kind, int nC) {
  Block b{kind, kind == ResidualKind::kChromaDc ? -1 : nC, MaxCoeffOf(kind), {}, {}};
  b.mags.assign(static_cast<size_t>(b.maxNumCoeff), 0);
  b.signs.assign(static_cast<size_t>(b.maxNumCoeff), 1);
  const int density = static_cast<int>(rng() % 5);  // 0 empty .. 4 full
  for (int i = 0; i < b.maxNumCoeff; ++i) {
    if (density == 0 || static_cast<int>(rng() % 4) >= density) continue;
    const int size = static_cast<int>(rng() % 10);
    b.mags[i] = static_cast<int16_t>(
        size < 5 ? 1 : (size < 8 ? 1 + rng() % 4 : (size < 9 ? 1 + rng() % 40 : 1 + rng() % 2000)));
    b.signs[i] = (rng() & 1) ? 1 : -1;
  }
  return b;
}

// Writes the blocks into one NAL payload and reads them back with the test's own reader.
void RoundTrip(std::vector<Block>& blocks) {
  std::vector<uint8_t> buf(1 << 20);
  BitWriter w;
  BitWriterInit(w, buf.data(), static_cast<uint32_t>(buf.size()));
  for (Block& b : blocks) {
    int total = 0;
    WriteResidualBlock(w, b.kind, b.nC, b.mags.data(), b.signs.data(), b.maxNumCoeff, &total);
    int expectTotal = 0;
    for (int16_t m : b.mags) expectTotal += m != 0;
    ASSERT_EQ(expectTotal, total);
  }
  WriteTrailingBits(w);
  ASSERT_EQ(0u, w.overflow);
  BitReader r(buf.data() + 4, w.length - 4);
  for (const Block& b : blocks) {
    const std::vector<int> got = cavlc_reader::ReadBlock(r, b.nC, b.maxNumCoeff);
    for (int i = 0; i < b.maxNumCoeff; ++i) ASSERT_EQ(b.mags[i] * b.signs[i], got[i]) << "coefficient " << i;
  }
  EXPECT_TRUE(r.TrailingBitsAtEnd());
}

TEST(Cavlc, EveryKindAndNcRangeRoundTrips) {
  std::mt19937 rng(31);
  const ResidualKind kinds[] = {ResidualKind::kIntra16x16Dc, ResidualKind::kIntra16x16Ac, ResidualKind::kLuma4x4,
                                ResidualKind::kChromaDc, ResidualKind::kChromaAc};
  for (int round = 0; round < 40; ++round) {
    std::vector<Block> blocks;
    for (ResidualKind kind : kinds)
      for (int nC : {0, 1, 2, 3, 4, 7, 8, 13, 16})
        for (int k = 0; k < 6; ++k) blocks.push_back(RandomBlock(rng, kind, nC));
    RoundTrip(blocks);
  }
}

TEST(Cavlc, ExhaustiveTokensAndZeroRuns) {
  // Every (TotalCoeff, TrailingOnes) in every column, with the nonzeros packed at the end (no runs)
  // and at the start (largest total_zeros).
  std::vector<Block> blocks;
  for (int maxNum : {16, 15, 4})
    for (int total = 0; total <= maxNum; ++total)
      for (int t1 = 0; t1 <= std::min(total, 3); ++t1)
        for (int nC : {0, 2, 4, 8})
          for (bool atStart : {false, true}) {
            const ResidualKind kind = maxNum == 4 ? ResidualKind::kChromaDc
                                                  : (maxNum == 15 ? ResidualKind::kChromaAc : ResidualKind::kLuma4x4);
            Block b{kind, maxNum == 4 ? -1 : nC, maxNum, std::vector<int16_t>(maxNum, 0),
                    std::vector<int16_t>(maxNum, 1)};
            for (int k = 0; k < total; ++k) {
              const int i = atStart ? k : maxNum - total + k;
              const bool trailing = k >= total - t1;
              b.mags[i] = static_cast<int16_t>(trailing ? 1 : 2 + k % 5);
              b.signs[i] = k % 2 ? -1 : 1;
            }
            blocks.push_back(b);
          }
  RoundTrip(blocks);
}

TEST(Cavlc, ThreeTrailingOnesWriteNoLevel) {
  uint8_t buf[64];
  BitWriter w;
  BitWriterInit(w, buf, sizeof buf);
  int16_t mags[16] = {0, 1, 0, 1, 1}, signs[16] = {1, -1, 1, 1, -1};
  int total = 0;
  WriteResidualBlock(w, ResidualKind::kLuma4x4, 0, mags, signs, 16, &total);
  WriteTrailingBits(w);
  BitReader r(buf + 4, w.length - 4);
  // coeff_token (3, 3) "00011", signs of positions 4, 3, 1: "1", "0", "1"; total_zeros 2 with
  // TotalCoeff 3: "110"; run_before: zerosLeft 2, run 0 "1"; zerosLeft 2, run 1 "01".
  EXPECT_TRUE(
      r.Match("00011"
              "101"
              "110"
              "1"
              "01"));
  EXPECT_TRUE(r.TrailingBitsAtEnd());
}

TEST(Cavlc, HighNcEmptyBlockIsSixBitToken) {
  uint8_t buf[16];
  BitWriter w;
  BitWriterInit(w, buf, sizeof buf);
  int16_t mags[16] = {}, signs[16] = {};
  int total = -1;
  WriteResidualBlock(w, ResidualKind::kLuma4x4, 9, mags, signs, 16, &total);
  WriteTrailingBits(w);
  BitReader r(buf + 4, w.length - 4);
  EXPECT_EQ(0, total);
  EXPECT_TRUE(r.Match("000011"));
}

// The largest levels a 4x4 block yields at QP 0 (intra 16x16 DC after the Hadamard: about 6500;
// AC about 3700) lie beyond the escape code for small suffix lengths: they are clamped so the
// stream stays decodable, and the caller gets the values actually written.
TEST(Cavlc, LevelsBeyondTheEscapeAreClampedNotCorrupted) {
  for (ResidualKind kind : {ResidualKind::kIntra16x16Dc, ResidualKind::kLuma4x4, ResidualKind::kChromaDc}) {
    const int maxNum = MaxCoeffOf(kind);
    std::vector<Block> blocks;
    for (int16_t big : {int16_t(2063), int16_t(2064), int16_t(3700), int16_t(6528), int16_t(32767)}) {
      Block b{kind, kind == ResidualKind::kChromaDc ? -1 : 0, maxNum, std::vector<int16_t>(maxNum, big),
              std::vector<int16_t>(maxNum, -1)};
      b.signs[0] = 1;
      blocks.push_back(b);
    }
    std::vector<uint8_t> buf(1 << 16);
    BitWriter w;
    BitWriterInit(w, buf.data(), 0);
    int clampedTotal = 0;
    for (Block& b : blocks) {
      int total = 0;
      clampedTotal += WriteResidualBlock(w, b.kind, b.nC, b.mags.data(), b.signs.data(), b.maxNumCoeff, &total);
    }
    EXPECT_GT(clampedTotal, 0);
    EXPECT_EQ(2063, blocks[0].mags[maxNum - 1]);  // levelCode 4125 with suffixLength 0 (reduced by one): fits
    WriteTrailingBits(w);
    BitReader r(buf.data() + 4, w.length - 4);
    for (const Block& b : blocks) {
      const std::vector<int> got = cavlc_reader::ReadBlock(r, b.nC, b.maxNumCoeff);
      for (int i = 0; i < b.maxNumCoeff; ++i) {
        ASSERT_EQ(b.mags[i] * b.signs[i], got[i]) << i;
        ASSERT_GT(b.mags[i], 0);
      }
    }
  }
}

TEST(Cavlc, NcFromNeighbourRecords) {
  brolH264Param p{};
  p.width = 48;
  p.height = 48;
  p.fps = 25;
  p.bps = 100000;
  p.num_ref_frames = 1;
  p.csp = 1;
  testing::internal::CaptureStdout();
  ASSERT_EQ(0, InitWorkerContexts(&p));
  testing::internal::GetCapturedStdout();
  WorkerContext& c = WorkerContexts(&p)[0];
  MacroblockRecord& left = *c.Record(0, 1);
  MacroblockRecord& up = *c.Record(1, 0);
  MacroblockRecord& mb = *c.Record(1, 1);
  // Block 0 of mb: left neighbour is block 5 of `left`, upper is block 10 of `up`.
  left.blockInfo[5].totalCoeff = 3;
  up.blockInfo[10].totalCoeff = 6;
  EXPECT_EQ(5, ComputeNc(c, mb, 0, ResidualKind::kLuma4x4));  // (3 + 6 + 1) >> 1
  EXPECT_EQ(5, ComputeNc(c, mb, 0, ResidualKind::kIntra16x16Dc));
  mb.blockInfo[0].totalCoeff = 4;
  mb.blockInfo[1].totalCoeff = 9;
  // Block 2 (raster 0, 1): left is block 7 of `left` (0 coefficients), upper is block 0 of mb (4).
  EXPECT_EQ(2, ComputeNc(c, mb, 2, ResidualKind::kLuma4x4));
  EXPECT_EQ(-1, ComputeNc(c, mb, 0, ResidualKind::kChromaDc));
  // Top-left macroblock: both neighbours are border records (unavailable).
  MacroblockRecord& corner = *c.Record(0, 0);
  EXPECT_EQ(0, ComputeNc(c, corner, 0, ResidualKind::kLuma4x4));
  // Top row: only the left neighbour counts, without averaging.
  MacroblockRecord& top = *c.Record(1, 0);
  c.Record(0, 0)->blockInfo[5].totalCoeff = 7;
  EXPECT_EQ(7, ComputeNc(c, top, 0, ResidualKind::kLuma4x4));
  // Chroma AC: Cr block 3 of mb with its left (block 2) and upper (block 1) in the same macroblock.
  mb.chromaBlockInfo[1][2].totalCoeff = 2;
  mb.chromaBlockInfo[1][1].totalCoeff = 5;
  EXPECT_EQ(4, ComputeNc(c, mb, (1 << 16) | 3, ResidualKind::kChromaAc));
  FreeWorkerContexts(&p);
}

}  // namespace
}  // namespace marvolt
