// SSSE3 member of the zigzag scan: each half of the scanned block is two byte shuffles of the
// block's two halves. Built with -mssse3 and reached only when CPUID reports SSSE3.
#include <immintrin.h>

#include "Members.h"

namespace marvolt {
namespace {

// Per first scan position (0 or 1), output half and source half: the bytes of the source's
// 16-bit lanes that each output lane takes, or -128 (zero) where the level lies in the other
// half or past the block's end.
struct ScanMasks {
  alignas(16) int8_t m[2][2][2][16];
};
constexpr ScanMasks MakeScanMasks() {
  ScanMasks t{};
  for (int first = 0; first < 2; ++first)
    for (int out = 0; out < 2; ++out)
      for (int i = 0; i < 8; ++i) {
        const int scan = first + 8 * out + i, raster = scan < 16 ? kZigzag4x4Raster[scan] : -1;
        for (int half = 0; half < 2; ++half) {
          const bool here = raster >= 0 && raster / 8 == half;
          t.m[first][out][half][2 * i] = here ? static_cast<int8_t>(2 * (raster % 8)) : -128;
          t.m[first][out][half][2 * i + 1] = here ? static_cast<int8_t>(2 * (raster % 8) + 1) : -128;
        }
      }
  return t;
}
constexpr ScanMasks kScanMasks = MakeScanMasks();

inline __m128i Load(const int16_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
inline __m128i Mask(const int8_t* p) { return _mm_load_si128(reinterpret_cast<const __m128i*>(p)); }

}  // namespace

int Scan4x4_ssse3(const int16_t* levels, const int16_t* signs, int first, int16_t* mags, int16_t* scanSigns) {
  const __m128i l0 = Load(levels), l1 = Load(levels + 8), s0 = Load(signs), s1 = Load(signs + 8);
  const __m128i one = _mm_set1_epi16(1);
  __m128i zeros[2];
#pragma GCC unroll 2
  for (int out = 0; out < 2; ++out) {
    const __m128i m0 = Mask(kScanMasks.m[first][out][0]), m1 = Mask(kScanMasks.m[first][out][1]);
    const __m128i l = _mm_or_si128(_mm_shuffle_epi8(l0, m0), _mm_shuffle_epi8(l1, m1));
    const __m128i s = _mm_or_si128(_mm_shuffle_epi8(s0, m0), _mm_shuffle_epi8(s1, m1));
    const __m128i zero = _mm_cmpeq_epi16(l, _mm_setzero_si128());
    zeros[out] = zero;
    _mm_storeu_si128(reinterpret_cast<__m128i*>(mags + 8 * out), _mm_abs_epi16(l));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(scanSigns + 8 * out),
                     _mm_or_si128(_mm_and_si128(zero, one), _mm_andnot_si128(zero, s)));
  }
  return ~_mm_movemask_epi8(_mm_packs_epi16(zeros[0], zeros[1])) & 0xFFFF;
}

}  // namespace marvolt
