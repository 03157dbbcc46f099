// AVX2 members of the half-sample plane kernels, thirty-two positions per step. b and h take the
// six taps straight from bytes: each multiply-add of byte pairs gives two taps' share in a 16-bit
// lane (the pairs' shares lie within -1275..10200 and their sum within -2550..10710, so nothing
// saturates). A row whose width is not a multiple of thirty-two ends with one step that overlaps
// the previous one; it writes the same values again, as every output depends on the inputs only.
#include <immintrin.h>

#include "Members.h"

namespace marvolt {
namespace {

inline __m256i LoadU(const void* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }
inline void StoreU(void* p, __m256i v) { _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v); }

inline __m256i BytePair(int first, int second) {
  return _mm256_set1_epi16(static_cast<short>(((second & 0xFF) << 8) | (first & 0xFF)));
}

// The six taps over rows a0..a5 of 32 samples: lo holds the positions 0-7 and 16-23, hi 8-15 and
// 24-31 (the order of the byte unpacks within each 128-bit half).
struct SixTapBytes {
  __m256i lo, hi;
  SixTapBytes(__m256i a0, __m256i a1, __m256i a2, __m256i a3, __m256i a4, __m256i a5) {
    const __m256i w01 = BytePair(1, -5), w23 = BytePair(20, 20), w45 = BytePair(-5, 1);
    auto taps = [&](auto unpack) {
      return _mm256_add_epi16(
          _mm256_add_epi16(_mm256_maddubs_epi16(unpack(a0, a1), w01), _mm256_maddubs_epi16(unpack(a2, a3), w23)),
          _mm256_maddubs_epi16(unpack(a4, a5), w45));
    };
    lo = taps([](__m256i x, __m256i y) { return _mm256_unpacklo_epi8(x, y); });
    hi = taps([](__m256i x, __m256i y) { return _mm256_unpackhi_epi8(x, y); });
  }
  // (v + 16) >> 5 clipped to bytes, the 32 positions in order: the rounding multiply gives
  // ((v >> 4) + 1) >> 1, which is the same.
  __m256i Rounded() const {
    const __m256i k = _mm256_set1_epi16(1 << 10);
    return _mm256_packus_epi16(_mm256_mulhrs_epi16(lo, k), _mm256_mulhrs_epi16(hi, k));
  }
};

// The steps of a row of n >= 32 positions: 0, 32, ..., the last one ending at n. One loop body, so
// that the step is compiled once and inline.
inline int NextStep(int x, int n) { return x + 32 > n - 32 && x != n - 32 ? n - 32 : x + 32; }

}  // namespace

void HalfSampleRowsH_avx2(uint8_t* b, const uint8_t* full, int16_t* sum, int P, int rows) {
  for (int y = 0; y < rows; ++y, b += P, full += P, sum += P)
    for (int x = 0, n = P - 32; x <= n - 32; x = NextStep(x, n)) {
      const uint8_t* f = full + x;
      const SixTapBytes t(LoadU(f - 2), LoadU(f - 1), LoadU(f), LoadU(f + 1), LoadU(f + 2), LoadU(f + 3));
      StoreU(sum + x, _mm256_permute2x128_si256(t.lo, t.hi, 0x20));
      StoreU(sum + x + 16, _mm256_permute2x128_si256(t.lo, t.hi, 0x31));
      StoreU(b + x, t.Rounded());
    }
}

void HalfSampleRowsV_avx2(uint8_t* h, const uint8_t* full, int P, int rows) {
  for (int y = 0; y < rows; ++y, h += P, full += P)
    for (int x = 0, n = P - 32; x <= n - 32; x = NextStep(x, n)) {
      const uint8_t* f = full + x;
      StoreU(h + x,
             SixTapBytes(LoadU(f - 2 * P), LoadU(f - P), LoadU(f), LoadU(f + P), LoadU(f + 2 * P), LoadU(f + 3 * P))
                 .Rounded());
    }
}

// j: pair sums in 16 bits, the weighted sum with its rounding in 32-bit lanes by two multiply-adds,
// of (outer, mid) pairs with (1, -5) and of (inner, 1) pairs with (20, 512).
void HalfSampleRowsJ_avx2(uint8_t* j, const int16_t* sum, int P, int rows) {
  const __m256i outerMid = _mm256_set1_epi32(static_cast<int>(0xFFFB0001u)),
                innerRound = _mm256_set1_epi32((512 << 16) | 20);
  const __m256i ones = _mm256_set1_epi16(1);
  // Sixteen positions from s: per 128-bit half its eight positions in order, as 16-bit lanes.
  auto sixteen = [&](const int16_t* s) {
    auto load = [&](int row) { return LoadU(s + row * P); };
    const __m256i outer = _mm256_add_epi16(load(-2), load(3)), mid = _mm256_add_epi16(load(-1), load(2));
    const __m256i inner = _mm256_add_epi16(load(0), load(1));
    const __m256i lo = _mm256_add_epi32(_mm256_madd_epi16(_mm256_unpacklo_epi16(outer, mid), outerMid),
                                        _mm256_madd_epi16(_mm256_unpacklo_epi16(inner, ones), innerRound));
    const __m256i hi = _mm256_add_epi32(_mm256_madd_epi16(_mm256_unpackhi_epi16(outer, mid), outerMid),
                                        _mm256_madd_epi16(_mm256_unpackhi_epi16(inner, ones), innerRound));
    return _mm256_packs_epi32(_mm256_srai_epi32(lo, 10), _mm256_srai_epi32(hi, 10));
  };
  for (int y = 0; y < rows; ++y, j += P, sum += P)
    for (int x = 0, n = P - 32; x <= n - 32; x = NextStep(x, n)) {
      const __m256i packed = _mm256_packus_epi16(sixteen(sum + x), sixteen(sum + x + 16));
      StoreU(j + x, _mm256_permute4x64_epi64(packed, 0xD8));
    }
}

}  // namespace marvolt
