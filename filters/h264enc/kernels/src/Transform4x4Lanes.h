// The 4x4 forward and inverse transforms of the SSE2 members, written once in 128-bit
// intrinsics. TransformSse2.cpp and TransformAvx2.cpp each compile their own copy, the latter with
// VEX encodings (three operands: no register copies).
#pragma once

#include <immintrin.h>

#include <cstdint>
#include <cstring>

#include "Lanes32.h"
namespace marvolt {
namespace {
namespace transform4x4 {

using lanes::Load32;
using lanes::Store32;

// Transposes four registers of four 16-bit lanes (the low halves).
inline void Transpose4(__m128i& r0, __m128i& r1, __m128i& r2, __m128i& r3) {
  __m128i t0 = _mm_unpacklo_epi16(r0, r1), t1 = _mm_unpacklo_epi16(r2, r3);
  __m128i c01 = _mm_unpacklo_epi32(t0, t1), c23 = _mm_unpackhi_epi32(t0, t1);
  r0 = c01;
  r1 = _mm_unpackhi_epi64(c01, c01);
  r2 = c23;
  r3 = _mm_unpackhi_epi64(c23, c23);
}

inline void InverseButterfly(__m128i& d0, __m128i& d1, __m128i& d2, __m128i& d3) {
  __m128i e0 = _mm_add_epi16(d0, d2), e1 = _mm_sub_epi16(d0, d2);
  __m128i e2 = _mm_sub_epi16(_mm_srai_epi16(d1, 1), d3), e3 = _mm_add_epi16(d1, _mm_srai_epi16(d3, 1));
  d0 = _mm_add_epi16(e0, e3);
  d1 = _mm_add_epi16(e1, e2);
  d2 = _mm_sub_epi16(e1, e2);
  d3 = _mm_sub_epi16(e0, e3);
}

inline void AddRow(const uint8_t* pred, uint8_t* dst, __m128i r) {
  __m128i p = _mm_unpacklo_epi8(Load32(pred), _mm_setzero_si128());
  Store32(dst, _mm_packus_epi16(_mm_add_epi16(p, r), p));
}

}  // namespace transform4x4

// The two passes of the forward transform on differences held as [r0 | r1] and [r2 | r3]; on return
// the registers hold coefficient rows [0 | 1] and [2 | 3].
inline void Forward4x4Passes(__m128i& x01, __m128i& x23) {
  const __m128i negHigh = _mm_set_epi16(-1, -1, -1, -1, 0, 0, 0, 0);
  const __m128i mulLo = _mm_set_epi16(1, 1, 1, 1, 2, 2, 2, 2), mulHi = _mm_set_epi16(-2, -2, -2, -2, 1, 1, 1, 1);
  for (int pass = 0; pass < 2; ++pass) {
    __m128i x32 = _mm_shuffle_epi32(x23, _MM_SHUFFLE(1, 0, 3, 2));
    __m128i s = _mm_add_epi16(x01, x32), d = _mm_sub_epi16(x01, x32);  // [s03 | s12], [d03 | d12]
    __m128i sHi = _mm_unpackhi_epi64(s, s);
    __m128i y02 = _mm_add_epi16(_mm_unpacklo_epi64(s, s), _mm_sub_epi16(_mm_xor_si128(sHi, negHigh), negHigh));
    __m128i y13 = _mm_add_epi16(_mm_mullo_epi16(_mm_unpacklo_epi64(d, d), mulLo),
                                _mm_mullo_epi16(_mm_unpackhi_epi64(d, d), mulHi));
    __m128i t0 = _mm_unpacklo_epi16(y02, y13), t1 = _mm_unpackhi_epi16(y02, y13);
    x01 = _mm_unpacklo_epi32(t0, t1);  // element 0 and 1 of each output, as the next pass's rows
    x23 = _mm_unpackhi_epi32(t0, t1);
  }
}

// Two rows per register ([r0 | r1], [r2 | r3]): the butterfly of a register pair gives [y0 | y2] and
// [y1 | y3]; two unpack rounds transpose that layout into columns for the second pass and back.
inline void Forward4x4Lanes(int16_t* coef, const uint8_t* a, int sa, const uint8_t* b, int sb) {
  const __m128i z = _mm_setzero_si128();
  __m128i x01 =
      _mm_sub_epi16(_mm_unpacklo_epi8(_mm_unpacklo_epi32(transform4x4::Load32(a), transform4x4::Load32(a + sa)), z),
                    _mm_unpacklo_epi8(_mm_unpacklo_epi32(transform4x4::Load32(b), transform4x4::Load32(b + sb)), z));
  __m128i x23 = _mm_sub_epi16(
      _mm_unpacklo_epi8(_mm_unpacklo_epi32(transform4x4::Load32(a + 2 * sa), transform4x4::Load32(a + 3 * sa)), z),
      _mm_unpacklo_epi8(_mm_unpacklo_epi32(transform4x4::Load32(b + 2 * sb), transform4x4::Load32(b + 3 * sb)), z));
  Forward4x4Passes(x01, x23);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(coef), x01);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(coef + 8), x23);
}

inline void InverseAdd4x4Lanes(int16_t* coef, const uint8_t* pred, int ps, uint8_t* dst, int ds) {
  __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(coef));
  __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(coef + 8));
  __m128i r0 = lo, r1 = _mm_unpackhi_epi64(lo, lo), r2 = hi, r3 = _mm_unpackhi_epi64(hi, hi);
  transform4x4::Transpose4(r0, r1, r2, r3);  // element k of every row: the row pass runs across registers
  transform4x4::InverseButterfly(r0, r1, r2, r3);
  transform4x4::Transpose4(r0, r1, r2, r3);  // rows again: the column pass
  transform4x4::InverseButterfly(r0, r1, r2, r3);
  const __m128i round = _mm_set1_epi16(32);
  transform4x4::AddRow(pred, dst, _mm_srai_epi16(_mm_add_epi16(r0, round), 6));
  transform4x4::AddRow(pred + ps, dst + ds, _mm_srai_epi16(_mm_add_epi16(r1, round), 6));
  transform4x4::AddRow(pred + 2 * ps, dst + 2 * ds, _mm_srai_epi16(_mm_add_epi16(r2, round), 6));
  transform4x4::AddRow(pred + 3 * ps, dst + 3 * ds, _mm_srai_epi16(_mm_add_epi16(r3, round), 6));
}

inline void AddDc4x4Lanes(int dc, const uint8_t* pred, int ps, uint8_t* dst, int ds) {
  int r = (dc + 32) >> 6;
  r = r < -512 ? -512 : (r > 512 ? 512 : r);  // beyond +-255 every sample clips the same way
  const __m128i v = _mm_set1_epi16(static_cast<short>(r));
  for (int y = 0; y < 4; ++y) transform4x4::AddRow(pred + y * ps, dst + y * ds, v);
}

}  // namespace
}  // namespace marvolt
