/*
 * Builds, hands out and releases the array of coding contexts, one per worker, that hangs off
 * p->encoder. The contexts are set up in order, since the first computes the motion-vector cost
 * tables and the later ones point into them. Within a context the picture size comes first,
 * because the sum window, the neighbour records and the offset tables are derived from it. When
 * setting up a context fails, the array stays attached half built, and FreeWorkerContexts releases
 * it like a finished one.
 */
#include "WorkerContext.h"

#include <cstring>
#include <new>

#include "MotionSearch.h"
#include "RefBands.h"

namespace marvolt {

const uint8_t kLambdaMotion[52] = {1,  1,  1,  1,  1,  1,  1,  1,  1,  1,  1,  1,  1,  1,  1,  1,  2,  2,
                                   2,  2,  3,  3,  3,  4,  4,  4,  5,  6,  6,  7,  8,  9,  10, 11, 13, 14,
                                   16, 18, 20, 23, 25, 29, 32, 36, 40, 45, 51, 57, 64, 72, 81, 91};

namespace {

// The array and its count live together so that teardown needs only the record's pointer.
struct ContextArray {
  int count;
  WorkerContext* contexts;
};

int WorkerCount(const brolH264Param* p) { return p->num_of_thread == 0 ? 1 : static_cast<int>(p->num_of_thread); }

template <typename T>
bool AllocateAligned(AlignedArray<T>& out, size_t count) {
  out.reset(static_cast<T*>(AlignedCalloc(count * sizeof(T))));
  return out != nullptr;
}

// Bit length of the signed Exp-Golomb code of d.
int SignedCodeLength(int d) {
  // Zero returns early because __builtin_clz is undefined for it. For other values the code number
  // plus one is 2|d| or 2|d| + 1, one bit longer than |d|, so the sign does not change the length:
  // 1 and -1 take 3 bits, -2 takes 5.
  if (d == 0) return 1;
  const unsigned v = static_cast<unsigned>(d < 0 ? -d : d);
  const int bits = 32 - __builtin_clz(v);  // every context fills 52 tables of 16,385 lengths
  return 2 * bits + 1;
}

void FillConstantTables(WorkerContext& c) {
  // Blocks 0, 1, 4 and 5 are the macroblock's top row in coding order, so the block above them
  // lies one record row back; the others find theirs in the same record.
  for (int b = 0; b < 16; ++b) c.aboveRecordOffset[b] = (b == 0 || b == 1 || b == 4 || b == 5) ? -(c.mbw + 1) : 0;
  const int W = c.W;
  const int32_t offsets[16] = {0,     4,         4 * W,  4 * W + 4,  8,         12,         4 * W + 8,  4 * W + 12,
                               8 * W, 8 * W + 4, 12 * W, 12 * W + 4, 8 * W + 8, 8 * W + 12, 12 * W + 8, 12 * W + 12};
  std::memcpy(c.blockOffsets4x4, offsets, sizeof offsets);
  for (int q = 0; q < 4; ++q) {
    // Quadrant q owns blocks 4q to 4q + 3, and the second index is the split: whole, two rows, two
    // columns, four single blocks. For q = 1 the columns are {4, 6} and {5, 7}.
    const uint8_t b = static_cast<uint8_t>(4 * q);
    c.subPartitionTable[q][0] = {1, 4, {{b, uint8_t(b + 1), uint8_t(b + 2), uint8_t(b + 3)}}};
    c.subPartitionTable[q][1] = {2, 2, {{b, uint8_t(b + 1)}, {uint8_t(b + 2), uint8_t(b + 3)}}};
    c.subPartitionTable[q][2] = {2, 2, {{b, uint8_t(b + 2)}, {uint8_t(b + 1), uint8_t(b + 3)}}};
    c.subPartitionTable[q][3] = {4, 1, {{b}, {uint8_t(b + 1)}, {uint8_t(b + 2)}, {uint8_t(b + 3)}}};
  }
}

void BuildRecords(WorkerContext& c, int csp) {
  const int mbw = c.mbw, mbh = c.mbh, W = c.W, H = c.H;
  const size_t records = static_cast<size_t>((mbw + 1) * (mbh + 1));
  // The records keep raw pointers into these vectors and to c.unavailableRecord, so the vectors
  // must not be resized afterwards, nor the context moved.
  c.mbRecords.assign(records, MacroblockRecord{});
  c.blockItems.assign(records * 16, BlockItem{});
  c.chromaItems.assign(records * 8, ChromaItem{});
  int32_t luma = 0, cb = W * H, cr = W * H * 5 / 4;
  if (csp == H264_CSP_YV12) std::swap(cb, cr);  // the V plane precedes the U plane in this layout
  for (int r = -1; r < mbh; ++r) {
    for (int col = -1; col < mbw; ++col) {
      const size_t n = static_cast<size_t>((r + 1) * (mbw + 1) + col + 1);
      MacroblockRecord& m = c.mbRecords[n];
      const uint8_t tag = (r >= 0 && col >= 0) ? 1 : 0;
      m.blockInfo = &c.blockItems[n * 16];
      m.chromaBlockInfo[0] = &c.chromaItems[n * 8];
      m.chromaBlockInfo[1] = &c.chromaItems[n * 8 + 4];
      m.neighbourTag = tag;
      for (int k = 0; k < 16; ++k) m.blockInfo[k].tag = tag;
      for (int k = 0; k < 8; ++k) c.chromaItems[n * 8 + k].tag = tag;
      m.upRight = &c.unavailableRecord;
      // Border records stop here: their plane offsets stay 0 and the running ones do not advance.
      if (!tag) continue;
      c.mbRecordIndex[static_cast<size_t>(r * mbw + col)] = static_cast<int32_t>(n);
      // With mbw = 3, the macroblock at column 0, row 1 is record 9 and its upper right neighbour
      // record 9 - 4 + 1 = 6. The top row and the last column keep the unavailable record.
      if (r > 0 && col < mbw - 1) m.upRight = &c.mbRecords[n - static_cast<size_t>(mbw + 1) + 1];
      m.lumaOffset = luma;
      m.cbOffset = cb;
      m.crOffset = cr;
      m.mbX = static_cast<int16_t>(16 * col);
      m.mbY = static_cast<int16_t>(16 * r);
      luma += 16;
      cb += 8;
      cr += 8;
    }
    if (r >= 0) {
      // The columns have moved luma on by W samples, one line; 15 more lines reach the next
      // macroblock row. Chroma likewise needs 7 more lines of W / 2.
      luma += 15 * W;
      cb += 7 * (W / 2);
      cr += 7 * (W / 2);
    }
  }
}

// Builds the tables into c, or takes those of `first` (the context that built them).
void BuildMvCosts(WorkerContext& c, const WorkerContext* first) {
  if (first != nullptr) {
    // Only the pointers are copied, so this context's own storage stays empty and the first
    // context must live as long as this one is used.
    std::memcpy(c.mvCostTable, first->mvCostTable, sizeof c.mvCostTable);
    return;
  }
  constexpr size_t kSize = 2 * kMvCostRange + 1;
  c.mvCostStorage.assign(52 * kSize, 0);
  for (int qp = 0; qp < 52; ++qp) {
    int16_t* centre = &c.mvCostStorage[qp * kSize + kMvCostRange];
    // One pass fills both sides, as the length ignores the sign. QP 24 has lambda 4, so d = -2
    // costs 4 x 5 = 20; the largest entry, 91 x 29 = 2639, fits int16_t.
    for (int d = 0; d <= kMvCostRange; ++d)
      centre[d] = centre[-d] = static_cast<int16_t>(kLambdaMotion[qp] * SignedCodeLength(d));
    c.mvCostTable[qp] = centre;
  }
}

// Steps of one context; vectors throw std::bad_alloc, which the caller turns into result 1.
// `first`: the array's first context, already built, or null for that one.
int InitContext(WorkerContext& c, const brolH264Param* p, const WorkerContext* first) {
  DetectCpu(&c.cpuFlags);
  c.mbw = static_cast<int>(p->width / 16);
  c.mbh = static_cast<int>(p->height / 16);
  c.W = 16 * c.mbw;
  c.H = 16 * c.mbh;
  c.macroblockCount = c.mbw * c.mbh;
  c.targetRate = p->bps;
  c.frameRate = static_cast<int>(p->fps);
  c.encoderOption = p->encoder_option;
  c.chromaQpOffset = p->chroma_QP_offset;
  c.maxVerticalMv = MaxVerticalMv(static_cast<int>(p->level));

  const size_t refs = p->num_ref_frames;
  for (auto& v : c.refPlanePointers) v.assign(refs, nullptr);
  c.refPictures.assign(refs, nullptr);
  c.refBlocks.assign(refs, nullptr);
  const size_t window = static_cast<size_t>(c.W + 2 * kRefBorder) * static_cast<size_t>(SumWindowRows(c.H));
  if (!AllocateAligned(c.wideBuffer, window)) return H264_ERR_ALIGNED_ALLOC;
  c.wideBytes = window * sizeof(int16_t);
  c.unavailableRecord = MacroblockRecord{};
  c.unavailableRecord.blockInfo = c.unavailableBlocks;
  c.unavailableRecord.chromaBlockInfo[0] = c.unavailableChroma;
  c.unavailableRecord.chromaBlockInfo[1] = c.unavailableChroma + 4;
  // Pointing to itself lets a walk along upRight end on a valid record instead of a null pointer.
  c.unavailableRecord.upRight = &c.unavailableRecord;

  // Must be sized before BuildRecords, which writes its entries by index.
  c.mbRecordIndex.assign(static_cast<size_t>(c.mbw * c.mbh), 0);
  FillConstantTables(c);
  FillKernelTable(&c.kernels, p->encoder_option, c.cpuFlags);
  BuildRecords(c, p->csp);
  BuildMvCosts(c, first);
  c.vectorField.assign(static_cast<size_t>(2 * c.mbw * c.mbh), 0);
  return H264_ENCODE_OK;
}

}  // namespace

// p->encoder is overwritten, so contexts already attached there must be freed first.
int InitWorkerContexts(brolH264Param* p) {
  const int count = WorkerCount(p);
  auto* array = new (std::nothrow) ContextArray{count, nullptr};
  if (array == nullptr) return H264_ERR_ALLOC;
  array->contexts = new (std::nothrow) WorkerContext[static_cast<size_t>(count)];
  if (array->contexts == nullptr) {
    delete array;
    return H264_ERR_ALLOC;
  }
  p->encoder = array;
  for (int k = 0; k < count; ++k) {
    try {
      const int rc = InitContext(array->contexts[k], p, k > 0 ? &array->contexts[0] : nullptr);
      if (rc != H264_ENCODE_OK) return rc;  // what exists is released by FreeWorkerContexts
    } catch (const std::bad_alloc&) {
      return H264_ERR_ALIGNED_ALLOC;
    }
  }
  return H264_ENCODE_OK;
}

// Clearing the pointer makes a second call do nothing.
void FreeWorkerContexts(brolH264Param* p) {
  auto* array = static_cast<ContextArray*>(p->encoder);
  if (array == nullptr) return;
  delete[] array->contexts;
  delete array;
  p->encoder = nullptr;
}

WorkerContext* WorkerContexts(const brolH264Param* p) {
  return p->encoder ? static_cast<ContextArray*>(p->encoder)->contexts : nullptr;
}
int WorkerContextCount(const brolH264Param* p) {
  return p->encoder ? static_cast<ContextArray*>(p->encoder)->count : 0;
}

}  // namespace marvolt
