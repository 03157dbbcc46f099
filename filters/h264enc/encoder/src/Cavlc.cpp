#include "Cavlc.h"

#include <algorithm>
#include <cstring>

#include "CavlcTables.h"

namespace marvolt {
namespace {

// Raster position of each luma block in coding order, and back.
constexpr int kBlockX[16] = {0, 1, 0, 1, 2, 3, 2, 3, 0, 1, 0, 1, 2, 3, 2, 3};
constexpr int kBlockY[16] = {0, 0, 1, 1, 0, 0, 1, 1, 2, 2, 3, 3, 2, 2, 3, 3};
constexpr int kRasterToCoding[16] = {0, 1, 4, 5, 2, 3, 6, 7, 8, 9, 12, 13, 10, 11, 14, 15};

// Where each block's left and upper neighbours lie: the item, and whether it is in the macroblock
// to the left or above rather than this one. Luma blocks in coding order, chroma in raster order.
struct NeighbourItems {
  uint8_t leftItem[16], aboveItem[16];
  bool leftOutside[16], aboveOutside[16];
};
constexpr NeighbourItems MakeLumaNeighbourItems() {
  NeighbourItems t{};
  for (int c = 0; c < 16; ++c) {
    const int x = kBlockX[c], y = kBlockY[c];
    t.leftOutside[c] = x == 0;
    t.leftItem[c] = static_cast<uint8_t>(kRasterToCoding[4 * y + (x == 0 ? 3 : x - 1)]);
    t.aboveOutside[c] = y == 0;
    t.aboveItem[c] = static_cast<uint8_t>(kRasterToCoding[(y == 0 ? 12 : 4 * (y - 1)) + x]);
  }
  return t;
}
constexpr NeighbourItems MakeChromaNeighbourItems() {
  NeighbourItems t{};
  for (int b = 0; b < 4; ++b) {
    const int x = b & 1, y = b >> 1;
    t.leftOutside[b] = x == 0;
    t.leftItem[b] = static_cast<uint8_t>(2 * y + (x == 0 ? 1 : 0));
    t.aboveOutside[b] = y == 0;
    t.aboveItem[b] = static_cast<uint8_t>((y == 0 ? 2 : 0) + x);
  }
  return t;
}
constexpr NeighbourItems kLumaNeighbours = MakeLumaNeighbourItems();
constexpr NeighbourItems kChromaNeighbours = MakeChromaNeighbourItems();

// A block's codes gathered in a register and handed to the writer 16 bits at a time: most codes
// are a few bits, and each write to the writer tests and shifts. The same bits in the same order,
// so the same bytes. Every code added is at most 16 bits and its value fits its length.
struct PendingBits {
  BitWriter& w;
  uint64_t bits = 0;
  int count = 0;
  explicit PendingBits(BitWriter& writer) : w(writer) {}
  void Add(uint32_t value, int n) {
    bits = (bits << n) | value;
    count += n;
  }
  void Add(Vlc v) { Add(v.code, v.length); }
  // level_prefix zeros and the terminating one; prefixes of at most 15 (Baseline never needs
  // more), so at most 16 bits.
  void AddPrefix(int prefix) { Add(1, prefix + 1); }
  // Keeps at most 31 bits pending, so that 32 more fit. The writer takes the low n bits of what
  // it is given, so the bits above those written need no masking.
  void Drain() {
    if (count >= 32) {
      PutBits(w, static_cast<uint32_t>(bits >> (count - 16)), 16);
      PutBits(w, static_cast<uint32_t>(bits >> (count - 32)), 16);
      count -= 32;
    }
  }
  void Finish() {
    for (; count > 16; count -= 16) PutBits(w, static_cast<uint32_t>(bits >> (count - 16)), 16);
    PutBits(w, static_cast<uint32_t>(bits), count);
  }
};

}  // namespace

namespace {

// nC from the neighbours' counts by selects: which neighbours count varies from block to block.
inline int NcOf(bool aAvailable, bool bAvailable, int nA, int nB) {
  const int a = aAvailable ? nA : 0, b = bAvailable ? nB : 0;
  return (aAvailable & bAvailable) ? (a + b + 1) >> 1 : a + b;
}
// A neighbour counts when its macroblock and its item carry this macroblock's tag.
template <typename Item>
inline bool Counts(const MacroblockRecord& mb, const MacroblockRecord& m, const Item& item) {
  return (item.tag == mb.neighbourTag) & (m.neighbourTag == mb.neighbourTag);
}

}  // namespace

int ComputeNcLuma(const WorkerContext& ctx, const MacroblockRecord& mb, int blockIndex) {
  const NeighbourItems& t = kLumaNeighbours;
  // The record array has a border column. The neighbour's record by arithmetic on the flags: a
  // choice by the block's place alternates from block to block.
  const MacroblockRecord* const a = &mb - static_cast<int>(t.leftOutside[blockIndex]);
  const MacroblockRecord* const b = &mb - static_cast<int>(t.aboveOutside[blockIndex]) * ctx.RecordsPerRow();
  const BlockItem& ia = a->blockInfo[t.leftItem[blockIndex]];
  const BlockItem& ib = b->blockInfo[t.aboveItem[blockIndex]];
  return NcOf(Counts(mb, *a, ia), Counts(mb, *b, ib), ia.totalCoeff, ib.totalCoeff);
}

int ComputeNcChroma(const WorkerContext& ctx, const MacroblockRecord& mb, int blockIndex) {
  const int comp = blockIndex >> 16, block = blockIndex & 0xFFFF;
  const NeighbourItems& t = kChromaNeighbours;
  const MacroblockRecord* const a = &mb - static_cast<int>(t.leftOutside[block]);
  const MacroblockRecord* const b = &mb - static_cast<int>(t.aboveOutside[block]) * ctx.RecordsPerRow();
  const ChromaItem& ia = a->chromaBlockInfo[comp][t.leftItem[block]];
  const ChromaItem& ib = b->chromaBlockInfo[comp][t.aboveItem[block]];
  return NcOf(Counts(mb, *a, ia), Counts(mb, *b, ib), ia.totalCoeff, ib.totalCoeff);
}

int ComputeNc(const WorkerContext& ctx, const MacroblockRecord& mb, int blockIndex, ResidualKind kind) {
  if (kind == ResidualKind::kChromaDc) return -1;
  return kind == ResidualKind::kChromaAc ? ComputeNcChroma(ctx, mb, blockIndex) : ComputeNcLuma(ctx, mb, blockIndex);
}

int WriteResidualBlock(BitWriter& w, ResidualKind kind, int nC, int16_t* mags, const int16_t* signs, int maxNumCoeff,
                       int* totalCoeffOut) {
  uint32_t nonzero = 0;
  for (int i = 0; i < maxNumCoeff; ++i) nonzero |= (mags[i] != 0 ? 1u : 0u) << i;
  return WriteResidualBlock(w, kind, nC, mags, signs, maxNumCoeff, nonzero, totalCoeffOut);
}

namespace {

// coeff_token by the class of nC: chroma DC (nC -1), 0 .. 1, 2 .. 3, 4 .. 7, and 8 or more (the
// fixed six bits); one table read instead of choosing among the tables.
struct CoeffTokens {
  Vlc of[5][4][17];  // [class][TrailingOnes][TotalCoeff]
};
CoeffTokens MakeCoeffTokens() {
  CoeffTokens t{};
  for (int ones = 0; ones < 4; ++ones)
    for (int total = 0; total < 17; ++total) {
      if (total < 5) t.of[0][ones][total] = kCoeffTokenChromaDc[ones][total];
      for (int c = 0; c < 3; ++c) t.of[c + 1][ones][total] = kCoeffToken[c][ones][total];
      t.of[4][ones][total] = {static_cast<uint8_t>(total == 0 ? 3 : ((total - 1) << 2) | ones), 6};
    }
  return t;
}
const CoeffTokens kCoeffTokens = MakeCoeffTokens();
constexpr uint8_t kNcClass[9] = {1, 1, 2, 2, 3, 3, 3, 3, 4};  // by min(nC, 8)

// level_prefix and level_suffix together by suffixLength and levelCode, for the level codes below
// kLevelTableSize (every level of magnitude up to 32): the codes of 9.2.2.1, the escape forms
// included; each at most 28 bits.
constexpr int kLevelTableSize = 64;
struct LevelCode {
  uint16_t code;
  uint8_t length;
};
struct LevelCodes {
  LevelCode of[7][kLevelTableSize];
};
constexpr LevelCodes MakeLevelCodes() {
  LevelCodes t{};
  for (int sl = 0; sl < 7; ++sl)
    for (int c = 0; c < kLevelTableSize; ++c) {
      LevelCode& e = t.of[sl][c];
      if (sl == 0) {
        e = c < 14   ? LevelCode{1, static_cast<uint8_t>(c + 1)}
            : c < 30 ? LevelCode{static_cast<uint16_t>(16 | (c - 14)), 19}
                     : LevelCode{static_cast<uint16_t>(4096 | (c - 30)), 28};
      } else if (c < (15 << sl)) {
        e = {static_cast<uint16_t>((1 << sl) | (c & ((1 << sl) - 1))), static_cast<uint8_t>((c >> sl) + 1 + sl)};
      } else {
        e = {static_cast<uint16_t>(4096 | (c - (15 << sl))), 28};
      }
    }
  return t;
}
constexpr LevelCodes kLevelCodes = MakeLevelCodes();
// suffixLength grows past a magnitude above 3 << (suffixLength - 1), up to 6.
constexpr int kSuffixStep[7] = {0, 3, 6, 12, 24, 48, 1 << 30};

// Per four nonzero bits: the set bits' places from the highest down, a byte each (0 past them), and
// their count.
struct Nibbles {
  uint32_t positions[16];
  uint8_t count[16];
};
constexpr Nibbles MakeNibbles() {
  Nibbles t{};
  for (int n = 0; n < 16; ++n)
    for (int b = 3; b >= 0; --b)
      if ((n >> b) & 1) t.positions[n] |= static_cast<uint32_t>(b) << (8 * t.count[n]++);
  return t;
}
constexpr Nibbles kNibbles = MakeNibbles();

}  // namespace

int WriteResidualBlock(BitWriter& w, ResidualKind kind, int nC, int16_t* mags, const int16_t* signs, int maxNumCoeff,
                       uint32_t nonzero, int* totalCoeffOut) {
  // 1. Nonzero coefficients from the highest index down, four indices at a time from a table by
  // their nonzero bits, without a branch per coefficient: each step stores four places and moves
  // the count past those that hold an index. The last step leaves 0 in the four places from the
  // count on, so that the reads of the first three below stay within the block.
  nonzero &= (1u << maxNumCoeff) - 1;
  PendingBits out(w);
  const int nClass = kind == ResidualKind::kChromaDc ? 0 : kNcClass[std::clamp(nC, 0, 8)];
  if (nonzero == 0) {
    *totalCoeffOut = 0;
    out.Add(kCoeffTokens.of[nClass][0][0]);
    out.Finish();
    return 0;
  }
  uint8_t position[20];
  int total = 0;
#pragma GCC unroll 4
  for (int j = 3; j >= 0; --j) {
    const uint32_t n = (nonzero >> (4 * j)) & 15;
    const uint32_t at = kNibbles.positions[n] + 0x04040404u * static_cast<uint32_t>(j);
    std::memcpy(position + total, &at, sizeof at);
    total += kNibbles.count[n];
  }
  *totalCoeffOut = total;
  // Trailing ones: the first three that are 1, in a row.
  const int p0 = position[0], p1 = position[1], p2 = position[2];
  const int one0 = mags[p0] == 1;
  const int one1 = one0 & (total > 1) & (mags[p1] == 1);
  const int one2 = one1 & (total > 2) & (mags[p2] == 1);
  const int trailingOnes = one0 + one1 + one2;

  // 3. coeff_token.
  out.Add(kCoeffTokens.of[nClass][trailingOnes][total]);

  // 5. trailing_ones_sign_flag, the first one's sign first.
  const uint32_t signBits = static_cast<uint32_t>((signs[p0] < 0) << 2 | (signs[p1] < 0) << 1 | (signs[p2] < 0));
  out.Add(signBits >> (3 - trailingOnes), trailingOnes);

  // 6. Levels.
  int clamped = 0;
  int suffixLength = (total > 10 && trailingOnes < 3) ? 1 : 0;
  int reduced = trailingOnes < 3 ? 2 : 0;  // a level after < 3 trailing ones is never 1: the first one's code is 2 less
  for (int k = trailingOnes; k < total; ++k) {
    out.Drain();  // a level's codes take at most 28 bits
    const int i = position[k];
    const int negative = signs[i] < 0 ? 1 : 0;
    int levelCode = 2 * (mags[i] - 1) + negative - reduced;
    if (levelCode < kLevelTableSize) {
      const LevelCode c = kLevelCodes.of[suffixLength][levelCode];
      out.Add(c.code, c.length);
    } else {
      const int maxCode = (suffixLength == 0 ? 30 : (15 << suffixLength)) + 4095;
      if (levelCode > maxCode) {
        levelCode = maxCode - ((maxCode - negative) & 1);  // keep the sign in the low bit
        mags[i] = static_cast<int16_t>((levelCode >> 1) + 1 + (reduced >> 1));
        ++clamped;
      }
      if (suffixLength == 0) {
        out.AddPrefix(15);  // every code from 64 on escapes
        out.Add(static_cast<uint32_t>(levelCode - 30), 12);
      } else if (levelCode < (15 << suffixLength)) {
        const int prefix = levelCode >> suffixLength;
        out.AddPrefix(prefix);
        out.Add(static_cast<uint32_t>(levelCode) & ((1u << suffixLength) - 1), suffixLength);
      } else {
        out.AddPrefix(15);
        out.Add(static_cast<uint32_t>(levelCode - (15 << suffixLength)), 12);
      }
    }
    reduced = 0;
    suffixLength += suffixLength == 0;
    suffixLength += mags[i] > kSuffixStep[suffixLength];
  }

  // 7. total_zeros.
  int zerosLeft = position[0] + 1 - total;
  out.Drain();
  if (total < maxNumCoeff) {
    out.Add(kind == ResidualKind::kChromaDc ? kTotalZerosChromaDc[total][zerosLeft] : kTotalZeros[total][zerosLeft]);
  }
  // 8. run_before for every coefficient but the last while zeros remain.
  for (int k = 0; k < total - 1 && zerosLeft > 0; ++k) {
    out.Drain();  // total_zeros and run_before take at most 11 bits each
    const int run = position[k] - position[k + 1] - 1;
    out.Add(kRunBefore[zerosLeft > 6 ? 7 : zerosLeft][run]);
    zerosLeft -= run;
  }
  out.Finish();
  return clamped;
}

}  // namespace marvolt
