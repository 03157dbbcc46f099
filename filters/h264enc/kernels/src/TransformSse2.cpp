// SSE2 members of the 4x4 transforms (Transform4x4Lanes.h) and the quantiser.
#include <immintrin.h>

#include <cstring>

#include "Members.h"
#include "Transform4x4Lanes.h"

namespace marvolt {

void Forward4x4_sse2(int16_t* coef, const uint8_t* a, int sa, const uint8_t* b, int sb) {
  Forward4x4Lanes(coef, a, sa, b, sb);
}
void InverseAdd4x4_sse2(int16_t* coef, const uint8_t* pred, int ps, uint8_t* dst, int ds) {
  InverseAdd4x4Lanes(coef, pred, ps, dst, ds);
}
void AddDc4x4_sse2(int dc, const uint8_t* pred, int ps, uint8_t* dst, int ds) { AddDc4x4Lanes(dc, pred, ps, dst, ds); }

// A 4x4 block fills two 128-bit registers, so the strip is done one block at a time, 16
// coefficients and 4 columns apart.
void Forward16x4_sse2(int16_t* coef, const uint8_t* a, int sa, const uint8_t* b, int sb) {
  for (int k = 0; k < 4; ++k) Forward4x4_sse2(coef + 16 * k, a + 4 * k, sa, b + 4 * k, sb);
}

namespace {
// Eight coefficients: returns the levels (saturated to 16 bits) and updates coef and signs.
inline __m128i Quant8(int16_t* levels, int16_t* signs, int16_t* coef, const int16_t* qm, const int16_t* dqm,
                      __m128i dqShift, __m128i qShift, __m128i round) {
  __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(coef));
  __m128i mask = _mm_srai_epi16(c, 15);
  // Flipping the bits and subtracting -1 negates only the negative lanes: -5 becomes 4, then 5.
  __m128i absC = _mm_sub_epi16(_mm_xor_si128(c, mask), mask);  // 0x8000 stays, read as unsigned 32768
  __m128i mul = _mm_loadu_si128(reinterpret_cast<const __m128i*>(qm));
  // The unsigned high half is needed for a magnitude of 32768. It also reads qm as unsigned, so
  // multipliers must not be negative if the result is to match the portable member.
  __m128i lo = _mm_mullo_epi16(absC, mul), hi = _mm_mulhi_epu16(absC, mul);
  __m128i p0 = _mm_sra_epi32(_mm_add_epi32(_mm_unpacklo_epi16(lo, hi), round), qShift);
  __m128i p1 = _mm_sra_epi32(_mm_add_epi32(_mm_unpackhi_epi16(lo, hi), round), qShift);
  // The signed pack supplies the clamp at 32767 that the portable member writes out, and restores
  // the lane order that the two unpacks split.
  __m128i level = _mm_packs_epi32(p0, p1);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(levels), level);
  // The mask is -1 or 0, so OR with 1 yields -1 for negative coefficients and 1 for the rest, zero
  // included.
  _mm_storeu_si128(reinterpret_cast<__m128i*>(signs), _mm_or_si128(mask, _mm_set1_epi16(1)));
  __m128i dq = _mm_sll_epi16(_mm_mullo_epi16(level, _mm_loadu_si128(reinterpret_cast<const __m128i*>(dqm))), dqShift);
  // The sign returns by the same flip and subtract, modulo 16 bits. coef is overwritten in place,
  // which is fine because c was loaded first.
  _mm_storeu_si128(reinterpret_cast<__m128i*>(coef), _mm_sub_epi16(_mm_xor_si128(dq, mask), mask));
  return level;
}

// The OR of both halves is only good for a zero test: a lane is nonzero when either half has a
// level there, but its value is not a level.
inline __m128i QuantBlock(int16_t* levels, int16_t* signs, int16_t* coef, const int16_t* qm, const int16_t* dqm,
                          __m128i dqShift, __m128i qShift, __m128i round) {
  return _mm_or_si128(Quant8(levels, signs, coef, qm, dqm, dqShift, qShift, round),
                      Quant8(levels + 8, signs + 8, coef + 8, qm + 8, dqm + 8, dqShift, qShift, round));
}

// Zero lanes compare to all ones, so the byte mask equals 0xFFFF only when all eight lanes are
// zero.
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
  // Indexed by raster block, this gives the quadrant bit directly: blocks 2, 3, 6 and 7 share bit
  // value 2, as in QuantLuma16_c.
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
