// Pixel kernels of the H.264 encoder, reached only through one table of function pointers per
// worker. Every slot holds a portable C member or a SIMD member chosen by DetectCpu; all members of
// a slot give bit-identical results, so forcing the C level (VESK_CPU=c) never changes a stream.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace marvolt {

// AVX2 is our own addition: it only speeds up members whose results are already bit-exact.
enum : uint32_t { CPU_FLAG_SSE2 = 1, CPU_FLAG_SSSE3 = 2, CPU_FLAG_AVX2 = 4 };

// Partition shapes, in the order of the grouped slots.
enum PartitionShape { kShape16x16, kShape16x8, kShape8x16, kShape8x8, kShape8x4, kShape4x8, kShape4x4, kShapeCount };

// encoder_option bit 3: SAD in the cost slots instead of SATD.
constexpr int kOptionSadCost = 8;

// Intra predictors write a packed block (stride 4, 16 or 8) from the neighbours of `src`.
using Intra4x4Fn = void (*)(uint8_t* out, const uint8_t* src, int stride);
using Intra16x16Fn = void (*)(uint8_t* out, const uint8_t* src, int stride);
// Several intra 4x4 slots at once: preds + 16 k receives what intra4x4[slots[k]] gives. The slots
// are those of one set of neighbours (as in kIntra4x4Candidates): the SSSE3 member reads the top
// right once for the list, so a list with both forms of a top-right mode is not one it serves.
using Intra4x4SetFn = void (*)(uint8_t* preds, const uint8_t* src, int stride, const int* slots, int count);
// Chroma predictors; `avail` carries kChromaLeftAvailable / kChromaTopAvailable, which the caller
// reads from the neighbour tags (only the DC member looks at it).
using IntraChromaFn = void (*)(uint8_t* out, const uint8_t* src, int stride, int avail);
enum : int { kChromaLeftAvailable = 1, kChromaTopAvailable = 2 };

// The intraCost16x16 of a block (16-stride buffer) against the prediction of each of `count`
// intra16x16 slots from the neighbours of `src`: costs[k] is what predicting with slots[k] into a
// buffer and costing it gives. Reads only the neighbours those slots read.
using Intra16x16CostsFn = void (*)(const uint8_t* block, const uint8_t* src, int stride, const int* slots, int count,
                                   int* costs);
// The intraCost8x8 of a chroma block (8-stride buffer) against the prediction of each of `count`
// intraChroma modes from the neighbours of `src`: costs[k] is what predicting with modes[k] and
// costing it gives.
using IntraChromaCostsFn = void (*)(const uint8_t* block, const uint8_t* src, int stride, int avail, const int* modes,
                                    int count, int* costs);
// Costs: first block in a 16-stride (or 8-stride for the packed 8x8) buffer, reference strided.
using CostFn = int (*)(const uint8_t* block, const uint8_t* ref, int refStride);
using Cost4x4StridedFn = int (*)(const uint8_t* a, int strideA, const uint8_t* b, int strideB);
// The intraCost4x4 member applied to `count` packed 4x4 predictions (16 bytes each) against one
// strided block: costs[k] equals intraCost4x4(block, stride, preds + 16 k, 4).
using Cost4x4BatchFn = void (*)(const uint8_t* block, int stride, const uint8_t* preds, int count, int* costs);
// The intra 4x4 candidates of a block by the neighbours it has (kIntra4x4Left, kIntra4x4Top and,
// with the top, kIntra4x4TopRight): the modes the neighbours allow in mode order, each with the
// intra4x4 slot that predicts it (DC and the top-right modes in the form the neighbours give).
enum : int { kIntra4x4Left = 1, kIntra4x4Top = 2, kIntra4x4TopRight = 4 };
struct Intra4x4Candidates {
  int count;
  int slots[9], modes[9];
};
constexpr Intra4x4Candidates Intra4x4CandidatesOf(int neighbours) {
  const bool left = neighbours & kIntra4x4Left, top = neighbours & kIntra4x4Top;
  const bool topRight = top && (neighbours & kIntra4x4TopRight);
  Intra4x4Candidates c{};
  auto add = [&c](int slot, int mode) {
    c.slots[c.count] = slot;
    c.modes[c.count++] = mode;
  };
  if (top) add(0, 0);
  if (left) add(1, 1);
  add(left && top ? 2 : (left ? 9 : (top ? 10 : 11)), 2);
  if (top) add(topRight ? 3 : 12, 3);
  if (left && top) add(4, 4), add(5, 5), add(6, 6);
  if (top) add(topRight ? 7 : 13, 7);
  if (left) add(8, 8);
  return c;
}
struct Intra4x4CandidateTable {
  Intra4x4Candidates of[8];  // by neighbours
};
constexpr Intra4x4CandidateTable MakeIntra4x4CandidateTable() {
  Intra4x4CandidateTable t{};
  for (int n = 0; n < 8; ++n) t.of[n] = Intra4x4CandidatesOf(n);
  return t;
}
inline constexpr Intra4x4CandidateTable kIntra4x4Candidates = MakeIntra4x4CandidateTable();
// Every intra 4x4 candidate of a block predicted and costed in one call: with c the candidates of
// `neighbours`, preds + 16 k receives what intra4x4[c.slots[k]] gives from the neighbours of src,
// and costs[k] the intraCost4x4 of the strided block against it; costs from c.count on are left as
// they were.
using Intra4x4CostsFn = void (*)(const uint8_t* block, int blockStride, const uint8_t* src, int stride, int neighbours,
                                 uint8_t* preds, int* costs);
// Chroma motion compensation of 8.4.2.2.2 for a w x h block (w 2, 4 or 8; h 2, 4 or 8) whose
// (w + 1) x (h + 1) source samples all lie in the plane: dst (stride 8) from src with the
// eighth-sample fractions fx, fy.
using ChromaMcFn = void (*)(uint8_t* dst, const uint8_t* src, int stride, int fx, int fy, int w, int h);
// Sum of |a[k] - b[k]| over n bytes (whole planes: the scene-cut test's frame difference).
using PlaneSadFn = int64_t (*)(const uint8_t* a, const uint8_t* b, size_t n);
// Rounded average of two sources sharing one stride into a 16-stride destination; writes only the
// block's own width of each row.
using AverageFn = void (*)(uint8_t* dst, const uint8_t* a, const uint8_t* b, int stride);
// The cost of the block (16-stride buffer) against the rounded average of two sources sharing one
// stride: what the cost or SAD slot gives on the average slot's output, without storing it.
using CostOfAverageFn = int (*)(const uint8_t* block, const uint8_t* a, const uint8_t* b, int stride);

using Forward4x4Fn = void (*)(int16_t* coef, const uint8_t* a, int strideA, const uint8_t* b, int strideB);
// The four 4x4 blocks of a 16x4 strip at once: block k's coefficients at coef + 16 k, as
// forwardTransform4x4 gives them for a + 4 k, b + 4 k.
// The four 4x4 blocks of an 8x8 block at once (top left, top right, bottom left, bottom right):
// block k's coefficients at coef + 16 k, as forwardTransform4x4 gives them for the block's corner
// in a and b.
using Forward8x8Fn = void (*)(int16_t* coef, const uint8_t* a, int strideA, const uint8_t* b, int strideB);
// coef is scratch afterwards; prediction and destination may be the same block.
using InverseAdd4x4Fn = void (*)(int16_t* coef, const uint8_t* pred, int predStride, uint8_t* dst, int dstStride);
// The four 4x4 blocks of a 16x4 strip at once (coef + 16 k onto pred + 4 k, dst + 4 k), as
// inverseTransformAdd4x4 does them one by one.
using InverseAdd16x4Fn = void (*)(int16_t* coef, const uint8_t* pred, int predStride, uint8_t* dst, int dstStride);
using AddDc4x4Fn = void (*)(int dc, const uint8_t* pred, int predStride, uint8_t* dst, int dstStride);
// Returns nonzero when a level is nonzero (Quant4x4), the luma coded-block bits (QuantLuma16) or,
// for the four blocks of a chroma 8x8 block one after another, bit b when block b has a nonzero
// level (QuantChroma4).
using QuantFn = int (*)(int16_t* levels, int16_t* signs, int16_t* coef, const int16_t* quantMul,
                        const int16_t* dequantMul, int dequantShift, int quantShift, int roundingOffset);

// A 4x4 block's levels (with their signs, -1 or 1) in zigzag order from scan position `first` (0,
// or 1 for the AC of a block whose DC is coded apart): mags[k] = |levels[z]| and scanSigns[k] the
// sign of a nonzero level, else 1, with z the raster position of scan position first + k. All 16
// entries are written; those from 16 - first on are 0 and 1. Returns the nonzero mags as bits
// (bit k: mags[k] != 0).
using Scan4x4Fn = int (*)(const int16_t* levels, const int16_t* signs, int first, int16_t* mags, int16_t* scanSigns);

// The decimation score of a 4x4 block's levels (raster positions, with or without their signs)
// from scan position `first` (0, or 1 for an AC block): 9 for any magnitude above 1, else per +-1
// level 3, 2, 2, 1, 1, 1 for a zero run of 0 .. 5 before it and 0 for a longer one.
using DecimationFn = int (*)(const int16_t* levels, int first);
// One intra 4x4 block's residual coded and reconstructed in one call: the coefficients that
// forwardTransform4x4 gives for src (stride srcStride) less pred (packed, stride 4), quantised as
// quantize4x4 does into levels and signs, and their dequantised values inverse transformed onto
// pred into dst as inverseTransformAdd4x4 does. Returns what quantize4x4 returns.
using Residual4x4Fn = int (*)(int16_t* levels, int16_t* signs, const uint8_t* src, int srcStride, const uint8_t* pred,
                              uint8_t* dst, int dstStride, const int16_t* quantMul, const int16_t* dequantMul,
                              int dequantShift, int quantShift, int roundingOffset);

// Deblocking: pix is the first q0 sample of the edge; tc holds one value per segment, encoded per
// slot (luma vertical: tC0, negative skips; luma horizontal and chroma: tC0 + 1, zero skips).
using DeblockFn = void (*)(uint8_t* pix, int stride, int alpha, int beta, const int8_t* tc);
using DeblockStrongFn = void (*)(uint8_t* pix, int stride, int alpha, int beta);

struct KernelTable {
  Intra16x16Fn intra16x16[7];
  Intra4x4Fn intra4x4[14];
  Intra4x4SetFn intra4x4Set;
  IntraChromaFn intraChroma[4];
  Cost4x4StridedFn intraCost4x4;
  Cost4x4BatchFn intraCost4x4Batch;
  Intra4x4CostsFn intraCosts4x4;
  CostFn intraCost8x8;
  CostFn intraCost16x16;
  Intra16x16CostsFn intraCosts16x16;
  IntraChromaCostsFn intraChromaCosts;
  AverageFn average[kShapeCount];
  ChromaMcFn chromaMc;
  CostFn sad[kShapeCount];
  PlaneSadFn planeSad;
  CostFn cost[kShapeCount];
  CostOfAverageFn sadOfAverage[kShapeCount];
  CostOfAverageFn costOfAverage[kShapeCount];
  Forward4x4Fn forwardTransform4x4;
  Forward4x4Fn forwardTransform16x4;
  Forward8x8Fn forwardTransform8x8;
  InverseAdd4x4Fn inverseTransformAdd4x4;
  InverseAdd16x4Fn inverseTransformAdd16x4;
  AddDc4x4Fn addDc4x4;
  QuantFn quantize4x4;
  QuantFn quantizeLuma16;
  QuantFn quantizeChroma4;
  Scan4x4Fn scan4x4;
  DeblockFn filterLumaVerticalEdge;
  DeblockFn filterLumaHorizontalEdge;
  DeblockFn filterChromaVerticalEdge;
  DeblockFn filterChromaHorizontalEdge;
  DeblockStrongFn filterLumaVerticalEdgeStrong;
  DeblockStrongFn filterLumaHorizontalEdgeStrong;
  DeblockStrongFn filterChromaVerticalEdgeStrong;
  DeblockStrongFn filterChromaHorizontalEdgeStrong;
  DecimationFn decimationScore;
  Residual4x4Fn residual4x4;
};

// Half-sample plane kernels (called by the reference row bands, not through the table). Each
// processes `rows` rows of P - 32 positions from the given row starts; P is the common stride.
using HalfSampleRowsHFn = void (*)(uint8_t* b, const uint8_t* full, int16_t* sum, int P, int rows);
using HalfSampleRowsVFn = void (*)(uint8_t* h, const uint8_t* full, int P, int rows);
using HalfSampleRowsJFn = void (*)(uint8_t* j, const int16_t* sum, int P, int rows);
struct HalfSampleKernels {
  HalfSampleRowsHFn rowsH;
  HalfSampleRowsVFn rowsV;
  HalfSampleRowsJFn rowsJ;
};

// CPUID with EAX = leaf; regs receives EAX, EBX, ECX, EDX.
void ReadCpuid(uint32_t leaf, uint32_t regs[4]);
// The capability flags from CPUID leaf 1 (and AVX2 from the compiler's CPU probe, which also checks
// that the system saves the wide registers), limited by the environment variable VESK_CPU ("c"
// forces the portable members, "sse2" stops below SSSE3, "ssse3" below AVX2). Prints nothing: the
// encoder is a library, and its caller's standard output is not its own.
void DetectCpu(uint32_t* flags);
// The instruction sets the flags let the kernels use, for the log: "SSE2 / SSSE3 / AVX2", or
// "C only (no SSE2)".
std::string CpuLevelName(uint32_t flags);
// Flags from explicit CPUID register values; used by DetectCpu and by tests of the detection.
uint32_t CpuFlagsFromCpuid(uint32_t ecx, uint32_t edx);
// Narrows flags by a VESK_CPU value (null or unknown values leave them).
uint32_t ApplyCpuOverride(uint32_t flags, const char* value);

void FillKernelTable(KernelTable* table, int encoderOption, uint32_t cpuFlags);
HalfSampleKernels SelectHalfSampleKernels(uint32_t cpuFlags);

}  // namespace marvolt
