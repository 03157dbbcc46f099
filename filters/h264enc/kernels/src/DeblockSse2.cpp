// SSE2 members of the horizontal-edge filters: a whole edge per call in 16-bit lanes, segments
// masked by their tc values, so the arithmetic is the C member's, lane by lane.
#include <immintrin.h>

#include <cstring>

#include "Members.h"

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

// Eight luma columns of one edge; tc1 holds tC0 + 1 per lane (0 = leave the lane).
void LumaNormal8(uint8_t* q, int stride, __m128i alpha, __m128i beta, __m128i tc1) {
  const __m128i zero = _mm_setzero_si128(), one = _mm_set1_epi16(1);
  __m128i p2 = Widen8(q - 3 * stride), p1 = Widen8(q - 2 * stride), p0 = Widen8(q - stride);
  __m128i q0 = Widen8(q), q1 = Widen8(q + stride), q2 = Widen8(q + 2 * stride);
  __m128i mask = _mm_and_si128(_mm_and_si128(AbsDiffLt(p0, q0, alpha), AbsDiffLt(p1, p0, beta)),
                               _mm_and_si128(AbsDiffLt(q1, q0, beta), _mm_cmpgt_epi16(tc1, zero)));
  __m128i tc0 = _mm_sub_epi16(tc1, one);
  __m128i ap = _mm_and_si128(AbsDiffLt(p2, p0, beta), mask), aq = _mm_and_si128(AbsDiffLt(q2, q0, beta), mask);
  __m128i tc = _mm_add_epi16(tc0, _mm_add_epi16(_mm_and_si128(ap, one), _mm_and_si128(aq, one)));
  __m128i d = _mm_add_epi16(_mm_slli_epi16(_mm_sub_epi16(q0, p0), 2), _mm_sub_epi16(p1, q1));
  d = _mm_srai_epi16(_mm_add_epi16(d, _mm_set1_epi16(4)), 3);
  d = _mm_and_si128(Clamp(d, _mm_sub_epi16(zero, tc), tc), mask);
  __m128i avg = _mm_srai_epi16(_mm_add_epi16(_mm_add_epi16(p0, q0), one), 1);
  __m128i ntc0 = _mm_sub_epi16(zero, tc0);
  __m128i dp1 = _mm_srai_epi16(_mm_sub_epi16(_mm_add_epi16(p2, avg), _mm_slli_epi16(p1, 1)), 1);
  __m128i dq1 = _mm_srai_epi16(_mm_sub_epi16(_mm_add_epi16(q2, avg), _mm_slli_epi16(q1, 1)), 1);
  Narrow8(q - 2 * stride, _mm_add_epi16(p1, _mm_and_si128(Clamp(dp1, ntc0, tc0), ap)));
  Narrow8(q + stride, _mm_add_epi16(q1, _mm_and_si128(Clamp(dq1, ntc0, tc0), aq)));
  Narrow8(q - stride, _mm_add_epi16(p0, d));
  Narrow8(q, _mm_sub_epi16(q0, d));
}

}  // namespace

void FilterLumaHorizontalEdge_sse2(uint8_t* pix, int stride, int alpha, int beta, const int8_t* tc) {
  const __m128i a = _mm_set1_epi16(static_cast<short>(alpha)), b = _mm_set1_epi16(static_cast<short>(beta));
  LumaNormal8(pix, stride, a, b, ExpandTc(tc, 4, 0));
  LumaNormal8(pix + 8, stride, a, b, ExpandTc(tc, 4, 1));
}

void FilterChromaHorizontalEdge_sse2(uint8_t* q, int stride, int alpha, int beta, const int8_t* tcs) {
  const __m128i zero = _mm_setzero_si128();
  __m128i tc = ExpandTc(tcs, 2, 0);
  __m128i p1 = Widen8(q - 2 * stride), p0 = Widen8(q - stride), q0 = Widen8(q), q1 = Widen8(q + stride);
  const __m128i a = _mm_set1_epi16(static_cast<short>(alpha)), b = _mm_set1_epi16(static_cast<short>(beta));
  __m128i mask = _mm_and_si128(_mm_and_si128(AbsDiffLt(p0, q0, a), AbsDiffLt(p1, p0, b)),
                               _mm_and_si128(AbsDiffLt(q1, q0, b), _mm_cmpgt_epi16(tc, zero)));
  __m128i d = _mm_add_epi16(_mm_slli_epi16(_mm_sub_epi16(q0, p0), 2), _mm_sub_epi16(p1, q1));
  d = _mm_srai_epi16(_mm_add_epi16(d, _mm_set1_epi16(4)), 3);
  d = _mm_and_si128(Clamp(d, _mm_sub_epi16(zero, tc), tc), mask);
  Narrow8(q - stride, _mm_add_epi16(p0, d));
  Narrow8(q, _mm_sub_epi16(q0, d));
}

void FilterChromaHorizontalEdgeStrong_sse2(uint8_t* q, int stride, int alpha, int beta) {
  __m128i p1 = Widen8(q - 2 * stride), p0 = Widen8(q - stride), q0 = Widen8(q), q1 = Widen8(q + stride);
  const __m128i a = _mm_set1_epi16(static_cast<short>(alpha)), b = _mm_set1_epi16(static_cast<short>(beta));
  __m128i mask = _mm_and_si128(_mm_and_si128(AbsDiffLt(p0, q0, a), AbsDiffLt(p1, p0, b)), AbsDiffLt(q1, q0, b));
  const __m128i two = _mm_set1_epi16(2);
  __m128i np0 = _mm_srai_epi16(_mm_add_epi16(_mm_add_epi16(_mm_slli_epi16(p1, 1), p0), _mm_add_epi16(q1, two)), 2);
  __m128i nq0 = _mm_srai_epi16(_mm_add_epi16(_mm_add_epi16(_mm_slli_epi16(q1, 1), q0), _mm_add_epi16(p1, two)), 2);
  Narrow8(q - stride, _mm_or_si128(_mm_and_si128(mask, np0), _mm_andnot_si128(mask, p0)));
  Narrow8(q, _mm_or_si128(_mm_and_si128(mask, nq0), _mm_andnot_si128(mask, q0)));
}

}  // namespace marvolt
