#include "Cavlc.h"

#include "CavlcTables.h"

namespace marvolt {
namespace {

// Raster position of each luma block in coding order, and back.
constexpr int kBlockX[16] = {0, 1, 0, 1, 2, 3, 2, 3, 0, 1, 0, 1, 2, 3, 2, 3};
constexpr int kBlockY[16] = {0, 0, 1, 1, 0, 0, 1, 1, 2, 2, 3, 3, 2, 2, 3, 3};
constexpr int kRasterToCoding[16] = {0, 1, 4, 5, 2, 3, 6, 7, 8, 9, 12, 13, 10, 11, 14, 15};

struct Neighbour {
  bool available;
  int totalCoeff;
};

Neighbour LumaNeighbour(const WorkerContext& ctx, const MacroblockRecord& mb, int block, int dx, int dy) {
  int x = kBlockX[block] + dx, y = kBlockY[block] + dy;
  const MacroblockRecord* m = &mb;
  if (x < 0) {
    m = &mb - 1;  // the record array has a border column
    x += 4;
  } else if (y < 0) {
    m = &mb - ctx.RecordsPerRow();
    y += 4;
  }
  const BlockItem& item = m->blockInfo[kRasterToCoding[4 * y + x]];
  return {item.tag == mb.neighbourTag && m->neighbourTag == mb.neighbourTag, item.totalCoeff};
}

Neighbour ChromaNeighbour(const WorkerContext& ctx, const MacroblockRecord& mb, int comp, int block, int dx, int dy) {
  int x = (block & 1) + dx, y = (block >> 1) + dy;
  const MacroblockRecord* m = &mb;
  if (x < 0) {
    m = &mb - 1;
    x += 2;
  } else if (y < 0) {
    m = &mb - ctx.RecordsPerRow();
    y += 2;
  }
  const ChromaItem& item = m->chromaBlockInfo[comp][2 * y + x];
  return {item.tag == mb.neighbourTag && m->neighbourTag == mb.neighbourTag, item.totalCoeff};
}

void Put(BitWriter& w, Vlc v) { PutBits(w, v.code, v.length); }

// level_prefix zeros and the terminating one; prefixes of at most 15 (Baseline never needs more),
// so one write of at most 16 bits.
void PutPrefix(BitWriter& w, int prefix) { PutBits(w, 1, prefix + 1); }

}  // namespace

int ComputeNc(const WorkerContext& ctx, const MacroblockRecord& mb, int blockIndex, ResidualKind kind) {
  if (kind == ResidualKind::kChromaDc) return -1;
  Neighbour a, b;
  if (kind == ResidualKind::kChromaAc) {
    a = ChromaNeighbour(ctx, mb, blockIndex >> 16, blockIndex & 0xFFFF, -1, 0);
    b = ChromaNeighbour(ctx, mb, blockIndex >> 16, blockIndex & 0xFFFF, 0, -1);
  } else {
    a = LumaNeighbour(ctx, mb, blockIndex, -1, 0);
    b = LumaNeighbour(ctx, mb, blockIndex, 0, -1);
  }
  const int nA = a.available ? a.totalCoeff : 0, nB = b.available ? b.totalCoeff : 0;
  return (a.available && b.available) ? (nA + nB + 1) >> 1 : nA + nB;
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
  if (kind == ResidualKind::kChromaDc) {
    Put(w, kCoeffTokenChromaDc[trailingOnes][total]);
  } else if (nC >= 8) {
    PutBits(w, total == 0 ? 3u : static_cast<uint32_t>(((total - 1) << 2) | trailingOnes), 6);
  } else {
    Put(w, kCoeffToken[nC < 2 ? 0 : (nC < 4 ? 1 : 2)][trailingOnes][total]);
  }
  if (total == 0) return 0;

  // 5. trailing_ones_sign_flag.
  uint32_t signBits = 0;
  for (int k = 0; k < trailingOnes; ++k) signBits = (signBits << 1) | (signs[position[k]] < 0 ? 1 : 0);
  PutBits(w, signBits, trailingOnes);

  // 6. Levels.
  int clamped = 0;
  int suffixLength = (total > 10 && trailingOnes < 3) ? 1 : 0;
  for (int k = trailingOnes; k < total; ++k) {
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
        PutPrefix(w, levelCode);
      } else if (levelCode < 30) {
        PutPrefix(w, 14);
        PutBits(w, static_cast<uint32_t>(levelCode - 14), 4);
      } else {
        PutPrefix(w, 15);
        PutBits(w, static_cast<uint32_t>(levelCode - 30), 12);
      }
      suffixLength = 1;
    } else if (levelCode < (15 << suffixLength)) {
      // The prefix's terminating one and the suffix in one write where they fit 16 bits.
      const int prefix = levelCode >> suffixLength;
      const uint32_t suffix = static_cast<uint32_t>(levelCode) & ((1u << suffixLength) - 1);
      if (prefix + 1 + suffixLength <= 16) {
        PutBits(w, (1u << suffixLength) | suffix, prefix + 1 + suffixLength);
      } else {
        PutPrefix(w, prefix);
        PutBits(w, suffix, suffixLength);
      }
    } else {
      PutPrefix(w, 15);
      PutBits(w, static_cast<uint32_t>(levelCode - (15 << suffixLength)), 12);
    }
    if (mags[i] > (3 << (suffixLength - 1)) && suffixLength < 6) ++suffixLength;
  }

  // 7. total_zeros.
  int zerosLeft = position[0] + 1 - total;
  if (total < maxNumCoeff) {
    Put(w, kind == ResidualKind::kChromaDc ? kTotalZerosChromaDc[total][zerosLeft] : kTotalZeros[total][zerosLeft]);
  }
  // 8. run_before for every coefficient but the last while zeros remain.
  for (int k = 0; k < total - 1 && zerosLeft > 0; ++k) {
    const int run = position[k] - position[k + 1] - 1;
    Put(w, kRunBefore[zerosLeft > 6 ? 7 : zerosLeft][run]);
    zerosLeft -= run;
  }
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
