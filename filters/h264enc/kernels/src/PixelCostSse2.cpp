// SSE2 members of the cost and averaging kernels. 16-wide SAD reads the 16-stride block with
// aligned loads; narrower shapes load exactly their width so no byte outside the block is read.
#include <immintrin.h>

#include <cstddef>
#include <cstring>

#include "Members.h"
#include "Lanes32.h"
#include "SatdCore.h"

namespace marvolt {
namespace {

using lanes::Load32;
using lanes::Store32;
// Eight bytes at each of two places, low and high: one load each (the high one into the upper half).
inline __m128i LoadTwo(const uint8_t* low, const uint8_t* high) {
  return _mm_castpd_si128(_mm_loadh_pd(_mm_castsi128_pd(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(low))),
                                       reinterpret_cast<const double*>(high)));
}
inline int Sum64x2(__m128i s) { return _mm_cvtsi128_si32(_mm_add_epi32(s, _mm_srli_si128(s, 8))); }

// The SAD loops are unrolled whole: at -O2 the compiler keeps the loop, whose counter and
// pointer steps cost about as much as a row's work in these searches' hottest calls.
template <int H>
int Sad16(const uint8_t* blk, const uint8_t* ref, ptrdiff_t refStride) {
  __m128i acc = _mm_setzero_si128();
#pragma GCC unroll 16
  for (int y = 0; y < H; ++y)
    acc = _mm_add_epi32(acc, _mm_sad_epu8(_mm_load_si128(reinterpret_cast<const __m128i*>(blk + 16 * y)),
                                          _mm_loadu_si128(reinterpret_cast<const __m128i*>(ref + y * refStride))));
  return Sum64x2(acc);
}

// Two 8-sample rows per instruction. The reference rows in pairs, each pair at one address and
// that address plus the stride: with each row's own offset the compiler spent about a fifth of
// the call on address arithmetic.
template <int H>
int Sad8(const uint8_t* blk, ptrdiff_t blkStride, const uint8_t* ref, ptrdiff_t refStride) {
  __m128i acc = _mm_setzero_si128();
#pragma GCC unroll 8
  for (int y = 0; y < H; y += 2, blk += 2 * blkStride) {
    asm("" : "+r"(ref));  // kept as one base, not derived again from the first row's
    acc = _mm_add_epi32(acc, _mm_sad_epu8(LoadTwo(blk, blk + blkStride), LoadTwo(ref, ref + refStride)));
    ref += 2 * refStride;
  }
  return Sum64x2(acc);
}

// Four 4-sample rows per instruction.
inline __m128i Rows4(const uint8_t* p, ptrdiff_t stride) {
  return _mm_unpacklo_epi64(_mm_unpacklo_epi32(Load32(p), Load32(p + stride)),
                            _mm_unpacklo_epi32(Load32(p + 2 * stride), Load32(p + 3 * stride)));
}
template <int H>
int Sad4(const uint8_t* a, ptrdiff_t strideA, const uint8_t* b, ptrdiff_t strideB) {
  __m128i acc = _mm_setzero_si128();
#pragma GCC unroll 4
  for (int y = 0; y < H; y += 4)
    acc = _mm_add_epi32(acc, _mm_sad_epu8(Rows4(a + y * strideA, strideA), Rows4(b + y * strideB, strideB)));
  return Sum64x2(acc);
}

inline __m128i Abs16(__m128i x) { return _mm_max_epi16(x, _mm_sub_epi16(_mm_setzero_si128(), x)); }

inline __m128i Diff8(const uint8_t* a, const uint8_t* b) {
  const __m128i z = _mm_setzero_si128();
  return _mm_sub_epi16(_mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(a)), z),
                       _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(b)), z));
}

// At most eight groups of four rows by eight columns (16x16): the 16-bit lanes reach 8 x 4080.
int Satd8Wide(const uint8_t* a, ptrdiff_t strideA, const uint8_t* b, ptrdiff_t strideB, int width, int height) {
  __m128i acc = _mm_setzero_si128();
  for (int y = 0; y < height; y += 4)
    for (int x = 0; x < width; x += 8) {
      const uint8_t* pa = a + y * strideA + x;
      const uint8_t* pb = b + y * strideB + x;
      acc = _mm_add_epi16(acc, HalfSatdOfRows<Abs16>(Diff8(pa, pb), Diff8(pa + strideA, pb + strideB),
                                                     Diff8(pa + 2 * strideA, pb + 2 * strideB),
                                                     Diff8(pa + 3 * strideA, pb + 3 * strideB)));
    }
  return HorizontalSum32(Widen32(acc));
}

// 4-wide: rows k and k + 4 share a register; a 4x4 block leaves the upper half zero.
int Satd4Wide(const uint8_t* a, ptrdiff_t strideA, const uint8_t* b, ptrdiff_t strideB, int height) {
  const __m128i z = _mm_setzero_si128();
  __m128i r[4];
  for (int k = 0; k < 4; ++k) {
    const uint8_t* pa = a + k * strideA;
    const uint8_t* pb = b + k * strideB;
    __m128i va = Load32(pa), vb = Load32(pb);
    if (height == 8) {
      va = _mm_unpacklo_epi32(va, Load32(pa + 4 * strideA));
      vb = _mm_unpacklo_epi32(vb, Load32(pb + 4 * strideB));
    }
    r[k] = _mm_sub_epi16(_mm_unpacklo_epi8(va, z), _mm_unpacklo_epi8(vb, z));
  }
  return HorizontalSum32(Widen32(HalfSatdOfRows<Abs16>(r[0], r[1], r[2], r[3])));
}

}  // namespace

int Sad16x16_sse2(const uint8_t* blk, const uint8_t* ref, int rs) { return Sad16<16>(blk, ref, rs); }
int Sad16x8_sse2(const uint8_t* blk, const uint8_t* ref, int rs) { return Sad16<8>(blk, ref, rs); }
// The SAD of the 8-wide block against the rounded average of two sources, the average formed in
// registers: what Average then Sad give.
namespace {
template <int H>
int SadOfAverage8(const uint8_t* blk, const uint8_t* a, const uint8_t* b, ptrdiff_t stride) {
  __m128i acc = _mm_setzero_si128();
#pragma GCC unroll 8
  for (int y = 0; y < H; y += 2) {
    const __m128i avg =
        _mm_avg_epu8(LoadTwo(a + y * stride, a + (y + 1) * stride), LoadTwo(b + y * stride, b + (y + 1) * stride));
    acc = _mm_add_epi32(acc, _mm_sad_epu8(LoadTwo(blk + 16 * y, blk + 16 * (y + 1)), avg));
  }
  return Sum64x2(acc);
}
}  // namespace
int SadOfAverage8x16_sse2(const uint8_t* blk, const uint8_t* a, const uint8_t* b, int s) {
  return SadOfAverage8<16>(blk, a, b, s);
}
int SadOfAverage8x8_sse2(const uint8_t* blk, const uint8_t* a, const uint8_t* b, int s) {
  return SadOfAverage8<8>(blk, a, b, s);
}
int SadOfAverage8x4_sse2(const uint8_t* blk, const uint8_t* a, const uint8_t* b, int s) {
  return SadOfAverage8<4>(blk, a, b, s);
}
int Sad8x16_sse2(const uint8_t* blk, const uint8_t* ref, int rs) { return Sad8<16>(blk, 16, ref, rs); }
int Sad8x8_sse2(const uint8_t* blk, const uint8_t* ref, int rs) { return Sad8<8>(blk, 16, ref, rs); }
int Sad8x4_sse2(const uint8_t* blk, const uint8_t* ref, int rs) { return Sad8<4>(blk, 16, ref, rs); }
int Sad4x8_sse2(const uint8_t* blk, const uint8_t* ref, int rs) { return Sad4<8>(blk, 16, ref, rs); }
int Sad4x4_sse2(const uint8_t* blk, const uint8_t* ref, int rs) { return Sad4<4>(blk, 16, ref, rs); }
int Sad8x8Packed_sse2(const uint8_t* blk, const uint8_t* ref, int rs) { return Sad8<8>(blk, 8, ref, rs); }
int Sad4x4Strided_sse2(const uint8_t* a, int sa, const uint8_t* b, int sb) { return Sad4<4>(a, sa, b, sb); }

// Each PSADBW lane sums 8 differences (at most 2040), so the 64-bit lanes cannot overflow.
int64_t PlaneSad_sse2(const uint8_t* a, const uint8_t* b, size_t n) {
  __m128i acc = _mm_setzero_si128();
  size_t k = 0;
  for (; k + 16 <= n; k += 16)
    acc = _mm_add_epi64(acc, _mm_sad_epu8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a + k)),
                                          _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + k))));
  int64_t lanes[2];
  _mm_storeu_si128(reinterpret_cast<__m128i*>(lanes), acc);
  int64_t sum = lanes[0] + lanes[1];
  for (; k < n; ++k) sum += a[k] > b[k] ? a[k] - b[k] : b[k] - a[k];
  return sum;
}

int Satd16x16_sse2(const uint8_t* blk, const uint8_t* ref, int rs) { return Satd8Wide(blk, 16, ref, rs, 16, 16); }
int Satd16x8_sse2(const uint8_t* blk, const uint8_t* ref, int rs) { return Satd8Wide(blk, 16, ref, rs, 16, 8); }
int Satd8x16_sse2(const uint8_t* blk, const uint8_t* ref, int rs) { return Satd8Wide(blk, 16, ref, rs, 8, 16); }
int Satd8x8_sse2(const uint8_t* blk, const uint8_t* ref, int rs) { return Satd8Wide(blk, 16, ref, rs, 8, 8); }
int Satd8x4_sse2(const uint8_t* blk, const uint8_t* ref, int rs) { return Satd8Wide(blk, 16, ref, rs, 8, 4); }
int Satd4x8_sse2(const uint8_t* blk, const uint8_t* ref, int rs) { return Satd4Wide(blk, 16, ref, rs, 8); }
int Satd4x4_sse2(const uint8_t* blk, const uint8_t* ref, int rs) { return Satd4Wide(blk, 16, ref, rs, 4); }
int Satd8x8Packed_sse2(const uint8_t* blk, const uint8_t* ref, int rs) { return Satd8Wide(blk, 8, ref, rs, 8, 8); }
int Satd4x4Strided_sse2(const uint8_t* a, int sa, const uint8_t* b, int sb) { return Satd4Wide(a, sa, b, sb, 4); }

// The block is gathered into one register once; each packed prediction is then one psadbw.
void Sad4x4Batch_sse2(const uint8_t* blk, int stride, const uint8_t* preds, int count, int* costs) {
  const __m128i b = Rows4(blk, stride);
  for (int k = 0; k < count; ++k)
    costs[k] = Sum64x2(_mm_sad_epu8(b, _mm_loadu_si128(reinterpret_cast<const __m128i*>(preds + 16 * k))));
}
void Satd4x4Batch_sse2(const uint8_t* blk, int stride, const uint8_t* preds, int count, int* costs) {
  for (int k = 0; k < count; ++k) costs[k] = Satd4Wide(blk, stride, preds + 16 * k, 4, 4);
}

namespace {
template <int W, int H>
void Average(uint8_t* dst, const uint8_t* a, const uint8_t* b, int stride) {
  for (int y = 0; y < H; ++y, dst += 16, a += stride, b += stride) {
    if (W == 16) {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(dst),
                       _mm_avg_epu8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a)),
                                    _mm_loadu_si128(reinterpret_cast<const __m128i*>(b))));
    } else if (W == 8) {
      _mm_storel_epi64(reinterpret_cast<__m128i*>(dst),
                       _mm_avg_epu8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(a)),
                                    _mm_loadl_epi64(reinterpret_cast<const __m128i*>(b))));
    } else {
      Store32(dst, _mm_avg_epu8(Load32(a), Load32(b)));
    }
  }
}
}  // namespace

#define MARVOLT_DEFINE_AVERAGE(W, H) \
  void Average##W##x##H##_sse2(uint8_t* dst, const uint8_t* a, const uint8_t* b, int s) { Average<W, H>(dst, a, b, s); }
MARVOLT_SHAPES(MARVOLT_DEFINE_AVERAGE)
#undef MARVOLT_DEFINE_AVERAGE

}  // namespace marvolt
