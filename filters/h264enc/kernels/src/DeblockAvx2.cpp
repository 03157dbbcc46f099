// The SSE2 edge filters of DeblockLanes.h compiled with VEX encodings: the same arithmetic in
// fewer instructions; the luma vertical edges filter all sixteen rows at once in 256-bit
// registers (rows 0-7 in the low half, 8-15 in the high half). Built with -mavx2 and reached only
// when the CPU and the system support AVX2.
#include <cstddef>

#include "DeblockLanes.h"
#include "Members.h"

namespace marvolt {
namespace {

struct Lanes256 {
  using V = __m256i;
  static V Zero() { return _mm256_setzero_si256(); }
  static V Splat(int v) { return _mm256_set1_epi16(static_cast<short>(v)); }
  static V Add(V a, V b) { return _mm256_add_epi16(a, b); }
  static V Sub(V a, V b) { return _mm256_sub_epi16(a, b); }
  static V And(V a, V b) { return _mm256_and_si256(a, b); }
  template <int N>
  static V Shr(V a) {
    return _mm256_srai_epi16(a, N);
  }
  template <int N>
  static V Shl(V a) {
    return _mm256_slli_epi16(a, N);
  }
  static V Gt(V a, V b) { return _mm256_cmpgt_epi16(a, b); }
  static V AbsDiffLt(V a, V b, V limit) { return _mm256_cmpgt_epi16(limit, _mm256_abs_epi16(_mm256_sub_epi16(a, b))); }
  static V Clamp(V v, V lo, V hi) { return _mm256_min_epi16(_mm256_max_epi16(v, lo), hi); }
  static V Select(V mask, V a, V b) { return _mm256_blendv_epi8(b, a, mask); }
};

// The eight samples p3 .. q3 of sixteen rows from p, transposed: col[k] holds sample k of rows
// 0-7 (low half) and 8-15 (high half) in 16-bit lanes, as LoadColumns8 does per half.
void LoadColumns16(const uint8_t* p, ptrdiff_t stride, __m256i col[8]) {
  __m256i r[8];
#pragma GCC unroll 8
  for (int k = 0; k < 8; ++k)
    r[k] = _mm256_inserti128_si256(
        _mm256_castsi128_si256(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p + k * stride))),
        _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p + (k + 8) * stride)), 1);
  const __m256i a0 = _mm256_unpacklo_epi8(r[0], r[1]), a1 = _mm256_unpacklo_epi8(r[2], r[3]);
  const __m256i a2 = _mm256_unpacklo_epi8(r[4], r[5]), a3 = _mm256_unpacklo_epi8(r[6], r[7]);
  const __m256i b0 = _mm256_unpacklo_epi16(a0, a1), b1 = _mm256_unpackhi_epi16(a0, a1);
  const __m256i b2 = _mm256_unpacklo_epi16(a2, a3), b3 = _mm256_unpackhi_epi16(a2, a3);
  const __m256i c[4] = {_mm256_unpacklo_epi32(b0, b2), _mm256_unpackhi_epi32(b0, b2), _mm256_unpacklo_epi32(b1, b3),
                        _mm256_unpackhi_epi32(b1, b3)};  // per half: columns 2k and 2k + 1
  const __m256i zero = _mm256_setzero_si256();
#pragma GCC unroll 4
  for (int k = 0; k < 4; ++k) {
    col[2 * k] = _mm256_unpacklo_epi8(c[k], zero);
    col[2 * k + 1] = _mm256_unpackhi_epi8(c[k], zero);
  }
}

// Four bytes per row at p + row * stride, rows 0-3 of `low` then 4-7 of `high` (eight rows).
inline void StoreRows4(uint8_t* p, ptrdiff_t stride, __m128i low, __m128i high) {
  auto store = [](uint8_t* to, int v) { std::memcpy(to, &v, 4); };
  store(p, _mm_cvtsi128_si32(low));
  store(p + stride, _mm_extract_epi32(low, 1));
  store(p + 2 * stride, _mm_extract_epi32(low, 2));
  store(p + 3 * stride, _mm_extract_epi32(low, 3));
  store(p + 4 * stride, _mm_cvtsi128_si32(high));
  store(p + 5 * stride, _mm_extract_epi32(high, 1));
  store(p + 6 * stride, _mm_extract_epi32(high, 2));
  store(p + 7 * stride, _mm_extract_epi32(high, 3));
}

// Writes columns a, b, c, d (16-bit lanes, sixteen rows) as four bytes per row at p.
void StoreColumns4x16(uint8_t* p, ptrdiff_t stride, __m256i a, __m256i b, __m256i c, __m256i d) {
  const __m256i ab = _mm256_unpacklo_epi8(_mm256_packus_epi16(a, a), _mm256_packus_epi16(b, b));
  const __m256i cd = _mm256_unpacklo_epi8(_mm256_packus_epi16(c, c), _mm256_packus_epi16(d, d));
  const __m256i rows03 = _mm256_unpacklo_epi16(ab, cd), rows47 = _mm256_unpackhi_epi16(ab, cd);  // per half
  StoreRows4(p, stride, _mm256_castsi256_si128(rows03), _mm256_castsi256_si128(rows47));
  StoreRows4(p + 8 * stride, stride, _mm256_extracti128_si256(rows03, 1), _mm256_extracti128_si256(rows47, 1));
}

// Writes eight columns (16-bit lanes, sixteen rows) back as eight bytes per row at p.
void StoreColumns8x16(uint8_t* p, ptrdiff_t stride, const __m256i col[8]) {
  __m256i b[8];
#pragma GCC unroll 8
  for (int k = 0; k < 8; ++k) b[k] = _mm256_packus_epi16(col[k], col[k]);
  const __m256i x01 = _mm256_unpacklo_epi8(b[0], b[1]), x23 = _mm256_unpacklo_epi8(b[2], b[3]);
  const __m256i x45 = _mm256_unpacklo_epi8(b[4], b[5]), x67 = _mm256_unpacklo_epi8(b[6], b[7]);
  const __m256i lo03 = _mm256_unpacklo_epi16(x01, x23), hi03 = _mm256_unpackhi_epi16(x01, x23);
  const __m256i lo47 = _mm256_unpacklo_epi16(x45, x67), hi47 = _mm256_unpackhi_epi16(x45, x67);
  // Per half: rows 0-1, 2-3, 4-5, 6-7 of that half's eight rows, eight bytes each.
  const __m256i rows[4] = {_mm256_unpacklo_epi32(lo03, lo47), _mm256_unpackhi_epi32(lo03, lo47),
                           _mm256_unpacklo_epi32(hi03, hi47), _mm256_unpackhi_epi32(hi03, hi47)};
#pragma GCC unroll 4
  for (int k = 0; k < 4; ++k) {
    const __m128i low = _mm256_castsi256_si128(rows[k]), high = _mm256_extracti128_si256(rows[k], 1);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(p + 2 * k * stride), low);
    _mm_storeh_pd(reinterpret_cast<double*>(p + (2 * k + 1) * stride), _mm_castsi128_pd(low));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(p + (2 * k + 8) * stride), high);
    _mm_storeh_pd(reinterpret_cast<double*>(p + (2 * k + 9) * stride), _mm_castsi128_pd(high));
  }
}

// Sixteen samples of a row in 16-bit lanes, and back (clipped to bytes).
inline __m256i Widen16(const uint8_t* p) {
  return _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}
inline void Narrow16(uint8_t* p, __m256i v) {
  const __m256i packed = _mm256_permute4x64_epi64(_mm256_packus_epi16(v, v), 0x08);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(p), _mm256_castsi256_si128(packed));
}

// Four signed bytes, each repeated four times, in 16-bit lanes: the value of each segment of four
// lines of a luma edge, in line order.
inline __m256i ExpandTc16(const int8_t* tc) {
  int v;
  std::memcpy(&v, tc, 4);
  __m128i t = _mm_cvtsi32_si128(v);
  t = _mm_unpacklo_epi8(t, t);
  return _mm256_cvtepi8_epi16(_mm_unpacklo_epi16(t, t));
}

}  // namespace

// Luma horizontal edges: the sixteen columns of a row in one register.
void FilterLumaHorizontalEdgeStrong_avx2(uint8_t* pix, int stride, int alpha, int beta) {
  const ptrdiff_t s = stride;
  __m256i v[8];
#pragma GCC unroll 8
  for (int k = 0; k < 8; ++k) v[k] = Widen16(pix + (k - 4) * s);
  LumaStrong<Lanes256>(v, Lanes256::Splat(alpha), Lanes256::Splat(beta));
#pragma GCC unroll 6
  for (int k = 1; k < 7; ++k) Narrow16(pix + (k - 4) * s, v[k]);
}
void FilterLumaVerticalEdgeStrong_avx2(uint8_t* pix, int stride, int alpha, int beta) {
  __m256i c[8];
  LoadColumns16(pix - 4, stride, c);
  LumaStrong<Lanes256>(c, Lanes256::Splat(alpha), Lanes256::Splat(beta));
  StoreColumns8x16(pix - 4, stride, c);
}
void FilterChromaVerticalEdge_avx2(uint8_t* pix, int stride, int alpha, int beta, const int8_t* tc) {
  FilterChromaVerticalEdgeLanes(pix, stride, alpha, beta, tc);
}
void FilterChromaVerticalEdgeStrong_avx2(uint8_t* pix, int stride, int alpha, int beta) {
  FilterChromaVerticalEdgeStrongLanes(pix, stride, alpha, beta);
}
void FilterLumaHorizontalEdge_avx2(uint8_t* pix, int stride, int alpha, int beta, const int8_t* tc) {
  const ptrdiff_t s = stride;
  __m256i p1 = Widen16(pix - 2 * s), p0 = Widen16(pix - s), q0 = Widen16(pix), q1 = Widen16(pix + s);
  LumaNormal<Lanes256>(Widen16(pix - 3 * s), p1, p0, q0, q1, Widen16(pix + 2 * s), Lanes256::Splat(alpha),
                       Lanes256::Splat(beta), ExpandTc16(tc));
  Narrow16(pix - 2 * s, p1);
  Narrow16(pix + s, q1);
  Narrow16(pix - s, p0);
  Narrow16(pix, q0);
}
// Vertical edges read the four samples on each side of the edge in every row (p3 .. q3; an edge
// inside the picture always has them) and write the middle four.
void FilterLumaVerticalEdge_avx2(uint8_t* pix, int stride, int alpha, int beta, const int8_t* tc) {
  __m256i c[8];
  LoadColumns16(pix - 4, stride, c);
  const __m256i tc1 = _mm256_add_epi16(ExpandTc16(tc), _mm256_set1_epi16(1));  // the slot passes tC0 here
  LumaNormal<Lanes256>(c[1], c[2], c[3], c[4], c[5], c[6], Lanes256::Splat(alpha), Lanes256::Splat(beta), tc1);
  StoreColumns4x16(pix - 2, stride, c[2], c[3], c[4], c[5]);
}
void FilterChromaHorizontalEdge_avx2(uint8_t* q, int stride, int alpha, int beta, const int8_t* tc) {
  FilterChromaHorizontalEdgeLanes(q, stride, alpha, beta, tc);
}
void FilterChromaHorizontalEdgeStrong_avx2(uint8_t* q, int stride, int alpha, int beta) {
  FilterChromaHorizontalEdgeStrongLanes(q, stride, alpha, beta);
}

}  // namespace marvolt
