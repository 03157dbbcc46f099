// SSE2 members of the 4x4 transforms and the quantiser.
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
inline void Store32(uint8_t* p, __m128i v) {
  int x = _mm_cvtsi128_si32(v);
  std::memcpy(p, &x, 4);
}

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

}  // namespace

// Two rows per register ([r0 | r1], [r2 | r3]): the butterfly of a register pair gives [y0 | y2] and
// [y1 | y3]; two unpack rounds transpose that layout into columns for the second pass and back.
void Forward4x4_sse2(int16_t* coef, const uint8_t* a, int sa, const uint8_t* b, int sb) {
  const __m128i z = _mm_setzero_si128();
  __m128i x01 = _mm_sub_epi16(_mm_unpacklo_epi8(_mm_unpacklo_epi32(Load32(a), Load32(a + sa)), z),
                              _mm_unpacklo_epi8(_mm_unpacklo_epi32(Load32(b), Load32(b + sb)), z));
  __m128i x23 = _mm_sub_epi16(_mm_unpacklo_epi8(_mm_unpacklo_epi32(Load32(a + 2 * sa), Load32(a + 3 * sa)), z),
                              _mm_unpacklo_epi8(_mm_unpacklo_epi32(Load32(b + 2 * sb), Load32(b + 3 * sb)), z));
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
  _mm_storeu_si128(reinterpret_cast<__m128i*>(coef), x01);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(coef + 8), x23);
}

void Forward16x4_sse2(int16_t* coef, const uint8_t* a, int sa, const uint8_t* b, int sb) {
  for (int k = 0; k < 4; ++k) Forward4x4_sse2(coef + 16 * k, a + 4 * k, sa, b + 4 * k, sb);
}

void InverseAdd4x4_sse2(int16_t* coef, const uint8_t* pred, int ps, uint8_t* dst, int ds) {
  __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(coef));
  __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(coef + 8));
  __m128i r0 = lo, r1 = _mm_unpackhi_epi64(lo, lo), r2 = hi, r3 = _mm_unpackhi_epi64(hi, hi);
  Transpose4(r0, r1, r2, r3);  // element k of every row: the row pass runs across registers
  InverseButterfly(r0, r1, r2, r3);
  Transpose4(r0, r1, r2, r3);  // rows again: the column pass
  InverseButterfly(r0, r1, r2, r3);
  const __m128i round = _mm_set1_epi16(32);
  AddRow(pred, dst, _mm_srai_epi16(_mm_add_epi16(r0, round), 6));
  AddRow(pred + ps, dst + ds, _mm_srai_epi16(_mm_add_epi16(r1, round), 6));
  AddRow(pred + 2 * ps, dst + 2 * ds, _mm_srai_epi16(_mm_add_epi16(r2, round), 6));
  AddRow(pred + 3 * ps, dst + 3 * ds, _mm_srai_epi16(_mm_add_epi16(r3, round), 6));
}

void AddDc4x4_sse2(int dc, const uint8_t* pred, int ps, uint8_t* dst, int ds) {
  int r = (dc + 32) >> 6;
  r = r < -512 ? -512 : (r > 512 ? 512 : r);  // beyond +-255 every sample clips the same way
  const __m128i v = _mm_set1_epi16(static_cast<short>(r));
  for (int y = 0; y < 4; ++y) AddRow(pred + y * ps, dst + y * ds, v);
}

namespace {
// Eight coefficients: returns the levels (saturated to 16 bits) and updates coef and signs.
inline __m128i Quant8(int16_t* levels, int16_t* signs, int16_t* coef, const int16_t* qm, const int16_t* dqm,
                      __m128i dqShift, __m128i qShift, __m128i round) {
  __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(coef));
  __m128i mask = _mm_srai_epi16(c, 15);
  __m128i absC = _mm_sub_epi16(_mm_xor_si128(c, mask), mask);  // 0x8000 stays, read as unsigned 32768
  __m128i mul = _mm_loadu_si128(reinterpret_cast<const __m128i*>(qm));
  __m128i lo = _mm_mullo_epi16(absC, mul), hi = _mm_mulhi_epu16(absC, mul);
  __m128i p0 = _mm_sra_epi32(_mm_add_epi32(_mm_unpacklo_epi16(lo, hi), round), qShift);
  __m128i p1 = _mm_sra_epi32(_mm_add_epi32(_mm_unpackhi_epi16(lo, hi), round), qShift);
  __m128i level = _mm_packs_epi32(p0, p1);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(levels), level);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(signs), _mm_or_si128(mask, _mm_set1_epi16(1)));
  __m128i dq = _mm_sll_epi16(_mm_mullo_epi16(level, _mm_loadu_si128(reinterpret_cast<const __m128i*>(dqm))), dqShift);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(coef), _mm_sub_epi16(_mm_xor_si128(dq, mask), mask));
  return level;
}

inline __m128i QuantBlock(int16_t* levels, int16_t* signs, int16_t* coef, const int16_t* qm, const int16_t* dqm,
                          __m128i dqShift, __m128i qShift, __m128i round) {
  return _mm_or_si128(Quant8(levels, signs, coef, qm, dqm, dqShift, qShift, round),
                      Quant8(levels + 8, signs + 8, coef + 8, qm + 8, dqm + 8, dqShift, qShift, round));
}

inline bool AnyNonzero(__m128i v) { return _mm_movemask_epi8(_mm_cmpeq_epi16(v, _mm_setzero_si128())) != 0xFFFF; }
}  // namespace

int Quant4x4_sse2(int16_t* levels, int16_t* signs, int16_t* coef, const int16_t* qm, const int16_t* dqm, int dqShift,
                  int qShift, int round) {
  __m128i any = QuantBlock(levels, signs, coef, qm, dqm, _mm_cvtsi32_si128(dqShift), _mm_cvtsi32_si128(qShift),
                           _mm_set1_epi32(round));
  return AnyNonzero(any) ? 1 : 0;
}

int QuantLuma16_sse2(int16_t* levels, int16_t* signs, int16_t* coef, const int16_t* qm, const int16_t* dqm, int dqShift,
                     int qShift, int round) {
  static const int16_t kBlockBit[16] = {1, 1, 2, 2, 1, 1, 2, 2, 4, 4, 8, 8, 4, 4, 8, 8};
  const __m128i dqs = _mm_cvtsi32_si128(dqShift), qs = _mm_cvtsi32_si128(qShift), r = _mm_set1_epi32(round);
  int bits = 0;
  for (int b = 0; b < 16; ++b)
    if (AnyNonzero(QuantBlock(levels + 16 * b, signs + 16 * b, coef + 16 * b, qm, dqm, dqs, qs, r)))
      bits |= kBlockBit[b];
  return bits;
}

void InverseAdd16x4_sse2(int16_t* coef, const uint8_t* pred, int ps, uint8_t* dst, int ds) {
  for (int k = 0; k < 4; ++k) InverseAdd4x4_sse2(coef + 16 * k, pred + 4 * k, ps, dst + 4 * k, ds);
}

}  // namespace marvolt
