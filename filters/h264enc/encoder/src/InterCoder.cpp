// P slices: the mode decision between P_Skip, the inter partitionings of the motion search
// (16x16, 16x8, 8x16, 8x8), intra 16x16 and intra 4x4, then the inter residual and the
// macroblock layer of an inter macroblock.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "Cavlc.h"
#include "MacroblockCoder.h"
#include "MotionSearch.h"
#include "StandardTables.h"

namespace marvolt {

namespace {

constexpr int kBlockX[16] = {0, 1, 0, 1, 2, 3, 2, 3, 0, 1, 0, 1, 2, 3, 2, 3};
constexpr int kBlockY[16] = {0, 0, 1, 1, 0, 0, 1, 1, 2, 2, 3, 3, 2, 2, 3, 3};
// How many 4x4 blocks' worth of the no-level SAD a P_Skip residual may reach before its transform
// is not worth trying.
constexpr int kSkipProbeBlocks = 16;
// About the bits a coded 16x16 macroblock without levels spends beyond its vector differences
// where P_Skip would do: its mb_skip_run, mb_type and coded_block_pattern, and the run of skipped
// macroblocks it splits in two. P_Skip's distortion may exceed the searched vector's cost by as
// many lambdas.
constexpr int kSkipAllowanceBits = 12;
// coded_block_pattern -> codeNum of Table 9-4 for inter macroblocks (chroma_format_idc 1).
constexpr uint8_t kInterCbpCode[48] = {0, 2,  3,  7,  4,  8,  17, 13, 5,  18, 9,  14, 10, 15, 16, 11,
                                       1, 32, 33, 36, 34, 37, 44, 40, 35, 45, 38, 41, 39, 42, 43, 19,
                                       6, 24, 25, 20, 26, 21, 46, 28, 27, 47, 22, 29, 23, 30, 31, 12};

// Chroma prediction of 8.4.2.2.2 in 1/8 samples of a w x h block into dst (stride 8); reads
// outside the picture take the edge sample.
void PredictChroma(const KernelTable& t, const uint8_t* plane, int cw, int ch, int x0, int y0, Mv mv, int w, int h,
                   uint8_t* dst) {
  const int xi = x0 + (mv.x >> 3), yi = y0 + (mv.y >> 3), xf = mv.x & 7, yf = mv.y & 7;
  const int wa = (8 - xf) * (8 - yf), wb = xf * (8 - yf), wc = (8 - xf) * yf, wd = xf * yf;
  if (xi >= 0 && yi >= 0 && xi + w < cw && yi + h < ch) {
    const uint8_t* src = plane + yi * cw + xi;
    if ((xf | yf) != 0)
      t.chromaMc(dst, src, cw, xf, yf, w, h);
    else if (w == 8 && h == 8)           // whole samples, weighted 64 / 64: the reference itself (a still picture's)
      CopyBlock(dst, 8, src, cw, 8, 8);  // a 16x16 partition's, by far the most common: inline moves
    else
      CopyBlock(dst, 8, src, cw, w, h);
    return;
  }
  auto at = [&](int x, int y) {
    return static_cast<int>(plane[std::clamp(y, 0, ch - 1) * cw + std::clamp(x, 0, cw - 1)]);
  };
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const int X = xi + x, Y = yi + y;
      dst[8 * y + x] = static_cast<uint8_t>(
          (wa * at(X, Y) + wb * at(X + 1, Y) + wc * at(X, Y + 1) + wd * at(X + 1, Y + 1) + 32) >> 6);
    }
}

struct Partition {
  int bx, by, shape;
  Mv mv, pred;
};

// The luma prediction is read where it lies: a single partition on whole or half samples is the
// reference plane itself, so it is not copied (a skipped macroblock's is then written once, into
// the reconstruction); averages and several partitions are put together in `y`.
struct InterPrediction {
  const uint8_t* luma;
  int lumaStride;
  alignas(16) uint8_t y[256];
  alignas(16) uint8_t c[2][64];
};

void Predict(const KernelTable& t, const MacroblockRecord& mb, const MacroblockPlanes& m, const Partition* parts,
             int count, InterPrediction& p) {
  p.luma = p.y;
  p.lumaStride = 16;
  for (int k = 0; k < count; ++k) {
    const Partition& q = parts[k];
    const int w = 4 * kShapeW[q.shape], h = 4 * kShapeH[q.shape];
    uint8_t* const at = p.y + 64 * q.by + 4 * q.bx;
    int stride;
    const uint8_t* src = FetchLuma(t, *m.ref, mb.mbX + 4 * q.bx, mb.mbY + 4 * q.by, q.mv, q.shape, at, &stride);
    if (count == 1) {
      p.luma = src;
      p.lumaStride = stride;
    } else if (src != at) {
      CopyBlock(at, 16, src, stride, w, h);
    }
    const int cx = mb.mbX / 2 + 2 * q.bx, cy = mb.mbY / 2 + 2 * q.by, off = 16 * q.by + 2 * q.bx;
    PredictChroma(t, m.refCb, m.W / 2, m.H / 2, cx, cy, q.mv, w / 2, h / 2, p.c[0] + off);
    PredictChroma(t, m.refCr, m.W / 2, m.H / 2, cx, cy, q.mv, w / 2, h / 2, p.c[1] + off);
  }
}

// Luma residual of an inter macroblock: transform, quantisation, then the decimation that drops
// 8x8 quadrants (or the whole macroblock) holding only a few isolated +-1 levels.
struct LumaResidual {
  alignas(16) int16_t coef[256], levels[256], signs[256];
  int cbp;
};
void InterLumaResidual(const KernelTable& t, const uint8_t* blk, const uint8_t* pred, int predStride, int qp,
                       LumaResidual& r) {
  const int q6 = qp / 6, qbits = 15 + q6;
  for (int row = 0; row < 4; ++row)
    t.forwardTransform16x4(r.coef + 64 * row, blk + 64 * row, 16, pred + 4 * row * predStride, predStride);
  const int16_t* qm = kQuantMultipliers.quant[qp % 6];
  const int16_t* dqm = kQuantMultipliers.dequant[qp % 6];
  r.cbp = t.quantizeLuma16(r.levels, r.signs, r.coef, qm, dqm, q6, qbits, (1 << qbits) / 6);
  // Each coded quadrant's whole score: what decides below is only whether a score exceeds 4 or
  // 5, and where it does the sum up to that block does too.
  // A quadrant's blocks are two pairs of neighbours in raster order, the second pair a block row
  // below the first.
  auto firstBlock = [](int q) { return 8 * (q >> 1) + 2 * (q & 1); };
  int sums[4] = {}, total = 0;
  for (int coded = r.cbp; coded != 0; coded &= coded - 1) {
    const int q = __builtin_ctz(static_cast<unsigned>(coded)), b = firstBlock(q);
    sums[q] = t.decimationScore(r.levels + 16 * b, 0) + t.decimationScore(r.levels + 16 * (b + 1), 0) +
              t.decimationScore(r.levels + 16 * (b + 4), 0) + t.decimationScore(r.levels + 16 * (b + 5), 0);
    total += sums[q];
  }
  // A quadrant without levels is left as it is: the quantiser gave its coefficients as zeros too.
  int kept = 0;
  if (total >= 6)
#pragma GCC unroll 4
    for (int q = 0; q < 4; ++q) kept |= (sums[q] > 4) << q;
  for (int dropped = r.cbp & ~kept; dropped != 0; dropped &= dropped - 1) {
    const int b = firstBlock(__builtin_ctz(static_cast<unsigned>(dropped)));
    for (int16_t* two : {r.levels + 16 * b, r.levels + 16 * (b + 4), r.coef + 16 * b, r.coef + 16 * (b + 4)})
      ClearTwoBlocks(two);
  }
  r.cbp &= kept;
}

// The energy of a chroma residual (8x8 source at stride 16, prediction at stride 8): its sum of
// squares, and that less the part its mean carries (what the AC levels would have to code).
struct ResidualEnergy {
  int ssd, ac;
};
ResidualEnergy ChromaResidualEnergy(const uint8_t* src, const uint8_t* pred) {
  int sum = 0, ssd = 0;
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 8; ++x) {
      const int d = src[16 * y + x] - pred[8 * y + x];
      sum += d;
      ssd += d * d;
    }
  return {ssd, ssd - ((sum * sum) >> 6)};
}

// The chroma residual energy of an inter macroblock below which its levels are not worth their
// bits, by QP: four bits at a squared lambda of 0.9 x 2^((QP - 12) / 3) per sample, over 64
// samples (what the few levels of chroma noise buy back is below what they cost). Both planes' AC
// energy together under four times this: the AC levels are dropped; a plane's whole energy under
// it: its DC levels too.
struct ChromaEnergyLimits {
  int of[52];
};
const ChromaEnergyLimits& ChromaEnergyLimit() {
  static const ChromaEnergyLimits limits = [] {
    ChromaEnergyLimits l{};
    for (int qp = 0; qp < 52; ++qp) l.of[qp] = static_cast<int>(0.9 * 256 * std::exp2((qp - 12) / 3.0) + 0.5 + 32) >> 6;
    return l;
  }();
  return limits;
}

// The chroma residual of an inter macroblock (Cb in columns 0-7 of `csrc`, Cr in 8-15, stride
// 16) quantised, and the chroma part of coded_block_pattern. `vanishes`: the planes whose SAD is
// already known to give no level. The energy limits are those of `limitQp` (the chroma QP for a
// coded macroblock's levels), grown by `extraBits`, bits that coding the levels would spend beyond
// their own. A residual of little energy is left uncoded, or coded by its DC levels alone: chroma
// noise otherwise takes most of a still or slowly moving scene's bits.
int InterChromaResidual(const KernelTable& t, const uint8_t* csrc, const uint8_t (*pred)[64], const bool* vanishes,
                        int chromaQp, int limitQp, int extraBits, ChromaResidual* cr) {
  bool left[2] = {vanishes[0], vanishes[1]};
  bool acDropped = false;
  if (!(vanishes[0] && vanishes[1])) {
    const int fourBits = ChromaEnergyLimit().of[limitQp], limit = fourBits + extraBits * fourBits / 4;
    ResidualEnergy e[2] = {};
    for (int p = 0; p < 2; ++p)
      if (!vanishes[p]) e[p] = ChromaResidualEnergy(csrc + 8 * p, pred[p]);
    acDropped = e[0].ac + e[1].ac < 4 * limit;
    if (acDropped)
      for (int p = 0; p < 2; ++p) left[p] = left[p] || e[p].ssd <= limit;
  }
  int dcLevels = 0;  // the planes' DC levels or-ed together
#pragma GCC unroll 2
  for (int p = 0; p < 2; ++p) {
    if (left[p]) {  // what the transform would give; the coefficients are not read
      cr[p].dcLevel[0] = cr[p].dcLevel[1] = cr[p].dcLevel[2] = cr[p].dcLevel[3] = 0;
      cr[p].anyAc = false;
      continue;
    }
    ChromaTransformQuant(t, csrc + 8 * p, 16, pred[p], chromaQp, false, cr[p]);
    if (acDropped && cr[p].anyAc) {
      cr[p].anyAc = false;
      for (int16_t* two : {cr[p].levels[0], cr[p].levels[2], cr[p].coef[0], cr[p].coef[2]}) ClearTwoBlocks(two);
    }
    dcLevels |= cr[p].dcLevel[0] | cr[p].dcLevel[1] | cr[p].dcLevel[2] | cr[p].dcLevel[3];
  }
  const int cbpChroma = (cr[0].anyAc || cr[1].anyAc) ? 2 : (dcLevels != 0 ? 1 : 0);
  // The AC levels of both planes are written only when one has any: the other's are zeros then.
  if (cbpChroma == 2)
    for (int p = 0; p < 2; ++p)
      if (left[p])
        for (int16_t* two : {cr[p].levels[0], cr[p].levels[2], cr[p].signs[0], cr[p].signs[2]}) ClearTwoBlocks(two);
  return cbpChroma;
}

// MarkBlocks for an inter macroblock, less the motion: the chosen partitions write theirs into
// every block next.
void MarkInterBlocks(MacroblockRecord& mb) {
  mb.mbType = kFirstInterMbType;
#pragma GCC unroll 16
  for (int k = 0; k < 16; ++k) {
    mb.blockInfo[k].totalCoeff = 0;
    mb.blockInfo[k].reserved = 2;
  }
  for (int p = 0; p < 2; ++p)
    for (int k = 0; k < 4; ++k) mb.chromaBlockInfo[p][k].totalCoeff = 0;
}

void SetSummary(const WorkerContext& ctx, const MacroblockRecord& mb, const MacroblockPlanes& m, bool intra) {
  if (m.summary == nullptr) return;
  MotionSummary& s = m.summary[(mb.mbY / 16) * ctx.mbw + mb.mbX / 16];
  s.intra = intra ? 1 : 0;
  s.refIdx = static_cast<int8_t>(intra ? -1 : mb.blockInfo[0].refIdx);
  s.mvx = intra ? 0 : mb.blockInfo[0].mvx;
  s.mvy = intra ? 0 : mb.blockInfo[0].mvy;
}

bool IsInter(const MacroblockRecord& n, const MacroblockRecord& mb) {
  return n.neighbourTag == mb.neighbourTag && n.mbType >= kFirstInterMbType;
}

bool IsIntra4x4(const MacroblockRecord& n, const MacroblockRecord& mb) {
  return n.neighbourTag == mb.neighbourTag && n.mbType == kIntra4x4MbType;
}

// 1 when the neighbourhood is all inter (intra 4x4 is then tried only for promising intra 16x16
// costs); 2 when the options restrict the analysis to 16x16; else 0.
int Restriction(const WorkerContext& ctx, const MacroblockRecord& mb, const MacroblockPlanes& m) {
  const MacroblockRecord* up = &mb - ctx.RecordsPerRow();
  const bool colocatedIntra = m.refSummary == nullptr || m.refSummary[(mb.mbY / 16) * ctx.mbw + mb.mbX / 16].intra != 0;
  if (IsInter(*(&mb - 1), mb) && IsInter(*up, mb) && IsInter(*(up - 1), mb) && IsInter(*mb.upRight, mb) &&
      !colocatedIntra)
    return 1;
  return (ctx.encoderOption & kOptionFastNeighbourhood) ? 2 : 0;
}

// P_Skip at its vector: the macroblock is skipped where neither residual there is worth a level
// (the luma's after decimation, the chroma's by its energy as well).
struct SkipTrial {
  WorkerContext& ctx;
  const MacroblockRecord& mb;
  const MacroblockPlanes& m;
  const SliceState& s;
  const InterAnalysis& a;
  const uint8_t* csrc;
  InterPrediction pred;  // the P_Skip prediction once skippable: luma at `luma`, stride `stride`
  const uint8_t* luma;
  int stride;
};
bool Skippable(void* user, Mv sk) {
  SkipTrial& k = *static_cast<SkipTrial*>(user);
  const KernelTable& t = k.ctx.kernels;
  const MacroblockPlanes& m = k.m;
  k.luma = FetchLuma(t, *m.ref, k.mb.mbX, k.mb.mbY, sk, kShape16x16, k.pred.y, &k.stride);
  // A luma SAD far beyond what a block may have without levels leaves levels after the decimation
  // too: the transform is not tried.
  const ZeroResidualLimits& limits = ZeroLimits();
  const int sad = t.sad[kShape16x16](k.a.src, k.luma, k.stride);
  if (sad > kSkipProbeBlocks * limits.luma[k.s.qp]) return false;
  if (sad > limits.luma[k.s.qp]) {
    LumaResidual lr;
    InterLumaResidual(t, k.a.src, k.luma, k.stride, k.s.qp, lr);
    if (lr.cbp != 0) return false;
  }
  const int cx = k.mb.mbX / 2, cy = k.mb.mbY / 2;
  PredictChroma(t, m.refCb, m.W / 2, m.H / 2, cx, cy, sk, 8, 8, k.pred.c[0]);
  PredictChroma(t, m.refCr, m.W / 2, m.H / 2, cx, cy, sk, 8, 8, k.pred.c[1]);
  const int chromaLimit = limits.chroma[k.s.chromaQp];
  const bool vanishes[2] = {t.sad[kShape8x8](k.csrc, k.pred.c[0], 8) <= chromaLimit,
                            t.sad[kShape8x8](k.csrc + 8, k.pred.c[1], 8) <= chromaLimit};
  // A chroma residual left behind by P_Skip spares a coded macroblock's header too, and that trade
  // is priced at the picture's lambda as every mode's header is: past QP 29 the chroma QP grows
  // slower, and a dark, flat scene's chroma then kept its macroblocks coded at QP 42 where it let
  // them skip at QP 37.
  ChromaResidual cr[2];
  const bool settled = IsInter(*(&k.mb - 1), k.mb) && IsInter(*(&k.mb - k.ctx.RecordsPerRow()), k.mb);
  return InterChromaResidual(t, k.csrc, k.pred.c, vanishes, k.s.chromaQp, settled ? k.s.qp : k.s.chromaQp,
                             settled ? kSkipAllowanceBits : 0, cr) == 0;
}

// The chroma SATD of both planes of the macroblock predicted at mv.
int ChromaCostAt(void* user, Mv mv) {
  SkipTrial& k = *static_cast<SkipTrial*>(user);
  const KernelTable& t = k.ctx.kernels;
  const MacroblockPlanes& m = k.m;
  alignas(16) uint8_t c[2][64];
  const int cx = k.mb.mbX / 2, cy = k.mb.mbY / 2;
  PredictChroma(t, m.refCb, m.W / 2, m.H / 2, cx, cy, mv, 8, 8, c[0]);
  PredictChroma(t, m.refCr, m.W / 2, m.H / 2, cx, cy, mv, 8, 8, c[1]);
  return t.cost[kShape8x8](k.csrc, c[0], 8) + t.cost[kShape8x8](k.csrc + 8, c[1], 8);
}

// The partitions of the chosen partitioning with their final vectors and predictors.
int ChosenPartitions(const WorkerContext& ctx, MacroblockRecord& mb, const InterAnalysis& a, int code,
                     const int* subCodes, Partition* out) {
  auto take = [](const SearchRequest& r, int shape) { return Partition{r.bx, r.by, shape, r.mv, r.pred}; };
  int count = 0;
  if (code == kPart16x16) {
    out[count++] = take(a.p16, kShape16x16);
  } else if (code == kPart16x8) {
    for (int j = 0; j < 2; ++j) out[count++] = take(a.p16x8[j], kShape16x8);
  } else if (code == kPart8x16) {
    for (int j = 0; j < 2; ++j) out[count++] = take(a.p8x16[j], kShape8x16);
  } else {  // each quadrant's sub-partitions in order
    for (int k = 0; k < 4; ++k) {
      const int sub = subCodes[k];
      if (sub == kSub4x4)
        for (int j = 0; j < 4; ++j) out[count++] = take(a.sub4x4[k][j], kShape4x4);
      else if (sub == kSub8x4)
        for (int j = 0; j < 2; ++j) out[count++] = take(a.sub8x4[k][j], kShape8x4);
      else if (sub == kSub4x8)
        for (int j = 0; j < 2; ++j) out[count++] = take(a.sub4x8[k][j], kShape4x8);
      else
        out[count++] = take(a.p8x8[k], kShape8x8);
    }
  }
  for (int k = 0; k < count; ++k)
    SetPartitionMotion(mb, out[k].bx, out[k].by, kShapeW[out[k].shape], kShapeH[out[k].shape], out[k].mv);
  // The 8x8 searches were followed by others that rewrote the block items; the predictors are
  // taken again from the final motion data, in coding order.
  if (code >= kPart8x8)
    for (int k = 0; k < count; ++k)
      out[k].pred = PredictMv(ctx, mb, out[k].bx, out[k].by, kShapeW[out[k].shape], out[k].shape);
  return count;
}

void CodeInter(WorkerContext& ctx, MacroblockRecord& mb, const MacroblockPlanes& m, const SliceState& s,
               const int* code, const Partition* parts, int count, const InterPrediction& pred, LumaResidual& lr,
               ChromaResidual* cr, int cbpChroma, int* skipRun) {
  const KernelTable& t = ctx.kernels;
  BitWriter& w = *ctx.sliceWriter;
  const int cs = m.W / 2, qp = s.qp;
  const int cbp = lr.cbp | (cbpChroma << 4);
  WriteUe(w, static_cast<uint32_t>(*skipRun));  // mb_skip_run
  *skipRun = 0;
  // mb_type: P_L0_16x16, P_L0_L0_16x8, P_L0_L0_8x16 or, with one reference, P_8x8ref0 (no ref_idx).
  const bool p8x8 = code[0] >= kPart8x8;
  mb.mbType = static_cast<uint8_t>(kFirstInterMbType + (p8x8 ? 4 : code[0]));
  WriteUe(w, p8x8 ? 4u : static_cast<uint32_t>(code[0]));
  if (p8x8)
    for (int k = 0; k < 4; ++k) WriteUe(w, static_cast<uint32_t>(code[k] - kPart8x8));  // sub_mb_type
  for (int k = 0; k < count; ++k) {
    WriteSe(w, parts[k].mv.x - parts[k].pred.x);
    WriteSe(w, parts[k].mv.y - parts[k].pred.y);
  }
  WriteUe(w, kInterCbpCode[cbp]);
  if (cbp) WriteSe(w, 0);  // mb_qp_delta
  int16_t mags[16], sg[16];
  for (int coded = lr.cbp; coded != 0; coded &= coded - 1) {  // the coded quadrants in order
    const int first = 4 * __builtin_ctz(static_cast<unsigned>(coded));
    for (int c = first; c < first + 4; ++c) {
      const int b = 4 * kBlockY[c] + kBlockX[c];
      const int nonzero = ctx.kernels.scan4x4(lr.levels + 16 * b, lr.signs + 16 * b, 0, mags, sg);
      if (WriteResidualBlockCavlc(mb, ctx, ResidualKind::kLuma4x4, mags, sg, 16, c, nonzero) != 0)
        DequantFromScan(mags, sg, 0, lr.coef + 16 * b, qp);
    }
  }
  WriteChromaResidual(ctx, mb, cr, cbpChroma, s.chromaQp);

  // A strip of four rows across two quadrants without levels has only zero coefficients.
  for (int row = 0; row < 4; ++row) {
    const uint8_t* p = pred.luma + 4 * row * pred.lumaStride;
    if ((lr.cbp >> (2 * (row >> 1)) & 3) == 0)
      CopyBlock(m.recY + 4 * row * m.W, m.W, p, pred.lumaStride, 16, 4);
    else
      t.inverseTransformAdd16x4(lr.coef + 64 * row, p, pred.lumaStride, m.recY + 4 * row * m.W, m.W);
  }
  ChromaReconstruct(t, cr[0], pred.c[0], m.recU, cs, s.chromaQp);
  ChromaReconstruct(t, cr[1], pred.c[1], m.recV, cs, s.chromaQp);
}

}  // namespace

ZeroResidualLimits MakeZeroResidualLimits() {
  ZeroResidualLimits l{};
  for (int qp = 0; qp < 52; ++qp) {
    const int qbits = 15 + qp / 6, round = (1 << qbits) / 6;
    int64_t all = 0, ac = 0;
    for (int k = 0; k < 16; ++k) {
      const int weight = ((k >> 2) & 1 ? 2 : 1) * (k & 1 ? 2 : 1);
      const int64_t most = static_cast<int64_t>(weight) * kQuantMultipliers.quant[qp % 6][k];
      all = std::max(all, most);
      if (k > 0) ac = std::max(ac, most);  // a chroma block's DC goes to the Hadamard instead
    }
    l.luma[qp] = static_cast<int>(((1 << qbits) - round - 1) / all);
    const int dc = ((1 << (qbits + 1)) - 2 * round - 1) / kQuantScale[qp % 6][0];
    l.chroma[qp] = std::min(static_cast<int>(((1 << qbits) - round - 1) / ac), dc);
  }
  return l;
}

bool CodePMacroblock(WorkerContext& ctx, MacroblockRecord& mb, const MacroblockPlanes& m, const SliceState& s,
                     int* skipRun) {
  const KernelTable& t = ctx.kernels;
  mb.qp = static_cast<uint8_t>(s.qp);
  // The next macroblock's source rows are fetched while this one is analysed: a cache miss on
  // each of its sixteen rows otherwise stalls the copy below.
#pragma GCC unroll 16
  for (int y = 0; y < 16; ++y) __builtin_prefetch(m.srcY + 16 + y * m.W);
  InterAnalysis a;
  CopyBlock(a.src, 16, m.srcY, m.W, 16, 16);
  a.restriction = Restriction(ctx, mb, m);
  a.lambda = kLambdaMotion[s.qp];
  a.mvCost = ctx.mvCostTable[s.qp];
  const InterPicture pic{m.ref, m.W, m.H, ctx.vectorField.data(), m.refSummary};
  NoteRowStart(ctx, mb, pic);
  const int cs = m.W / 2;
  alignas(16) uint8_t csrc[8 * 16];  // Cb in columns 0-7, Cr in 8-15: the cost kernels' stride
  CopyBlock(csrc, 16, m.srcU, cs, 8, 8);
  CopyBlock(csrc + 8, 16, m.srcV, cs, 8, 8);
  SkipTrial trialSkip{ctx, mb, m, s, a, csrc, {}, nullptr, 0};
  a.skippable = Skippable;
  a.skippableUser = &trialSkip;
  a.skipAllowance = kSkipAllowanceBits * a.lambda;
  a.chromaCost = ChromaCostAt;
  int code[4];
  const int inter = AnalyseInterPartitions(ctx, mb, pic, a, code);
  if (inter < 0) {  // skipped: no other mode is weighed, as a coded one would only add bits
    MarkInterBlocks(mb);
    SetPartitionMotion(mb, 0, 0, 4, 4, a.p16.mv);
    mb.mbType = kSkipMbType;
    SetSummary(ctx, mb, m, false);
    CopyBlock(m.recY, m.W, trialSkip.luma, trialSkip.stride, 16, 16);
    CopyBlock(m.recU, cs, trialSkip.pred.c[0], 8, 8, 8);
    CopyBlock(m.recV, cs, trialSkip.pred.c[1], 8, 8, 8);
    ++*skipRun;
    return true;
  }

  // The inter prediction comes first: its chroma residual is part of what inter costs beside
  // intra (a hue that turns over a still picture costs inter nothing in luma).
  MarkInterBlocks(mb);
  Partition parts[16];
  const int count = ChosenPartitions(ctx, mb, a, code[0], code, parts);
  InterPrediction pred;
  Predict(t, mb, m, parts, count, pred);
  // A chroma residual whose SAD is too small for any level costs no bits (the 8x8 SAD bounds
  // each of its 4x4 blocks').
  const ZeroResidualLimits& limits = ZeroLimits();
  const int chromaLimit = limits.chroma[s.chromaQp];
  const bool chromaVanishes[2] = {t.sad[kShape8x8](csrc, pred.c[0], 8) <= chromaLimit,
                                  t.sad[kShape8x8](csrc + 8, pred.c[1], 8) <= chromaLimit};
  int interCost = inter;
  for (int p = 0; p < 2; ++p)
    if (!chromaVanishes[p]) interCost += t.cost[kShape8x8](csrc + 8 * p, pred.c[p], 8);

  int slot = 0;
  Intra4x4Trial trial;
  IntraChromaChoice chroma{-1, 0};
  // Ties go to inter before intra 4x4, and to either before intra 16x16.
  enum { kInter, kIntra4x4, kIntra16x16 } kind = kInter;
  // Either intra cost is its header's bits at least, so an inter cost below that wins whatever
  // they come to, and they are not worked out (the trials leave nothing behind that the inter
  // path does not write again). Intra 4x4 has a longer header and a flag per block at least.
  const int lambda = a.lambda;
  constexpr int kLeastIntra16x16Bits = Intra16x16HeaderBits(0, true) + 1;  // with intra_chroma_pred_mode
  constexpr int kLeastIntra4x4Bits = Intra4x4HeaderBits(true) + 16 * kIntra4x4PredictedModeBits + 1;
  // Where neither the left nor the upper neighbour is intra 4x4, it seldom wins here either
  // (on noise, where intra 16x16 takes a third of the macroblocks, about once in sixteen trials): it is
  // not tried when intra 16x16 costs a quarter more than inter, and its trial stops after a
  // quadrant far over its share. A new scene coded as P has intra 4x4 all around.
  auto tryFourByFour = [&](bool fourByFourAround, int t16, int t16Satd, int chromaCost) {
    return !(ctx.encoderOption & kOption16x16Only) && !(a.restriction != 0 && t16Satd > 4 * lambda) &&
           interCost >= kLeastIntra4x4Bits * lambda && (fourByFourAround || 4 * (t16 + chromaCost) <= 5 * interCost);
  };
  int planeSlot = -1, first16 = 0;
  bool intraOpen = interCost >= kLeastIntra16x16Bits * lambda;
  const bool fourByFourAround = IsIntra4x4(*(&mb - 1), mb) || IsIntra4x4(*(&mb - ctx.RecordsPerRow()), mb);
  if (intraOpen) {
    // Vertical, horizontal and DC first: the chroma choice costs a bit of lambda at least, so where
    // they lose even with that, plane is not tried either; where intra 4x4 would then not be tried
    // with that least chroma cost, no intra mode can win, and the chroma modes are not worked out
    // (on noise most macroblocks; the decisions are those of the full trial).
    first16 = FirstIntra16x16Modes(ctx, mb, m, s, a.src, &slot, &planeSlot);
    const int leastChroma = UeBits(0) * lambda;
    if (first16 + leastChroma > interCost &&
        !tryFourByFour(fourByFourAround, first16, first16 - Intra16x16SlotHeaderBits(slot, true) * lambda, leastChroma))
      intraOpen = false;
  }
  if (intraOpen) {
    ++ctx.pIntraChromaTrials;
    chroma = ChooseIntraChromaMode(ctx, mb, m, s);
    const int lumaLimit = interCost - chroma.cost;
    const int t16 = Intra16x16Plane(ctx, m, s, a.src, planeSlot, first16, lumaLimit, &slot);
    const int t16Satd = t16 - Intra16x16SlotHeaderBits(slot, true) * lambda;
    int b4 = 999999;
    if (tryFourByFour(fourByFourAround, t16, t16Satd, chroma.cost)) {
      ++ctx.pIntra4x4Trials;
      b4 = TryIntra4x4(ctx, mb, m, s, a.src, std::min(lumaLimit, t16), trial, !fourByFourAround) + chroma.cost;
    }
    int v = interCost;
    if (b4 <= v) kind = kIntra4x4, v = b4;
    if (t16 + chroma.cost < v) kind = kIntra16x16;
  }

  if (kind != kInter) {
    SetSummary(ctx, mb, m, true);
    WriteUe(*ctx.sliceWriter, static_cast<uint32_t>(*skipRun));  // mb_skip_run
    *skipRun = 0;
    if (kind == kIntra4x4)
      CodeIntra4x4(ctx, mb, m, s, trial, chroma.mode);
    else
      CodeIntra16x16(ctx, mb, m, s, a.src, slot, chroma.mode);
    return false;
  }

  SetSummary(ctx, mb, m, false);
  const auto skip = [&] {
    mb.mbType = kSkipMbType;
    CopyBlock(m.recY, m.W, pred.luma, pred.lumaStride, 16, 16);
    CopyBlock(m.recU, cs, pred.c[0], 8, 8, 8);
    CopyBlock(m.recV, cs, pred.c[1], 8, 8, 8);
    ++*skipRun;
    return true;
  };
  // A luma residual whose SAD is too small for any level needs no transform either (the 16x16
  // SAD bounds each of its sixteen blocks'); with the P_Skip vector and no levels anywhere the
  // macroblock is skipped at once.
  const bool skipMotion = code[0] == kPart16x16 && parts[0].mv == a.skipMv;
  // The luma SAD is worked out where a chroma residual vanishes, as one mostly does with the luma
  // one (on busy content none does, and the SAD would be spent in vain).
  const bool lumaVanishes = (chromaVanishes[0] || chromaVanishes[1]) &&
                            t.sad[kShape16x16](a.src, pred.luma, pred.lumaStride) <= limits.luma[s.qp];
  if (skipMotion && lumaVanishes && chromaVanishes[0] && chromaVanishes[1]) return skip();
  // A vanishing luma residual is what the transform would give: no coded quadrant (whose levels
  // and coefficients alone are read).
  LumaResidual lr;
  if (lumaVanishes)
    lr.cbp = 0;
  else
    InterLumaResidual(t, a.src, pred.luma, pred.lumaStride, s.qp, lr);
  ChromaResidual cr[2];
  const int cbpChroma = InterChromaResidual(t, csrc, pred.c, chromaVanishes, s.chromaQp, s.chromaQp, 0, cr);
  if (skipMotion && lr.cbp == 0 && cbpChroma == 0) return skip();
  CodeInter(ctx, mb, m, s, code, parts, count, pred, lr, cr, cbpChroma, skipRun);
  return false;
}

void RecordIntraSummary(const WorkerContext& ctx, const MacroblockRecord& mb, const MacroblockPlanes& m) {
  SetSummary(ctx, mb, m, true);
}

}  // namespace marvolt
