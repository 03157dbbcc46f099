// AVX2 members of the half-sample plane kernels: the SSE2 members' arithmetic on sixteen positions
// per step. A row whose width is not a multiple of sixteen ends with one step that overlaps the
// previous one; it writes the same values again, as every output depends on the inputs only.
#include <immintrin.h>

#include "Members.h"

namespace marvolt {
namespace {

inline __m256i Widen(const uint8_t* p) {
  return _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}

// (a0 + a5) - 5 (a1 + a4) + 20 (a2 + a3), all in 16-bit lanes.
inline __m256i SixTap16(__m256i a0, __m256i a1, __m256i a2, __m256i a3, __m256i a4, __m256i a5) {
  __m256i outer = _mm256_add_epi16(a0, a5), mid = _mm256_add_epi16(a1, a4), inner = _mm256_add_epi16(a2, a3);
  __m256i inner4 = _mm256_slli_epi16(inner, 2);
  __m256i v = _mm256_add_epi16(outer, _mm256_add_epi16(inner4, _mm256_slli_epi16(inner4, 2)));
  return _mm256_sub_epi16(v, _mm256_add_epi16(mid, _mm256_slli_epi16(mid, 2)));
}

// Sixteen 16-bit lanes clipped to bytes, in order.
inline void Store16(uint8_t* p, __m256i v) {
  const __m256i packed = _mm256_permute4x64_epi64(_mm256_packus_epi16(v, v), 0xD8);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(p), _mm256_castsi256_si128(packed));
}

inline __m256i Round5(__m256i v) { return _mm256_srai_epi16(_mm256_add_epi16(v, _mm256_set1_epi16(16)), 5); }

// Calls step(x) for the positions 0, 16, ... of a row of n >= 16 positions, the last step ending at n.
template <typename Step>
inline void Row(int n, Step step) {
  int x = 0;
  for (; x + 16 <= n; x += 16) step(x);
  if (x < n) step(n - 16);
}

}  // namespace

void HalfSampleRowsH_avx2(uint8_t* b, const uint8_t* full, int16_t* sum, int P, int rows) {
  for (int y = 0; y < rows; ++y, b += P, full += P, sum += P)
    Row(P - 32, [&](int x) {
      const uint8_t* f = full + x;
      const __m256i b1 = SixTap16(Widen(f - 2), Widen(f - 1), Widen(f), Widen(f + 1), Widen(f + 2), Widen(f + 3));
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(sum + x), b1);
      Store16(b + x, Round5(b1));
    });
}

void HalfSampleRowsV_avx2(uint8_t* h, const uint8_t* full, int P, int rows) {
  for (int y = 0; y < rows; ++y, h += P, full += P)
    Row(P - 32, [&](int x) {
      const uint8_t* f = full + x;
      Store16(h + x, Round5(SixTap16(Widen(f - 2 * P), Widen(f - P), Widen(f), Widen(f + P), Widen(f + 2 * P),
                                     Widen(f + 3 * P))));
    });
}

// j: pair sums in 16 bits, the weighted sum in 32-bit lanes by one multiply-add of (mid, inner)
// pairs with (-5, 20), as in the SSE2 member.
void HalfSampleRowsJ_avx2(uint8_t* j, const int16_t* sum, int P, int rows) {
  const __m256i weights = _mm256_set1_epi32((20 << 16) | 0xFFFB), round = _mm256_set1_epi32(512);
  for (int y = 0; y < rows; ++y, j += P, sum += P)
    Row(P - 32, [&](int x) {
      const int16_t* s = sum + x;
      auto load = [&](int row) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + row * P)); };
      const __m256i outer = _mm256_add_epi16(load(-2), load(3)), mid = _mm256_add_epi16(load(-1), load(2));
      const __m256i inner = _mm256_add_epi16(load(0), load(1));
      __m256i lo = _mm256_madd_epi16(_mm256_unpacklo_epi16(mid, inner), weights);
      __m256i hi = _mm256_madd_epi16(_mm256_unpackhi_epi16(mid, inner), weights);
      lo = _mm256_add_epi32(lo, _mm256_srai_epi32(_mm256_unpacklo_epi16(outer, outer), 16));
      hi = _mm256_add_epi32(hi, _mm256_srai_epi32(_mm256_unpackhi_epi16(outer, outer), 16));
      lo = _mm256_srai_epi32(_mm256_add_epi32(lo, round), 10);
      hi = _mm256_srai_epi32(_mm256_add_epi32(hi, round), 10);
      Store16(j + x, _mm256_packs_epi32(lo, hi));  // per 128-bit half: its eight positions in order
    });
}

}  // namespace marvolt
