#include "Deblock.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "StandardTables.h"

namespace marvolt {
namespace {

constexpr int kRasterToCoding[16] = {0, 1, 4, 5, 2, 3, 6, 7, 8, 9, 12, 13, 10, 11, 14, 15};

inline int ChromaQp(int qp, int offset) { return kChromaQp[std::clamp(qp + offset, 0, 51)]; }

// tC0 + 1 by indexA and bS 0 .. 3 (0 for bS 0): what the horizontal luma and the chroma slots
// take, and the vertical luma slot less 1.
struct TcTable {
  int8_t of[52][4];
};
const TcTable kTcPlusOne = [] {
  TcTable t{};
  for (int qp = 0; qp < 52; ++qp)
    for (int bS = 1; bS < 4; ++bS) t.of[qp][bS] = static_cast<int8_t>(kTc0[qp][bS - 1] + 1);
  return t;
}();

struct EdgeStrengths {
  int bS[4];
  int anyBs;  // the values or-ed as they are found (reading the array back as one load stalls)
  bool any() const { return anyBs != 0; }
};

// The coding-order blocks on both sides of segment s of edge k: [vertical][k][s], P then Q.
struct SegmentBlocks {
  int8_t p[2][4][4], q[2][4][4];
};
constexpr SegmentBlocks MakeSegmentBlocks() {
  SegmentBlocks t{};
  for (int v = 0; v < 2; ++v)
    for (int k = 0; k < 4; ++k)
      for (int s = 0; s < 4; ++s) {
        const int qx = v ? k : s, qy = v ? s : k;
        const int px = v ? (k + 3) % 4 : s, py = v ? s : (k + 3) % 4;
        t.p[v][k][s] = static_cast<int8_t>(kRasterToCoding[4 * py + px]);
        t.q[v][k][s] = static_cast<int8_t>(kRasterToCoding[4 * qy + qx]);
      }
  return t;
}
constexpr SegmentBlocks kSegmentBlocks = MakeSegmentBlocks();

// bS of the four segments of edge k; vertical edges run down column k, horizontal along row k.
EdgeStrengths Strengths(const MacroblockRecord& p, const MacroblockRecord& q, int k, bool vertical) {
  EdgeStrengths e{};
  if (p.mbType < kFirstInterMbType || q.mbType < kFirstInterMbType) {  // an intra side: one bS for all
    const int bS = k == 0 ? 4 : 3;
    e.bS[0] = e.bS[1] = e.bS[2] = e.bS[3] = e.anyBs = bS;
    return e;
  }
  if (p.mbType == kSkipMbType && q.mbType == kSkipMbType) {  // one motion each side, no coefficients
    e.bS[0] = e.bS[1] = e.bS[2] = e.bS[3] = e.anyBs = BoundaryStrength(p, 0, q, 0, k == 0);
    return e;
  }
  // Both sides inter: BoundaryStrength's last two cases, without a branch on the data (either
  // block's coefficients, then the reference or a vector component differing by 4 or more).
  const int8_t* pb = kSegmentBlocks.p[vertical][k];
  const int8_t* qb = kSegmentBlocks.q[vertical][k];
#pragma GCC unroll 4
  for (int s = 0; s < 4; ++s) {
    const BlockItem& a = p.blockInfo[pb[s]];
    const BlockItem& b = q.blockInfo[qb[s]];
    const int coefficients = (a.totalCoeff | b.totalCoeff) != 0;
    const int motion = (a.refIdx != b.refIdx) | (static_cast<unsigned>(a.mvx - b.mvx + 3) > 6u) |
                       (static_cast<unsigned>(a.mvy - b.mvy + 3) > 6u);
    e.bS[s] = 2 * coefficients + (motion & (coefficients ^ 1));
    e.anyBs |= e.bS[s];
  }
  return e;
}

// What the inner edges of an inter macroblock depend on: which 4x4 blocks (raster bits) carry
// coefficients, and whether all sixteen share one reference and vector. When they do, an inner
// segment's bS is 2 where either block has coefficients and 0 elsewhere (8.7.2.1), which spares
// the per-segment comparisons on skipped and 16x16 macroblocks, the common ones.
struct InnerBlocks {
  unsigned coded;
  bool oneMotion;
};
static_assert(offsetof(BlockItem, refIdx) == 2 && offsetof(BlockItem, mvx) == 4 && offsetof(BlockItem, mvy) == 6,
              "the motion mask below covers refIdx, mvx and mvy");
InnerBlocks ReadInnerBlocks(const MacroblockRecord& q) {
  constexpr uint64_t kMotion = 0xFFFFFFFF00FF0000ull;
  uint64_t first, differ = 0;
  std::memcpy(&first, &q.blockInfo[0], sizeof first);
  unsigned coded = 0;
  // Unrolled: the raster positions become constants.
#pragma GCC unroll 16
  for (int c = 0; c < 16; ++c) {
    uint64_t item;
    std::memcpy(&item, &q.blockInfo[c], sizeof item);
    differ |= (item ^ first) & kMotion;
    coded |= (q.blockInfo[c].totalCoeff != 0 ? 1u : 0u) << kRasterToCoding[c];  // the order is its own inverse
  }
  return {coded, differ == 0};
}
EdgeStrengths InnerStrengths(unsigned coded, int k, bool vertical) {
  // Segment s's two blocks as one bit at 4 s (vertical: column k and k - 1 of row s) or at s
  // (horizontal: row k and k - 1 of column s).
  const unsigned either = vertical ? ((coded | coded << 1) >> k) & 0x1111u : ((coded | coded << 4) >> 4 * k) & 0xFu;
  EdgeStrengths e{};
  if (either == 0) return e;
  const int step = vertical ? 4 : 1;
  for (int s = 0; s < 4; ++s) e.bS[s] = (either >> step * s) & 1 ? 2 : 0;
  e.anyBs = 2;
  return e;
}

EdgeStrengths StrengthsOf(const MacroblockRecord& p, const MacroblockRecord& q, const InnerBlocks& inner, int k,
                          bool vertical) {
  return k > 0 && inner.oneMotion ? InnerStrengths(inner.coded, k, vertical) : Strengths(p, q, k, vertical);
}
InnerBlocks InnerBlocksOf(const MacroblockRecord& q) {
  if (q.mbType == kSkipMbType) return {0, true};
  return q.mbType >= kFirstInterMbType ? ReadInnerBlocks(q) : InnerBlocks{0, false};
}

void FilterLumaEdge(const KernelTable& t, uint8_t* pix, int stride, int qpAv, const EdgeStrengths& e, bool vertical) {
  const int alpha = kAlpha[qpAv], beta = kBeta[qpAv];
  if (e.bS[0] == 4) {
    (vertical ? t.filterLumaVerticalEdgeStrong : t.filterLumaHorizontalEdgeStrong)(pix, stride, alpha, beta);
    return;
  }
  // tC per segment from the table (bS 0 to 3 here): the vertical slot takes tC0, -1 to skip.
  const int8_t* const tcOf = kTcPlusOne.of[qpAv];
  int8_t tc[4];
#pragma GCC unroll 4
  for (int s = 0; s < 4; ++s) tc[s] = static_cast<int8_t>(tcOf[e.bS[s]] - (vertical ? 1 : 0));
  (vertical ? t.filterLumaVerticalEdge : t.filterLumaHorizontalEdge)(pix, stride, alpha, beta, tc);
}

// The same edge of Cb and Cr: one QP, so one set of thresholds for both.
void FilterChromaEdges(const KernelTable& t, uint8_t* cb, uint8_t* cr, int stride, int qpAv, const EdgeStrengths& e,
                       bool vertical) {
  const int alpha = kAlpha[qpAv], beta = kBeta[qpAv];
  if (e.bS[0] == 4) {
    const DeblockStrongFn strong = vertical ? t.filterChromaVerticalEdgeStrong : t.filterChromaHorizontalEdgeStrong;
    strong(cb, stride, alpha, beta);
    strong(cr, stride, alpha, beta);
    return;
  }
  const int8_t* const tcOf = kTcPlusOne.of[qpAv];
  int8_t tc[4];
#pragma GCC unroll 4
  for (int s = 0; s < 4; ++s) tc[s] = tcOf[e.bS[s]];
  const DeblockFn filter = vertical ? t.filterChromaVerticalEdge : t.filterChromaHorizontalEdge;
  filter(cb, stride, alpha, beta, tc);
  filter(cr, stride, alpha, beta, tc);
}

// One copy per direction: each filter call then has one target, where a shared call alternated
// between the two directions' members and mispredicted.
template <bool vertical>
void DeblockEdges(WorkerContext& ctx, const MacroblockRecord& q, const InnerBlocks& inner, const PicturePlanes& pic) {
  const bool hasNeighbour = vertical ? q.mbX > 0 : q.mbY > 0;
  const MacroblockRecord& left = *(&q - 1);
  const MacroblockRecord& up = *(&q - ctx.RecordsPerRow());
  uint8_t* luma = pic.luma + q.mbY * pic.lumaStride + q.mbX;
  const int chromaOffset = (q.mbY / 2) * pic.chromaStride + q.mbX / 2;
  // Inner edges of a macroblock with one motion and no coefficients all have bS 0 (a skipped one).
  const int edges = inner.oneMotion && inner.coded == 0 ? 1 : 4;
  for (int k = hasNeighbour ? 0 : 1; k < edges; ++k) {
    const MacroblockRecord& p = k > 0 ? q : (vertical ? left : up);
    const EdgeStrengths e = StrengthsOf(p, q, inner, k, vertical);
    if (!e.any()) continue;  // bS 0 everywhere: no sample may change
    const int qpAv = (p.qp + q.qp + 1) >> 1;
    FilterLumaEdge(ctx.kernels, luma + (vertical ? 4 * k : 4 * k * pic.lumaStride), pic.lumaStride, qpAv, e, vertical);
    if (k % 2 != 0) continue;
    const int chromaAv = (ChromaQp(p.qp, ctx.chromaQpOffset) + ChromaQp(q.qp, ctx.chromaQpOffset) + 1) >> 1;
    const int step = vertical ? 2 * k : 2 * k * pic.chromaStride;
    FilterChromaEdges(ctx.kernels, pic.cb + chromaOffset + step, pic.cr + chromaOffset + step, pic.chromaStride,
                      chromaAv, e, vertical);
  }
}

}  // namespace

void MacroblockEdgeStrengths(const MacroblockRecord& p, const MacroblockRecord& q, bool vertical, int bS[4][4]) {
  const InnerBlocks inner = InnerBlocksOf(q);
  for (int k = 0; k < 4; ++k) {
    const EdgeStrengths e = StrengthsOf(k > 0 ? q : p, q, inner, k, vertical);
    for (int s = 0; s < 4; ++s) bS[k][s] = e.bS[s];
  }
}

void DeblockMacroblockRows(int y, WorkerContext& ctx, const PicturePlanes& pic) {
  auto row = [&](int r) {
    for (int c = 0; c < ctx.mbw; ++c) {
      const MacroblockRecord& mb = *ctx.Record(c, r);
      const InnerBlocks inner = InnerBlocksOf(mb);
      DeblockEdges<true>(ctx, mb, inner, pic);
      DeblockEdges<false>(ctx, mb, inner, pic);
    }
  };
  const bool last = y >= ctx.H - 16;
  if (y > 0) row(y / 16 - 1);
  if (last) row(y / 16);
}

}  // namespace marvolt
