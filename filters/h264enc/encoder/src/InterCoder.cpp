// P slices: P_Skip, P_L0_16x16 (integer search on the full-sample plane, then half- and
// quarter-sample refinement on the half-sample planes), or intra 16x16. Vectors keep the block
// within 28 samples of the picture, where the reference planes are built.
#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "Cavlc.h"
#include "MacroblockCoder.h"
#include "StandardTables.h"

namespace marvolt {
namespace {

constexpr int kBlockX[16] = {0, 1, 0, 1, 2, 3, 2, 3, 0, 1, 0, 1, 2, 3, 2, 3};
constexpr int kBlockY[16] = {0, 0, 1, 1, 0, 0, 1, 1, 2, 2, 3, 3, 2, 2, 3, 3};
// coded_block_pattern -> codeNum of Table 9-4 for inter macroblocks (chroma_format_idc 1).
constexpr uint8_t kInterCbpCode[48] = {0, 2,  3,  7,  4,  8,  17, 13, 5,  18, 9,  14, 10, 15, 16, 11,
                                       1, 32, 33, 36, 34, 37, 44, 40, 35, 45, 38, 41, 39, 42, 43, 19,
                                       6, 24, 25, 20, 26, 21, 46, 28, 27, 47, 22, 29, 23, 30, 31, 12};
constexpr int kSearchRange = 16;  // luma samples each way

struct Mv {
  int x, y;
};
struct Neighbour {
  bool available;
  int refIdx;
  Mv mv;
};

Neighbour Block(const MacroblockRecord* m, int codingIndex) {
  if (m->neighbourTag != 1) return {false, -1, {0, 0}};
  const BlockItem& b = m->blockInfo[codingIndex];
  return {true, b.refIdx, {b.mvx, b.mvy}};
}

int Median(int a, int b, int c) { return std::max(std::min(a, b), std::min(std::max(a, b), c)); }

// Motion vector prediction of 8.4.1.3 for a 16x16 partition, and the P_Skip vector of 8.4.1.1.
void PredictMv(const WorkerContext& ctx, const MacroblockRecord& mb, Mv* mvp, Mv* skip) {
  const MacroblockRecord* up = &mb - ctx.RecordsPerRow();
  Neighbour a = Block(&mb - 1, 5), b = Block(up, 10), c = Block(mb.upRight, 10);
  if (!c.available) c = Block(up - 1, 15);
  if (!b.available && !c.available && a.available) b = c = a;
  const int matches = (a.refIdx == 0) + (b.refIdx == 0) + (c.refIdx == 0);
  if (matches == 1) {
    *mvp = a.refIdx == 0 ? a.mv : (b.refIdx == 0 ? b.mv : c.mv);
  } else {
    *mvp = {Median(a.mv.x, b.mv.x, c.mv.x), Median(a.mv.y, b.mv.y, c.mv.y)};
  }
  const Neighbour a0 = Block(&mb - 1, 5), b0 = Block(up, 10);
  const bool zero = !a0.available || !b0.available || (a0.refIdx == 0 && a0.mv.x == 0 && a0.mv.y == 0) ||
                    (b0.refIdx == 0 && b0.mv.x == 0 && b0.mv.y == 0);
  *skip = zero ? Mv{0, 0} : *mvp;
}

// Integer parts the reference planes cover for a 16x16 block and its right/lower neighbours.
bool Usable(const MacroblockRecord& mb, const MacroblockPlanes& m, Mv mv) {
  const int x = mb.mbX + (mv.x >> 2), y = mb.mbY + (mv.y >> 2);
  return x >= -28 && y >= -28 && x <= m.W + 12 && y <= m.H + 12;
}

int MvCost(const WorkerContext& ctx, int qp, Mv mv, Mv mvp) {
  const int dx = mv.x - mvp.x, dy = mv.y - mvp.y;
  if (std::abs(dx) > kMvCostRange || std::abs(dy) > kMvCostRange) return 1 << 20;
  return ctx.mvCostTable[qp][dx] + ctx.mvCostTable[qp][dy];
}

// Quarter-sample luma prediction (8.4.2.2.1) from the full- and half-sample planes: one plane, or
// the rounded average of two, per fractional position. Planes: 0 F, 1 b, 2 h, 3 j.
struct QpelSource {
  int8_t planeA, dxA, dyA, planeB, dxB, dyB;  // planeB < 0: a plain copy
};
constexpr QpelSource kQpel[4][4] = {
    // [fy][fx]
    {{0, 0, 0, -1, 0, 0}, {0, 0, 0, 1, 0, 0}, {1, 0, 0, -1, 0, 0}, {1, 0, 0, 0, 1, 0}},
    {{0, 0, 0, 2, 0, 0}, {1, 0, 0, 2, 0, 0}, {1, 0, 0, 3, 0, 0}, {1, 0, 0, 2, 1, 0}},
    {{2, 0, 0, -1, 0, 0}, {2, 0, 0, 3, 0, 0}, {3, 0, 0, -1, 0, 0}, {3, 0, 0, 2, 1, 0}},
    {{2, 0, 0, 0, 0, 1}, {2, 0, 0, 1, 0, 1}, {3, 0, 0, 1, 0, 1}, {2, 1, 0, 1, 0, 1}},
};

void PredictLuma(const KernelTable& t, const ReferencePlanes& r, int x0, int y0, Mv mv, uint8_t* dst) {
  const int ix = x0 + (mv.x >> 2), iy = y0 + (mv.y >> 2);
  const QpelSource& q = kQpel[mv.y & 3][mv.x & 3];
  uint8_t* const planes[4] = {r.full, r.b, r.h, r.j};
  const uint8_t* a = r.At(planes[q.planeA], ix + q.dxA, iy + q.dyA);
  if (q.planeB < 0) {
    CopyBlock(dst, 16, a, r.Stride(), 16, 16);
  } else {
    t.average[kShape16x16](dst, a, r.At(planes[q.planeB], ix + q.dxB, iy + q.dyB), r.Stride());
  }
}

// Chroma prediction of 8.4.2.2.2 in 1/8 samples; reads outside the picture take the edge sample.
void PredictChroma(const uint8_t* plane, int cw, int ch, int x0, int y0, Mv mv, uint8_t* dst) {
  const int xi = x0 + (mv.x >> 3), yi = y0 + (mv.y >> 3), xf = mv.x & 7, yf = mv.y & 7;
  auto at = [&](int x, int y) {
    return static_cast<int>(plane[std::clamp(y, 0, ch - 1) * cw + std::clamp(x, 0, cw - 1)]);
  };
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 8; ++x) {
      const int X = xi + x, Y = yi + y;
      dst[8 * y + x] = static_cast<uint8_t>(((8 - xf) * (8 - yf) * at(X, Y) + xf * (8 - yf) * at(X + 1, Y) +
                                             (8 - xf) * yf * at(X, Y + 1) + xf * yf * at(X + 1, Y + 1) + 32) >>
                                            6);
    }
}

Mv Search(const WorkerContext& ctx, const MacroblockRecord& mb, const MacroblockPlanes& m, const uint8_t* blk, int qp,
          Mv mvp) {
  const KernelTable& t = ctx.kernels;
  const ReferencePlanes& r = *m.ref;
  const int P = r.Stride();
  auto fullAt = [&](Mv mv) { return r.At(r.full, mb.mbX + (mv.x >> 2), mb.mbY + (mv.y >> 2)); };
  Mv best{0, 0};
  int bestCost = t.sad[kShape16x16](blk, fullAt(best), P) + MvCost(ctx, qp, best, mvp);
  auto tryInteger = [&](Mv mv) {
    if (!Usable(mb, m, mv)) return;
    const int cost = t.sad[kShape16x16](blk, fullAt(mv), P) + MvCost(ctx, qp, mv, mvp);
    if (cost < bestCost) bestCost = cost, best = mv;
  };
  tryInteger({mvp.x & ~3, mvp.y & ~3});
  const int cx = std::clamp((mvp.x >> 2) & ~1, -kSearchRange, kSearchRange);
  const int cy = std::clamp((mvp.y >> 2) & ~1, -kSearchRange, kSearchRange);
  for (int dy = cy - kSearchRange; dy <= cy + kSearchRange; dy += 2)
    for (int dx = cx - kSearchRange; dx <= cx + kSearchRange; dx += 2) tryInteger({4 * dx, 4 * dy});
  const Mv coarse = best;
  for (int dy = -1; dy <= 1; ++dy)
    for (int dx = -1; dx <= 1; ++dx) tryInteger({coarse.x + 4 * dx, coarse.y + 4 * dy});

  // Sub-sample refinement with the cost kernel: half samples, then quarter samples.
  const int option = ctx.encoderOption;
  if (option & kOptionNoSubSample) return best;
  alignas(16) uint8_t pred[256];
  auto costAt = [&](Mv mv) {
    PredictLuma(t, r, mb.mbX, mb.mbY, mv, pred);
    return t.cost[kShape16x16](blk, pred, 16) + MvCost(ctx, qp, mv, mvp);
  };
  bestCost = costAt(best);
  for (int step : {2, 1}) {
    if (step == 2 && (option & kOptionNoHalfSample)) continue;
    const Mv centre = best;
    for (int dy = -step; dy <= step; dy += step)
      for (int dx = -step; dx <= step; dx += step) {
        const Mv mv{centre.x + dx, centre.y + dy};
        if ((dx == 0 && dy == 0) || !Usable(mb, m, mv)) continue;
        const int cost = costAt(mv);
        if (cost < bestCost) bestCost = cost, best = mv;
      }
  }
  return best;
}

double QStep(int qp) { return 0.625 * std::pow(2.0, qp / 6.0); }

struct InterPrediction {
  alignas(16) uint8_t y[256];
  alignas(16) uint8_t c[2][64];
};

void Predict(const KernelTable& t, const MacroblockRecord& mb, const MacroblockPlanes& m, Mv mv, InterPrediction& p) {
  PredictLuma(t, *m.ref, mb.mbX, mb.mbY, mv, p.y);
  PredictChroma(m.refCb, m.W / 2, m.H / 2, mb.mbX / 2, mb.mbY / 2, mv, p.c[0]);
  PredictChroma(m.refCr, m.W / 2, m.H / 2, mb.mbX / 2, mb.mbY / 2, mv, p.c[1]);
}

bool SkipFits(const WorkerContext& ctx, const MacroblockPlanes& m, const uint8_t* blk, const InterPrediction& p,
              const SliceState& s) {
  if (ctx.kernels.sad[kShape16x16](blk, p.y, 16) > 32 * QStep(s.qp)) return false;
  const double limit = 8 * QStep(s.chromaQp);
  const uint8_t* src[2] = {m.srcU, m.srcV};
  for (int c = 0; c < 2; ++c) {
    int sad = 0;
    for (int y = 0; y < 8; ++y)
      for (int x = 0; x < 8; ++x) sad += std::abs(src[c][y * (m.W / 2) + x] - p.c[c][8 * y + x]);
    if (sad > limit) return false;
  }
  return true;
}

void SetMotion(MacroblockRecord& mb, Mv mv) {
  for (int k = 0; k < 16; ++k) {
    mb.blockInfo[k].mvx = static_cast<int16_t>(mv.x);
    mb.blockInfo[k].mvy = static_cast<int16_t>(mv.y);
  }
}

void CodeInter16x16(WorkerContext& ctx, MacroblockRecord& mb, const MacroblockPlanes& m, const SliceState& s,
                    const uint8_t* blk, Mv mv, Mv mvp, const InterPrediction& pred) {
  const KernelTable& t = ctx.kernels;
  BitWriter& w = *ctx.sliceWriter;
  const int cs = m.W / 2;
  const uint8_t* predY = pred.y;
  const int qp = s.qp, q6 = qp / 6, qbits = 15 + q6;

  alignas(16) int16_t coef[256], levels[256], signs[256];
  for (int b = 0; b < 16; ++b) {
    const int off = (b >> 2) * 4, col = (b & 3) * 4;
    t.forwardTransform4x4(coef + 16 * b, blk + off * 16 + col, 16, predY + off * 16 + col, 16);
  }
  int16_t qm[16], dqm[16];
  for (int k = 0; k < 16; ++k) {
    qm[k] = static_cast<int16_t>(kQuantScale[qp % 6][ScaleClass(k)]);
    dqm[k] = kDequantScale[qp % 6][ScaleClass(k)];
  }
  const int cbpLuma = t.quantizeLuma16(levels, signs, coef, qm, dqm, q6, qbits, (1 << qbits) / 6);

  alignas(16) uint8_t csrc[2][64];
  const uint8_t* srcC[2] = {m.srcU, m.srcV};
  const uint8_t* const* cpred = nullptr;
  const uint8_t* cp[2] = {pred.c[0], pred.c[1]};
  cpred = cp;
  ChromaResidual cr[2];
  bool anyDc = false;
  for (int p = 0; p < 2; ++p) {
    CopyBlock(csrc[p], 8, srcC[p], cs, 8, 8);
    ChromaTransformQuant(t, csrc[p], cpred[p], s.chromaQp, false, cr[p]);
    for (int b = 0; b < 4; ++b) anyDc |= cr[p].dcLevel[b] != 0;
  }
  const int cbpChroma = (cr[0].anyAc || cr[1].anyAc) ? 2 : (anyDc ? 1 : 0);
  const int cbp = cbpLuma | (cbpChroma << 4);

  MarkBlocks(mb, kFirstInterMbType, 0);
  SetMotion(mb, mv);
  mb.qp = static_cast<uint8_t>(qp);
  WriteUe(w, 0);  // mb_type P_L0_16x16; one reference, so no ref_idx
  WriteSe(w, mv.x - mvp.x);
  WriteSe(w, mv.y - mvp.y);
  WriteUe(w, kInterCbpCode[cbp]);
  if (cbp) WriteSe(w, 0);  // mb_qp_delta
  int16_t mags[16], sg[16];
  for (int c = 0; c < 16; ++c) {
    if (!(cbpLuma & (1 << (c >> 2)))) continue;
    const int b = 4 * kBlockY[c] + kBlockX[c];
    ToScan(levels + 16 * b, signs + 16 * b, 0, mags, sg);
    if (WriteResidualBlockCavlc(mb, ctx, ResidualKind::kLuma4x4, mags, sg, 16, c) != 0)
      DequantFromScan(mags, sg, 0, coef + 16 * b, qp);
  }
  WriteChromaResidual(ctx, mb, cr, cbpChroma, s.chromaQp);

  for (int b = 0; b < 16; ++b) {
    const int row = (b >> 2) * 4, col = (b & 3) * 4;
    t.inverseTransformAdd4x4(coef + 16 * b, predY + row * 16 + col, 16, m.recY + row * m.W + col, m.W);
  }
  ChromaReconstruct(t, cr[0], cpred[0], m.recU, cs, s.chromaQp);
  ChromaReconstruct(t, cr[1], cpred[1], m.recV, cs, s.chromaQp);
}

}  // namespace

bool CodePMacroblock(WorkerContext& ctx, MacroblockRecord& mb, const MacroblockPlanes& m, const SliceState& s,
                     int* skipRun) {
  const KernelTable& t = ctx.kernels;
  alignas(16) uint8_t blk[256];
  CopyBlock(blk, 16, m.srcY, m.W, 16, 16);
  Mv mvp, skip;
  PredictMv(ctx, mb, &mvp, &skip);
  InterPrediction pred;
  if (Usable(mb, m, skip)) {
    Predict(t, mb, m, skip, pred);
    if (SkipFits(ctx, m, blk, pred, s)) {
      const int cs = m.W / 2;
      CopyBlock(m.recY, m.W, pred.y, 16, 16, 16);
      CopyBlock(m.recU, cs, pred.c[0], 8, 8, 8);
      CopyBlock(m.recV, cs, pred.c[1], 8, 8, 8);
      MarkBlocks(mb, kFirstInterMbType, 0);
      SetMotion(mb, skip);
      mb.qp = static_cast<uint8_t>(s.qp);
      ++*skipRun;
      return true;
    }
  }
  const Mv mv = Search(ctx, mb, m, blk, s.qp, mvp);
  Predict(t, mb, m, mv, pred);
  const int lambda = kLambdaMotion[s.qp];
  const int interCost = t.cost[kShape16x16](blk, pred.y, 16) + MvCost(ctx, s.qp, mv, mvp) + 2 * lambda;
  const int intraCost = Intra16x16Cost(ctx, mb, m, s) + 4 * lambda;
  // Intra 4x4 only where intra is close to competing; option bit 0 never tries it.
  Intra4x4Trial trial;
  const bool try4x4 = !(ctx.encoderOption & kOption16x16Only) && intraCost < interCost;
  const int cost4x4 = try4x4 ? TryIntra4x4(ctx, mb, m, s, trial) + 4 * lambda : 1 << 30;
  WriteUe(*ctx.sliceWriter, static_cast<uint32_t>(*skipRun));  // mb_skip_run
  *skipRun = 0;
  if (interCost <= intraCost && interCost <= cost4x4)
    CodeInter16x16(ctx, mb, m, s, blk, mv, mvp, pred);
  else if (cost4x4 < intraCost)
    CodeIntra4x4(ctx, mb, m, s, trial);
  else
    CodeIntra16x16(ctx, mb, m, s);
  return false;
}

}  // namespace marvolt
