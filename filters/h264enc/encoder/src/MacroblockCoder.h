// Macroblock decisions and coding of this core: intra 16x16 with chroma, and P_Skip.
#pragma once

#include <cstdint>
#include <cstring>
#include <type_traits>

#include "BitWriter.h"
#include "MotionSearch.h"
#include "RefBands.h"
#include "WorkerContext.h"

namespace marvolt {

struct MacroblockPlanes {
  const uint8_t* srcY;  // the macroblock's first source sample, stride W
  const uint8_t* srcU;  // stride W / 2
  const uint8_t* srcV;
  uint8_t* recY;  // the reconstruction, same strides
  uint8_t* recU;
  uint8_t* recV;
  const ReferencePlanes* ref;  // the reference's luma planes (P pictures), or null
  const uint8_t* refCb;        // the reference's chroma planes (whole planes, stride W / 2)
  const uint8_t* refCr;
  int W, H;
  MotionSummary* summary;           // this picture's per-macroblock summary (raster), or null
  const MotionSummary* refSummary;  // the reference's, or null
};

struct SliceState {
  bool pSlice;
  int qp, chromaQp;
  bool intraRounding;  // 1/3 rounding (I slices) or 1/6 (P slices) for chroma and inter blocks
};

// The mode decisions price each mode at lambda a bit for the header it writes, beside the SATD that
// stands for its residual: mb_type, the prediction modes, coded_block_pattern and mb_qp_delta. A
// header priced below its bits wins where it costs more than it saves (intra 16x16 at half
// price took most of a fast pan's bits), so these are the lengths of what is written.
constexpr int UeBits(int v) {
  int n = 0;
  while (((v + 1) >> (n + 1)) != 0) ++n;
  return 2 * n + 1;
}
// Intra 16x16: mb_type (its value also carries the coded_block_pattern, taken here as no levels
// but the DC ones: what more there is shows in the SATD), mb_qp_delta and the DC block's
// coeff_token.
constexpr int Intra16x16HeaderBits(int predMode, bool pSlice) { return UeBits((pSlice ? 5 : 0) + 1 + predMode) + 2; }
// Intra 4x4 before its sixteen modes: mb_type, a short coded_block_pattern and mb_qp_delta.
constexpr int Intra4x4HeaderBits(bool pSlice) { return UeBits(pSlice ? 5 : 0) + 3 + 1; }
// An intra 4x4 block's mode: the predicted one is a flag, any other the flag and three bits.
constexpr int kIntra4x4PredictedModeBits = 1, kIntra4x4OtherModeBits = 4;

// `block` in these: the macroblock's luma source copied at stride 16, shared by the trials.
// The best intra 16x16 prediction (cost: SATD plus lambda times the header's bits); the plane mode
// is tried only when `limit` is not already below the best of the others.
int ChooseIntra16x16Mode(WorkerContext& ctx, const MacroblockRecord& mb, const MacroblockPlanes& m, const SliceState& s,
                         const uint8_t* block, int limit, int* slot);
// ChooseIntra16x16Mode in two steps: vertical, horizontal and DC (the best of them, its slot in
// `slot`, and the plane's slot or -1 in `planeSlot`), then plane where `limit` is not below that
// best (the better of the two returned, `slot` updated).
int FirstIntra16x16Modes(WorkerContext& ctx, const MacroblockRecord& mb, const MacroblockPlanes& m, const SliceState& s,
                         const uint8_t* block, int* slot, int* planeSlot);
int Intra16x16Plane(WorkerContext& ctx, const MacroblockPlanes& m, const SliceState& s, const uint8_t* block,
                    int planeSlot, int best, int limit, int* slot);
// The header bits ChooseIntra16x16Mode charged for a slot.
int Intra16x16SlotHeaderBits(int slot, bool pSlice);
// Codes the residual of the chosen slot, writes mb_type .. residual into the slice writer and the
// reconstruction into m.rec*. `chromaMode`: the intra chroma mode when already chosen, else -1.
void CodeIntra16x16(WorkerContext& ctx, MacroblockRecord& mb, const MacroblockPlanes& m, const SliceState& s,
                    const uint8_t* block, int slot, int chromaMode = -1);
// An intra macroblock of an I slice: intra 4x4 or intra 16x16, whichever costs less.
void CodeIntraMacroblock(WorkerContext& ctx, MacroblockRecord& mb, const MacroblockPlanes& m, const SliceState& s);

// An I-slice macroblock's entry in the picture's motion summary (intra, no vector).
void RecordIntraSummary(const WorkerContext& ctx, const MacroblockRecord& mb, const MacroblockPlanes& m);

// A macroblock of a P slice: P_Skip, an inter partitioning, intra 16x16 or intra 4x4. Writes the
// pending mb_skip_run before a coded macroblock; returns true when the macroblock was skipped.
bool CodePMacroblock(WorkerContext& ctx, MacroblockRecord& mb, const MacroblockPlanes& m, const SliceState& s,
                     int* skipRun);

// Shared by the intra and inter paths.
struct ChromaResidual {
  int16_t coef[4][16];
  int16_t levels[4][16], signs[4][16];
  int dcLevel[4];
  bool anyAc;
};
struct IntraChroma {
  int mode;
  alignas(16) uint8_t pred[2][64];
  ChromaResidual cr[2];
  int cbp;  // chroma part of coded_block_pattern
};
// The chroma prediction mode of an intra macroblock and its cost (both planes' SATD plus lambda
// times the mode's bits).
struct IntraChromaChoice {
  int mode, cost;
};
IntraChromaChoice ChooseIntraChromaMode(const WorkerContext& ctx, const MacroblockRecord& mb, const MacroblockPlanes& m,
                                        const SliceState& s);
// The chroma prediction of an intra macroblock (`mode`, or the cheapest when -1) and its quantised
// residual.
void ChooseIntraChroma(const WorkerContext& ctx, const MacroblockRecord& mb, const MacroblockPlanes& m,
                       const SliceState& s, IntraChroma& out, int mode = -1);

// Intra 4x4: tries the sixteen blocks in coding order, reconstructing as it goes (later blocks
// predict from earlier ones), and returns the total cost; CodeIntra4x4 then writes the macroblock.
struct Intra4x4Trial {
  int cost;
  int modes[16];
  int predicted[16];
  int16_t levels[16][16], signs[16][16];  // per coding-order block, raster positions
  int cbpLuma;
};
// Gives up, returning the partial cost, as soon as the running cost exceeds `limit`; with
// `quadrantCut`, also (returning limit + 1) after a quadrant whose running cost is well above its
// share of the limit.
int TryIntra4x4(WorkerContext& ctx, MacroblockRecord& mb, const MacroblockPlanes& m, const SliceState& s,
                const uint8_t* block, int limit, Intra4x4Trial& trial, bool quadrantCut = false);
void CodeIntra4x4(WorkerContext& ctx, MacroblockRecord& mb, const MacroblockPlanes& m, const SliceState& s,
                  const Intra4x4Trial& trial, int chromaMode = -1);

// The largest SADs of an inter residual (1/6 rounding) whose quantised levels are all 0. A
// coefficient of the 4x4 transform weighs each residual sample by at most 1 (even rows and
// columns) or 2 (odd ones) each way, so it is at most its position's weight, 1, 2 or 4, times the
// block's SAD; its level is 0 while |coefficient| x multiplier + rounding stays below 2^shift. A
// chroma DC level takes the Hadamard of the four block sums, each at most its block's SAD.
struct ZeroResidualLimits {
  int luma[52];    // by QP, each 4x4 block's SAD
  int chroma[52];  // by chroma QP, the 8x8 block's SAD (a bound of each of its 4x4 blocks' too)
};
ZeroResidualLimits MakeZeroResidualLimits();
// Inline: read for every P macroblock, and a call cost more than the guard of the table.
inline const ZeroResidualLimits& ZeroLimits() {
  static const ZeroResidualLimits limits = MakeZeroResidualLimits();
  return limits;
}

// src: the 8x8 source block with the given stride; pred: the prediction, stride 8.
void ChromaTransformQuant(const KernelTable& t, const uint8_t* src, int srcStride, const uint8_t* pred, int qpc,
                          bool intraRound, ChromaResidual& r);
void ChromaReconstruct(const KernelTable& t, ChromaResidual& r, const uint8_t* pred, uint8_t* rec, int stride, int qpc);
// Writes chroma DC (cbpChroma >= 1) and AC (cbpChroma 2) of both components.
void WriteChromaResidual(WorkerContext& ctx, MacroblockRecord& mb, ChromaResidual* cr, int cbpChroma, int chromaQp);
void MarkBlocks(MacroblockRecord& mb, uint8_t type, int refIdx);
void DequantFromScan(const int16_t* mags, const int16_t* sg, int first, int16_t* coef, int qp);
// Inline, with the widths spelled out, so that each row is one move instead of a library call,
// and the rows unrolled (the heights are 2, 8 or 16), so that the loop's steps do not outweigh
// the moves.
// Zeros two blocks of sixteen levels or coefficients. One clear of 64 bytes is compiled to a few
// vector stores; one of more, to a string instruction whose start costs more than the stores.
inline void ClearTwoBlocks(int16_t* first) { std::memset(first, 0, 32 * sizeof(int16_t)); }
inline void CopyBlock(uint8_t* dst, int dstStride, const uint8_t* src, int srcStride, int w, int h) {
  auto rows = [&](auto width) {
#pragma GCC unroll 16
    for (int y = 0; y < h; ++y) std::memcpy(dst + y * dstStride, src + y * srcStride, decltype(width)::value);
  };
  if (w == 16)
    rows(std::integral_constant<size_t, 16>());
  else if (w == 8)
    rows(std::integral_constant<size_t, 8>());
  else if (w == 4)
    rows(std::integral_constant<size_t, 4>());
  else
    for (int y = 0; y < h; ++y) std::memcpy(dst + y * dstStride, src + y * srcStride, static_cast<size_t>(w));
}

}  // namespace marvolt
