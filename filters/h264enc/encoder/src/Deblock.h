// The in-loop deblocking of H.264 clause 8.7 over a reconstructed picture, a macroblock row at a
// time, through the edge-filter slots of the kernel table.
#pragma once

#include <cstdint>

#include "WorkerContext.h"

namespace marvolt {

struct PicturePlanes {
  uint8_t* luma;
  uint8_t* cb;
  uint8_t* cr;
  int lumaStride, chromaStride;
};

// Boundary strength of 8.7.2.1 (one reference picture) between 4x4 blocks of P and Q; `edge0`
// says the blocks lie on a macroblock edge. Inline: it runs for every segment of every edge.
inline int BoundaryStrength(const MacroblockRecord& p, int pBlock, const MacroblockRecord& q, int qBlock, bool edge0) {
  if (p.mbType < kFirstInterMbType || q.mbType < kFirstInterMbType) return edge0 ? 4 : 3;
  const BlockItem& a = p.blockInfo[pBlock];
  const BlockItem& b = q.blockInfo[qBlock];
  if (a.totalCoeff != 0 || b.totalCoeff != 0) return 2;
  const int dx = a.mvx - b.mvx, dy = a.mvy - b.mvy;
  if (a.refIdx != b.refIdx || dx >= 4 || dx <= -4 || dy >= 4 || dy <= -4) return 1;
  return 0;
}

// bS[k][s] of segment s of edge k of macroblock q in one direction, as BoundaryStrength gives it;
// edge 0 lies against p (the left or upper neighbour), which the inner edges do not read.
void MacroblockEdgeStrengths(const MacroblockRecord& p, const MacroblockRecord& q, bool vertical, int bS[4][4]);
// y: luma row of the macroblock row just coded. Filters macroblock row y/16 - 1, and also row y/16
// when it is the last one (so the first row waits for the second, the last two go together).
void DeblockMacroblockRows(int y, WorkerContext& ctx, const PicturePlanes& pic);

}  // namespace marvolt
