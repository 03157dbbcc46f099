// The edge filters of the SSE2 members, written once in 128-bit intrinsics: a whole edge per call
// in 16-bit lanes (vertical edges transposed, eight rows at a time), segments masked by their tc
// values, so the arithmetic is the C member's, lane by lane. DeblockSse2.cpp and DeblockAvx2.cpp
// each compile their own copy, the latter with VEX encodings (three operands: no register copies).
#pragma once

#include <immintrin.h>

#include <cstdint>
#include <cstring>

namespace marvolt {
namespace {

inline __m128i Abs16(__m128i x) { return _mm_max_epi16(x, _mm_sub_epi16(_mm_setzero_si128(), x)); }
inline __m128i AbsDiffLt(__m128i a, __m128i b, __m128i limit) {
  return _mm_cmplt_epi16(Abs16(_mm_sub_epi16(a, b)), limit);
}
inline __m128i Clamp(__m128i v, __m128i lo, __m128i hi) { return _mm_min_epi16(_mm_max_epi16(v, lo), hi); }
inline __m128i Widen8(const uint8_t* p) {
  return _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)), _mm_setzero_si128());
}
inline void Narrow8(uint8_t* p, __m128i v) { _mm_storel_epi64(reinterpret_cast<__m128i*>(p), _mm_packus_epi16(v, v)); }
// The 16-bit lane operations the luma filters are written in, so that the same formulas also run
// on 256-bit registers (DeblockAvx2.cpp gives the wide set).
struct Lanes128 {
  using V = __m128i;
  static V Zero() { return _mm_setzero_si128(); }
  static V Splat(int v) { return _mm_set1_epi16(static_cast<short>(v)); }
  static V Add(V a, V b) { return _mm_add_epi16(a, b); }
  static V Sub(V a, V b) { return _mm_sub_epi16(a, b); }
  static V And(V a, V b) { return _mm_and_si128(a, b); }
  template <int N>
  static V Shr(V a) {
    return _mm_srai_epi16(a, N);
  }
  template <int N>
  static V Shl(V a) {
    return _mm_slli_epi16(a, N);
  }
  static V Gt(V a, V b) { return _mm_cmpgt_epi16(a, b); }
  static V AbsDiffLt(V a, V b, V limit) { return marvolt::AbsDiffLt(a, b, limit); }
  static V Clamp(V v, V lo, V hi) { return marvolt::Clamp(v, lo, hi); }
  static V Select(V mask, V a, V b) { return _mm_or_si128(_mm_and_si128(mask, a), _mm_andnot_si128(mask, b)); }
};

// Four signed bytes, each repeated `times` (2 or 4), sign-extended to 16-bit lanes; `half` picks
// lanes 8..15 of the 16-lane luma expansion.
inline __m128i ExpandTc(const int8_t* tc, int times, int half) {
  int v;
  std::memcpy(&v, tc, 4);
  __m128i b = _mm_cvtsi32_si128(v);
  b = _mm_unpacklo_epi8(b, b);
  if (times == 4) b = _mm_unpacklo_epi16(b, b);
  b = half ? _mm_unpackhi_epi8(b, b) : _mm_unpacklo_epi8(b, b);
  return _mm_srai_epi16(b, 8);
}

// The bS 1..3 luma filter on the lines of the registers (p2 .. q2 across the edge); tc1 holds
// tC0 + 1 per lane (0 = leave the lane). Updates p1, p0, q0, q1.
template <typename L, typename V = typename L::V>
inline void LumaNormal(V p2, V& p1, V& p0, V& q0, V& q1, V q2, V alpha, V beta, V tc1) {
  const V zero = L::Zero(), one = L::Splat(1);
  V mask = L::And(L::And(L::AbsDiffLt(p0, q0, alpha), L::AbsDiffLt(p1, p0, beta)),
                  L::And(L::AbsDiffLt(q1, q0, beta), L::Gt(tc1, zero)));
  V tc0 = L::Sub(tc1, one);
  V ap = L::And(L::AbsDiffLt(p2, p0, beta), mask), aq = L::And(L::AbsDiffLt(q2, q0, beta), mask);
  V tc = L::Add(tc0, L::Add(L::And(ap, one), L::And(aq, one)));
  V d = L::Add(L::template Shl<2>(L::Sub(q0, p0)), L::Sub(p1, q1));
  d = L::template Shr<3>(L::Add(d, L::Splat(4)));
  d = L::And(L::Clamp(d, L::Sub(zero, tc), tc), mask);
  V avg = L::template Shr<1>(L::Add(L::Add(p0, q0), one));
  V ntc0 = L::Sub(zero, tc0);
  V dp1 = L::template Shr<1>(L::Sub(L::Add(p2, avg), L::template Shl<1>(p1)));
  V dq1 = L::template Shr<1>(L::Sub(L::Add(q2, avg), L::template Shl<1>(q1)));
  p1 = L::Add(p1, L::And(L::Clamp(dp1, ntc0, tc0), ap));
  q1 = L::Add(q1, L::And(L::Clamp(dq1, ntc0, tc0), aq));
  p0 = L::Add(p0, d);
  q0 = L::Sub(q0, d);
}
inline void LumaNormalLanes(__m128i p2, __m128i& p1, __m128i& p0, __m128i& q0, __m128i& q1, __m128i q2, __m128i alpha,
                            __m128i beta, __m128i tc1) {
  LumaNormal<Lanes128>(p2, p1, p0, q0, q1, q2, alpha, beta, tc1);
}

// Eight luma columns of a horizontal edge.
void LumaNormal8(uint8_t* q, int stride, __m128i alpha, __m128i beta, __m128i tc1) {
  __m128i p1 = Widen8(q - 2 * stride), p0 = Widen8(q - stride), q0 = Widen8(q), q1 = Widen8(q + stride);
  LumaNormalLanes(Widen8(q - 3 * stride), p1, p0, q0, q1, Widen8(q + 2 * stride), alpha, beta, tc1);
  Narrow8(q - 2 * stride, p1);
  Narrow8(q + stride, q1);
  Narrow8(q - stride, p0);
  Narrow8(q, q0);
}

// Eight rows of a vertical edge: the eight samples p3 .. q3 of each row, transposed so that
// each register holds one column of the eight rows in 16-bit lanes.
void LoadColumns8(const uint8_t* p, int stride, __m128i col[8]) {
  __m128i r[8];
  // Unrolled, so that the rows stay in registers (the loop kept them on the stack).
#pragma GCC unroll 8
  for (int k = 0; k < 8; ++k) r[k] = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p + k * stride));
  const __m128i a0 = _mm_unpacklo_epi8(r[0], r[1]), a1 = _mm_unpacklo_epi8(r[2], r[3]);
  const __m128i a2 = _mm_unpacklo_epi8(r[4], r[5]), a3 = _mm_unpacklo_epi8(r[6], r[7]);
  const __m128i b0 = _mm_unpacklo_epi16(a0, a1), b1 = _mm_unpackhi_epi16(a0, a1);
  const __m128i b2 = _mm_unpacklo_epi16(a2, a3), b3 = _mm_unpackhi_epi16(a2, a3);
  const __m128i c[4] = {_mm_unpacklo_epi32(b0, b2), _mm_unpackhi_epi32(b0, b2), _mm_unpacklo_epi32(b1, b3),
                        _mm_unpackhi_epi32(b1, b3)};  // columns 2k and 2k + 1, eight rows each
  const __m128i zero = _mm_setzero_si128();
  for (int k = 0; k < 4; ++k) {
    col[2 * k] = _mm_unpacklo_epi8(c[k], zero);
    col[2 * k + 1] = _mm_unpackhi_epi8(c[k], zero);
  }
}

// Writes columns a, b, c, d (16-bit lanes, eight rows) as four bytes per row at p.
void StoreColumns4(uint8_t* p, int stride, __m128i a, __m128i b, __m128i c, __m128i d) {
  const __m128i ab = _mm_unpacklo_epi8(_mm_packus_epi16(a, a), _mm_packus_epi16(b, b));
  const __m128i cd = _mm_unpacklo_epi8(_mm_packus_epi16(c, c), _mm_packus_epi16(d, d));
  __m128i rows[2] = {_mm_unpacklo_epi16(ab, cd), _mm_unpackhi_epi16(ab, cd)};
  // Unrolled, so that the rows stay in registers (the loop kept them on the stack).
#pragma GCC unroll 8
  for (int k = 0; k < 8; ++k) {
    const int v = _mm_cvtsi128_si32(rows[k >> 2]);
    std::memcpy(p + k * stride, &v, 4);
    rows[k >> 2] = _mm_srli_si128(rows[k >> 2], 4);
  }
}

// Writes eight columns (16-bit lanes, eight rows) back as eight bytes per row at p.
void StoreColumns8(uint8_t* p, int stride, const __m128i col[8]) {
  __m128i b[8];
  for (int k = 0; k < 8; ++k) b[k] = _mm_packus_epi16(col[k], col[k]);
  const __m128i x01 = _mm_unpacklo_epi8(b[0], b[1]), x23 = _mm_unpacklo_epi8(b[2], b[3]);
  const __m128i x45 = _mm_unpacklo_epi8(b[4], b[5]), x67 = _mm_unpacklo_epi8(b[6], b[7]);
  // Rows 0-3 and 4-7 of columns 0-3, then of columns 4-7.
  const __m128i lo03 = _mm_unpacklo_epi16(x01, x23), hi03 = _mm_unpackhi_epi16(x01, x23);
  const __m128i lo47 = _mm_unpacklo_epi16(x45, x67), hi47 = _mm_unpackhi_epi16(x45, x67);
  const __m128i rows[4] = {_mm_unpacklo_epi32(lo03, lo47), _mm_unpackhi_epi32(lo03, lo47),
                           _mm_unpacklo_epi32(hi03, hi47), _mm_unpackhi_epi32(hi03, hi47)};
  for (int k = 0; k < 4; ++k) {
    _mm_storel_epi64(reinterpret_cast<__m128i*>(p + 2 * k * stride), rows[k]);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(p + (2 * k + 1) * stride), _mm_srli_si128(rows[k], 8));
  }
}

inline __m128i Select(__m128i mask, __m128i a, __m128i b) {
  return _mm_or_si128(_mm_and_si128(mask, a), _mm_andnot_si128(mask, b));
}

// The bS 4 luma filter (8.7.2.4) on the lines of the registers: v holds p3, p2, p1, p0, q0, q1,
// q2, q3 and gets p2 .. q2 updated.
template <typename L, typename V = typename L::V>
inline void LumaStrong(V v[8], V alpha, V beta) {
  const V p3 = v[0], p2 = v[1], p1 = v[2], p0 = v[3], q0 = v[4], q1 = v[5], q2 = v[6], q3 = v[7];
  const V two = L::Splat(2), four = L::Splat(4);
  const V mask = L::And(L::And(L::AbsDiffLt(p0, q0, alpha), L::AbsDiffLt(p1, p0, beta)), L::AbsDiffLt(q1, q0, beta));
  const V small = L::And(mask, L::AbsDiffLt(p0, q0, L::Add(L::template Shr<2>(alpha), two)));
  const V sp = L::And(small, L::AbsDiffLt(p2, p0, beta)), sq = L::And(small, L::AbsDiffLt(q2, q0, beta));
  // p side: p0 = (p2 + 2 p1 + 2 p0 + 2 q0 + q1 + 4) >> 3, p1 = (p2 + p1 + p0 + q0 + 2) >> 2,
  // p2 = (2 p3 + 3 p2 + p1 + p0 + q0 + 4) >> 3; weak p0 = (2 p1 + p0 + q1 + 2) >> 2.
  const V pq = L::Add(L::Add(p2, p1), L::Add(p0, q0));
  const V sp0 = L::template Shr<3>(
      L::Add(L::Add(p2, L::template Shl<1>(p1)), L::Add(L::template Shl<1>(L::Add(p0, q0)), L::Add(q1, four))));
  const V sp1 = L::template Shr<2>(L::Add(pq, two));
  const V sp2 = L::template Shr<3>(L::Add(L::Add(L::template Shl<1>(p3), L::Add(L::template Shl<1>(p2), p2)),
                                          L::Add(L::Add(p1, p0), L::Add(q0, four))));
  const V wp0 = L::template Shr<2>(L::Add(L::Add(L::template Shl<1>(p1), p0), L::Add(q1, two)));
  const V qp = L::Add(L::Add(q2, q1), L::Add(q0, p0));
  const V sq0 = L::template Shr<3>(
      L::Add(L::Add(q2, L::template Shl<1>(q1)), L::Add(L::template Shl<1>(L::Add(q0, p0)), L::Add(p1, four))));
  const V sq1 = L::template Shr<2>(L::Add(qp, two));
  const V sq2 = L::template Shr<3>(L::Add(L::Add(L::template Shl<1>(q3), L::Add(L::template Shl<1>(q2), q2)),
                                          L::Add(L::Add(q1, q0), L::Add(p0, four))));
  const V wq0 = L::template Shr<2>(L::Add(L::Add(L::template Shl<1>(q1), q0), L::Add(p1, two)));
  v[1] = L::Select(sp, sp2, p2);
  v[2] = L::Select(sp, sp1, p1);
  v[3] = L::Select(sp, sp0, L::Select(mask, wp0, p0));
  v[4] = L::Select(sq, sq0, L::Select(mask, wq0, q0));
  v[5] = L::Select(sq, sq1, q1);
  v[6] = L::Select(sq, sq2, q2);
}
void LumaStrongLanes(__m128i v[8], __m128i alpha, __m128i beta) { LumaStrong<Lanes128>(v, alpha, beta); }

// The chroma filters (bS 1..3 with tc per lane, 0 = leave it; bS 4) on eight lines: p0 and q0.
void ChromaNormalLanes(__m128i p1, __m128i& p0, __m128i& q0, __m128i q1, __m128i alpha, __m128i beta, __m128i tc) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i mask = _mm_and_si128(_mm_and_si128(AbsDiffLt(p0, q0, alpha), AbsDiffLt(p1, p0, beta)),
                                     _mm_and_si128(AbsDiffLt(q1, q0, beta), _mm_cmpgt_epi16(tc, zero)));
  __m128i d = _mm_add_epi16(_mm_slli_epi16(_mm_sub_epi16(q0, p0), 2), _mm_sub_epi16(p1, q1));
  d = _mm_srai_epi16(_mm_add_epi16(d, _mm_set1_epi16(4)), 3);
  d = _mm_and_si128(Clamp(d, _mm_sub_epi16(zero, tc), tc), mask);
  p0 = _mm_add_epi16(p0, d);
  q0 = _mm_sub_epi16(q0, d);
}
void ChromaStrongLanes(__m128i p1, __m128i& p0, __m128i& q0, __m128i q1, __m128i alpha, __m128i beta) {
  const __m128i mask =
      _mm_and_si128(_mm_and_si128(AbsDiffLt(p0, q0, alpha), AbsDiffLt(p1, p0, beta)), AbsDiffLt(q1, q0, beta));
  const __m128i two = _mm_set1_epi16(2);
  const __m128i np0 =
      _mm_srai_epi16(_mm_add_epi16(_mm_add_epi16(_mm_slli_epi16(p1, 1), p0), _mm_add_epi16(q1, two)), 2);
  const __m128i nq0 =
      _mm_srai_epi16(_mm_add_epi16(_mm_add_epi16(_mm_slli_epi16(q1, 1), q0), _mm_add_epi16(p1, two)), 2);
  p0 = Select(mask, np0, p0);
  q0 = Select(mask, nq0, q0);
}

__m128i Splat(int v) { return _mm_set1_epi16(static_cast<short>(v)); }

inline void FilterLumaHorizontalEdgeStrongLanes(uint8_t* pix, int stride, int alpha, int beta) {
  for (int half = 0; half < 2; ++half) {
    uint8_t* q = pix + 8 * half;
    __m128i v[8];
    for (int k = 0; k < 8; ++k) v[k] = Widen8(q + (k - 4) * stride);
    LumaStrongLanes(v, Splat(alpha), Splat(beta));
    for (int k = 1; k < 7; ++k) Narrow8(q + (k - 4) * stride, v[k]);
  }
}

inline void FilterLumaVerticalEdgeStrongLanes(uint8_t* pix, int stride, int alpha, int beta) {
  for (int half = 0; half < 2; ++half) {
    uint8_t* rows = pix + 8 * half * stride;
    __m128i c[8];
    LoadColumns8(rows - 4, stride, c);
    LumaStrongLanes(c, Splat(alpha), Splat(beta));
    StoreColumns8(rows - 4, stride, c);
  }
}

inline void FilterChromaVerticalEdgeLanes(uint8_t* pix, int stride, int alpha, int beta, const int8_t* tc) {
  __m128i c[8];
  LoadColumns8(pix - 4, stride, c);
  ChromaNormalLanes(c[2], c[3], c[4], c[5], Splat(alpha), Splat(beta), ExpandTc(tc, 2, 0));
  StoreColumns4(pix - 2, stride, c[2], c[3], c[4], c[5]);
}

inline void FilterChromaVerticalEdgeStrongLanes(uint8_t* pix, int stride, int alpha, int beta) {
  __m128i c[8];
  LoadColumns8(pix - 4, stride, c);
  ChromaStrongLanes(c[2], c[3], c[4], c[5], Splat(alpha), Splat(beta));
  StoreColumns4(pix - 2, stride, c[2], c[3], c[4], c[5]);
}

inline void FilterLumaHorizontalEdgeLanes(uint8_t* pix, int stride, int alpha, int beta, const int8_t* tc) {
  const __m128i a = _mm_set1_epi16(static_cast<short>(alpha)), b = _mm_set1_epi16(static_cast<short>(beta));
  LumaNormal8(pix, stride, a, b, ExpandTc(tc, 4, 0));
  LumaNormal8(pix + 8, stride, a, b, ExpandTc(tc, 4, 1));
}

// Vertical edges read the four samples on each side of the edge in every row (p3 .. q3; an edge
// inside the picture always has them) and write the middle four.
inline void FilterLumaVerticalEdgeLanes(uint8_t* pix, int stride, int alpha, int beta, const int8_t* tc) {
  const __m128i a = _mm_set1_epi16(static_cast<short>(alpha)), b = _mm_set1_epi16(static_cast<short>(beta));
  const __m128i one = _mm_set1_epi16(1);
  for (int half = 0; half < 2; ++half) {
    uint8_t* rows = pix + 8 * half * stride;
    __m128i c[8];
    LoadColumns8(rows - 4, stride, c);
    LumaNormalLanes(c[1], c[2], c[3], c[4], c[5], c[6], a, b, _mm_add_epi16(ExpandTc(tc, 4, half), one));
    StoreColumns4(rows - 2, stride, c[2], c[3], c[4], c[5]);
  }
}

inline void FilterChromaHorizontalEdgeLanes(uint8_t* q, int stride, int alpha, int beta, const int8_t* tc) {
  __m128i p0 = Widen8(q - stride), q0 = Widen8(q);
  ChromaNormalLanes(Widen8(q - 2 * stride), p0, q0, Widen8(q + stride), Splat(alpha), Splat(beta), ExpandTc(tc, 2, 0));
  Narrow8(q - stride, p0);
  Narrow8(q, q0);
}

inline void FilterChromaHorizontalEdgeStrongLanes(uint8_t* q, int stride, int alpha, int beta) {
  __m128i p0 = Widen8(q - stride), q0 = Widen8(q);
  ChromaStrongLanes(Widen8(q - 2 * stride), p0, q0, Widen8(q + stride), Splat(alpha), Splat(beta));
  Narrow8(q - stride, p0);
  Narrow8(q, q0);
}

}  // namespace
}  // namespace marvolt
