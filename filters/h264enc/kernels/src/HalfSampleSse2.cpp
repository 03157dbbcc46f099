// SSE2 members of the half-sample plane kernels: eight positions per step in 16-bit lanes for b and
// h (the sums stay within -2550..10710), 32-bit lanes for j; clipping by saturating packs.
#include <immintrin.h>

#include "Members.h"

namespace marvolt {
namespace {

inline __m128i Widen(const uint8_t* p) {
  return _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)), _mm_setzero_si128());
}

// (a0 + a5) - 5 (a1 + a4) + 20 (a2 + a3), all in 16-bit lanes.
inline __m128i SixTap16(__m128i a0, __m128i a1, __m128i a2, __m128i a3, __m128i a4, __m128i a5) {
  __m128i outer = _mm_add_epi16(a0, a5), mid = _mm_add_epi16(a1, a4), inner = _mm_add_epi16(a2, a3);
  __m128i inner4 = _mm_slli_epi16(inner, 2);
  __m128i v = _mm_add_epi16(outer, _mm_add_epi16(inner4, _mm_slli_epi16(inner4, 2)));  // + 20 inner
  return _mm_sub_epi16(v, _mm_add_epi16(mid, _mm_slli_epi16(mid, 2)));                 // - 5 mid
}

inline __m128i Round5(__m128i v) { return _mm_srai_epi16(_mm_add_epi16(v, _mm_set1_epi16(16)), 5); }

}  // namespace

void HalfSampleRowsH_sse2(uint8_t* b, const uint8_t* full, int16_t* sum, int P, int rows) {
  for (int y = 0; y < rows; ++y, b += P, full += P, sum += P)
    for (int x = 0; x < P - 32; x += 8) {
      const uint8_t* f = full + x;
      __m128i b1 = SixTap16(Widen(f - 2), Widen(f - 1), Widen(f), Widen(f + 1), Widen(f + 2), Widen(f + 3));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(sum + x), b1);
      __m128i r = Round5(b1);
      _mm_storel_epi64(reinterpret_cast<__m128i*>(b + x), _mm_packus_epi16(r, r));
    }
}

void HalfSampleRowsV_sse2(uint8_t* h, const uint8_t* full, int P, int rows) {
  for (int y = 0; y < rows; ++y, h += P, full += P)
    for (int x = 0; x < P - 32; x += 8) {
      const uint8_t* f = full + x;
      __m128i r =
          Round5(SixTap16(Widen(f - 2 * P), Widen(f - P), Widen(f), Widen(f + P), Widen(f + 2 * P), Widen(f + 3 * P)));
      _mm_storel_epi64(reinterpret_cast<__m128i*>(h + x), _mm_packus_epi16(r, r));
    }
}

// j: the outer, middle and inner pair sums still fit 16 bits (at most 2 x 10710); the weighted sum
// is formed in 32-bit lanes by one multiply-add of (mid, inner) pairs with (-5, 20).
void HalfSampleRowsJ_sse2(uint8_t* j, const int16_t* sum, int P, int rows) {
  const __m128i weights = _mm_set_epi16(20, -5, 20, -5, 20, -5, 20, -5), round = _mm_set1_epi32(512);
  for (int y = 0; y < rows; ++y, j += P, sum += P)
    for (int x = 0; x < P - 32; x += 8) {
      const int16_t* s = sum + x;
      auto load = [&](int row) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + row * P)); };
      __m128i outer = _mm_add_epi16(load(-2), load(3)), mid = _mm_add_epi16(load(-1), load(2));
      __m128i inner = _mm_add_epi16(load(0), load(1));
      __m128i lo = _mm_madd_epi16(_mm_unpacklo_epi16(mid, inner), weights);
      __m128i hi = _mm_madd_epi16(_mm_unpackhi_epi16(mid, inner), weights);
      lo = _mm_add_epi32(lo, _mm_srai_epi32(_mm_unpacklo_epi16(outer, outer), 16));
      hi = _mm_add_epi32(hi, _mm_srai_epi32(_mm_unpackhi_epi16(outer, outer), 16));
      lo = _mm_srai_epi32(_mm_add_epi32(lo, round), 10);
      hi = _mm_srai_epi32(_mm_add_epi32(hi, round), 10);
      __m128i r = _mm_packs_epi32(lo, hi);
      _mm_storel_epi64(reinterpret_cast<__m128i*>(j + x), _mm_packus_epi16(r, r));
    }
}

}  // namespace marvolt
