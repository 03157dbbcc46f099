// Block-matching costs (SAD, SATD) and quarter-sample averages: the portable members.
#include <cstdlib>

#include "Members.h"

namespace marvolt {
namespace {

// The bytes promote to int before the subtraction, so negative differences are kept. The largest
// shape, 16x16, sums to at most 256 * 255 = 65280.
int SadBlock(const uint8_t* a, int strideA, const uint8_t* b, int strideB, int width, int height) {
  int sum = 0;
  for (int y = 0; y < height; ++y, a += strideA, b += strideB)
    for (int x = 0; x < width; ++x) sum += std::abs(a[x] - b[x]);
  return sum;
}

// Sum of |coefficients| of the 4x4 Hadamard transform of a difference block.
int Hadamard4x4AbsSum(const uint8_t* a, int strideA, const uint8_t* b, int strideB) {
  // Holds the row transforms. A difference of 1 in all sixteen samples gives 4 in column 0 of each
  // row and 0 elsewhere; the column pass turns that into one coefficient of 16.
  int d[4][4];
  for (int y = 0; y < 4; ++y) {
    int x0 = a[y * strideA] - b[y * strideB], x1 = a[y * strideA + 1] - b[y * strideB + 1];
    int x2 = a[y * strideA + 2] - b[y * strideB + 2], x3 = a[y * strideA + 3] - b[y * strideB + 3];
    d[y][0] = x0 + x1 + x2 + x3;
    d[y][1] = x0 + x1 - x2 - x3;
    d[y][2] = x0 - x1 - x2 + x3;
    d[y][3] = x0 - x1 + x2 - x3;
  }
  int sum = 0;
  for (int x = 0; x < 4; ++x) {
    // Column pass: the four sums and differences below are the column's coefficients. Their order
    // is of no account, since only magnitudes are added.
    int s0 = d[0][x] + d[1][x], s1 = d[2][x] + d[3][x], t0 = d[0][x] - d[1][x], t1 = d[2][x] - d[3][x];
    sum += std::abs(s0 + s1) + std::abs(s0 - s1) + std::abs(t0 + t1) + std::abs(t0 - t1);
  }
  return sum;
}

}  // namespace

// Width and height must be multiples of 4; otherwise the last 4x4 step reads beyond the block.
int SatdBlock(const uint8_t* a, int strideA, const uint8_t* b, int strideB, int width, int height) {
  int total = 0;
  for (int y = 0; y < height; y += 4)
    for (int x = 0; x < width; x += 4)
      total += Hadamard4x4AbsSum(a + y * strideA + x, strideA, b + y * strideB + x, strideB);
  // Nothing is lost by the shift: the sixteen coefficients of a 4x4 block share one parity, so
  // each block's total is even. One sample differing by 1 gives sixteen coefficients of size 1,
  // hence 16 >> 1 = 8.
  return total >> 1;  // halved once for the whole block
}

// The average rounds halves up, so 3 and 4 give 4, as the byte average instruction of the vector
// members does.
#define MARVOLT_DEFINE_SHAPE(W, H)                                                          \
  int Sad##W##x##H##_c(const uint8_t* blk, const uint8_t* ref, int refStride) {             \
    return SadBlock(blk, 16, ref, refStride, W, H);                                         \
  }                                                                                         \
  int Satd##W##x##H##_c(const uint8_t* blk, const uint8_t* ref, int refStride) {            \
    return SatdBlock(blk, 16, ref, refStride, W, H);                                        \
  }                                                                                         \
  void Average##W##x##H##_c(uint8_t* dst, const uint8_t* a, const uint8_t* b, int stride) { \
    for (int y = 0; y < H; ++y, dst += 16, a += stride, b += stride)                        \
      for (int x = 0; x < W; ++x) dst[x] = static_cast<uint8_t>((a[x] + b[x] + 1) >> 1);    \
  }
MARVOLT_SHAPES(MARVOLT_DEFINE_SHAPE)
#undef MARVOLT_DEFINE_SHAPE

int Sad8x8Packed_c(const uint8_t* blk, const uint8_t* ref, int refStride) {
  return SadBlock(blk, 8, ref, refStride, 8, 8);
}
int Satd8x8Packed_c(const uint8_t* blk, const uint8_t* ref, int refStride) {
  return SatdBlock(blk, 8, ref, refStride, 8, 8);
}
int Sad4x4Strided_c(const uint8_t* a, int sa, const uint8_t* b, int sb) { return SadBlock(a, sa, b, sb, 4, 4); }
int Satd4x4Strided_c(const uint8_t* a, int sa, const uint8_t* b, int sb) { return SatdBlock(a, sa, b, sb, 4, 4); }

// The total is 64-bit because an int could overflow after about 8.4 million bytes that differ by
// 255. With n of 0 the result is 0.
int64_t PlaneSad_c(const uint8_t* a, const uint8_t* b, size_t n) {
  int64_t sum = 0;
  for (size_t k = 0; k < n; ++k) sum += std::abs(a[k] - b[k]);
  return sum;
}

void Sad4x4Batch_c(const uint8_t* blk, int stride, const uint8_t* preds, int count, int* costs) {
  for (int k = 0; k < count; ++k) costs[k] = SadBlock(blk, stride, preds + 16 * k, 4, 4, 4);
}
void Satd4x4Batch_c(const uint8_t* blk, int stride, const uint8_t* preds, int count, int* costs) {
  for (int k = 0; k < count; ++k) costs[k] = SatdBlock(blk, stride, preds + 16 * k, 4, 4, 4);
}

void ChromaMc_c(uint8_t* dst, const uint8_t* src, int stride, int fx, int fy, int w, int h) {
  // The weights add up to 64 for any fractions: fx = 2, fy = 4 gives 24, 8, 24 and 8. Adding 32
  // and shifting by 6 therefore rounds to nearest and stays within a byte, so no clipping is
  // needed.
  const int wa = (8 - fx) * (8 - fy), wb = fx * (8 - fy), wc = (8 - fx) * fy, wd = fx * fy;
  // Reads one column and one row beyond w x h even where their weight is 0, so those samples must
  // be readable.
  for (int y = 0; y < h; ++y, dst += 8, src += stride)
    for (int x = 0; x < w; ++x)
      dst[x] = static_cast<uint8_t>(
          (wa * src[x] + wb * src[x + 1] + wc * src[stride + x] + wd * src[stride + x + 1] + 32) >> 6);
}

}  // namespace marvolt
