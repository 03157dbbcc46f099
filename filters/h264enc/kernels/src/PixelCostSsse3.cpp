// SSSE3 members of the SATD kernels: differences by a signed multiply-add of interleaved samples,
// the row transform by horizontal add/subtract, absolute values by pabsw. Built with -mssse3 and
// reached only when CPUID reports SSSE3.
#include <immintrin.h>

#include <cstring>

#include "Members.h"

namespace marvolt {
namespace {

inline __m128i Load32(const uint8_t* p) {
  int v;
  std::memcpy(&v, p, 4);
  return _mm_cvtsi32_si128(v);
}

// a - b for 8 samples: bytes interleaved (a, b) times (+1, -1).
inline __m128i Diff(__m128i a, __m128i b) { return _mm_maddubs_epi16(_mm_unpacklo_epi8(a, b), _mm_set1_epi16(static_cast<short>(0xFF01))); }

inline __m128i Diff8(const uint8_t* a, const uint8_t* b) {
  return Diff(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(a)), _mm_loadl_epi64(reinterpret_cast<const __m128i*>(b)));
}

// Four rows of 8 differences (two 4x4 blocks): column transform across the registers, then the
// row transform inside each group of four lanes by two rounds of hadd/hsub. Returns the sums of
// absolute coefficients in 32-bit lanes (not yet halved).
inline __m128i SatdOfRows(__m128i r0, __m128i r1, __m128i r2, __m128i r3) {
  __m128i s01 = _mm_add_epi16(r0, r1), d01 = _mm_sub_epi16(r0, r1);
  __m128i s23 = _mm_add_epi16(r2, r3), d23 = _mm_sub_epi16(r2, r3);
  __m128i v0 = _mm_add_epi16(s01, s23), v1 = _mm_sub_epi16(s01, s23);
  __m128i v2 = _mm_sub_epi16(d01, d23), v3 = _mm_add_epi16(d01, d23);
  __m128i h0 = _mm_hadd_epi16(v0, v1), g0 = _mm_hsub_epi16(v0, v1);
  __m128i h1 = _mm_hadd_epi16(v2, v3), g1 = _mm_hsub_epi16(v2, v3);
  __m128i sum = _mm_add_epi16(_mm_abs_epi16(_mm_hadd_epi16(h0, h1)), _mm_abs_epi16(_mm_hsub_epi16(h0, h1)));
  sum = _mm_add_epi16(sum, _mm_add_epi16(_mm_abs_epi16(_mm_hadd_epi16(g0, g1)), _mm_abs_epi16(_mm_hsub_epi16(g0, g1))));
  return _mm_madd_epi16(sum, _mm_set1_epi16(1));
}

inline int HorizontalSum32(__m128i v) {
  v = _mm_add_epi32(v, _mm_srli_si128(v, 8));
  v = _mm_add_epi32(v, _mm_srli_si128(v, 4));
  return _mm_cvtsi128_si32(v);
}

int Satd8Wide(const uint8_t* a, int strideA, const uint8_t* b, int strideB, int width, int height) {
  __m128i acc = _mm_setzero_si128();
  for (int y = 0; y < height; y += 4)
    for (int x = 0; x < width; x += 8) {
      const uint8_t* pa = a + y * strideA + x;
      const uint8_t* pb = b + y * strideB + x;
      acc = _mm_add_epi32(acc, SatdOfRows(Diff8(pa, pb), Diff8(pa + strideA, pb + strideB),
                                          Diff8(pa + 2 * strideA, pb + 2 * strideB),
                                          Diff8(pa + 3 * strideA, pb + 3 * strideB)));
    }
  return HorizontalSum32(acc) >> 1;
}

// 4-wide shapes: rows k and k + 4 share a register; a 4x4 block leaves the upper half zero.
int Satd4Wide(const uint8_t* a, int strideA, const uint8_t* b, int strideB, int height) {
  __m128i r[4];
  for (int k = 0; k < 4; ++k) {
    const uint8_t* pa = a + k * strideA;
    const uint8_t* pb = b + k * strideB;
    __m128i va = Load32(pa), vb = Load32(pb);
    if (height == 8) {
      va = _mm_unpacklo_epi32(va, Load32(pa + 4 * strideA));
      vb = _mm_unpacklo_epi32(vb, Load32(pb + 4 * strideB));
    }
    r[k] = Diff(va, vb);
  }
  return HorizontalSum32(SatdOfRows(r[0], r[1], r[2], r[3])) >> 1;
}

}  // namespace

int Satd16x16_ssse3(const uint8_t* blk, const uint8_t* ref, int rs) { return Satd8Wide(blk, 16, ref, rs, 16, 16); }
int Satd16x8_ssse3(const uint8_t* blk, const uint8_t* ref, int rs) { return Satd8Wide(blk, 16, ref, rs, 16, 8); }
int Satd8x16_ssse3(const uint8_t* blk, const uint8_t* ref, int rs) { return Satd8Wide(blk, 16, ref, rs, 8, 16); }
int Satd8x8_ssse3(const uint8_t* blk, const uint8_t* ref, int rs) { return Satd8Wide(blk, 16, ref, rs, 8, 8); }
int Satd8x4_ssse3(const uint8_t* blk, const uint8_t* ref, int rs) { return Satd8Wide(blk, 16, ref, rs, 8, 4); }
int Satd4x8_ssse3(const uint8_t* blk, const uint8_t* ref, int rs) { return Satd4Wide(blk, 16, ref, rs, 8); }
int Satd4x4_ssse3(const uint8_t* blk, const uint8_t* ref, int rs) { return Satd4Wide(blk, 16, ref, rs, 4); }
int Satd8x8Packed_ssse3(const uint8_t* blk, const uint8_t* ref, int rs) { return Satd8Wide(blk, 8, ref, rs, 8, 8); }
int Satd4x4Strided_ssse3(const uint8_t* a, int sa, const uint8_t* b, int sb) { return Satd4Wide(a, sa, b, sb, 4); }

}  // namespace marvolt
