// Intra prediction of clause 8.3 from the reconstructed, not yet deblocked neighbours: the portable
// members.
#include <cstring>

#include "Members.h"

namespace marvolt {
namespace {

// Edge of a 4x4 block as one array so the directional modes index it linearly:
// e[0..3] = p[-1,3] .. p[-1,0], e[4] = p[-1,-1], e[5..12] = p[0,-1] .. p[7,-1].
// Each mode reads only the neighbours it uses: at a picture edge the others lie outside the buffer.
enum EdgeParts { kTop = 1, kLeft = 2, kCorner = 4, kAll = 7 };
// Samples are widened to int, so the weighted sums below cannot overflow. Index i moves one step
// towards the top right along the edge, so a diagonal step in the block is plus or minus one in e.
// Nothing checks the index: Tap3 needs 1 to 11 and Tap2 needs 0 to 11.
struct Edge4 {
  // Parts that were not asked for stay zero, so a mode whose mask is too narrow would filter zeros
  // rather than fail.
  int e[13] = {};
  Edge4(const uint8_t* src, int stride, bool topRight, int parts) {
    if (parts & kLeft)
      for (int k = 0; k < 4; ++k) e[3 - k] = src[k * stride - 1];
    if (parts & kCorner) e[4] = src[-stride - 1];
    // Without a top right, positions 4 to 7 repeat the sample above the block's last column, and
    // nothing beyond that column is read.
    if (parts & kTop)
      for (int k = 0; k < 8; ++k) e[5 + k] = src[-stride + (k < 4 || topRight ? k : 3)];
  }
  int Top(int x) const { return e[5 + x]; }
  int Left(int y) const { return e[3 - y]; }
  int Tap3(int i) const { return (e[i - 1] + 2 * e[i] + e[i + 1] + 2) >> 2; }
  int Tap2(int i) const { return (e[i] + e[i + 1] + 1) >> 1; }
};

// The output is packed: rows follow one another size bytes apart, so one memset covers the block.
void Fill(uint8_t* out, int size, int value) { std::memset(out, value, static_cast<size_t>(size * size)); }

// In these members src points at the block's own top-left sample inside the picture, so the row
// above is src - stride and the left column is src[y * stride - 1]; out receives 16 packed bytes.
void P4Vertical(uint8_t* out, const uint8_t* src, int stride) {
  for (int y = 0; y < 4; ++y) std::memcpy(out + 4 * y, src - stride, 4);
}
void P4Horizontal(uint8_t* out, const uint8_t* src, int stride) {
  for (int y = 0; y < 4; ++y) std::memset(out + 4 * y, src[y * stride - 1], 4);
}
int Sum4Top(const uint8_t* src, int stride) {
  return src[-stride] + src[1 - stride] + src[2 - stride] + src[3 - stride];
}
int Sum4Left(const uint8_t* src, int stride) {
  return src[-1] + src[stride - 1] + src[2 * stride - 1] + src[3 * stride - 1];
}
// Eight samples are averaged with 4 added for rounding: a sum of 803 gives 807 >> 3 = 100. Both
// edges must exist, as both are read.
void P4Dc(uint8_t* out, const uint8_t* src, int stride) {
  Fill(out, 4, (Sum4Top(src, stride) + Sum4Left(src, stride) + 4) >> 3);
}
void P4DcLeft(uint8_t* out, const uint8_t* src, int stride) { Fill(out, 4, (Sum4Left(src, stride) + 2) >> 2); }
void P4DcTop(uint8_t* out, const uint8_t* src, int stride) { Fill(out, 4, (Sum4Top(src, stride) + 2) >> 2); }
// Reads no neighbour, so it works for a block that has none.
void P4Dc128(uint8_t* out, const uint8_t*, int) { Fill(out, 4, 128); }

// The last sample is split off because Tap3(12) would read e[13], past the array; repeating Top(7)
// as its own right neighbour gives the weights 1 and 3.
void DiagonalDownLeft(uint8_t* out, const Edge4& p) {
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 4; ++x)
      out[4 * y + x] = static_cast<uint8_t>(x == 3 && y == 3 ? (p.Top(6) + 3 * p.Top(7) + 2) >> 2 : p.Tap3(6 + x + y));
}
// Even rows take two-tap averages and odd rows three-tap values, and the pattern moves one sample
// right every two rows. The furthest read is Top(6), from x = 3, y = 3.
void VerticalLeft(uint8_t* out, const Edge4& p) {
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 4; ++x) {
      // For x = 1, y = 2, i is 7 and the result is Tap2(7), the mean of Top(2) and Top(3).
      int i = 5 + x + (y >> 1);
      out[4 * y + x] = static_cast<uint8_t>((y & 1) ? p.Tap3(i + 1) : p.Tap2(i));
    }
}
void P4DiagonalDownLeft(uint8_t* out, const uint8_t* src, int stride) {
  DiagonalDownLeft(out, Edge4(src, stride, true, kTop));
}
// With the top right repeated, the samples with x + y >= 3 all equal Top(3), since the filter then
// sees one value.
void P4DiagonalDownLeftNoTr(uint8_t* out, const uint8_t* src, int stride) {
  DiagonalDownLeft(out, Edge4(src, stride, false, kTop));
}
void P4VerticalLeft(uint8_t* out, const uint8_t* src, int stride) { VerticalLeft(out, Edge4(src, stride, true, kTop)); }
void P4VerticalLeftNoTr(uint8_t* out, const uint8_t* src, int stride) {
  VerticalLeft(out, Edge4(src, stride, false, kTop));
}

// The main diagonal, x == y, is centred on e[4], the corner. Centres run from 1 to 7, so e[8] =
// Top(3) is the last sample read and the top right is never needed.
void P4DiagonalDownRight(uint8_t* out, const uint8_t* src, int stride) {
  Edge4 p(src, stride, false, kAll);
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 4; ++x) out[4 * y + x] = static_cast<uint8_t>(p.Tap3(4 + x - y));
}
// Non-negative z follows the top row and the corner; z = -1 is centred on the corner; lower values
// occur in column 0 and walk down the left column, y = 2 giving Tap3(3) and y = 3 giving Tap3(2).
void P4VerticalRight(uint8_t* out, const uint8_t* src, int stride) {
  Edge4 p(src, stride, false, kAll);
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 4; ++x) {
      // For x = 1, y = 2, z is 0 and i is 4, so the sample is the mean of the corner and Top(0).
      int z = 2 * x - y, i = 4 + x - (y >> 1), v;
      if (z >= 0)
        v = (z & 1) ? p.Tap3(i) : p.Tap2(i);
      else if (z == -1)
        v = p.Tap3(4);
      else
        v = p.Tap3(5 - y);
      out[4 * y + x] = static_cast<uint8_t>(v);
    }
}
// The counterpart of P4VerticalRight with the roles of x and y exchanged. As e runs upwards along
// the left column, the two-tap pair starts at i - 1: x = 0, y = 1 gives Tap2(2), the mean of
// Left(1) and Left(0).
void P4HorizontalDown(uint8_t* out, const uint8_t* src, int stride) {
  Edge4 p(src, stride, false, kAll);
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 4; ++x) {
      int z = 2 * y - x, i = 4 - y + (x >> 1), v;
      if (z >= 0)
        v = (z & 1) ? p.Tap3(i) : p.Tap2(i - 1);
      else if (z == -1)
        v = p.Tap3(4);
      else
        v = p.Tap3(3 + x);
      out[4 * y + x] = static_cast<uint8_t>(v);
    }
}
// The two tests on z come first because the general formulas would run off the column: at z = 5, k
// is 2 and Left(k + 2) would index e[-1]. For z up to 4 the lowest sample read is Left(3).
void P4HorizontalUp(uint8_t* out, const uint8_t* src, int stride) {
  Edge4 p(src, stride, false, kLeft);
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 4; ++x) {
      int z = x + 2 * y, k = y + (x >> 1), v;
      if (z > 5)
        v = p.Left(3);
      else if (z == 5)
        v = (p.Left(2) + 3 * p.Left(3) + 2) >> 2;
      else if (z & 1)
        v = (p.Left(k) + 2 * p.Left(k + 1) + p.Left(k + 2) + 2) >> 2;
      else
        v = (p.Left(k) + p.Left(k + 1) + 1) >> 1;
      out[4 * y + x] = static_cast<uint8_t>(v);
    }
}

void P16Vertical(uint8_t* out, const uint8_t* src, int stride) {
  for (int y = 0; y < 16; ++y) std::memcpy(out + 16 * y, src - stride, 16);
}
void P16Horizontal(uint8_t* out, const uint8_t* src, int stride) {
  for (int y = 0; y < 16; ++y) std::memset(out + 16 * y, src[y * stride - 1], 16);
}
int Sum16Top(const uint8_t* src, int stride) {
  int s = 0;
  for (int x = 0; x < 16; ++x) s += src[x - stride];
  return s;
}
int Sum16Left(const uint8_t* src, int stride) {
  int s = 0;
  for (int y = 0; y < 16; ++y) s += src[y * stride - 1];
  return s;
}
// Averages 32 samples, hence 16 for rounding and a shift of 5; the one-edge forms below average 16
// samples.
void P16Dc(uint8_t* out, const uint8_t* src, int stride) {
  Fill(out, 16, (Sum16Top(src, stride) + Sum16Left(src, stride) + 16) >> 5);
}
void P16DcLeft(uint8_t* out, const uint8_t* src, int stride) { Fill(out, 16, (Sum16Left(src, stride) + 8) >> 4); }
void P16DcTop(uint8_t* out, const uint8_t* src, int stride) { Fill(out, 16, (Sum16Top(src, stride) + 8) >> 4); }
void P16Dc128(uint8_t* out, const uint8_t*, int) { Fill(out, 16, 128); }

// Plane prediction of 8.3.3.4 (size 16) and 8.3.4.6 (size 8, xCF = yCF = 4); the gradient is
// stepped along the row as the formula expands, and each sample is clipped.
void Plane(uint8_t* out, const uint8_t* src, int stride, int size) {
  // The two scales make a gradient mean the same at both sizes. An edge rising by 2 per sample
  // gives h = 816 at size 16 and h = 120 at size 8; 5 * 816 and 34 * 120 are both 4080, so b is
  // 64, which is 2 in units of 1/32.
  const int half = size / 2, scale = size == 16 ? 5 : 34;
  int h = 0, v = 0;
  for (int k = 0; k < half; ++k) {
    // At k = half - 1 the subtracted sample is src[-stride - 1], the corner, in both sums, so
    // plane prediction needs the corner as well as both edges.
    h += (k + 1) * (src[half + k - stride] - src[half - 2 - k - stride]);
    v += (k + 1) * (src[(half + k) * stride - 1] - src[(half - 2 - k) * stride - 1]);
  }
  const int b = (scale * h + 32) >> 6, c = (scale * v + 32) >> 6;
  // Sixteen times the sum of the two end samples is their mean in units of 1/32.
  const int a = 16 * (src[(size - 1) * stride - 1] + src[size - 1 - stride]);
  for (int y = 0; y < size; ++y) {
    // The plane passes through a at column and row half - 1, so the row starts half - 1 steps of b
    // to the left; the 16 rounds the later shift by 5.
    int acc = a + b * (0 - (half - 1)) + c * (y - (half - 1)) + 16;
    for (int x = 0; x < size; ++x, acc += b) out[size * y + x] = Clip255(acc >> 5);
  }
}
void P16Plane(uint8_t* out, const uint8_t* src, int stride) { Plane(out, src, stride, 16); }

// Each 4x4 quadrant gets its own mean, chosen by the edges present; a missing edge is neither read
// nor summed.
void PcDc(uint8_t* out, const uint8_t* src, int stride, int avail) {
  const bool left = avail & kChromaLeftAvailable, top = avail & kChromaTopAvailable;
  int t[2] = {0, 0}, l[2] = {0, 0};
  for (int k = 0; k < 4; ++k) {
    if (top) {
      t[0] += src[k - stride];
      t[1] += src[4 + k - stride];
    }
    if (left) {
      l[0] += src[k * stride - 1];
      l[1] += src[(4 + k) * stride - 1];
    }
  }
  // With both edges, the quadrants on the diagonal average eight samples, the top-right one uses
  // t[1] alone and the bottom-left one l[1] alone. With one edge all four use it, and with none dc
  // stays 128.
  for (int qy = 0; qy < 2; ++qy)
    for (int qx = 0; qx < 2; ++qx) {
      int dc = 128;
      const bool diagonal = qx == qy;
      if (left && top && diagonal)
        dc = (t[qx] + l[qy] + 4) >> 3;
      else if (top && (qy == 0 || !left))  // the top-right quadrant prefers its top samples
        dc = (t[qx] + 2) >> 2;
      else if (left)
        dc = (l[qy] + 2) >> 2;
      for (int y = 0; y < 4; ++y) std::memset(out + 8 * (4 * qy + y) + 4 * qx, dc, 4);
    }
}
// The last parameter is there to share PcDc's signature. It is ignored here, so the caller must
// pick this mode only where the left column exists.
void PcHorizontal(uint8_t* out, const uint8_t* src, int stride, int) {
  for (int y = 0; y < 8; ++y) std::memset(out + 8 * y, src[y * stride - 1], 8);
}
void PcVertical(uint8_t* out, const uint8_t* src, int stride, int) {
  for (int y = 0; y < 8; ++y) std::memcpy(out + 8 * y, src - stride, 8);
}
void PcPlane(uint8_t* out, const uint8_t* src, int stride, int) { Plane(out, src, stride, 8); }

}  // namespace

// The position is the slot number callers use: 4 to 6 are the DC forms for a missing top, a
// missing left and no edge. The SSE2 table has to keep the same order.
const Intra16x16Fn kIntra16x16_c[7] = {P16Vertical, P16Horizontal, P16Dc, P16Plane, P16DcLeft, P16DcTop, P16Dc128};
// The slot numbers are shared with Select and the slot masks of Intra4x4Edge.h, so a reordering
// here must be made there too.
const Intra4x4Fn kIntra4x4_c[14] = {P4Vertical,
                                    P4Horizontal,
                                    P4Dc,
                                    P4DiagonalDownLeft,
                                    P4DiagonalDownRight,
                                    P4VerticalRight,
                                    P4HorizontalDown,
                                    P4VerticalLeft,
                                    P4HorizontalUp,
                                    P4DcLeft,
                                    P4DcTop,
                                    P4Dc128,
                                    P4DiagonalDownLeftNoTr,
                                    P4VerticalLeftNoTr};
// Chroma numbers its modes differently from luma: DC is 0 and vertical is 2.
const IntraChromaFn kIntraChroma_c[4] = {PcDc, PcHorizontal, PcVertical, PcPlane};

// Prediction k goes to preds + 16 * k in the order of slots, so preds needs 16 * count bytes.
// Slots must lie in 0 to 13, as the table index is not checked.
void Intra4x4Set_c(uint8_t* preds, const uint8_t* src, int stride, const int* slots, int count) {
  for (int k = 0; k < count; ++k) kIntra4x4_c[slots[k]](preds + 16 * k, src, stride);
}

}  // namespace marvolt
