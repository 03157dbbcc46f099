// SSE2 members of the intra 16x16 and chroma predictors (8.3.3, 8.3.4). The plane modes keep
// their sums in 16-bit lanes: |a| + 8 |b| + 8 |c| + 16 stays below 2^15 for 8-bit samples (a at
// most 8160, |b| * 8 and |c| * 8 at most 5736 for luma, |b| * 4 at most 5420 for chroma), so
// the lanes give the portable members' values exactly before the saturating pack clips them.
#include <emmintrin.h>

#include "Members.h"

namespace marvolt {
namespace {

// The store is unaligned, so out may have any alignment.
inline void PutRow(uint8_t* out, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(out), v); }

void Fill16(uint8_t* out, int value) {
  const __m128i v = _mm_set1_epi8(static_cast<char>(value));
  for (int y = 0; y < 16; ++y) PutRow(out + 16 * y, v);
}

// The sum of absolute differences against zero leaves one total per eight bytes. Each is at most 8
// * 255 = 2040, so reading 16 bits of the upper one loses nothing.
int TopSum16(const uint8_t* src, int stride) {
  const __m128i s = _mm_sad_epu8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(src - stride)), _mm_setzero_si128());
  return _mm_cvtsi128_si32(s) + _mm_extract_epi16(s, 4);
}
// The column's samples lie stride bytes apart and cannot be loaded as one vector, so they are
// added one by one. The range lets ChromaDc sum rows 0 to 3 and 4 to 7 apart.
int LeftSum(const uint8_t* src, int stride, int first, int count) {
  int s = 0;
  for (int y = first; y < first + count; ++y) s += src[y * stride - 1];
  return s;
}

void V16(uint8_t* out, const uint8_t* src, int stride) {
  const __m128i top = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src - stride));
  for (int y = 0; y < 16; ++y) PutRow(out + 16 * y, top);
}
void H16(uint8_t* out, const uint8_t* src, int stride) {
  for (int y = 0; y < 16; ++y) PutRow(out + 16 * y, _mm_set1_epi8(static_cast<char>(src[y * stride - 1])));
}
// The sum covers 32 samples, at most 8160, and the rounded mean always fits the byte that Fill16
// repeats.
void Dc16(uint8_t* out, const uint8_t* src, int stride) {
  Fill16(out, (TopSum16(src, stride) + LeftSum(src, stride, 0, 16) + 16) >> 5);
}
void DcLeft16(uint8_t* out, const uint8_t* src, int stride) { Fill16(out, (LeftSum(src, stride, 0, 16) + 8) >> 4); }
void DcTop16(uint8_t* out, const uint8_t* src, int stride) { Fill16(out, (TopSum16(src, stride) + 8) >> 4); }
void Dc128x16(uint8_t* out, const uint8_t*, int) { Fill16(out, 128); }

// The gradients H' and V' of the plane modes: sum of (k + 1) (p[half + k] - p[half - 2 - k]).
struct Gradients {
  int h, v;
};
// half is 8 for luma and 4 for chroma. The last step, k = half - 1, subtracts the corner sample in
// both sums, so the corner must exist along with both edges.
Gradients PlaneGradients(const uint8_t* src, int stride, int half) {
  const uint8_t* top = src - stride;
  Gradients g{0, 0};
  for (int k = 0; k < half; ++k) {
    g.h += (k + 1) * (top[half + k] - top[half - 2 - k]);
    g.v += (k + 1) * (src[(half + k) * stride - 1] - src[(half - 2 - k) * stride - 1]);
  }
  return g;
}

// Each row is held as two vectors of unshifted 16-bit sums, lo for columns 0 to 7 and hi for 8 to
// 15, and moving down a row adds c to both, so the multiplication is done once.
void Plane16(uint8_t* out, const uint8_t* src, int stride) {
  const Gradients g = PlaneGradients(src, stride, 8);
  const int b = (5 * g.h + 32) >> 6, c = (5 * g.v + 32) >> 6;
  const int a = 16 * (src[15 * stride - 1] + src[15 - stride]);
  // The multipliers are x - 7 for the left half. The right half needs 1 to 8, which is the same
  // ramp plus 8, so hi is lo plus b shifted left by 3.
  const __m128i ramp = _mm_setr_epi16(-7, -6, -5, -4, -3, -2, -1, 0);
  const __m128i vb = _mm_set1_epi16(static_cast<int16_t>(b)), vc = _mm_set1_epi16(static_cast<int16_t>(c));
  // The constant part is row 0, seven steps of c above the plane's centre row, with the 16 that
  // rounds the shift by 5.
  __m128i lo = _mm_add_epi16(_mm_set1_epi16(static_cast<int16_t>(a - 7 * c + 16)), _mm_mullo_epi16(ramp, vb));
  __m128i hi = _mm_add_epi16(lo, _mm_slli_epi16(vb, 3));
  for (int y = 0; y < 16; ++y) {
    // The shift has to be arithmetic, because sums can be negative; the pack then turns -3 into 0
    // and 300 into 255, which replaces the clip of the portable member.
    PutRow(out + 16 * y, _mm_packus_epi16(_mm_srai_epi16(lo, 5), _mm_srai_epi16(hi, 5)));
    lo = _mm_add_epi16(lo, vc);
    hi = _mm_add_epi16(hi, vc);
  }
}

void ChromaDc(uint8_t* out, const uint8_t* src, int stride, int avail) {
  const bool left = avail & kChromaLeftAvailable, top = avail & kChromaTopAvailable;
  // The sums of an absent edge are set to zero without touching its samples; the branches below
  // then leave them out.
  const int t0 = top ? src[-stride] + src[1 - stride] + src[2 - stride] + src[3 - stride] : 0;
  const int t1 = top ? src[4 - stride] + src[5 - stride] + src[6 - stride] + src[7 - stride] : 0;
  const int l0 = left ? LeftSum(src, stride, 0, 4) : 0, l1 = left ? LeftSum(src, stride, 4, 4) : 0;
  // Quadrants 0 and 3 use both edges when they can; 1 prefers the top, 2 the left (8.3.4.1-3).
  int dc[4] = {128, 128, 128, 128};
  // dc is indexed as 2 * row + column of the quadrant. For example t1 = 400 and l1 = 440 give
  // dc[3] = 844 >> 3 = 105, while dc[1] = 402 >> 2 = 100.
  if (left && top) {
    dc[0] = (t0 + l0 + 4) >> 3;
    dc[1] = (t1 + 2) >> 2;
    dc[2] = (l1 + 2) >> 2;
    dc[3] = (t1 + l1 + 4) >> 3;
  } else if (top) {
    // With the top alone, a quadrant takes the mean of the samples above its own columns, so the
    // upper and lower ones match.
    dc[0] = dc[2] = (t0 + 2) >> 2;
    dc[1] = dc[3] = (t1 + 2) >> 2;
  } else if (left) {
    // With the left alone, a quadrant takes the mean beside its own rows, so the left and right
    // ones match.
    dc[0] = dc[1] = (l0 + 2) >> 2;
    dc[2] = dc[3] = (l1 + 2) >> 2;
  }
  for (int half = 0; half < 2; ++half) {
    // Two rows of the quadrants' values side by side: 4 x left, 4 x right, twice.
    const __m128i rows = _mm_unpacklo_epi32(_mm_set1_epi8(static_cast<char>(dc[2 * half])),
                                            _mm_set1_epi8(static_cast<char>(dc[2 * half + 1])));
    // A 16-byte store holds two packed rows of eight, so two stores fill the four rows of this
    // half.
    PutRow(out + 32 * half, rows);
    PutRow(out + 32 * half + 16, rows);
  }
}
// Two rows are joined per store, the even row in the low eight bytes and the odd row in the high
// eight.
void ChromaH(uint8_t* out, const uint8_t* src, int stride, int) {
  for (int y = 0; y < 8; y += 2) {
    const __m128i rows = _mm_unpacklo_epi64(_mm_set1_epi8(static_cast<char>(src[y * stride - 1])),
                                            _mm_set1_epi8(static_cast<char>(src[(y + 1) * stride - 1])));
    PutRow(out + 8 * y, rows);
  }
}
// The load takes eight bytes, so nothing to the right of the block's top row is read.
void ChromaV(uint8_t* out, const uint8_t* src, int stride, int) {
  const __m128i top = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(src - stride));
  const __m128i rows = _mm_unpacklo_epi64(top, top);
  for (int y = 0; y < 8; y += 2) PutRow(out + 8 * y, rows);
}
// One vector holds a whole row of eight sums, centred on column 3 and row 3, so the ramp runs from
// -3 to 4.
void ChromaPlane(uint8_t* out, const uint8_t* src, int stride, int) {
  const Gradients g = PlaneGradients(src, stride, 4);
  const int b = (34 * g.h + 32) >> 6, c = (34 * g.v + 32) >> 6;
  const int a = 16 * (src[7 * stride - 1] + src[7 - stride]);
  const __m128i ramp = _mm_setr_epi16(-3, -2, -1, 0, 1, 2, 3, 4);
  const __m128i vc = _mm_set1_epi16(static_cast<int16_t>(c));
  __m128i row = _mm_add_epi16(_mm_set1_epi16(static_cast<int16_t>(a - 3 * c + 16)),
                              _mm_mullo_epi16(ramp, _mm_set1_epi16(static_cast<int16_t>(b))));
  // Two rows are finished per pass: row gives the low eight bytes of the store and next, one step
  // of c further, the high eight. row then starts from next, so it advances by 2c in all.
  for (int y = 0; y < 8; y += 2) {
    const __m128i next = _mm_add_epi16(row, vc);
    PutRow(out + 8 * y, _mm_packus_epi16(_mm_srai_epi16(row, 5), _mm_srai_epi16(next, 5)));
    row = _mm_add_epi16(next, vc);
  }
}

}  // namespace

// The order must match kIntra16x16_c and kIntraChroma_c entry by entry, since FillKernelTable
// swaps one table for the other under the same index.
const Intra16x16Fn kIntra16x16_sse2[7] = {V16, H16, Dc16, Plane16, DcLeft16, DcTop16, Dc128x16};
const IntraChromaFn kIntraChroma_sse2[4] = {ChromaDc, ChromaH, ChromaV, ChromaPlane};

}  // namespace marvolt
