// CAVLC residual coding (H.264 7.3.5.3.2 and 9.2), encoder side.
#pragma once

#include <cstdint>

#include "BitWriter.h"
#include "WorkerContext.h"

namespace marvolt {

enum class ResidualKind : int { kIntra16x16Dc = 0, kIntra16x16Ac = 1, kLuma4x4 = 2, kChromaDc = 3, kChromaAc = 4 };

// nC of clause 9.2.1 for a block of the macroblock: the luma block in coding order (0 for the
// intra 16x16 DC), or component * 65536 + chroma block for chroma AC; -1 for chroma DC.
int ComputeNc(const WorkerContext& ctx, const MacroblockRecord& mb, int blockIndex, ResidualKind kind);
// Its luma and chroma AC forms.
int ComputeNcLuma(const WorkerContext& ctx, const MacroblockRecord& mb, int blockIndex);
int ComputeNcChroma(const WorkerContext& ctx, const MacroblockRecord& mb, int blockIndex);

// Writes one residual block with the given nC. Levels arrive in scan order as magnitudes and signs
// (+1/-1). A level beyond what the escape code can carry is clamped to the largest one that fits,
// written back into `magnitudes`, and counted in the result, so that the caller reconstructs
// exactly what a decoder will. `totalCoeff` receives TotalCoeff.
int WriteResidualBlock(BitWriter& w, ResidualKind kind, int nC, int16_t* magnitudes, const int16_t* signs,
                       int maxNumCoeff, int* totalCoeff);
// The same with the nonzero magnitudes given as bits (bit k: magnitudes[k] != 0), as the scan
// kernel returns them.
int WriteResidualBlock(BitWriter& w, ResidualKind kind, int nC, int16_t* magnitudes, const int16_t* signs,
                       int maxNumCoeff, uint32_t nonzero, int* totalCoeff);

// The coding loop's form: nC from the neighbour records, TotalCoeff stored in the block's item
// for the kinds that keep it, bits into the context's slice writer; `nonzero` the bits of the
// nonzero magnitudes where the caller has them, else -1.
// Inline: the kind is a constant at every call, and the choice of where TotalCoeff goes folds away.
inline int WriteResidualBlockCavlc(const MacroblockRecord& mb, WorkerContext& ctx, ResidualKind kind,
                                   int16_t* magnitudes, const int16_t* signs, int maxNumCoeff, int blockIndex,
                                   int nonzero = -1) {
  const int nC = kind == ResidualKind::kChromaDc   ? -1
                 : kind == ResidualKind::kChromaAc ? ComputeNcChroma(ctx, mb, blockIndex)
                                                   : ComputeNcLuma(ctx, mb, blockIndex);
  int total = 0;
  const int clamped = nonzero < 0
                          ? WriteResidualBlock(*ctx.sliceWriter, kind, nC, magnitudes, signs, maxNumCoeff, &total)
                          : WriteResidualBlock(*ctx.sliceWriter, kind, nC, magnitudes, signs, maxNumCoeff,
                                               static_cast<uint32_t>(nonzero), &total);
  if (kind == ResidualKind::kIntra16x16Ac || kind == ResidualKind::kLuma4x4)
    mb.blockInfo[blockIndex].totalCoeff = static_cast<uint8_t>(total);
  else if (kind == ResidualKind::kChromaAc)
    mb.chromaBlockInfo[blockIndex >> 16][blockIndex & 0xFFFF].totalCoeff = static_cast<uint8_t>(total);
  return clamped;
}

}  // namespace marvolt
