/*
 * Chooses and codes an intra 16x16 macroblock, and supplies the chroma residual steps that the
 * inter path shares. Mode choice weighs a residual cost plus lambda times the header bits, and
 * yields a slot rather than a bitstream mode, since DC has a slot for each set of neighbours.
 * Coding predicts from the reconstruction planes, transforms and quantises, writes the levels, and
 * only then reconstructs. That order matters: the entropy coder may clamp levels, and the
 * coefficients are rebuilt from the clamped ones so that the reconstruction matches the stream.
 */
#include "MacroblockCoder.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "Cavlc.h"
#include "StandardTables.h"

namespace marvolt {
namespace {

// Coding order goes quadrant by quadrant: index 4 is column 2 of row 0, so its raster block is 4 *
// 0 + 2 = 2.
constexpr int kBlockX[16] = {0, 1, 0, 1, 2, 3, 2, 3, 0, 1, 0, 1, 2, 3, 2, 3};  // coding order -> raster
constexpr int kBlockY[16] = {0, 0, 1, 1, 0, 0, 1, 1, 2, 2, 3, 3, 2, 2, 3, 3};
// Indexed by slot: 4, 5 and 6 are DC with a neighbour missing, and the stream knows them all as
// mode 2.
constexpr int kPredMode16[7] = {0, 1, 2, 3, 2, 2, 2};

// The 4-point Hadamard butterfly on x[0], x[s], x[2s], x[3s].
void Hadamard4(int* x, int s) {
  const int a = x[0] + x[s], b = x[0] - x[s], c = x[2 * s] + x[3 * s], d = x[2 * s] - x[3 * s];
  x[0] = a + c;
  x[s] = a - c;
  x[2 * s] = b - d;
  x[3 * s] = b + d;
}
// Rows, then columns. The matrix is symmetric, so the same function serves as the inverse, up to a
// factor of 16 that the scaling around it must absorb.
void Hadamard4x4(int* m) {
  for (int k = 0; k < 4; ++k) Hadamard4(m + 4 * k, 1);
  for (int k = 0; k < 4; ++k) Hadamard4(m + k, 4);
}
void Hadamard2x2(int* m) {
  const int a = m[0] + m[1], b = m[0] - m[1], c = m[2] + m[3], d = m[2] - m[3];
  m[0] = a + c;
  m[1] = b + d;
  m[2] = a - c;
  m[3] = b - d;
}

// Quantises the magnitude and puts the sign back, so that v and -v give opposite levels; shifting
// a negative value would round the other way. With v = -100, mf = 13107, round = 21844 and shift =
// 16, 1332544 >> 16 is 20 and the result is -20.
int QuantDc(int v, int mf, int round, int shift) {
  const int level = static_cast<int>((static_cast<int64_t>(std::abs(v)) * mf + round) >> shift);
  return v < 0 ? -level : level;
}

}  // namespace

// After a clamp in the entropy coder, the block's coefficients follow the levels actually written.
void DequantFromScan(const int16_t* mags, const int16_t* sg, int first, int16_t* coef, int qp) {
  // The arrays are packed from index 0 whatever `first` is: with first = 1, mags[0] belongs to
  // scan position 1, and the DC coefficient at raster 0 is left alone.
  for (int k = first; k < 16; ++k) {
    const int raster = kZigzag4x4[k];
    const int v = mags[k - first] * kDequantScale[qp % 6][ScaleClass(raster)] * (1 << (qp / 6));
    coef[raster] = static_cast<int16_t>(sg[k - first] < 0 ? -v : v);
  }
}

void MarkBlocks(MacroblockRecord& mb, uint8_t type, int refIdx) {
  mb.mbType = type;
  // Unrolled: once a macroblock, and the loop's steps cost about what an item's stores do.
#pragma GCC unroll 16
  for (int k = 0; k < 16; ++k) {
    mb.blockInfo[k].totalCoeff = 0;
    mb.blockInfo[k].reserved = 2;  // the intra 4x4 mode neighbours read: DC unless an intra 4x4 block
    // With -1 the motion vector predictor sees these blocks as available but not using reference
    // 0.
    mb.blockInfo[k].refIdx = static_cast<int8_t>(refIdx);
    mb.blockInfo[k].mvx = mb.blockInfo[k].mvy = 0;
  }
  for (int p = 0; p < 2; ++p)
    for (int k = 0; k < 4; ++k) mb.chromaBlockInfo[p][k].totalCoeff = 0;
}

void ChromaTransformQuant(const KernelTable& t, const uint8_t* src, int srcStride, const uint8_t* pred, int qpc,
                          bool intraRound, ChromaResidual& r) {
  const int q6 = qpc / 6, qbits = 15 + q6;
  static_assert(sizeof r.coef == 64 * sizeof(int16_t), "four blocks of sixteen, one after the other");
  t.forwardTransform8x8(r.coef[0], src, srcStride, pred, 8);
  // The small loops here are unrolled: their steps cost about what their work does.
  int dc[4];
#pragma GCC unroll 4
  // The DC terms take their own path through the 2x2 Hadamard; zeroing them keeps them out of the
  // AC quantiser. ChromaReconstruct fills the gap again.
  for (int b = 0; b < 4; ++b) {
    dc[b] = r.coef[b][0];
    r.coef[b][0] = 0;
  }
  Hadamard2x2(dc);
  // Two constant divisors: the compiler multiplies instead of dividing.
  const int round = intraRound ? (1 << qbits) / 3 : (1 << qbits) / 6;
#pragma GCC unroll 4
  // The extra shift is matched by doubling the rounding, which stays the same fraction of a step.
  // At qpc 30 with P rounding, round is 1048576 / 6 = 174762, so 349524 is added before a shift by
  // 21.
  for (int b = 0; b < 4; ++b) r.dcLevel[b] = QuantDc(dc[b], kQuantScale[qpc % 6][0], 2 * round, qbits + 1);
  const int16_t* qm = kQuantMultipliers.quant[qpc % 6];
  const int16_t* dqm = kQuantMultipliers.dequant[qpc % 6];
  static_assert(sizeof r.levels == sizeof r.coef && sizeof r.signs == sizeof r.coef, "the same four blocks");
  const int coded = t.quantizeChroma4(r.levels[0], r.signs[0], r.coef[0], qm, dqm, q6, qbits, round);
  r.anyAc = coded != 0;
  // A few isolated +-1 AC levels cost more bits than they are worth: keep the DC levels only.
  // The blocks with levels are walked by their bits (a block without levels scores 0).
  int score = 0;
  // Bit b of `coded` stands for block b, and each step clears the lowest set bit: 10 (binary 1010)
  // visits block 1, then block 3.
  for (int left = coded; left != 0; left &= left - 1)
    score += t.decimationScore(r.levels[__builtin_ctz(static_cast<unsigned>(left))], 1);
  if (r.anyAc && score <= 6) {
    r.anyAc = false;
    static_assert(sizeof r.levels == 64 * sizeof(int16_t), "four blocks");
    // Each pointer covers its block and the next. The coefficients go with the levels, or the
    // reconstruction would add AC that the stream does not carry.
    for (int16_t* two : {r.levels[0], r.levels[2], r.coef[0], r.coef[2]}) ClearTwoBlocks(two);
  }
}

// Must run after WriteChromaResidual, which may still change dcLevel and coef. It overwrites the
// DC position of each coefficient block.
void ChromaReconstruct(const KernelTable& t, ChromaResidual& r, const uint8_t* pred, uint8_t* rec, int stride,
                       int qpc) {
  // Without levels every coefficient is 0 (the quantiser and the decimation leave zeros): the
  // prediction stands.
  if (!r.anyAc && (r.dcLevel[0] | r.dcLevel[1] | r.dcLevel[2] | r.dcLevel[3]) == 0) {
    CopyBlock(rec, stride, pred, 8, 8, 8);
    return;
  }
  int f[4] = {r.dcLevel[0], r.dcLevel[1], r.dcLevel[2], r.dcLevel[3]};
  Hadamard2x2(f);
  for (int b = 0; b < 4; ++b) {
    // A lone first DC level of 1 becomes 1 in all four entries of f; at qpc 30 each block's DC is
    // then the scale times 32, halved. Multiplying avoids a left shift of a negative value.
    r.coef[b][0] = static_cast<int16_t>((f[b] * kDequantScale[qpc % 6][0] * (1 << (qpc / 6))) >> 1);
    // Block 3 starts at 32 + 4 = 36, which is row 4, column 4 of the prediction at stride 8.
    const int off = (b >> 1) * 32 + (b & 1) * 4;
    t.inverseTransformAdd4x4(r.coef[b], pred + off, 8, rec + (b >> 1) * 4 * stride + (b & 1) * 4, stride);
  }
}

void WriteChromaResidual(WorkerContext& ctx, MacroblockRecord& mb, ChromaResidual* cr, int cbpChroma, int chromaQp) {
  int16_t mags[16], sg[16];
  if (cbpChroma) {
    for (int p = 0; p < 2; ++p) {
      int16_t dm[4], ds[4];
      for (int b = 0; b < 4; ++b) {
        dm[b] = static_cast<int16_t>(std::abs(cr[p].dcLevel[b]));
        ds[b] = cr[p].dcLevel[b] < 0 ? -1 : 1;
      }
      // A nonzero return means the writer altered the levels in dm and ds, so they are copied back
      // for the reconstruction. The component index travels in the upper 16 bits of the last
      // argument.
      if (WriteResidualBlockCavlc(mb, ctx, ResidualKind::kChromaDc, dm, ds, 4, p << 16) != 0)
        for (int b = 0; b < 4; ++b) cr[p].dcLevel[b] = dm[b] * ds[b];
    }
  }
  // The pattern covers both components, so a component without AC levels still has its four empty
  // blocks written when the other has some.
  if (cbpChroma == 2) {
    for (int p = 0; p < 2; ++p)
      for (int b = 0; b < 4; ++b) {
        const int nonzero = ctx.kernels.scan4x4(cr[p].levels[b], cr[p].signs[b], 1, mags, sg);
        if (WriteResidualBlockCavlc(mb, ctx, ResidualKind::kChromaAc, mags, sg, 15, (p << 16) | b, nonzero) != 0)
          DequantFromScan(mags, sg, 1, cr[p].coef[b], chromaQp);
      }
  }
}

int Intra16x16SlotHeaderBits(int slot, bool pSlice) { return Intra16x16HeaderBits(kPredMode16[slot], pSlice); }

int FirstIntra16x16Modes(WorkerContext& ctx, const MacroblockRecord& mb, const MacroblockPlanes& m, const SliceState& s,
                         const uint8_t* blk, int* slot, int* planeSlot) {
  const KernelTable& t = ctx.kernels;
  const bool left = mb.mbX > 0, top = mb.mbY > 0;
  const int lambda = kLambdaMotion[s.qp];
  int slots[4], n = 0;
  if (top) slots[n++] = 0;
  if (left) slots[n++] = 1;
  // DC is always possible; its slot says which neighbours it averages: 2 both, 4 left only, 5 top
  // only, 6 none. Together with the tests around it, n ends as 1, 2 or 4, and only 4 includes
  // plane.
  slots[n++] = (left && top) ? 2 : (left ? 4 : (top ? 5 : 6));
  if (left && top) slots[n++] = 3;
  int best = 65280, chosen = slots[0];
  // Vertical, horizontal and DC in one call (one transform of the block), plane on its own. The
  // first cheapest by selects rather than branches: which mode wins is as good as random.
  int costs[3];
  const int first = n < 3 ? n : 3;
  t.intraCosts16x16(blk, m.recY, m.W, slots, first, costs);
#pragma GCC unroll 3
  for (int k = 0; k < first; ++k) {
    const int cost = costs[k] + Intra16x16SlotHeaderBits(slots[k], s.pSlice) * lambda;
    // Strictly cheaper, so the earlier slot wins a tie. If nothing beats the starting value, the
    // first available slot stands.
    const bool better = cost < best;
    best = better ? cost : best;
    chosen = better ? slots[k] : chosen;
  }
  *slot = chosen;
  *planeSlot = n > 3 ? slots[3] : -1;
  return best;
}

int Intra16x16Plane(WorkerContext& ctx, const MacroblockPlanes& m, const SliceState& s, const uint8_t* blk,
                    int planeSlot, int best, int limit, int* slot) {
  // A slot of -1 means that a neighbour plane needs is absent. `slot` then keeps the earlier
  // choice, as it does when plane is tried and does not win.
  if (planeSlot < 0 || limit < best) return best;  // plane only when the others have not already lost
  const KernelTable& t = ctx.kernels;
  alignas(16) uint8_t pred[256];
  t.intra16x16[planeSlot](pred, m.recY, m.W);
  const int cost =
      t.intraCost16x16(blk, pred, 16) + Intra16x16SlotHeaderBits(planeSlot, s.pSlice) * kLambdaMotion[s.qp];
  if (cost < best) {
    *slot = planeSlot;
    return cost;
  }
  return best;
}

int ChooseIntra16x16Mode(WorkerContext& ctx, const MacroblockRecord& mb, const MacroblockPlanes& m, const SliceState& s,
                         const uint8_t* blk, int limit, int* slot) {
  int planeSlot;
  const int best = FirstIntra16x16Modes(ctx, mb, m, s, blk, slot, &planeSlot);
  return Intra16x16Plane(ctx, m, s, blk, planeSlot, best, limit, slot);
}

void CodeIntra16x16(WorkerContext& ctx, MacroblockRecord& mb, const MacroblockPlanes& m, const SliceState& s,
                    const uint8_t* blk, int bestSlot, int chromaMode) {
  const KernelTable& t = ctx.kernels;
  BitWriter& w = *ctx.sliceWriter;
  alignas(16) uint8_t best[256];
  // Predicted again from the neighbouring reconstructed samples into a buffer of its own, which is
  // still needed when m.recY is overwritten at the end.
  t.intra16x16[bestSlot](best, m.recY, m.W);

  // Luma residual: 16 blocks in raster block order; DC through the Hadamard.
  const int qp = s.qp, q6 = qp / 6, qbits = 15 + q6;
  alignas(16) int16_t coef[256], levels[256], signs[256];
  int dc[16];
  for (int row = 0; row < 4; ++row) t.forwardTransform16x4(coef + 64 * row, blk + 64 * row, 16, best + 64 * row, 16);
  for (int b = 0; b < 16; ++b) {
    dc[b] = coef[16 * b];
    coef[16 * b] = 0;
  }
  Hadamard4x4(dc);
  int dcLevel[16];
  const int round = (1 << qbits) / 3;
  for (int b = 0; b < 16; ++b) {
    // Halves with ties away from zero, alike for both signs: 5 gives 3 and -5 gives -3.
    const int half = dc[b] >= 0 ? (dc[b] + 1) >> 1 : -((1 - dc[b]) >> 1);  // the forward Hadamard's 1/2
    dcLevel[b] = QuantDc(half, kQuantScale[qp % 6][0], 2 * round, qbits + 1);
  }
  const int16_t* qm = kQuantMultipliers.quant[qp % 6];
  const int16_t* dqm = kQuantMultipliers.dequant[qp % 6];
  // An intra 16x16 mb_type can only say that all luma AC blocks are coded or none, so one level
  // anywhere gives 15.
  const int cbpLuma = t.quantizeLuma16(levels, signs, coef, qm, dqm, q6, qbits, round) ? 15 : 0;

  IntraChroma chroma;
  // Comes before the header because mb_type includes the chroma pattern.
  ChooseIntraChroma(ctx, mb, m, s, chroma, chromaMode);
  const int cbpChroma = chroma.cbp;
  ChromaResidual* cr = chroma.cr;

  // Macroblock layer (7.3.5): mb_type, intra_chroma_pred_mode, mb_qp_delta, residual.
  MarkBlocks(mb, 0, -1);
  mb.qp = static_cast<uint8_t>(qp);
  // A P slice with DC prediction, chroma DC only and luma AC gives 5 + 1 + 2 + 4 + 12 = 24.
  WriteUe(w,
          static_cast<uint32_t>((s.pSlice ? 5 : 0) + 1 + kPredMode16[bestSlot] + 4 * cbpChroma + (cbpLuma ? 12 : 0)));
  WriteUe(w, static_cast<uint32_t>(chroma.mode));
  // The macroblock uses the slice's QP, so the delta is 0.
  WriteSe(w, 0);

  int16_t mags[16], sg[16];
  for (int k = 0; k < 16; ++k) {
    const int raster = kZigzag4x4[k];
    mags[k] = static_cast<int16_t>(std::abs(dcLevel[raster]));
    sg[k] = dcLevel[raster] < 0 ? -1 : 1;
  }
  if (WriteResidualBlockCavlc(mb, ctx, ResidualKind::kIntra16x16Dc, mags, sg, 16, 0) != 0)
    for (int k = 0; k < 16; ++k) dcLevel[kZigzag4x4[k]] = mags[k] * sg[k];
  if (cbpLuma) {
    // Blocks are written in coding order, while levels, signs and coef are stored by raster block,
    // hence the mapping to b.
    for (int c = 0; c < 16; ++c) {
      const int b = 4 * kBlockY[c] + kBlockX[c];
      const int nonzero = ctx.kernels.scan4x4(levels + 16 * b, signs + 16 * b, 1, mags, sg);
      if (WriteResidualBlockCavlc(mb, ctx, ResidualKind::kIntra16x16Ac, mags, sg, 15, c, nonzero) != 0)
        DequantFromScan(mags, sg, 1, coef + 16 * b, qp);
    }
  }
  WriteChromaResidual(ctx, mb, cr, cbpChroma, s.chromaQp);

  // Reconstruction: DC back through the inverse Hadamard and the scaling of 8.5.10.
  int f[16];
  for (int b = 0; b < 16; ++b) f[b] = dcLevel[b];
  Hadamard4x4(f);
  for (int b = 0; b < 16; ++b) {
    const int v = f[b] * kDequantScale[qp % 6][0];
    // The scaling is a factor of 2^(q6 - 2). Below QP 12 that is a rounded right shift: (v + 2) >>
    // 2 for q6 = 0 and (v + 1) >> 1 for q6 = 1. At QP 30 it multiplies by 8.
    coef[16 * b] = static_cast<int16_t>(q6 >= 2 ? v * (1 << (q6 - 2)) : (v + (1 << (1 - q6))) >> (2 - q6));
  }
  for (int row = 0; row < 4; ++row)
    t.inverseTransformAdd16x4(coef + 64 * row, best + 64 * row, 16, m.recY + 4 * row * m.W, m.W);
  ChromaReconstruct(t, cr[0], chroma.pred[0], m.recU, m.W / 2, s.chromaQp);
  ChromaReconstruct(t, cr[1], chroma.pred[1], m.recV, m.W / 2, s.chromaQp);
}

namespace {

// A macroblock's source chroma (Cb, Cr) and the neighbours its intra chroma prediction may use.
struct ChromaSource {
  ChromaSource(const MacroblockRecord& mb, const MacroblockPlanes& m)
      : left(mb.mbX > 0), top(mb.mbY > 0), avail((left ? kChromaLeftAvailable : 0) | (top ? kChromaTopAvailable : 0)) {
    CopyBlock(cs[0], 8, m.srcU, m.W / 2, 8, 8);
    CopyBlock(cs[1], 8, m.srcV, m.W / 2, 8, 8);
  }
  // Declared before avail, because members are initialised in declaration order and avail is
  // computed from these two.
  const bool left, top;
  const int avail;
  alignas(16) uint8_t cs[2][64];
};

}  // namespace

IntraChromaChoice ChooseIntraChromaMode(const WorkerContext& ctx, const MacroblockRecord& mb, const MacroblockPlanes& m,
                                        const SliceState& s) {
  const KernelTable& t = ctx.kernels;
  const ChromaSource src(mb, m);
  const bool left = src.left, top = src.top;
  const auto& cs = src.cs;
  const int avail = src.avail;
  const int lambda = kLambdaMotion[s.qp];
  // DC needs no neighbour, so it stands when every mode costs too much.
  IntraChromaChoice best{0, 16320 + UeBits(0) * lambda};
  int modes[4], n = 0;
  // Chroma modes are numbered unlike the luma slots: 0 is DC, 1 needs the left neighbour, 2 the
  // top one and 3 both.
  for (int mode = 0; mode < 4; ++mode)
    if (!((mode == 1 && !left) || (mode == 2 && !top) || (mode == 3 && !(left && top)))) modes[n++] = mode;
  int costU[4], costV[4];
  t.intraChromaCosts(cs[0], m.recU, m.W / 2, avail, modes, n, costU);
  t.intraChromaCosts(cs[1], m.recV, m.W / 2, avail, modes, n, costV);
  for (int k = 0; k < n; ++k) {
    // One mode serves both components, so their costs are added and the mode's bits are charged
    // once.
    const int cost = costU[k] + costV[k] + UeBits(modes[k]) * lambda;  // intra_chroma_pred_mode
    if (cost < best.cost) best = {modes[k], cost};
  }
  return best;
}

void ChooseIntraChroma(const WorkerContext& ctx, const MacroblockRecord& mb, const MacroblockPlanes& m,
                       const SliceState& s, IntraChroma& out, int mode) {
  const KernelTable& t = ctx.kernels;
  const ChromaSource src(mb, m);
  const auto& cs = src.cs;
  const int avail = src.avail;
  out.mode = mode >= 0 ? mode : ChooseIntraChromaMode(ctx, mb, m, s).mode;
  t.intraChroma[out.mode](out.pred[0], m.recU, m.W / 2, avail);
  t.intraChroma[out.mode](out.pred[1], m.recV, m.W / 2, avail);
  for (int p = 0; p < 2; ++p) ChromaTransformQuant(t, cs[p], 8, out.pred[p], s.chromaQp, !s.pSlice, out.cr[p]);
  bool anyDc = false;
  for (int p = 0; p < 2; ++p)
    for (int b = 0; b < 4; ++b) anyDc |= out.cr[p].dcLevel[b] != 0;
  // Read after decimation, so dropped AC levels no longer raise the pattern to 2. DC levels in
  // either component alone give 1.
  out.cbp = (out.cr[0].anyAc || out.cr[1].anyAc) ? 2 : (anyDc ? 1 : 0);
}

}  // namespace marvolt
