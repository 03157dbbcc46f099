// 4x4 core transforms of clause 8.5.12 and the quantiser: the portable members.
#include <cstdlib>

#include "Members.h"

namespace marvolt {

// Rows of a - b go through the butterfly first, then the columns of t, leaving coef in raster
// order. A flat difference of 10 gives 40 at the start of each row of t, then coef[0] = 160 and
// zeros elsewhere.
void Forward4x4_c(int16_t* coef, const uint8_t* a, int strideA, const uint8_t* b, int strideB) {
  int t[16];
  for (int y = 0; y < 4; ++y) {
    int x0 = a[y * strideA] - b[y * strideB], x1 = a[y * strideA + 1] - b[y * strideB + 1];
    int x2 = a[y * strideA + 2] - b[y * strideB + 2], x3 = a[y * strideA + 3] - b[y * strideB + 3];
    int s03 = x0 + x3, d03 = x0 - x3, s12 = x1 + x2, d12 = x1 - x2;
    t[4 * y] = s03 + s12;
    t[4 * y + 1] = 2 * d03 + d12;
    t[4 * y + 2] = s03 - s12;
    t[4 * y + 3] = d03 - 2 * d12;
  }
  for (int u = 0; u < 4; ++u) {
    int s03 = t[u] + t[12 + u], d03 = t[u] - t[12 + u], s12 = t[4 + u] + t[8 + u], d12 = t[4 + u] - t[8 + u];
    // Inputs lie within +-255 and the largest weights sum to 6 per pass, so no result exceeds 255
    // * 36 = 9180 and the narrowing loses nothing.
    coef[u] = static_cast<int16_t>(s03 + s12);
    coef[4 + u] = static_cast<int16_t>(2 * d03 + d12);
    coef[8 + u] = static_cast<int16_t>(s03 - s12);
    coef[12 + u] = static_cast<int16_t>(d03 - 2 * d12);
  }
}

void Forward16x4_c(int16_t* coef, const uint8_t* a, int sa, const uint8_t* b, int sb) {
  for (int k = 0; k < 4; ++k) Forward4x4_c(coef + 16 * k, a + 4 * k, sa, b + 4 * k, sb);
}
// Blocks go left to right, then down: k >> 1 picks the block row and k & 1 the column, so k = 3
// starts at 4 * sa + 4 and writes coef + 48.
void Forward8x8_c(int16_t* coef, const uint8_t* a, int sa, const uint8_t* b, int sb) {
  for (int k = 0; k < 4; ++k)
    Forward4x4_c(coef + 16 * k, a + (k >> 1) * 4 * sa + (k & 1) * 4, sa, b + (k >> 1) * 4 * sb + (k & 1) * 4, sb);
}
void InverseAdd16x4_c(int16_t* coef, const uint8_t* pred, int ps, uint8_t* dst, int ds) {
  for (int k = 0; k < 4; ++k) InverseAdd4x4_c(coef + 16 * k, pred + 4 * k, ps, dst + 4 * k, ds);
}

// Rows first, then columns: the halvings truncate, so the order is part of the result.
void InverseAdd4x4_c(int16_t* coef, const uint8_t* pred, int predStride, uint8_t* dst, int dstStride) {
  int f[16];
  for (int y = 0; y < 4; ++y) {
    const int16_t* d = coef + 4 * y;
    int e0 = d[0] + d[2], e1 = d[0] - d[2], e2 = (d[1] >> 1) - d[3], e3 = d[1] + (d[3] >> 1);
    f[4 * y] = e0 + e3;
    f[4 * y + 1] = e1 + e2;
    f[4 * y + 2] = e1 - e2;
    f[4 * y + 3] = e0 - e3;
  }
  int r[16];
  for (int x = 0; x < 4; ++x) {
    int d0 = f[x], d1 = f[4 + x], d2 = f[8 + x], d3 = f[12 + x];
    int e0 = d0 + d2, e1 = d0 - d2, e2 = (d1 >> 1) - d3, e3 = d1 + (d3 >> 1);
    // Adding 32 before the shift by 6 rounds to nearest. With coef[0] = 64 alone, every sum here
    // is 64 and each sample rises by (64 + 32) >> 6 = 1.
    r[x] = (e0 + e3 + 32) >> 6;
    r[4 + x] = (e1 + e2 + 32) >> 6;
    r[8 + x] = (e1 - e2 + 32) >> 6;
    r[12 + x] = (e0 - e3 + 32) >> 6;
  }
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 4; ++x) dst[y * dstStride + x] = Clip255(pred[y * predStride + x] + r[4 * y + x]);
}

// Gives what InverseAdd4x4_c would for a block whose only nonzero coefficient is coef[0] = dc,
// since both passes then just copy dc to all 16 positions.
void AddDc4x4_c(int dc, const uint8_t* pred, int predStride, uint8_t* dst, int dstStride) {
  const int r = (dc + 32) >> 6;
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 4; ++x) dst[y * dstStride + x] = Clip255(pred[y * predStride + x] + r);
}

namespace {
// One block; the level saturates at 32767 and the dequantised value keeps its low 16 bits, as the
// 16-bit lanes of the SIMD member do.
bool QuantBlock(int16_t* levels, int16_t* signs, int16_t* coef, const int16_t* quantMul, const int16_t* dequantMul,
                int dequantShift, int quantShift, int roundingOffset) {
  bool any = false;
  for (int k = 0; k < 16; ++k) {
    const int c = coef[k];
    // With c = -10, multiplier 8192, offset 16384 and shift 15, this is 98304 >> 15 = 3. The sign
    // is left out, so rounding is symmetric around zero.
    int level = (std::abs(c) * quantMul[k] + roundingOffset) >> quantShift;
    if (level > 32767) level = 32767;
    signs[k] = static_cast<int16_t>(c < 0 ? -1 : 1);
    levels[k] = static_cast<int16_t>(level);
    // Continuing with level 3, dequantMul 4 and dequantShift 1, v is 24 and coef becomes -24.
    // Unsigned arithmetic makes the wrap to 16 bits well defined, and the sign goes on last.
    uint16_t v = static_cast<uint16_t>(static_cast<uint16_t>(level * dequantMul[k]) << dequantShift);
    if (c < 0) v = static_cast<uint16_t>(-v);
    coef[k] = static_cast<int16_t>(level ? v : 0);
    any |= level != 0;
  }
  return any;
}
constexpr int kRasterToCoding[16] = {0, 1, 4, 5, 2, 3, 6, 7, 8, 9, 12, 13, 10, 11, 14, 15};
}  // namespace

int Quant4x4_c(int16_t* levels, int16_t* signs, int16_t* coef, const int16_t* qm, const int16_t* dqm, int dqShift,
               int qShift, int round) {
  return QuantBlock(levels, signs, coef, qm, dqm, dqShift, qShift, round) ? 1 : 0;
}

// Each bit of the result covers one 8x8 quadrant and is set when any of its four blocks has a
// nonzero level. Block 6 maps to 6 >> 2 = 1, so it sets bit value 2; block 10 maps to 12 >> 2 = 3
// and sets 8.
int QuantLuma16_c(int16_t* levels, int16_t* signs, int16_t* coef, const int16_t* qm, const int16_t* dqm, int dqShift,
                  int qShift, int round) {
  int bits = 0;
  for (int b = 0; b < 16; ++b)
    if (QuantBlock(levels + 16 * b, signs + 16 * b, coef + 16 * b, qm, dqm, dqShift, qShift, round))
      bits |= 1 << (kRasterToCoding[b] >> 2);
  return bits;
}

// Output k holds scan position first + k, and bit k of the result follows the output index. With
// first = 1, position 0 is skipped and output 15 is padding. A negative first would index before
// the table.
int Scan4x4_c(const int16_t* levels, const int16_t* signs, int first, int16_t* mags, int16_t* scanSigns) {
  int nonzero = 0;
  for (int k = 0; k < 16; ++k) {
    const int scan = first + k;
    if (scan >= 16) {
      mags[k] = 0;
      scanSigns[k] = 1;
      continue;
    }
    const int raster = kZigzag4x4Raster[scan];
    mags[k] = static_cast<int16_t>(std::abs(levels[raster]));
    // A small negative coefficient can quantise to zero while signs still holds -1, so zero levels
    // are given sign 1 here, the same as the padding.
    scanSigns[k] = levels[raster] != 0 ? signs[raster] : 1;
    if (levels[raster] != 0) nonzero |= 1 << k;
  }
  return nonzero;
}

}  // namespace marvolt
