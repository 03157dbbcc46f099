// Every kernel member by name; only the table filler and the kernel files see these.
#pragma once

#include "h264kernels/KernelTable.h"

namespace marvolt {

// Each shape is expanded twice, into the declarations below and the portable definitions in
// PixelCost.cpp, so a new entry also needs SSE2 and SSSE3 definitions to link. Width and height
// must be multiples of 4, because the SATD walks whole 4x4 blocks.
#define MARVOLT_SHAPES(X) X(16, 16) X(16, 8) X(8, 16) X(8, 8) X(8, 4) X(4, 8) X(4, 4)

// The cost members take the block, the reference and the reference's stride; the block itself has
// no stride argument because its rows lie 16 bytes apart. Average writes rows 16 bytes apart too,
// and its one stride serves both sources. Only the SATD has an SSSE3 form here.
#define MARVOLT_DECLARE_SHAPE(W, H)                                         \
  int Sad##W##x##H##_c(const uint8_t*, const uint8_t*, int);                \
  int Sad##W##x##H##_sse2(const uint8_t*, const uint8_t*, int);             \
  int Satd##W##x##H##_c(const uint8_t*, const uint8_t*, int);               \
  int Satd##W##x##H##_sse2(const uint8_t*, const uint8_t*, int);            \
  int Satd##W##x##H##_ssse3(const uint8_t*, const uint8_t*, int);           \
  void Average##W##x##H##_c(uint8_t*, const uint8_t*, const uint8_t*, int); \
  void Average##W##x##H##_sse2(uint8_t*, const uint8_t*, const uint8_t*, int);
MARVOLT_SHAPES(MARVOLT_DECLARE_SHAPE)
#undef MARVOLT_DECLARE_SHAPE

int SatdBlock(const uint8_t* a, int strideA, const uint8_t* b, int strideB, int width, int height);
// Packed means that the block's rows are 8 bytes apart instead of 16. Passing a 16-stride block
// here would compare the wrong samples without any error.
int Sad8x8Packed_c(const uint8_t*, const uint8_t*, int);
int Sad8x8Packed_sse2(const uint8_t*, const uint8_t*, int);
int Satd8x8Packed_c(const uint8_t*, const uint8_t*, int);
int Satd8x8Packed_sse2(const uint8_t*, const uint8_t*, int);
int Satd8x8Packed_ssse3(const uint8_t*, const uint8_t*, int);
// Both sides carry their own stride here, each directly after its pointer, so neither has to sit
// in a 16-stride or 8-stride buffer.
int Sad4x4Strided_c(const uint8_t*, int, const uint8_t*, int);
// Takes one contiguous run of n bytes from each side and knows no stride, so row padding inside
// the run counts towards the sum.
int64_t PlaneSad_c(const uint8_t*, const uint8_t*, size_t);
int64_t PlaneSad_sse2(const uint8_t*, const uint8_t*, size_t);
int64_t PlaneSad_avx2(const uint8_t*, const uint8_t*, size_t);
int Sad4x4Strided_sse2(const uint8_t*, int, const uint8_t*, int);
int Satd4x4Strided_c(const uint8_t*, int, const uint8_t*, int);
int Satd4x4Strided_sse2(const uint8_t*, int, const uint8_t*, int);
int Satd4x4Strided_ssse3(const uint8_t*, int, const uint8_t*, int);
int Satd16x16_avx2(const uint8_t*, const uint8_t*, int);
int Sad16x16_avx2(const uint8_t*, const uint8_t*, int);
int Satd8x16_avx2(const uint8_t*, const uint8_t*, int);
int Satd8x8_avx2(const uint8_t*, const uint8_t*, int);
int Satd8x8Packed_avx2(const uint8_t*, const uint8_t*, int);
// The arguments are the block, two prediction sources and the one stride they share. The cost is
// taken against the rounded average (a + b + 1) >> 1 without storing it, so it must equal Average
// followed by the plain SATD.
int SatdOfAverage8x16_avx2(const uint8_t*, const uint8_t*, const uint8_t*, int);
int SatdOfAverage8x8_avx2(const uint8_t*, const uint8_t*, const uint8_t*, int);
int Sad16x8_avx2(const uint8_t*, const uint8_t*, int);
int Satd16x8_avx2(const uint8_t*, const uint8_t*, int);
int SadOfAverage8x16_sse2(const uint8_t*, const uint8_t*, const uint8_t*, int);
int SadOfAverage8x8_sse2(const uint8_t*, const uint8_t*, const uint8_t*, int);
int SadOfAverage8x4_sse2(const uint8_t*, const uint8_t*, const uint8_t*, int);
int SadOfAverage16x16_avx2(const uint8_t*, const uint8_t*, const uint8_t*, int);
int SadOfAverage16x8_avx2(const uint8_t*, const uint8_t*, const uint8_t*, int);
int SatdOfAverage16x16_avx2(const uint8_t*, const uint8_t*, const uint8_t*, int);
int SatdOfAverage16x8_avx2(const uint8_t*, const uint8_t*, const uint8_t*, int);
// Arguments: block with rows 8 bytes apart, position in the plane, its stride, availability,
// modes, their number, costs. costs[k] belongs to modes[k]. Neighbours are read from the row above
// and the column left of the position; availability goes only to the predictors called through
// kIntraChroma_sse2, so the caller must list horizontal or vertical only where those samples
// exist.
void IntraChromaCosts_avx2(const uint8_t*, const uint8_t*, int, int, const int*, int, int*);
// There is no availability argument: the slot list itself must leave out predictions whose
// neighbours cannot be read. Slot 0 reads the row above, slot 1 the left column, slot 2 both, slot
// 4 only the left and slot 5 only the top.
void Intra16x16Costs_avx2(const uint8_t*, const uint8_t*, int, const int*, int, int*);
// The predictions are packed 4x4 blocks of 16 bytes each, so number k starts at byte 16 * k, and
// costs needs room for count values.
void Sad4x4Batch_c(const uint8_t*, int, const uint8_t*, int, int*);
void Sad4x4Batch_sse2(const uint8_t*, int, const uint8_t*, int, int*);
void Satd4x4Batch_c(const uint8_t*, int, const uint8_t*, int, int*);
void Satd4x4Batch_sse2(const uint8_t*, int, const uint8_t*, int, int*);
void Satd4x4Batch_ssse3(const uint8_t*, int, const uint8_t*, int, int*);
void Satd4x4Batch_avx2(const uint8_t*, int, const uint8_t*, int, int*);
// Only the low three bits of the neighbours value are used, and they select the candidate list.
// Predictions and costs come out in that list's order, so preds needs 16 bytes and costs one int
// for each candidate.
void Intra4x4Costs_avx2(const uint8_t*, int, const uint8_t*, int, int, uint8_t*, int*);

// Arguments: destination with rows 8 bytes apart, source, source stride, the x and y fractions in
// eighths, width, height. The AVX2 member handles width 8 with a height divisible by 4 and passes
// other shapes to the SSSE3 one.
void ChromaMc_c(uint8_t*, const uint8_t*, int, int, int, int, int);
void ChromaMc_ssse3(uint8_t*, const uint8_t*, int, int, int, int, int);
void ChromaMc_avx2(uint8_t*, const uint8_t*, int, int, int, int, int);

void Forward4x4_c(int16_t*, const uint8_t*, int, const uint8_t*, int);
void Forward4x4_sse2(int16_t*, const uint8_t*, int, const uint8_t*, int);
void Forward4x4_avx2(int16_t*, const uint8_t*, int, const uint8_t*, int);
void Forward16x4_c(int16_t*, const uint8_t*, int, const uint8_t*, int);
void Forward16x4_sse2(int16_t*, const uint8_t*, int, const uint8_t*, int);
void Forward16x4_avx2(int16_t*, const uint8_t*, int, const uint8_t*, int);
// The 8x8 form is declared only in C and AVX2, unlike the 4x4 and 16x4 forms, which also have an
// SSE2 member.
void Forward8x8_c(int16_t*, const uint8_t*, int, const uint8_t*, int);
void Forward8x8_avx2(int16_t*, const uint8_t*, int, const uint8_t*, int);
// The coefficient pointer is not const, so a caller must not count on the coefficients surviving
// the call. The read-only pixels and the destination have separate strides.
void InverseAdd4x4_c(int16_t*, const uint8_t*, int, uint8_t*, int);
void InverseAdd4x4_sse2(int16_t*, const uint8_t*, int, uint8_t*, int);
void InverseAdd4x4_avx2(int16_t*, const uint8_t*, int, uint8_t*, int);
void InverseAdd16x4_c(int16_t*, const uint8_t*, int, uint8_t*, int);
void InverseAdd16x4_sse2(int16_t*, const uint8_t*, int, uint8_t*, int);
void InverseAdd16x4_avx2(int16_t*, const uint8_t*, int, uint8_t*, int);
// Takes a single value instead of a coefficient array; the pixel arguments are those of
// InverseAdd4x4.
void AddDc4x4_c(int, const uint8_t*, int, uint8_t*, int);
void AddDc4x4_sse2(int, const uint8_t*, int, uint8_t*, int);
void AddDc4x4_avx2(int, const uint8_t*, int, uint8_t*, int);
int Quant4x4_c(int16_t*, int16_t*, int16_t*, const int16_t*, const int16_t*, int, int, int);
int Quant4x4_sse2(int16_t*, int16_t*, int16_t*, const int16_t*, const int16_t*, int, int, int);
int QuantLuma16_c(int16_t*, int16_t*, int16_t*, const int16_t*, const int16_t*, int, int, int);
int QuantLuma16_sse2(int16_t*, int16_t*, int16_t*, const int16_t*, const int16_t*, int, int, int);
int Scan4x4_c(const int16_t*, const int16_t*, int, int16_t*, int16_t*);
int Scan4x4_ssse3(const int16_t*, const int16_t*, int, int16_t*, int16_t*);
// Raster position of each zigzag scan position of a 4x4 block (frame coding).
constexpr uint8_t kZigzag4x4Raster[16] = {0, 1, 4, 8, 5, 2, 3, 6, 9, 12, 13, 10, 7, 11, 14, 15};
int DecimationScore_c(const int16_t*, int);
int DecimationScore_sse2(const int16_t*, int);
int Quant4x4_avx2(int16_t*, int16_t*, int16_t*, const int16_t*, const int16_t*, int, int, int);
// Unlike in Forward4x4, the second read-only pixel pointer is not followed by a stride of its own;
// the next int comes after the writable pixel pointer.
int Residual4x4_avx2(int16_t*, int16_t*, const uint8_t*, int, const uint8_t*, uint8_t*, int, const int16_t*,
                     const int16_t*, int, int, int);
int QuantLuma16_avx2(int16_t*, int16_t*, int16_t*, const int16_t*, const int16_t*, int, int, int);
int QuantChroma4_avx2(int16_t*, int16_t*, int16_t*, const int16_t*, const int16_t*, int, int, int);

void FilterLumaVerticalEdge_c(uint8_t*, int, int, int, const int8_t*);
void FilterLumaVerticalEdge_sse2(uint8_t*, int, int, int, const int8_t*);
void FilterLumaVerticalEdge_avx2(uint8_t*, int, int, int, const int8_t*);
void FilterLumaHorizontalEdge_c(uint8_t*, int, int, int, const int8_t*);
void FilterLumaHorizontalEdge_sse2(uint8_t*, int, int, int, const int8_t*);
void FilterLumaHorizontalEdge_avx2(uint8_t*, int, int, int, const int8_t*);
void FilterChromaVerticalEdge_c(uint8_t*, int, int, int, const int8_t*);
void FilterChromaVerticalEdge_sse2(uint8_t*, int, int, int, const int8_t*);
void FilterChromaVerticalEdge_avx2(uint8_t*, int, int, int, const int8_t*);
void FilterChromaHorizontalEdge_c(uint8_t*, int, int, int, const int8_t*);
void FilterChromaHorizontalEdge_sse2(uint8_t*, int, int, int, const int8_t*);
void FilterChromaHorizontalEdge_avx2(uint8_t*, int, int, int, const int8_t*);
// The strong forms drop the int8_t table that ends the argument list of the normal ones, so the
// two kinds cannot share a function pointer type.
void FilterLumaVerticalEdgeStrong_c(uint8_t*, int, int, int);
void FilterLumaVerticalEdgeStrong_sse2(uint8_t*, int, int, int);
void FilterLumaVerticalEdgeStrong_avx2(uint8_t*, int, int, int);
void FilterLumaHorizontalEdgeStrong_c(uint8_t*, int, int, int);
void FilterLumaHorizontalEdgeStrong_sse2(uint8_t*, int, int, int);
void FilterLumaHorizontalEdgeStrong_avx2(uint8_t*, int, int, int);
void FilterChromaVerticalEdgeStrong_c(uint8_t*, int, int, int);
void FilterChromaVerticalEdgeStrong_sse2(uint8_t*, int, int, int);
void FilterChromaVerticalEdgeStrong_avx2(uint8_t*, int, int, int);
void FilterChromaHorizontalEdgeStrong_c(uint8_t*, int, int, int);
void FilterChromaHorizontalEdgeStrong_sse2(uint8_t*, int, int, int);
void FilterChromaHorizontalEdgeStrong_avx2(uint8_t*, int, int, int);

void HalfSampleRowsH_c(uint8_t*, const uint8_t*, int16_t*, int, int);
void HalfSampleRowsH_sse2(uint8_t*, const uint8_t*, int16_t*, int, int);
void HalfSampleRowsV_c(uint8_t*, const uint8_t*, int, int);
void HalfSampleRowsV_sse2(uint8_t*, const uint8_t*, int, int);
// J has no byte source: it reads int16_t rows that must be filled beforehand. H is the member of
// this group with an int16_t output beside its bytes.
void HalfSampleRowsJ_c(uint8_t*, const int16_t*, int, int);
void HalfSampleRowsJ_sse2(uint8_t*, const int16_t*, int, int);
void HalfSampleRowsH_avx2(uint8_t*, const uint8_t*, int16_t*, int, int);
void HalfSampleRowsV_avx2(uint8_t*, const uint8_t*, int, int);
void HalfSampleRowsJ_avx2(uint8_t*, const int16_t*, int, int);

// Intra predictors in slot order (the single 4x4 modes C only; 16x16 and chroma also SSE2).
extern const Intra16x16Fn kIntra16x16_c[7];
extern const Intra4x4Fn kIntra4x4_c[14];
extern const IntraChromaFn kIntraChroma_c[4];
// The position in these tables is part of the contract: the AVX2 cost members index them directly
// by slot or mode, for example chroma entry 0 for DC, so reordering entries would cost the wrong
// prediction.
extern const Intra16x16Fn kIntra16x16_sse2[7];
extern const IntraChromaFn kIntraChroma_sse2[4];
void Intra4x4Set_c(uint8_t*, const uint8_t*, int, const int*, int);
void Intra4x4Set_ssse3(uint8_t*, const uint8_t*, int, const int*, int);

// Saturates to a byte: -5 gives 0, 300 gives 255, and values from 0 to 255 pass unchanged.
inline uint8_t Clip255(int v) { return static_cast<uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v)); }

}  // namespace marvolt
