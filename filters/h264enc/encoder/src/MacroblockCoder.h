// Macroblock decisions and coding of this core: intra 16x16 with chroma, and P_Skip.
#pragma once

#include <cstdint>

#include "BitWriter.h"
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
};

struct SliceState {
  bool pSlice;
  int qp, chromaQp;
  bool intraRounding;  // 1/3 rounding (I slices) or 1/6 (P slices) for chroma and inter blocks
};

// Chooses the modes, codes the residual, writes mb_type .. residual into the slice writer and the
// reconstruction into m.rec*.
void CodeIntra16x16(WorkerContext& ctx, MacroblockRecord& mb, const MacroblockPlanes& m, const SliceState& s);
// An intra macroblock of an I slice: intra 4x4 or intra 16x16, whichever costs less.
void CodeIntraMacroblock(WorkerContext& ctx, MacroblockRecord& mb, const MacroblockPlanes& m, const SliceState& s);
// The cost CodeIntra16x16 would start from (best luma prediction cost with its mode bits).
int Intra16x16Cost(WorkerContext& ctx, const MacroblockRecord& mb, const MacroblockPlanes& m, const SliceState& s);

// A macroblock of a P slice: P_Skip, P_L0_16x16 or intra 16x16, whichever costs least. Writes the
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
// The chroma prediction mode of an intra macroblock and its quantised residual.
void ChooseIntraChroma(const WorkerContext& ctx, const MacroblockRecord& mb, const MacroblockPlanes& m,
                       const SliceState& s, IntraChroma& out);

// Intra 4x4: tries the sixteen blocks in coding order, reconstructing as it goes (later blocks
// predict from earlier ones), and returns the total cost; CodeIntra4x4 then writes the macroblock.
struct Intra4x4Trial {
  int cost;
  int modes[16];
  int predicted[16];
  int16_t levels[16][16], signs[16][16];  // per coding-order block, raster positions
  int cbpLuma;
};
int TryIntra4x4(WorkerContext& ctx, MacroblockRecord& mb, const MacroblockPlanes& m, const SliceState& s,
                Intra4x4Trial& trial);
void CodeIntra4x4(WorkerContext& ctx, MacroblockRecord& mb, const MacroblockPlanes& m, const SliceState& s,
                  const Intra4x4Trial& trial);

void ChromaTransformQuant(const KernelTable& t, const uint8_t* src, const uint8_t* pred, int qpc, bool intraRound,
                          ChromaResidual& r);
void ChromaReconstruct(const KernelTable& t, ChromaResidual& r, const uint8_t* pred, uint8_t* rec, int stride, int qpc);
// Writes chroma DC (cbpChroma >= 1) and AC (cbpChroma 2) of both components.
void WriteChromaResidual(WorkerContext& ctx, MacroblockRecord& mb, ChromaResidual* cr, int cbpChroma, int chromaQp);
void MarkBlocks(MacroblockRecord& mb, uint8_t type, int refIdx);
void ToScan(const int16_t* levels, const int16_t* signs, int first, int16_t* mags, int16_t* sg);
void DequantFromScan(const int16_t* mags, const int16_t* sg, int first, int16_t* coef, int qp);
void CopyBlock(uint8_t* dst, int dstStride, const uint8_t* src, int srcStride, int w, int h);

}  // namespace marvolt
