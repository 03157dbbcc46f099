#include "Cavlc.h"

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

// A neighbour counts when its macroblock and its item carry this macroblock's tag.
template <typename Item>
inline bool Available(const MacroblockRecord& mb, const MacroblockRecord& m, const Item& item) {
  return item.tag == mb.neighbourTag && m.neighbourTag == mb.neighbourTag;
}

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

int ComputeNc(const WorkerContext& ctx, const MacroblockRecord& mb, int blockIndex, ResidualKind kind) {
  if (kind == ResidualKind::kChromaDc) return -1;
  const MacroblockRecord& leftMb = *(&mb - 1);  // the record array has a border column
  const MacroblockRecord& aboveMb = *(&mb - ctx.RecordsPerRow());
  bool aAvailable, bAvailable;
  int nA, nB;
  if (kind == ResidualKind::kChromaAc) {
    const int comp = blockIndex >> 16, block = blockIndex & 0xFFFF;
    const NeighbourItems& t = kChromaNeighbours;
    const MacroblockRecord& a = t.leftOutside[block] ? leftMb : mb;
    const MacroblockRecord& b = t.aboveOutside[block] ? aboveMb : mb;
    const ChromaItem& ia = a.chromaBlockInfo[comp][t.leftItem[block]];
    const ChromaItem& ib = b.chromaBlockInfo[comp][t.aboveItem[block]];
    aAvailable = Available(mb, a, ia);
    bAvailable = Available(mb, b, ib);
    nA = ia.totalCoeff;
    nB = ib.totalCoeff;
  } else {
    const NeighbourItems& t = kLumaNeighbours;
    const MacroblockRecord& a = t.leftOutside[blockIndex] ? leftMb : mb;
    const MacroblockRecord& b = t.aboveOutside[blockIndex] ? aboveMb : mb;
    const BlockItem& ia = a.blockInfo[t.leftItem[blockIndex]];
    const BlockItem& ib = b.blockInfo[t.aboveItem[blockIndex]];
    aAvailable = Available(mb, a, ia);
    bAvailable = Available(mb, b, ib);
    nA = ia.totalCoeff;
    nB = ib.totalCoeff;
  }
  if (aAvailable && bAvailable) return (nA + nB + 1) >> 1;
  return (aAvailable ? nA : 0) + (bAvailable ? nB : 0);
}

int WriteResidualBlock(BitWriter& w, ResidualKind kind, int nC, int16_t* mags, const int16_t* signs, int maxNumCoeff,
                       int* totalCoeffOut) {
  uint32_t nonzero = 0;
  for (int i = 0; i < maxNumCoeff; ++i) nonzero |= (mags[i] != 0 ? 1u : 0u) << i;
  return WriteResidualBlock(w, kind, nC, mags, signs, maxNumCoeff, nonzero, totalCoeffOut);
}

int WriteResidualBlock(BitWriter& w, ResidualKind kind, int nC, int16_t* mags, const int16_t* signs, int maxNumCoeff,
                       uint32_t nonzero, int* totalCoeffOut) {
  // 1. Nonzero coefficients from the highest index down; trailing ones up to three.
  int position[16], total = 0, trailingOnes = 0;
  bool trailingRun = true;
  for (nonzero &= (1u << maxNumCoeff) - 1; nonzero != 0;) {
    const int i = 31 - __builtin_clz(nonzero);
    nonzero &= ~(1u << i);
    position[total++] = i;
    if (trailingRun && mags[i] == 1 && trailingOnes < 3)
      ++trailingOnes;
    else
      trailingRun = false;
  }
  *totalCoeffOut = total;

  // 3. coeff_token.
  PendingBits out(w);
  if (kind == ResidualKind::kChromaDc) {
    out.Add(kCoeffTokenChromaDc[trailingOnes][total]);
  } else if (nC >= 8) {
    out.Add(total == 0 ? 3u : static_cast<uint32_t>(((total - 1) << 2) | trailingOnes), 6);
  } else {
    out.Add(kCoeffToken[nC < 2 ? 0 : (nC < 4 ? 1 : 2)][trailingOnes][total]);
  }
  if (total == 0) {
    out.Finish();
    return 0;
  }

  // 5. trailing_ones_sign_flag.
  uint32_t signBits = 0;
  for (int k = 0; k < trailingOnes; ++k) signBits = (signBits << 1) | (signs[position[k]] < 0 ? 1 : 0);
  out.Add(signBits, trailingOnes);

  // 6. Levels.
  int clamped = 0;
  int suffixLength = (total > 10 && trailingOnes < 3) ? 1 : 0;
  for (int k = trailingOnes; k < total; ++k) {
    out.Drain();  // a level's codes take at most 28 bits
    const int i = position[k];
    const int negative = signs[i] < 0 ? 1 : 0;
    const bool reduced = k == trailingOnes && trailingOnes < 3;  // a level after < 3 trailing ones is never 1
    int levelCode = 2 * (mags[i] - 1) + negative - (reduced ? 2 : 0);
    const int maxCode = (suffixLength == 0 ? 30 : (15 << suffixLength)) + 4095;
    if (levelCode > maxCode) {
      levelCode = maxCode - ((maxCode - negative) & 1);  // keep the sign in the low bit
      mags[i] = static_cast<int16_t>((levelCode >> 1) + 1 + (reduced ? 1 : 0));
      ++clamped;
    }
    if (suffixLength == 0) {
      if (levelCode < 14) {
        out.AddPrefix(levelCode);
      } else if (levelCode < 30) {
        out.AddPrefix(14);
        out.Add(static_cast<uint32_t>(levelCode - 14), 4);
      } else {
        out.AddPrefix(15);
        out.Add(static_cast<uint32_t>(levelCode - 30), 12);
      }
      suffixLength = 1;
    } else if (levelCode < (15 << suffixLength)) {
      // The prefix's terminating one and the suffix in one write where they fit 16 bits.
      const int prefix = levelCode >> suffixLength;
      const uint32_t suffix = static_cast<uint32_t>(levelCode) & ((1u << suffixLength) - 1);
      if (prefix + 1 + suffixLength <= 16) {
        out.Add((1u << suffixLength) | suffix, prefix + 1 + suffixLength);
      } else {
        out.AddPrefix(prefix);
        out.Add(suffix, suffixLength);
      }
    } else {
      out.AddPrefix(15);
      out.Add(static_cast<uint32_t>(levelCode - (15 << suffixLength)), 12);
    }
    if (mags[i] > (3 << (suffixLength - 1)) && suffixLength < 6) ++suffixLength;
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

int WriteResidualBlockCavlc(const MacroblockRecord& mb, WorkerContext& ctx, ResidualKind kind, int16_t* mags,
                            const int16_t* signs, int maxNumCoeff, int blockIndex, int nonzero) {
  const int nC = ComputeNc(ctx, mb, blockIndex, kind);
  int total = 0;
  const int clamped = nonzero < 0 ? WriteResidualBlock(*ctx.sliceWriter, kind, nC, mags, signs, maxNumCoeff, &total)
                                  : WriteResidualBlock(*ctx.sliceWriter, kind, nC, mags, signs, maxNumCoeff,
                                                       static_cast<uint32_t>(nonzero), &total);
  switch (kind) {
    case ResidualKind::kIntra16x16Ac:
    case ResidualKind::kLuma4x4:
      mb.blockInfo[blockIndex].totalCoeff = static_cast<uint8_t>(total);
      break;
    case ResidualKind::kChromaAc:
      mb.chromaBlockInfo[blockIndex >> 16][blockIndex & 0xFFFF].totalCoeff = static_cast<uint8_t>(total);
      break;
    default:
      break;
  }
  return clamped;
}

}  // namespace marvolt
