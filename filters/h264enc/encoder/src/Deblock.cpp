#include "Deblock.h"

#include <algorithm>

#include "StandardTables.h"

namespace marvolt {
namespace {

constexpr int kRasterToCoding[16] = {0, 1, 4, 5, 2, 3, 6, 7, 8, 9, 12, 13, 10, 11, 14, 15};

inline int ChromaQp(int qp, int offset) { return kChromaQp[std::clamp(qp + offset, 0, 51)]; }

struct EdgeStrengths {
  int bS[4];
  int anyBs;  // the values or-ed as they are found (reading the array back as one load stalls)
  bool any() const { return anyBs != 0; }
};

// bS of the four segments of edge k; vertical edges run down column k, horizontal along row k.
EdgeStrengths Strengths(const MacroblockRecord& p, const MacroblockRecord& q, int k, bool vertical) {
  EdgeStrengths e{};
  for (int s = 0; s < 4; ++s) {
    const int qx = vertical ? k : s, qy = vertical ? s : k;
    const int px = vertical ? (k + 3) % 4 : s, py = vertical ? s : (k + 3) % 4;
    e.bS[s] = BoundaryStrength(p, kRasterToCoding[4 * py + px], q, kRasterToCoding[4 * qy + qx], k == 0);
    e.anyBs |= e.bS[s];
  }
  return e;
}

void FilterLumaEdge(const KernelTable& t, uint8_t* pix, int stride, int qpAv, const EdgeStrengths& e, bool vertical) {
  const int alpha = kAlpha[qpAv], beta = kBeta[qpAv];
  if (e.bS[0] == 4) {
    (vertical ? t.filterLumaVerticalEdgeStrong : t.filterLumaHorizontalEdgeStrong)(pix, stride, alpha, beta);
    return;
  }
  int8_t tc[4];
  for (int s = 0; s < 4; ++s) tc[s] = vertical ? LumaVerticalTc(qpAv, e.bS[s]) : LumaHorizontalTc(qpAv, e.bS[s]);
  (vertical ? t.filterLumaVerticalEdge : t.filterLumaHorizontalEdge)(pix, stride, alpha, beta, tc);
}

void FilterChromaEdge(const KernelTable& t, uint8_t* pix, int stride, int qpAv, const EdgeStrengths& e, bool vertical) {
  const int alpha = kAlpha[qpAv], beta = kBeta[qpAv];
  if (e.bS[0] == 4) {
    (vertical ? t.filterChromaVerticalEdgeStrong : t.filterChromaHorizontalEdgeStrong)(pix, stride, alpha, beta);
    return;
  }
  int8_t tc[4];
  for (int s = 0; s < 4; ++s) tc[s] = ChromaTc(qpAv, e.bS[s]);
  (vertical ? t.filterChromaVerticalEdge : t.filterChromaHorizontalEdge)(pix, stride, alpha, beta, tc);
}

void DeblockEdges(WorkerContext& ctx, const MacroblockRecord& q, const PicturePlanes& pic, bool vertical) {
  const bool hasNeighbour = vertical ? q.mbX > 0 : q.mbY > 0;
  const MacroblockRecord& left = *(&q - 1);
  const MacroblockRecord& up = *(&q - ctx.RecordsPerRow());
  uint8_t* luma = pic.luma + q.mbY * pic.lumaStride + q.mbX;
  const int chromaOffset = (q.mbY / 2) * pic.chromaStride + q.mbX / 2;
  for (int k = hasNeighbour ? 0 : 1; k < 4; ++k) {
    const MacroblockRecord& p = k > 0 ? q : (vertical ? left : up);
    const EdgeStrengths e = Strengths(p, q, k, vertical);
    if (!e.any()) continue;  // bS 0 everywhere: no sample may change
    const int qpAv = (p.qp + q.qp + 1) >> 1;
    FilterLumaEdge(ctx.kernels, luma + (vertical ? 4 * k : 4 * k * pic.lumaStride), pic.lumaStride, qpAv, e, vertical);
    if (k % 2 != 0) continue;
    const int chromaAv = (ChromaQp(p.qp, ctx.chromaQpOffset) + ChromaQp(q.qp, ctx.chromaQpOffset) + 1) >> 1;
    const int step = vertical ? 2 * k : 2 * k * pic.chromaStride;
    FilterChromaEdge(ctx.kernels, pic.cb + chromaOffset + step, pic.chromaStride, chromaAv, e, vertical);
    FilterChromaEdge(ctx.kernels, pic.cr + chromaOffset + step, pic.chromaStride, chromaAv, e, vertical);
  }
}

}  // namespace

void DeblockVerticalEdges(WorkerContext& ctx, const MacroblockRecord& mb, const PicturePlanes& pic) {
  DeblockEdges(ctx, mb, pic, true);
}
void DeblockHorizontalEdges(WorkerContext& ctx, const MacroblockRecord& mb, const PicturePlanes& pic) {
  DeblockEdges(ctx, mb, pic, false);
}

void DeblockMacroblockRows(int y, WorkerContext& ctx, const PicturePlanes& pic) {
  auto row = [&](int r) {
    for (int c = 0; c < ctx.mbw; ++c) {
      const MacroblockRecord& mb = *ctx.Record(c, r);
      DeblockVerticalEdges(ctx, mb, pic);
      DeblockHorizontalEdges(ctx, mb, pic);
    }
  };
  const bool last = y >= ctx.H - 16;
  if (y > 0) row(y / 16 - 1);
  if (last) row(y / 16);
}

}  // namespace marvolt
