// P slices: P_Skip, P_L0_16x16 with an integer search, or intra 16x16. Motion vectors stay on even
// luma samples (multiples of 8 quarter samples), so chroma predictions fall on whole chroma
// samples, and inside the picture, so every reference read is a final, reconstructed sample.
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
void Predict(const WorkerContext& ctx, const MacroblockRecord& mb, Mv* mvp, Mv* skip) {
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

// A vector the encoder can use here: even luma samples, block inside the picture.
bool Usable(const MacroblockRecord& mb, const MacroblockPlanes& m, Mv mv) {
  if (mv.x % 8 != 0 || mv.y % 8 != 0) return false;
  const int x = mb.mbX + mv.x / 4, y = mb.mbY + mv.y / 4;
  return x >= 0 && y >= 0 && x <= m.W - 16 && y <= m.H - 16;
}

int MvCost(const WorkerContext& ctx, int qp, Mv mv, Mv mvp) {
  const int dx = mv.x - mvp.x, dy = mv.y - mvp.y;
  if (std::abs(dx) > kMvCostRange || std::abs(dy) > kMvCostRange) return 1 << 20;
  return ctx.mvCostTable[qp][dx] + ctx.mvCostTable[qp][dy];
}

Mv Search(const WorkerContext& ctx, const MacroblockRecord& mb, const MacroblockPlanes& m, const uint8_t* blk, int qp,
          Mv mvp) {
  const KernelTable& t = ctx.kernels;
  Mv best{0, 0};
  int bestCost = t.sad[kShape16x16](blk, m.refY, m.W) + MvCost(ctx, qp, best, mvp);
  const int cx = std::clamp(mvp.x / 8 * 2, -kSearchRange, kSearchRange),
            cy = std::clamp(mvp.y / 8 * 2, -kSearchRange, kSearchRange);
  for (int dy = cy - kSearchRange; dy <= cy + kSearchRange; dy += 2)
    for (int dx = cx - kSearchRange; dx <= cx + kSearchRange; dx += 2) {
      const Mv mv{4 * dx, 4 * dy};
      if (!Usable(mb, m, mv)) continue;
      const int cost = t.sad[kShape16x16](blk, m.refY + dy * m.W + dx, m.W) + MvCost(ctx, qp, mv, mvp);
      if (cost < bestCost) {
        bestCost = cost;
        best = mv;
      }
    }
  return best;
}

double QStep(int qp) { return 0.625 * std::pow(2.0, qp / 6.0); }

bool SkipFits(const WorkerContext& ctx, const MacroblockPlanes& m, const uint8_t* blk, Mv mv, const SliceState& s) {
  const int cs = m.W / 2, dx = mv.x / 4, dy = mv.y / 4;
  if (ctx.kernels.sad[kShape16x16](blk, m.refY + dy * m.W + dx, m.W) > 128 * QStep(s.qp)) return false;
  const double limit = 32 * QStep(s.chromaQp);
  for (const auto& [src, ref] : {std::pair{m.srcU, m.refU}, std::pair{m.srcV, m.refV}}) {
    int sad = 0;
    for (int y = 0; y < 8; ++y)
      for (int x = 0; x < 8; ++x) sad += std::abs(src[y * cs + x] - ref[(y + dy / 2) * cs + x + dx / 2]);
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
                    const uint8_t* blk, Mv mv, Mv mvp) {
  const KernelTable& t = ctx.kernels;
  BitWriter& w = *ctx.sliceWriter;
  const int cs = m.W / 2, dx = mv.x / 4, dy = mv.y / 4;
  const uint8_t* predY = m.refY + dy * m.W + dx;
  const int qp = s.qp, q6 = qp / 6, qbits = 15 + q6;

  alignas(16) int16_t coef[256], levels[256], signs[256];
  for (int b = 0; b < 16; ++b) {
    const int off = (b >> 2) * 4, col = (b & 3) * 4;
    t.forwardTransform4x4(coef + 16 * b, blk + off * 16 + col, 16, predY + off * m.W + col, m.W);
  }
  int16_t qm[16], dqm[16];
  for (int k = 0; k < 16; ++k) {
    qm[k] = static_cast<int16_t>(kQuantScale[qp % 6][ScaleClass(k)]);
    dqm[k] = kDequantScale[qp % 6][ScaleClass(k)];
  }
  const int cbpLuma = t.quantizeLuma16(levels, signs, coef, qm, dqm, q6, qbits, (1 << qbits) / 6);

  alignas(16) uint8_t csrc[2][64], cpred[2][64];
  const uint8_t* srcC[2] = {m.srcU, m.srcV};
  const uint8_t* refC[2] = {m.refU, m.refV};
  ChromaResidual cr[2];
  bool anyDc = false;
  for (int p = 0; p < 2; ++p) {
    CopyBlock(csrc[p], 8, srcC[p], cs, 8, 8);
    CopyBlock(cpred[p], 8, refC[p] + (dy / 2) * cs + dx / 2, cs, 8, 8);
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
    const int off = (b >> 2) * 4 * m.W + (b & 3) * 4;
    t.inverseTransformAdd4x4(coef + 16 * b, predY + off, m.W, m.recY + off, m.W);
  }
  ChromaReconstruct(t, cr[0], cpred[0], m.recU, cs, s.chromaQp);
  ChromaReconstruct(t, cr[1], cpred[1], m.recV, cs, s.chromaQp);
}

}  // namespace

bool CodePMacroblock(WorkerContext& ctx, MacroblockRecord& mb, const MacroblockPlanes& m, const SliceState& s,
                     int* skipRun) {
  alignas(16) uint8_t blk[256];
  CopyBlock(blk, 16, m.srcY, m.W, 16, 16);
  Mv mvp, skip;
  Predict(ctx, mb, &mvp, &skip);
  if (Usable(mb, m, skip) && SkipFits(ctx, m, blk, skip, s)) {
    const int cs = m.W / 2, dx = skip.x / 4, dy = skip.y / 4;
    CopyBlock(m.recY, m.W, m.refY + dy * m.W + dx, m.W, 16, 16);
    CopyBlock(m.recU, cs, m.refU + (dy / 2) * cs + dx / 2, cs, 8, 8);
    CopyBlock(m.recV, cs, m.refV + (dy / 2) * cs + dx / 2, cs, 8, 8);
    MarkBlocks(mb, kFirstInterMbType, 0);
    SetMotion(mb, skip);
    mb.qp = static_cast<uint8_t>(s.qp);
    ++*skipRun;
    return true;
  }
  const Mv mv = Search(ctx, mb, m, blk, s.qp, mvp);
  const int lambda = kLambdaMotion[s.qp];
  const int interCost = ctx.kernels.cost[kShape16x16](blk, m.refY + (mv.y / 4) * m.W + mv.x / 4, m.W) +
                        MvCost(ctx, s.qp, mv, mvp) + 2 * lambda;
  const int intraCost = Intra16x16Cost(ctx, mb, m, s) + 4 * lambda;
  WriteUe(*ctx.sliceWriter, static_cast<uint32_t>(*skipRun));  // mb_skip_run
  *skipRun = 0;
  if (interCost <= intraCost)
    CodeInter16x16(ctx, mb, m, s, blk, mv, mvp);
  else
    CodeIntra16x16(ctx, mb, m, s);
  return false;
}

}  // namespace marvolt
