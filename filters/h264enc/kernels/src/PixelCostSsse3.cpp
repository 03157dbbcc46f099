// SSSE3 members of the SATD kernels: differences of a whole 16-sample row by one signed
// multiply-add of interleaved samples, absolute values by pabsw; the butterfly is the SSE2 one.
// Built with -mssse3 and reached only when CPUID reports SSSE3.
#include <immintrin.h>

#include <cstring>

#include "Members.h"
#include "SatdCore.h"

namespace marvolt {
namespace {

inline __m128i Abs16(__m128i x) { return _mm_abs_epi16(x); }

inline __m128i Load32(const uint8_t* p) {
  int v;
  std::memcpy(&v, p, 4);
  return _mm_cvtsi32_si128(v);
}

// a - b for the low eight samples: bytes interleaved (a, b) times (+1, -1).
inline __m128i DiffLo(__m128i a, __m128i b) {
  return _mm_maddubs_epi16(_mm_unpacklo_epi8(a, b), _mm_set1_epi16(static_cast<short>(0xFF01)));
}
inline __m128i DiffHi(__m128i a, __m128i b) {
  return _mm_maddubs_epi16(_mm_unpackhi_epi8(a, b), _mm_set1_epi16(static_cast<short>(0xFF01)));
}
inline __m128i LoadL(const uint8_t* p) { return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)); }
inline __m128i LoadU(const uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }

// 16 samples wide: each row loaded once and split into its two 8-sample halves.
int Satd16Wide(const uint8_t* a, int strideA, const uint8_t* b, int strideB, int height) {
  __m128i acc = _mm_setzero_si128();
  for (int y = 0; y < height; y += 4) {
    __m128i lo[4], hi[4];
    for (int k = 0; k < 4; ++k) {
      __m128i va = LoadU(a + (y + k) * strideA), vb = LoadU(b + (y + k) * strideB);
      lo[k] = DiffLo(va, vb);
      hi[k] = DiffHi(va, vb);
    }
    acc = _mm_add_epi16(acc, HalfSatdOfRows<Abs16>(lo[0], lo[1], lo[2], lo[3]));
    acc = _mm_add_epi16(acc, HalfSatdOfRows<Abs16>(hi[0], hi[1], hi[2], hi[3]));
  }
  return HorizontalSum32(Widen32(acc));
}

int Satd8Wide(const uint8_t* a, int strideA, const uint8_t* b, int strideB, int height) {
  __m128i acc = _mm_setzero_si128();
  for (int y = 0; y < height; y += 4) {
    __m128i r[4];
    for (int k = 0; k < 4; ++k) r[k] = DiffLo(LoadL(a + (y + k) * strideA), LoadL(b + (y + k) * strideB));
    acc = _mm_add_epi16(acc, HalfSatdOfRows<Abs16>(r[0], r[1], r[2], r[3]));
  }
  return HorizontalSum32(Widen32(acc));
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
    r[k] = DiffLo(va, vb);
  }
  return HorizontalSum32(Widen32(HalfSatdOfRows<Abs16>(r[0], r[1], r[2], r[3])));
}

}  // namespace

int Satd16x16_ssse3(const uint8_t* blk, const uint8_t* ref, int rs) { return Satd16Wide(blk, 16, ref, rs, 16); }
int Satd16x8_ssse3(const uint8_t* blk, const uint8_t* ref, int rs) { return Satd16Wide(blk, 16, ref, rs, 8); }
int Satd8x16_ssse3(const uint8_t* blk, const uint8_t* ref, int rs) { return Satd8Wide(blk, 16, ref, rs, 16); }
int Satd8x8_ssse3(const uint8_t* blk, const uint8_t* ref, int rs) { return Satd8Wide(blk, 16, ref, rs, 8); }
int Satd8x4_ssse3(const uint8_t* blk, const uint8_t* ref, int rs) { return Satd8Wide(blk, 16, ref, rs, 4); }
int Satd4x8_ssse3(const uint8_t* blk, const uint8_t* ref, int rs) { return Satd4Wide(blk, 16, ref, rs, 8); }
int Satd4x4_ssse3(const uint8_t* blk, const uint8_t* ref, int rs) { return Satd4Wide(blk, 16, ref, rs, 4); }
int Satd8x8Packed_ssse3(const uint8_t* blk, const uint8_t* ref, int rs) { return Satd8Wide(blk, 8, ref, rs, 8); }
int Satd4x4Strided_ssse3(const uint8_t* a, int sa, const uint8_t* b, int sb) { return Satd4Wide(a, sa, b, sb, 4); }

}  // namespace marvolt
