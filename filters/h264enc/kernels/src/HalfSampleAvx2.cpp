// AVX2 members of the half-sample plane kernels, thirty-two positions per step. b and h take the
// six taps straight from bytes: each multiply-add of byte pairs gives two taps' share in a 16-bit
// lane (the pairs' shares lie within -1275..10200 and their sum within -2550..10710, so nothing
// saturates). A row whose width is not a multiple of thirty-two ends with one step that overlaps
// the previous one; it writes the same values again, as every output depends on the inputs only.
#include <immintrin.h>

#include <cstddef>

#include "Members.h"

namespace marvolt {
namespace {

inline __m256i LoadU(const void* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }
inline void StoreU(void* p, __m256i v) { _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v); }

inline __m256i BytePair(int first, int second) {
  return _mm256_set1_epi16(static_cast<short>(((second & 0xFF) << 8) | (first & 0xFF)));
}

// Two rows of 32 samples interleaved byte by byte: lo holds the positions 0-7 and 16-23, hi 8-15
// and 24-31 (the order of the byte unpacks within each 128-bit half).
struct BytePairs {
  __m256i lo, hi;
};
inline BytePairs Interleave(__m256i x, __m256i y) { return {_mm256_unpacklo_epi8(x, y), _mm256_unpackhi_epi8(x, y)}; }

// The six taps over rows a0..a5 of 32 samples, given as the pairs a0 a1, a2 a3 and a4 a5.
struct SixTapBytes {
  __m256i lo, hi;
  SixTapBytes(const BytePairs& p01, const BytePairs& p23, const BytePairs& p45) {
    const __m256i w01 = BytePair(1, -5), w23 = BytePair(20, 20), w45 = BytePair(-5, 1);
    auto taps = [&](__m256i x01, __m256i x23, __m256i x45) {
      return _mm256_add_epi16(_mm256_add_epi16(_mm256_maddubs_epi16(x01, w01), _mm256_maddubs_epi16(x23, w23)),
                              _mm256_maddubs_epi16(x45, w45));
    };
    lo = taps(p01.lo, p23.lo, p45.lo);
    hi = taps(p01.hi, p23.hi, p45.hi);
  }
  SixTapBytes(__m256i a0, __m256i a1, __m256i a2, __m256i a3, __m256i a4, __m256i a5)
      : SixTapBytes(Interleave(a0, a1), Interleave(a2, a3), Interleave(a4, a5)) {}
  // (v + 16) >> 5 clipped to bytes, the 32 positions in order: the rounding multiply gives
  // ((v >> 4) + 1) >> 1, which is the same.
  __m256i Rounded() const {
    const __m256i k = _mm256_set1_epi16(1 << 10);
    return _mm256_packus_epi16(_mm256_mulhrs_epi16(lo, k), _mm256_mulhrs_epi16(hi, k));
  }
};

// The steps of a row of n >= 32 positions: 0, 32, ..., the last one ending at n. The last step
// has a copy of the body of its own: a loop that chose the next step itself spent about a fifth of
// the j and b steps on its counting.
template <typename Step>
__attribute__((always_inline)) inline void ForEachStep(int n, Step&& step) {
  if (n < 32) return;
  const ptrdiff_t last = n - 32;
  for (ptrdiff_t x = 0; x < last; x += 32) step(x);
  step(last);
}

}  // namespace

// b: the pairs by byte shuffles within 128-bit halves. A load from x - 2 holds in each half the
// thirteen samples that the positions 0-7 (and 16-23) take, one from x + 3 those of 8-15 (and
// 24-31), at three places more.
void HalfSampleRowsH_avx2(uint8_t* b, const uint8_t* full, int16_t* sum, int P, int rows) {
  auto pairsFrom = [](int first) {  // bytes first + k and first + k + 1 for k = 0..7, per half
    alignas(32) int8_t m[32];
    for (int k = 0; k < 32; ++k) m[k] = static_cast<int8_t>(first + (k & 15) / 2 + (k & 1));
    return _mm256_load_si256(reinterpret_cast<const __m256i*>(m));
  };
  const __m256i lo01 = pairsFrom(0), lo23 = pairsFrom(2), lo45 = pairsFrom(4);
  const __m256i hi01 = pairsFrom(3), hi23 = pairsFrom(5), hi45 = pairsFrom(7);
  for (int y = 0; y < rows; ++y, b += P, full += P, sum += P)
    ForEachStep(
        P - 32, [&](ptrdiff_t x) __attribute__((always_inline)) {
          const uint8_t* f = full + x;
          const __m256i l = LoadU(f - 2), h = LoadU(f + 3);
          const SixTapBytes t(BytePairs{_mm256_shuffle_epi8(l, lo01), _mm256_shuffle_epi8(h, hi01)},
                              BytePairs{_mm256_shuffle_epi8(l, lo23), _mm256_shuffle_epi8(h, hi23)},
                              BytePairs{_mm256_shuffle_epi8(l, lo45), _mm256_shuffle_epi8(h, hi45)});
          StoreU(sum + x, _mm256_permute2x128_si256(t.lo, t.hi, 0x20));
          StoreU(sum + x + 16, _mm256_permute2x128_si256(t.lo, t.hi, 0x31));
          StoreU(b + x, t.Rounded());
        });
}

// Down a strip of 32 columns, every other row: row y + 2 takes the pairs of rows y .. y + 3 that
// row y took, with other weights, so each row interleaves only its two new rows (a third of the
// loads and unpacks).
void HalfSampleRowsV_avx2(uint8_t* h, const uint8_t* full, int P, int rows) {
  const ptrdiff_t p = P;
  ForEachStep(
      P - 32, [&](ptrdiff_t x) __attribute__((always_inline)) {
        for (int first = 0; first < 2 && first < rows; ++first) {
          const uint8_t* f = full + x + first * p;
          uint8_t* out = h + x + first * p;
          BytePairs p01 = Interleave(LoadU(f - 2 * p), LoadU(f - p)), p23 = Interleave(LoadU(f), LoadU(f + p));
          for (int y = first; y < rows; y += 2, f += 2 * p, out += 2 * p) {
            const BytePairs p45 = Interleave(LoadU(f + 2 * p), LoadU(f + 3 * p));
            StoreU(out, SixTapBytes(p01, p23, p45).Rounded());
            p01 = p23;
            p23 = p45;
          }
        }
      });
}

// j in 16-bit lanes throughout. The sums s lie within -2550..10710, so each pair sum (outer s-2 + s3,
// mid s-1 + s2, inner s0 + s1) within -5100..21420, and with v = outer - 5 mid + 20 inner:
//   floor(v / 4)  = e + 5 inner, e = floor((outer - mid) / 4) - mid      (e within -28050..11730)
//   floor(v / 16) = floor((e + inner) / 4) + inner                        (within -13388..29707)
// e + inner alone may leave 16 bits; its halving comes from the unsigned average of e + 0x8000 and
// inner + 0x7FFF, which is floor((e + inner) / 2) + 0x8000 with no intermediate rounding. Then
// (v + 512) >> 10 = (floor(v / 16) + 32) >> 6, which the rounding multiply by 512 gives.
void HalfSampleRowsJ_avx2(uint8_t* j, const int16_t* sum, int P, int rows) {
  const ptrdiff_t p = P;
  const __m256i bias = _mm256_set1_epi16(static_cast<short>(0x8000)), biasLess = _mm256_set1_epi16(0x7FFF);
  const __m256i k512 = _mm256_set1_epi16(512);
  // Sixteen positions from s, in order.
  auto sixteen = [&](const int16_t* s) {
    auto load = [&](ptrdiff_t row) { return LoadU(s + row * p); };
    const __m256i outer = _mm256_add_epi16(load(-2), load(3)), mid = _mm256_add_epi16(load(-1), load(2));
    const __m256i inner = _mm256_add_epi16(load(0), load(1));
    const __m256i e = _mm256_sub_epi16(_mm256_srai_epi16(_mm256_sub_epi16(outer, mid), 2), mid);
    const __m256i half =
        _mm256_xor_si256(_mm256_avg_epu16(_mm256_add_epi16(e, bias), _mm256_add_epi16(inner, biasLess)), bias);
    return _mm256_mulhrs_epi16(_mm256_add_epi16(_mm256_srai_epi16(half, 1), inner), k512);
  };
  for (int y = 0; y < rows; ++y, j += P, sum += P)
    ForEachStep(
        P - 32, [&](ptrdiff_t x) __attribute__((always_inline)) {
          const __m256i packed = _mm256_packus_epi16(sixteen(sum + x), sixteen(sum + x + 16));
          StoreU(j + x, _mm256_permute4x64_epi64(packed, 0xD8));
        });
}

}  // namespace marvolt
