// Motion estimation of P macroblocks: the vector predictors of H.264 8.4.1, the candidate and
// iterative integer search with half- and quarter-sample refinement, and the choice between the
// 16x16, 16x8, 8x16 and 8x8 partitionings (with the P_Skip vector as a 16x16 candidate).
#pragma once

#include <cstdint>

#include "RefBands.h"
#include "WorkerContext.h"

namespace marvolt {

struct Mv {
  int x, y;
};
inline bool operator==(Mv a, Mv b) { return a.x == b.x && a.y == b.y; }
inline bool operator!=(Mv a, Mv b) { return !(a == b); }

// Per macroblock of a picture, for the next picture's search candidates and intra test.
struct MotionSummary {
  int8_t refIdx;
  uint8_t intra;
  int16_t mvx, mvy;
};

// Inclusive vector limits in quarter samples.
struct MvLimits {
  int left, right, up, down;
};
MvLimits MvSearchLimits(int x, int y, int W, int H);
// The vertical vector range of a level (H.264 Table A-1, MaxVmvR) in whole samples, and the
// limits narrowed so that the search, which may go 16 samples past its upward limit, stays in it.
int MaxVerticalMv(int levelIdc);
MvLimits WithinLevel(MvLimits l, int maxVerticalMv);

// Partition codes of AnalyseInterPartitions: code[0] 0 16x16, 1 16x8, 2 8x16; 3..6 the 8x8
// partitioning, code[0..3] then giving each quadrant's sub-partitioning (3 8x8, 4 8x4, 5 4x8, 6 4x4).
enum : int { kPart16x16 = 0, kPart16x8 = 1, kPart8x16 = 2, kPart8x8 = 3, kSub8x4 = 4, kSub4x8 = 5, kSub4x4 = 6 };

struct SearchRequest {
  int shape;
  int bx, by;          // top-left 4x4 block of the partition within the macroblock
  Mv pred;             // predicted vector
  const uint8_t* src;  // the partition in the 16-stride source copy
  Mv mv;
  int cost;
  int mvCost;
};

struct InterAnalysis {
  int restriction = 0;  // 2: 16x16 only
  int lambda = 1;
  const int16_t* mvCost = nullptr;
  MvLimits limits{};
  alignas(16) uint8_t src[256];
  // Filled by the searches that run (left uninitialised: this record is made per macroblock).
  SearchRequest p16;  // shape 7 when the P_Skip vector was adopted
  SearchRequest p16x8[2], p8x16[2], p8x8[4];
  // Per quadrant its sub-partitions (encoder_option bit 5): 4x4, 8x4, 4x8.
  SearchRequest sub4x4[4][4], sub8x4[4][2], sub4x8[4][2];
  Mv skipMv{};
  // Whether the macroblock may be skipped at the P_Skip vector (no level in either residual there),
  // asked only when that vector is about as good as the searched one; null: never.
  bool (*skippable)(void* user, Mv skipMv) = nullptr;
  void* skippableUser = nullptr;
  // How much more distortion than the searched vector's cost P_Skip may have where its vector is
  // the searched one.
  int skipAllowance = 0;
  // The chroma cost of the 16x16 partition at a vector (both planes), weighed where the P_Skip
  // vector differs from the searched one; null: luma alone decides.
  int (*chromaCost)(void* user, Mv mv) = nullptr;
};

// What the search needs of the picture beyond the macroblock record.
struct InterPicture {
  const ReferencePlanes* ref;
  int W, H;
  int16_t* vectorField;             // this picture's 16x16 vectors, 2 per macroblock (raster)
  const MotionSummary* refSummary;  // the previous picture's summary, or null
};

// The predicted vector of a partition (8.4.1.3) from the block items of the record and its
// neighbours; blocks of the macroblock at or after the partition's first block are unavailable.
Mv PredictMv(const WorkerContext& ctx, const MacroblockRecord& mb, int bx, int by, int bw, int shape);
// The P_Skip vector (8.4.1.1).
Mv PredictSkipMv(const WorkerContext& ctx, const MacroblockRecord& mb);

// The luma prediction of a block of the given shape at sample (x, y) displaced by mv: a pointer
// into the F plane (stride of the planes) or into buf (stride 16).
const uint8_t* FetchLuma(const KernelTable& t, const ReferencePlanes& r, int x, int y, Mv mv, int shape, uint8_t* buf,
                         int* stride);

// At the first macroblock of a row, works out the picture's dominant vector that the row's 16x16
// searches take as a candidate (in ctx.dominantMv); elsewhere does nothing.
void NoteRowStart(WorkerContext& ctx, const MacroblockRecord& mb, const InterPicture& pic);

// Fills a (code[0] and, for 8x8, code[0..3]) and returns the best inter cost; each header is
// charged at lambda a bit. Returns -1, leaving a.p16 at the P_Skip vector, where a.skippable
// said the macroblock is skipped.
int AnalyseInterPartitions(WorkerContext& ctx, MacroblockRecord& mb, const InterPicture& pic, InterAnalysis& a,
                           int code[4]);

// Writes one partition's vector and reference index 0 into the block items it covers.
void SetPartitionMotion(MacroblockRecord& mb, int bx, int by, int bw, int bh, Mv mv);

// Shape geometry in 4x4 blocks.
constexpr int kShapeW[7] = {4, 4, 2, 2, 2, 1, 1};
constexpr int kShapeH[7] = {4, 2, 4, 2, 1, 2, 1};

}  // namespace marvolt
