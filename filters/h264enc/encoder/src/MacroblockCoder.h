// Macroblock decisions and coding of this core: intra 16x16 with chroma, and P_Skip.
#pragma once

#include <cstdint>

#include "BitWriter.h"
#include "WorkerContext.h"

namespace marvolt {

struct MacroblockPlanes {
  const uint8_t* srcY;  // the macroblock's first source sample, stride W
  const uint8_t* srcU;  // stride W / 2
  const uint8_t* srcV;
  uint8_t* recY;  // the reconstruction, same strides
  uint8_t* recU;
  uint8_t* recV;
  const uint8_t* refY;  // the reference reconstruction (P pictures), or null
  const uint8_t* refU;
  const uint8_t* refV;
  int W;
};

struct SliceState {
  bool pSlice;
  int qp, chromaQp;
  bool intraRounding;  // 1/3 rounding (I slices) or 1/6 (P slices) for chroma and inter blocks
};

// True when the macroblock should be P_Skip (zero motion, no residual); then its reconstruction
// and records are already written.
bool TrySkip(WorkerContext& ctx, MacroblockRecord& mb, const MacroblockPlanes& m, const SliceState& s);

// Chooses the modes, codes the residual, writes mb_type .. residual into the slice writer and the
// reconstruction into m.rec*.
void CodeIntra16x16(WorkerContext& ctx, MacroblockRecord& mb, const MacroblockPlanes& m, const SliceState& s);

}  // namespace marvolt
