// The per-worker coding context: buffers sized from the picture at open, the macroblock neighbour
// records with a border row and column, constant lookup tables and the kernel table. Workers share
// nothing that is written during coding.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "BitWriter.h"
#include "h264enc/H264Param.h"
#include "h264kernels/KernelTable.h"

namespace marvolt {

// One luma 4x4 block's neighbour data: byte 0 total_coeff, byte 1 the macroblock's tag; then the
// reference index and the motion vector in quarter samples, which the deblocking compares.
struct BlockItem {
  uint8_t totalCoeff;
  uint8_t tag;
  int8_t refIdx;
  uint8_t reserved;
  int16_t mvx, mvy;
};
static_assert(sizeof(BlockItem) == 8, "16 items make the 128-byte block of a macroblock");

struct ChromaItem {
  uint8_t totalCoeff;
  uint8_t tag;
};

// Intra macroblock types are the values below this one.
constexpr uint8_t kFirstInterMbType = 26;
// An intra 4x4 macroblock's (intra 16x16 ones take 0).
constexpr uint8_t kIntra4x4MbType = 1;
// A P_Skip macroblock's: one motion, no coefficients (the deblocking reads that from the type).
constexpr uint8_t kSkipMbType = kFirstInterMbType + 5;

struct MacroblockRecord {
  BlockItem* blockInfo;            // 16 items, coding order
  ChromaItem* chromaBlockInfo[2];  // 4 items per chroma component, Cb then Cr
  int32_t counter;
  int32_t lumaOffset, cbOffset, crOffset;
  int16_t mbX, mbY;
  uint8_t neighbourTag;  // 1 picture macroblock, 0 border record
  uint8_t mbType;        // written by macroblock coding
  uint8_t qp;            // written by macroblock coding
  MacroblockRecord* upRight;
};

struct SubPartition {
  uint8_t count;         // sub-partitions
  uint8_t blocksEach;    // 4x4 blocks per sub-partition
  uint8_t blocks[4][4];  // per sub-partition its block numbers
};

struct AlignedDeleter {
  void operator()(void* p) const { AlignedFree(p); }
};
template <typename T>
using AlignedArray = std::unique_ptr<T[], AlignedDeleter>;

constexpr int kMvCostRange = 8192;  // motion-vector cost tables cover -8192..8192

struct alignas(64) WorkerContext {
  uint32_t cpuFlags = 0;
  KernelTable kernels{};
  int encoderOption = 0;
  int chromaQpOffset = 0;
  int maxVerticalMv = 512;  // the stream level's vertical vector range, whole samples

  // Derived sizes.
  int mbw = 0, mbh = 0, W = 0, H = 0;

  // Per reference picture: planes F, b, h, j; reconstructed picture; its 128-byte block.
  std::vector<uint8_t*> refPlanePointers[4];
  std::vector<uint8_t*> refPictures;
  std::vector<uint8_t*> refBlocks;

  // The window of 16-bit horizontal sums of the half-sample kernels (see ReferencePlanes),
  // SumWindowRows(H) rows of the padded stride. Workers read their source from the frame slot and keep no
  // second wide plane or picture copy: at 1080p those were 8 MB a worker, never read, that the
  // machine still had to fault in.
  AlignedArray<int16_t> wideBuffer;
  size_t wideBytes = 0;

  std::vector<MacroblockRecord> mbRecords;  // (mbw + 1) x (mbh + 1), border row and column first
  std::vector<BlockItem> blockItems;        // 16 per record
  std::vector<ChromaItem> chromaItems;      // 8 per record
  std::vector<int32_t> mbRecordIndex;       // record number of each picture macroblock, raster order

  int32_t aboveRecordOffset[16] = {};
  int32_t blockOffsets4x4[16] = {};
  SubPartition subPartitionTable[4][4] = {};

  // 52 tables of 2 x 8192 + 1 entries, each addressed at its centre. Only read while coding, so
  // the first context's storage serves every worker (1.7 MB a worker to build and fault in).
  std::vector<int16_t> mvCostStorage;
  const int16_t* mvCostTable[52] = {};

  std::vector<int16_t> vectorField;  // the 16x16 vector searched for each macroblock (x, y; raster)
  int16_t dominantMv[2] = {0, 0};    // the motion search's: the commonest vector of the row above

  MacroblockRecord unavailableRecord{};
  BlockItem unavailableBlocks[16] = {};
  ChromaItem unavailableChroma[8] = {};
  uint8_t zeroItem[8] = {};

  int macroblockCount = 0;
  unsigned targetRate = 0;
  int frameRate = 0;
  int64_t statistics[4] = {};
  // Intra 4x4 trials run for macroblocks of P pictures and the blocks they went through (what
  // the mode decision's early-outs spare shows here).
  int64_t pIntra4x4Trials = 0, pIntra4x4Blocks = 0;
  // Intra chroma mode choices for macroblocks of P pictures (where intra could still win).
  int64_t pIntraChromaTrials = 0;

  BitWriter* sliceWriter = nullptr;  // the writer of the slice being coded

  MacroblockRecord* Record(int col, int row) {
    return &mbRecords[static_cast<size_t>((row + 1) * (mbw + 1) + col + 1)];
  }
  int RecordsPerRow() const { return mbw + 1; }
};

// lambdaMotion by QP (max(1, floor(2^((QP - 12) / 6) + 0.5))).
extern const uint8_t kLambdaMotion[52];

// Builds one context per worker (num_of_thread, 0 meaning 1) and stores the array in
// param->encoder. 0 on success, 17 when the array cannot be allocated, 1 for any other allocation.
int InitWorkerContexts(brolH264Param* param);
void FreeWorkerContexts(brolH264Param* param);
// The contexts of an open encoder and their count.
WorkerContext* WorkerContexts(const brolH264Param* param);
int WorkerContextCount(const brolH264Param* param);

}  // namespace marvolt
