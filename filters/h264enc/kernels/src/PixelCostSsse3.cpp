// SSSE3 members of the SATD kernels: differences of a whole 16-sample row by one signed
// multiply-add of interleaved samples, absolute values by pabsw; the butterfly is the SSE2 one.
// Built with -mssse3 and reached only when CPUID reports SSSE3.
#include <immintrin.h>

#include <cstddef>
#include <cstring>

#include "Members.h"
#include "Lanes32.h"
#include "SatdCore.h"

namespace marvolt {
namespace {

inline __m128i Abs16(__m128i x) { return _mm_abs_epi16(x); }

using lanes::Load32;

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
int Satd16Wide(const uint8_t* a, ptrdiff_t strideA, const uint8_t* b, ptrdiff_t strideB, int height) {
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

int Satd8Wide(const uint8_t* a, ptrdiff_t strideA, const uint8_t* b, ptrdiff_t strideB, int height) {
  __m128i acc = _mm_setzero_si128();
  for (int y = 0; y < height; y += 4) {
    __m128i r[4];
    for (int k = 0; k < 4; ++k) r[k] = DiffLo(LoadL(a + (y + k) * strideA), LoadL(b + (y + k) * strideB));
    acc = _mm_add_epi16(acc, HalfSatdOfRows<Abs16>(r[0], r[1], r[2], r[3]));
  }
  return HorizontalSum32(Widen32(acc));
}

// 4-wide shapes: rows k and k + 4 share a register; a 4x4 block leaves the upper half zero.
int Satd4Wide(const uint8_t* a, ptrdiff_t strideA, const uint8_t* b, ptrdiff_t strideB, int height) {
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

// Two predictions per pass: the low four lanes of each row register hold the first one's row, the
// high four the second's; the butterfly keeps the halves apart, so one horizontal add per pair
// gives both totals.
void Satd4x4Batch_ssse3(const uint8_t* blk, int stride, const uint8_t* preds, int count, int* costs) {
  const __m128i s = _mm_unpacklo_epi64(_mm_unpacklo_epi32(Load32(blk), Load32(blk + stride)),
                                       _mm_unpacklo_epi32(Load32(blk + 2 * stride), Load32(blk + 3 * stride)));
  const __m128i s01 = _mm_unpacklo_epi32(s, s), s23 = _mm_unpackhi_epi32(s, s);
  for (int k = 0; k < count; k += 2) {
    const __m128i p = LoadU(preds + 16 * k);
    const __m128i q = k + 1 < count ? LoadU(preds + 16 * k + 16) : p;
    const __m128i p01 = _mm_unpacklo_epi32(p, q), p23 = _mm_unpackhi_epi32(p, q);
    const __m128i v =
        Widen32(HalfSatdOfRows<Abs16>(DiffLo(s01, p01), DiffHi(s01, p01), DiffLo(s23, p23), DiffHi(s23, p23)));
    const __m128i pair = _mm_hadd_epi32(v, v);
    costs[k] = _mm_cvtsi128_si32(pair);
    if (k + 1 < count) costs[k + 1] = _mm_cvtsi128_si32(_mm_srli_si128(pair, 4));
  }
}

// Bilinear chroma prediction: each row's neighbour pairs interleaved and weighted by one
// unsigned-by-signed multiply-add (the weights are at most 64, every sum fits 16 bits).
void ChromaMc_ssse3(uint8_t* dst, const uint8_t* src, int stride, int fx, int fy, int w, int h) {
  const int wa = (8 - fx) * (8 - fy), wb = fx * (8 - fy), wc = (8 - fx) * fy, wd = fx * fy;
  const __m128i top = _mm_set1_epi16(static_cast<short>(wa | (wb << 8)));
  const __m128i bottom = _mm_set1_epi16(static_cast<short>(wc | (wd << 8)));
  const __m128i round = _mm_set1_epi16(32);
  // Exactly w + 1 samples of a row are read.
  auto pairs = [w](const uint8_t* p) {
    __m128i a, b;
    if (w == 8) {
      a = LoadL(p);
      b = LoadL(p + 1);
    } else if (w == 4) {
      a = Load32(p);
      b = Load32(p + 1);
    } else {
      const int v = p[0] | (p[1] << 8), u = p[1] | (p[2] << 8);
      a = _mm_cvtsi32_si128(v);
      b = _mm_cvtsi32_si128(u);
    }
    return _mm_unpacklo_epi8(a, b);
  };
  __m128i upper = pairs(src);
  for (int y = 0; y < h; ++y, dst += 8) {
    src += stride;
    const __m128i lower = pairs(src);
    __m128i sum = _mm_add_epi16(_mm_maddubs_epi16(upper, top), _mm_maddubs_epi16(lower, bottom));
    sum = _mm_packus_epi16(_mm_srli_epi16(_mm_add_epi16(sum, round), 6), sum);
    if (w == 8) {
      _mm_storel_epi64(reinterpret_cast<__m128i*>(dst), sum);
    } else if (w == 4) {
      const int v = _mm_cvtsi128_si32(sum);
      std::memcpy(dst, &v, 4);
    } else {
      const int v = _mm_cvtsi128_si32(sum);
      dst[0] = static_cast<uint8_t>(v);
      dst[1] = static_cast<uint8_t>(v >> 8);
    }
    upper = lower;
  }
}

}  // namespace marvolt
