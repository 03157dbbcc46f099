// Intra 4x4 macroblocks (I_NxN): per block the cheapest of the nine modes allowed by the available
// neighbours, with the predicted mode of 8.3.1.1 costing one flag bit.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "Cavlc.h"
#include "MacroblockCoder.h"
#include "StandardTables.h"

namespace marvolt {
namespace {

constexpr int kBlockX[16] = {0, 1, 0, 1, 2, 3, 2, 3, 0, 1, 0, 1, 2, 3, 2, 3};
constexpr int kBlockY[16] = {0, 0, 1, 1, 0, 0, 1, 1, 2, 2, 3, 3, 2, 2, 3, 3};
constexpr int kRasterToCoding[16] = {0, 1, 4, 5, 2, 3, 6, 7, 8, 9, 12, 13, 10, 11, 14, 15};
// coded_block_pattern -> codeNum of Table 9-4 for intra 4x4 macroblocks (chroma_format_idc 1).
constexpr uint8_t kIntraCbpCode[48] = {3,  29, 30, 17, 31, 18, 37, 8,  32, 38, 19, 9,  20, 10, 11, 2,
                                       16, 33, 34, 21, 35, 22, 39, 4,  36, 40, 23, 5,  24, 6,  7,  1,
                                       41, 42, 43, 25, 44, 26, 46, 12, 45, 47, 27, 13, 28, 14, 15, 0};
// Levels above this always fit the escape code of CAVLC, whatever the suffix length.
constexpr int kMaxLevel = 2063;
// Above any intra 4x4 cost, and 16 times it plus a place still fits an int.
constexpr int kNoCandidateCost = 1 << 26;
// With the quadrant cut a trial stops after a quadrant whose running cost is this many eighths of
// its share of the limit: on even content (noise) the blocks to come cost about as much, and
// intra 4x4 has lost.
constexpr int kQuadrantShareEighths = 10;

// Per block in coding order, the neighbours value of its candidates per edge case (bit 0: a
// macroblock left, 1: one above, 2: an above right one of this picture). Top-right samples inside
// the macroblock are there only where that block is already coded; blocks 0, 1, 4 read the
// macroblock above, block 5 the one above right.
struct BlockNeighbourTable {
  uint8_t neighbours[8][16];
};
constexpr BlockNeighbourTable MakeBlockNeighbourTable() {
  BlockNeighbourTable t{};
  for (int c = 0; c < 16; ++c) {
    const int x = kBlockX[c], y = kBlockY[c];
    for (int edge = 0; edge < 8; ++edge) {
      const bool left = x > 0 || (edge & 1), top = y > 0 || (edge & 2);
      const bool rule = c == 0 || c == 1 || c == 4 ? (edge & 2) != 0
                        : c == 5                   ? (edge & 4) != 0
                                                   : !(c == 3 || c == 7 || c == 11 || c == 13 || c == 15);
      t.neighbours[edge][c] = static_cast<uint8_t>((left ? kIntra4x4Left : 0) | (top ? kIntra4x4Top : 0) |
                                                   (top && rule ? kIntra4x4TopRight : 0));
    }
  }
  return t;
}
constexpr BlockNeighbourTable kBlockNeighbours = MakeBlockNeighbourTable();

// Per set of neighbours, the place of each mode among the candidates (-1 where it is none).
struct CandidateIndex {
  int8_t of[8][9];
};
constexpr CandidateIndex MakeCandidateIndex() {
  CandidateIndex t{};
  for (int n = 0; n < 8; ++n) {
    for (int m = 0; m < 9; ++m) t.of[n][m] = -1;
    for (int k = 0; k < kIntra4x4Candidates.of[n].count; ++k)
      t.of[n][kIntra4x4Candidates.of[n].modes[k]] = static_cast<int8_t>(k);
  }
  return t;
}
constexpr CandidateIndex kCandidateIndex = MakeCandidateIndex();

}  // namespace

int TryIntra4x4(WorkerContext& ctx, MacroblockRecord& mb, const MacroblockPlanes& m, const SliceState& s,
                const uint8_t* blk, int limit, Intra4x4Trial& trial, bool quadrantCut) {
  const KernelTable& t = ctx.kernels;
  const int qp = s.qp, q6 = qp / 6, qbits = 15 + q6, lambda = kLambdaMotion[qp];
  const int round = (1 << qbits) / 3;  // intra blocks keep the finer rounding in P slices too
  const int16_t* qm = kQuantMultipliers.quant[qp % 6];
  const int16_t* dqm = kQuantMultipliers.dequant[qp % 6];
  trial.cost = Intra4x4HeaderBits(s.pSlice) * lambda;
  trial.cbpLuma = 0;
  // The modes on a 5 x 5 grid: row 0 the bottom blocks of the macroblock above, column 0 the right
  // blocks of the one to the left (-1 where that macroblock is not of this picture), the rest the
  // trial's own as it goes. Each block reads its two neighbours' modes at fixed offsets, without
  // a test of where they lie.
  int8_t grid[25];
  const MacroblockRecord& leftMb = *(&mb - 1);
  const MacroblockRecord& aboveMb = *(&mb - ctx.RecordsPerRow());
  const bool left = leftMb.neighbourTag == mb.neighbourTag, above = aboveMb.neighbourTag == mb.neighbourTag;
  grid[0] = -1;
  for (int k = 0; k < 4; ++k) {
    grid[1 + k] = above ? static_cast<int8_t>(aboveMb.blockInfo[kRasterToCoding[12 + k]].reserved) : -1;
    grid[5 * (k + 1)] = left ? static_cast<int8_t>(leftMb.blockInfo[kRasterToCoding[4 * k + 3]].reserved) : -1;
  }
  const int edge = (mb.mbX > 0 ? 1 : 0) | (mb.mbY > 0 ? 2 : 0) | (mb.mbY > 0 && mb.upRight->neighbourTag == 1 ? 4 : 0);
  const uint8_t* const neighboursOf = kBlockNeighbours.neighbours[edge];
  for (int c = 0; c < 16; ++c) {
    const int bx = kBlockX[c], by = kBlockY[c];
    int8_t* const mode = grid + 5 * (by + 1) + bx + 1;
    const int a = mode[-1], b = mode[-5], either = b + ((a - b) & ((a - b) >> 31));  // the lesser
    const int predicted = either < 0 ? 2 : either;
    uint8_t* rec = m.recY + 4 * by * m.W + 4 * bx;
    const uint8_t* src = blk + 4 * by * 16 + 4 * bx;
    // Every candidate's prediction and cost in one call.
    const int neighbours = neighboursOf[c];
    const int* modes = kIntra4x4Candidates.of[neighbours].modes;
    alignas(16) uint8_t preds[9][16];
    // The places past the candidates keep a cost above any candidate's (the call leaves them), so
    // that the minimum below runs over all nine unrolled instead of a loop to the count.
    int costs[9];
    for (int k = 1; k < 9; ++k) costs[k] = kNoCandidateCost;
    t.intraCosts4x4(src, 16, rec, m.W, neighbours, preds[0], costs);
    // Every mode's signalling costs its bits but the predicted mode's fewer: that one's cost is
    // lowered by the difference, the rest take theirs after the minimum.
    constexpr int kModeBitsSaved = kIntra4x4OtherModeBits - kIntra4x4PredictedModeBits;
    const int predictedAt = kCandidateIndex.of[neighbours][predicted];
    if (predictedAt >= 0) costs[predictedAt] -= kModeBitsSaved * lambda;
    // The first of the cheapest candidates: each cost with its place in the low four bits, so that
    // one minimum finds both (ties to the lower place). Below the cap only; otherwise the first.
    // The minimum by arithmetic: a compare and branch per candidate mispredicted often.
    int least = costs[0] * 16;
#pragma GCC unroll 8
    for (int k = 1; k < 9; ++k) {
      const int d = costs[k] * 16 + k - least;
      least += d & (d >> 31);
    }
    const int modeCost = kIntra4x4OtherModeBits * lambda;
    const bool capped = (least >> 4) + modeCost >= 4080;
    int bestMode = capped ? 0 : (least & 15);
    const int bestCost = capped ? 4080 : (least >> 4) + modeCost;
    const uint8_t* best = preds[bestMode];
    bestMode = modes[bestMode];
    trial.modes[c] = bestMode;
    trial.predicted[c] = predicted;
    trial.cost += bestCost;
    if (s.pSlice) ++ctx.pIntra4x4Blocks;
    if (trial.cost > limit) break;  // intra 4x4 has lost; the caller will not use the trial
    if (quadrantCut && (c & 3) == 3 && c < 15 &&
        static_cast<int64_t>(trial.cost) * 16 * 8 > static_cast<int64_t>(limit) * (c + 1) * kQuadrantShareEighths) {
      trial.cost = limit + 1;  // reported as lost
      break;
    }
    *mode = static_cast<int8_t>(bestMode);

    if (t.residual4x4(trial.levels[c], trial.signs[c], src, 16, best, rec, m.W, qm, dqm, q6, qbits, round))
      trial.cbpLuma |= 1 << (c >> 2);
    // With 8-bit samples a level reaches at most 1632 (QP 0), below the limit: one maximum over the
    // block (a few vector instructions) spares the per-level test. Past it, the block is coded
    // again step by step with the clamped levels.
    int16_t peak = 0;
    for (int k = 0; k < 16; ++k) peak = std::max(peak, trial.levels[c][k]);
    if (peak > kMaxLevel) {
      alignas(16) int16_t coef[16];
      t.forwardTransform4x4(coef, src, 16, best, 4);
      t.quantize4x4(trial.levels[c], trial.signs[c], coef, qm, dqm, q6, qbits, round);
      for (int k = 0; k < 16; ++k)
        if (trial.levels[c][k] > kMaxLevel) {  // keep every level writable, and the reconstruction with it
          trial.levels[c][k] = kMaxLevel;
          uint16_t v = static_cast<uint16_t>(static_cast<uint16_t>(kMaxLevel * dqm[k]) << q6);
          if (trial.signs[c][k] < 0) v = static_cast<uint16_t>(-v);
          coef[k] = static_cast<int16_t>(v);
        }
      t.inverseTransformAdd4x4(coef, best, 4, rec, m.W);
    }
  }
  return trial.cost;
}

void CodeIntra4x4(WorkerContext& ctx, MacroblockRecord& mb, const MacroblockPlanes& m, const SliceState& s,
                  const Intra4x4Trial& trial, int chromaMode) {
  const KernelTable& t = ctx.kernels;
  BitWriter& w = *ctx.sliceWriter;
  IntraChroma chroma;
  ChooseIntraChroma(ctx, mb, m, s, chroma, chromaMode);
  MarkBlocks(mb, kIntra4x4MbType, -1);
  for (int c = 0; c < 16; ++c) mb.blockInfo[c].reserved = static_cast<uint8_t>(trial.modes[c]);
  mb.qp = static_cast<uint8_t>(s.qp);
  WriteUe(w, s.pSlice ? 5 : 0);  // I_NxN
  for (int c = 0; c < 16; ++c) {
    if (trial.modes[c] == trial.predicted[c]) {
      PutBits(w, 1, 1);  // prev_intra4x4_pred_mode_flag
    } else {
      PutBits(w, 0, 1);
      PutBits(w, static_cast<uint32_t>(trial.modes[c] < trial.predicted[c] ? trial.modes[c] : trial.modes[c] - 1), 3);
    }
  }
  WriteUe(w, static_cast<uint32_t>(chroma.mode));
  const int cbp = trial.cbpLuma | (chroma.cbp << 4);
  WriteUe(w, kIntraCbpCode[cbp]);
  if (cbp) WriteSe(w, 0);  // mb_qp_delta
  int16_t mags[16], sg[16];
  for (int c = 0; c < 16; ++c) {
    if (!(trial.cbpLuma & (1 << (c >> 2)))) continue;
    const int nonzero = t.scan4x4(trial.levels[c], trial.signs[c], 0, mags, sg);
    WriteResidualBlockCavlc(mb, ctx, ResidualKind::kLuma4x4, mags, sg, 16, c, nonzero);  // levels already fit
  }
  WriteChromaResidual(ctx, mb, chroma.cr, chroma.cbp, s.chromaQp);
  ChromaReconstruct(t, chroma.cr[0], chroma.pred[0], m.recU, m.W / 2, s.chromaQp);
  ChromaReconstruct(t, chroma.cr[1], chroma.pred[1], m.recV, m.W / 2, s.chromaQp);
}

void CodeIntraMacroblock(WorkerContext& ctx, MacroblockRecord& mb, const MacroblockPlanes& m, const SliceState& s) {
  alignas(16) uint8_t blk[256];
  CopyBlock(blk, 16, m.srcY, m.W, 16, 16);
  int slot;
  const int cost16 = ChooseIntra16x16Mode(ctx, mb, m, s, blk, 999999, &slot);
  if (!(ctx.encoderOption & kOption16x16Only)) {
    Intra4x4Trial trial;
    if (TryIntra4x4(ctx, mb, m, s, blk, cost16, trial) <= cost16) {
      CodeIntra4x4(ctx, mb, m, s, trial);
      return;
    }
  }
  CodeIntra16x16(ctx, mb, m, s, blk, slot);
}

}  // namespace marvolt
