// AVX2 members of the SATD kernels: a 256-bit register holds a whole 16-sample row of differences
// (or the rows of four 4x4 predictions), and the butterfly of SatdCore.h runs on both 128-bit
// halves at once. Built with -mavx2 and reached only when the CPU and the system support AVX2.
#include <immintrin.h>

#include <cstring>

#include "Members.h"

namespace marvolt {
namespace {

// The butterfly of SatdCore.h, lane by lane: every unpack works within a 128-bit half, so each
// half gives what the 128-bit version gives for its own columns.
inline __m256i HalfSatdOfRows(__m256i r0, __m256i r1, __m256i r2, __m256i r3) {
  __m256i s01 = _mm256_add_epi16(r0, r1), d01 = _mm256_sub_epi16(r0, r1);
  __m256i s23 = _mm256_add_epi16(r2, r3), d23 = _mm256_sub_epi16(r2, r3);
  __m256i v0 = _mm256_add_epi16(s01, s23), v1 = _mm256_sub_epi16(s01, s23);
  __m256i v2 = _mm256_sub_epi16(d01, d23), v3 = _mm256_add_epi16(d01, d23);
  __m256i t0 = _mm256_unpacklo_epi16(v0, v1), t1 = _mm256_unpackhi_epi16(v0, v1);
  __m256i t2 = _mm256_unpacklo_epi16(v2, v3), t3 = _mm256_unpackhi_epi16(v2, v3);
  __m256i u0 = _mm256_unpacklo_epi32(t0, t2), u1 = _mm256_unpackhi_epi32(t0, t2);
  __m256i u2 = _mm256_unpacklo_epi32(t1, t3), u3 = _mm256_unpackhi_epi32(t1, t3);
  __m256i c0 = _mm256_unpacklo_epi64(u0, u2), c1 = _mm256_unpackhi_epi64(u0, u2);
  __m256i c2 = _mm256_unpacklo_epi64(u1, u3), c3 = _mm256_unpackhi_epi64(u1, u3);
  s01 = _mm256_add_epi16(c0, c1);
  d01 = _mm256_sub_epi16(c0, c1);
  s23 = _mm256_add_epi16(c2, c3);
  d23 = _mm256_sub_epi16(c2, c3);
  return _mm256_add_epi16(_mm256_max_epi16(_mm256_abs_epi16(s01), _mm256_abs_epi16(s23)),
                          _mm256_max_epi16(_mm256_abs_epi16(d01), _mm256_abs_epi16(d23)));
}

inline __m256i Widen32(__m256i v) { return _mm256_madd_epi16(v, _mm256_set1_epi16(1)); }

// A reference row as it is, or as the rounded average of two sources (the sub-sample predictions
// the search evaluates without storing them).
struct PlainRows {
  const uint8_t* b;
  __m128i Row(int offset) const { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + offset)); }
};
struct AveragedRows {
  const uint8_t *b, *c;
  __m128i Row(int offset) const {
    return _mm_avg_epu8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(b + offset)),
                        _mm_loadu_si128(reinterpret_cast<const __m128i*>(c + offset)));
  }
};

// One 16-sample row of differences a - row, widened to 16 bits.
inline __m256i DiffRow(const uint8_t* a, __m128i row) {
  return _mm256_sub_epi16(_mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a))),
                          _mm256_cvtepu8_epi16(row));
}

// Lanes of at most 4080 per group of four rows: four groups still fit 16 bits.
template <typename Rows>
int Satd16Wide(const uint8_t* a, const Rows& rows, int strideB, int height) {
  __m256i acc = _mm256_setzero_si256();
  for (int y = 0, o = 0; y < height; y += 4, a += 64, o += 4 * strideB)
    acc = _mm256_add_epi16(
        acc, HalfSatdOfRows(DiffRow(a, rows.Row(o)), DiffRow(a + 16, rows.Row(o + strideB)),
                            DiffRow(a + 32, rows.Row(o + 2 * strideB)), DiffRow(a + 48, rows.Row(o + 3 * strideB))));
  const __m256i w = Widen32(acc);
  __m128i v = _mm_add_epi32(_mm256_castsi256_si128(w), _mm256_extracti128_si256(w, 1));
  v = _mm_add_epi32(v, _mm_srli_si128(v, 8));
  v = _mm_add_epi32(v, _mm_srli_si128(v, 4));
  return _mm_cvtsi128_si32(v);
}

inline __m128i Load32(const uint8_t* p) {
  int v;
  std::memcpy(&v, p, 4);
  return _mm_cvtsi32_si128(v);
}
inline __m128i LoadU(const uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }

}  // namespace

// Two rows per psadbw: the block's rows are contiguous in its 16-stride buffer.
template <int H, typename Rows>
int Sad16(const uint8_t* blk, const Rows& rows, int rs) {
  __m256i acc = _mm256_setzero_si256();
  for (int y = 0, o = 0; y < H; y += 2, blk += 32, o += 2 * rs)
    acc = _mm256_add_epi64(acc, _mm256_sad_epu8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(blk)),
                                                _mm256_set_m128i(rows.Row(o + rs), rows.Row(o))));
  const __m128i v = _mm_add_epi64(_mm256_castsi256_si128(acc), _mm256_extracti128_si256(acc, 1));
  return _mm_cvtsi128_si32(_mm_add_epi64(v, _mm_srli_si128(v, 8)));
}

int Sad16x16_avx2(const uint8_t* blk, const uint8_t* ref, int rs) { return Sad16<16>(blk, PlainRows{ref}, rs); }
int Sad16x8_avx2(const uint8_t* blk, const uint8_t* ref, int rs) { return Sad16<8>(blk, PlainRows{ref}, rs); }
int Satd16x16_avx2(const uint8_t* blk, const uint8_t* ref, int rs) { return Satd16Wide(blk, PlainRows{ref}, rs, 16); }
int Satd16x8_avx2(const uint8_t* blk, const uint8_t* ref, int rs) { return Satd16Wide(blk, PlainRows{ref}, rs, 8); }
int SadOfAverage16x16_avx2(const uint8_t* blk, const uint8_t* a, const uint8_t* b, int s) {
  return Sad16<16>(blk, AveragedRows{a, b}, s);
}
int SadOfAverage16x8_avx2(const uint8_t* blk, const uint8_t* a, const uint8_t* b, int s) {
  return Sad16<8>(blk, AveragedRows{a, b}, s);
}
int SatdOfAverage16x16_avx2(const uint8_t* blk, const uint8_t* a, const uint8_t* b, int s) {
  return Satd16Wide(blk, AveragedRows{a, b}, s, 16);
}
int SatdOfAverage16x8_avx2(const uint8_t* blk, const uint8_t* a, const uint8_t* b, int s) {
  return Satd16Wide(blk, AveragedRows{a, b}, s, 8);
}

// Four predictions per pass: each 128-bit half works as the SSSE3 member's pair (first
// prediction's rows in the low four lanes, the second's in the high four).
void Satd4x4Batch_avx2(const uint8_t* blk, int stride, const uint8_t* preds, int count, int* costs) {
  const __m128i s = _mm_unpacklo_epi64(_mm_unpacklo_epi32(Load32(blk), Load32(blk + stride)),
                                       _mm_unpacklo_epi32(Load32(blk + 2 * stride), Load32(blk + 3 * stride)));
  const __m256i s2 = _mm256_broadcastsi128_si256(s);
  const __m256i s01 = _mm256_unpacklo_epi32(s2, s2), s23 = _mm256_unpackhi_epi32(s2, s2);
  const __m256i sign = _mm256_set1_epi16(static_cast<short>(0xFF01));
  auto diffLo = [&](__m256i a, __m256i b) { return _mm256_maddubs_epi16(_mm256_unpacklo_epi8(a, b), sign); };
  auto diffHi = [&](__m256i a, __m256i b) { return _mm256_maddubs_epi16(_mm256_unpackhi_epi8(a, b), sign); };
  for (int k = 0; k < count; k += 4) {
    // Missing predictions of the last pass repeat the last one; their totals are not stored.
    const uint8_t* p[4];
    for (int j = 0; j < 4; ++j) p[j] = preds + 16 * (k + j < count ? k + j : count - 1);
    const __m256i lo = _mm256_set_m128i(LoadU(p[2]), LoadU(p[0]));
    const __m256i hi = _mm256_set_m128i(LoadU(p[3]), LoadU(p[1]));
    const __m256i p01 = _mm256_unpacklo_epi32(lo, hi), p23 = _mm256_unpackhi_epi32(lo, hi);
    const __m256i v = Widen32(HalfSatdOfRows(diffLo(s01, p01), diffHi(s01, p01), diffLo(s23, p23), diffHi(s23, p23)));
    const __m256i pairs = _mm256_hadd_epi32(v, v);  // per half: first, second, first, second
    alignas(32) int out[8];
    _mm256_store_si256(reinterpret_cast<__m256i*>(out), pairs);
    const int got[4] = {out[0], out[1], out[4], out[5]};
    for (int j = 0; j < 4 && k + j < count; ++j) costs[k + j] = got[j];
  }
}

int64_t PlaneSad_avx2(const uint8_t* a, const uint8_t* b, size_t n) {
  __m256i acc = _mm256_setzero_si256();
  size_t k = 0;
  for (; k + 32 <= n; k += 32)
    acc = _mm256_add_epi64(acc, _mm256_sad_epu8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + k)),
                                                _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + k))));
  int64_t lanes[4];
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(lanes), acc);
  int64_t sum = lanes[0] + lanes[1] + lanes[2] + lanes[3];
  for (; k < n; ++k) sum += a[k] > b[k] ? a[k] - b[k] : b[k] - a[k];
  return sum;
}

}  // namespace marvolt
