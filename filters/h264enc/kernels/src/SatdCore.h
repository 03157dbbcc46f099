// The SATD butterfly shared by the SSE2 and SSSE3 members (each file compiles its own copy with its
// own absolute-value step). Four registers of eight 16-bit differences hold two 4x4 blocks side by
// side; the last butterfly stage uses |a + b| + |a - b| = 2 max(|a|, |b|), which yields the halved
// total directly and exactly.
#pragma once

#include <immintrin.h>

namespace marvolt {
namespace {

template <__m128i (*Abs)(__m128i)>
inline __m128i HalfSatdOfRows(__m128i r0, __m128i r1, __m128i r2, __m128i r3) {
  __m128i s01 = _mm_add_epi16(r0, r1), d01 = _mm_sub_epi16(r0, r1);
  __m128i s23 = _mm_add_epi16(r2, r3), d23 = _mm_sub_epi16(r2, r3);
  __m128i v0 = _mm_add_epi16(s01, s23), v1 = _mm_sub_epi16(s01, s23);
  __m128i v2 = _mm_sub_epi16(d01, d23), v3 = _mm_add_epi16(d01, d23);
  // Transpose both 4x4 halves at once: register k then holds element k of every row.
  __m128i t0 = _mm_unpacklo_epi16(v0, v1), t1 = _mm_unpackhi_epi16(v0, v1);
  __m128i t2 = _mm_unpacklo_epi16(v2, v3), t3 = _mm_unpackhi_epi16(v2, v3);
  __m128i u0 = _mm_unpacklo_epi32(t0, t2), u1 = _mm_unpackhi_epi32(t0, t2);
  __m128i u2 = _mm_unpacklo_epi32(t1, t3), u3 = _mm_unpackhi_epi32(t1, t3);
  __m128i c0 = _mm_unpacklo_epi64(u0, u2), c1 = _mm_unpackhi_epi64(u0, u2);
  __m128i c2 = _mm_unpacklo_epi64(u1, u3), c3 = _mm_unpackhi_epi64(u1, u3);
  s01 = _mm_add_epi16(c0, c1);
  d01 = _mm_sub_epi16(c0, c1);
  s23 = _mm_add_epi16(c2, c3);
  d23 = _mm_sub_epi16(c2, c3);
  return _mm_add_epi16(_mm_max_epi16(Abs(s01), Abs(s23)), _mm_max_epi16(Abs(d01), Abs(d23)));
}

// Lanes of at most 4080 each: eight rows' worth still fit 16 bits before widening.
inline __m128i Widen32(__m128i v) { return _mm_madd_epi16(v, _mm_set1_epi16(1)); }

inline int HorizontalSum32(__m128i v) {
  v = _mm_add_epi32(v, _mm_srli_si128(v, 8));
  v = _mm_add_epi32(v, _mm_srli_si128(v, 4));
  return _mm_cvtsi128_si32(v);
}

}  // namespace
}  // namespace marvolt
