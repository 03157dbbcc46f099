// AVX2 members of the quantiser (one 4x4 block per register) and of the transforms of a 16x4
// strip: the four 4x4 blocks side by side, one row of all four per register (blocks 0 and 1 in the
// low 128-bit half, 2 and 3 in the high one). The forward core transform is exact integer
// arithmetic, so transposing first, transforming the columns, transposing back and transforming
// again gives the portable member's coefficients; the inverse keeps the portable order (rows,
// then columns), as its halvings truncate.
#include <immintrin.h>

#include <cstddef>
#include <cstring>

#include "Members.h"
#include "Transform4x4Lanes.h"

namespace marvolt {
namespace {

inline __m256i DiffRow(const uint8_t* a, const uint8_t* b) {
  return _mm256_sub_epi16(_mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a))),
                          _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(b))));
}

// Rows y and y + 4 of an 8x8 block a side by side, less the same rows of b.
inline __m256i DiffRowPair(const uint8_t* a, ptrdiff_t a4, const uint8_t* b, ptrdiff_t b4) {
  const __m128i lo = _mm_sub_epi16(_mm_cvtepu8_epi16(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(a))),
                                   _mm_cvtepu8_epi16(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(b))));
  const __m128i hi = _mm_sub_epi16(_mm_cvtepu8_epi16(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(a + a4))),
                                   _mm_cvtepu8_epi16(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(b + b4))));
  return _mm256_inserti128_si256(_mm256_castsi128_si256(lo), hi, 1);
}

// Transposes each 4x4 block of 16-bit values held as rows k of r0..r3 (two blocks per half).
inline void Transpose(__m256i& r0, __m256i& r1, __m256i& r2, __m256i& r3) {
  const __m256i t0 = _mm256_unpacklo_epi16(r0, r1), t1 = _mm256_unpackhi_epi16(r0, r1);
  const __m256i t2 = _mm256_unpacklo_epi16(r2, r3), t3 = _mm256_unpackhi_epi16(r2, r3);
  const __m256i u0 = _mm256_unpacklo_epi32(t0, t2), u1 = _mm256_unpackhi_epi32(t0, t2);
  const __m256i u2 = _mm256_unpacklo_epi32(t1, t3), u3 = _mm256_unpackhi_epi32(t1, t3);
  r0 = _mm256_unpacklo_epi64(u0, u2);
  r1 = _mm256_unpackhi_epi64(u0, u2);
  r2 = _mm256_unpacklo_epi64(u1, u3);
  r3 = _mm256_unpackhi_epi64(u1, u3);
}

// The forward core butterfly across the four registers (rows to rows of the product).
inline void Butterfly(__m256i& x0, __m256i& x1, __m256i& x2, __m256i& x3) {
  const __m256i s03 = _mm256_add_epi16(x0, x3), d03 = _mm256_sub_epi16(x0, x3);
  const __m256i s12 = _mm256_add_epi16(x1, x2), d12 = _mm256_sub_epi16(x1, x2);
  x0 = _mm256_add_epi16(s03, s12);
  x1 = _mm256_add_epi16(_mm256_add_epi16(d03, d03), d12);
  x2 = _mm256_sub_epi16(s03, s12);
  x3 = _mm256_sub_epi16(d03, _mm256_add_epi16(d12, d12));
}

// The forward transform of a strip's four residual rows, stored one block after another.
inline void ForwardRows(int16_t* coef, __m256i r0, __m256i r1, __m256i r2, __m256i r3) {
  Transpose(r0, r1, r2, r3);
  Butterfly(r0, r1, r2, r3);
  Transpose(r0, r1, r2, r3);
  Butterfly(r0, r1, r2, r3);
  // Rows 0, 1 and rows 2, 3 of each block next to each other, then one block per store.
  const __m256i even01 = _mm256_unpacklo_epi64(r0, r1), odd01 = _mm256_unpackhi_epi64(r0, r1);
  const __m256i even23 = _mm256_unpacklo_epi64(r2, r3), odd23 = _mm256_unpackhi_epi64(r2, r3);
  __m256i* out = reinterpret_cast<__m256i*>(coef);
  _mm256_storeu_si256(out, _mm256_permute2x128_si256(even01, even23, 0x20));
  _mm256_storeu_si256(out + 1, _mm256_permute2x128_si256(odd01, odd23, 0x20));
  _mm256_storeu_si256(out + 2, _mm256_permute2x128_si256(even01, even23, 0x31));
  _mm256_storeu_si256(out + 3, _mm256_permute2x128_si256(odd01, odd23, 0x31));
}

// The inverse core butterfly of 8.5.12.2 across the four registers.
inline void InverseButterfly(__m256i& d0, __m256i& d1, __m256i& d2, __m256i& d3) {
  const __m256i e0 = _mm256_add_epi16(d0, d2), e1 = _mm256_sub_epi16(d0, d2);
  const __m256i e2 = _mm256_sub_epi16(_mm256_srai_epi16(d1, 1), d3),
                e3 = _mm256_add_epi16(d1, _mm256_srai_epi16(d3, 1));
  d0 = _mm256_add_epi16(e0, e3);
  d1 = _mm256_add_epi16(e1, e2);
  d2 = _mm256_sub_epi16(e1, e2);
  d3 = _mm256_sub_epi16(e0, e3);
}

// (r + 32) >> 6 added to a 16-sample prediction row and clipped into dst.
inline void AddRow16(const uint8_t* pred, uint8_t* dst, __m256i r) {
  const __m256i p = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(pred)));
  const __m256i v = _mm256_add_epi16(p, _mm256_srai_epi16(_mm256_add_epi16(r, _mm256_set1_epi16(32)), 6));
  const __m256i packed = _mm256_permute4x64_epi64(_mm256_packus_epi16(v, v), 0xD8);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), _mm256_castsi256_si128(packed));
}

// One 4x4 block of the quantiser in one register, lane for lane the SSE2 member's arithmetic (the
// 32-bit products' unpacks and the pack stay within each 128-bit half, so the order is kept).
// The quantiser's arithmetic on a block held in a register: levels and signs stored, the levels
// returned and the dequantised coefficients left in dequant.
inline __m256i QuantRegister(__m256i c, int16_t* levels, int16_t* signs, __m256i mul, __m256i dmul, __m128i dqShift,
                             __m128i qShift, __m256i round, __m256i& dequant) {
  const __m256i mask = _mm256_srai_epi16(c, 15);
  const __m256i absC = _mm256_abs_epi16(c);  // 0x8000 stays, read as unsigned 32768
  const __m256i lo = _mm256_mullo_epi16(absC, mul), hi = _mm256_mulhi_epu16(absC, mul);
  const __m256i p0 = _mm256_sra_epi32(_mm256_add_epi32(_mm256_unpacklo_epi16(lo, hi), round), qShift);
  const __m256i p1 = _mm256_sra_epi32(_mm256_add_epi32(_mm256_unpackhi_epi16(lo, hi), round), qShift);
  const __m256i level = _mm256_packs_epi32(p0, p1);
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(levels), level);
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(signs), _mm256_or_si256(mask, _mm256_set1_epi16(1)));
  const __m256i dq = _mm256_sll_epi16(_mm256_mullo_epi16(level, dmul), dqShift);
  dequant = _mm256_sub_epi16(_mm256_xor_si256(dq, mask), mask);
  return level;
}

// One 4x4 block of the quantiser in one register, lane for lane the SSE2 member's arithmetic (the
// 32-bit products' unpacks and the pack stay within each 128-bit half, so the order is kept).
inline __m256i QuantBlock(int16_t* levels, int16_t* signs, int16_t* coef, __m256i mul, __m256i dmul, __m128i dqShift,
                          __m128i qShift, __m256i round) {
  __m256i dequant;
  const __m256i level = QuantRegister(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(coef)), levels, signs, mul,
                                      dmul, dqShift, qShift, round, dequant);
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(coef), dequant);
  return level;
}

inline bool AnyNonzero(__m256i v) { return !_mm256_testz_si256(v, v); }

}  // namespace

int Quant4x4_avx2(int16_t* levels, int16_t* signs, int16_t* coef, const int16_t* qm, const int16_t* dqm, int dqShift,
                  int qShift, int round) {
  const __m256i mul = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(qm));
  const __m256i dmul = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(dqm));
  return AnyNonzero(QuantBlock(levels, signs, coef, mul, dmul, _mm_cvtsi32_si128(dqShift), _mm_cvtsi32_si128(qShift),
                               _mm256_set1_epi32(round)))
             ? 1
             : 0;
}

int QuantLuma16_avx2(int16_t* levels, int16_t* signs, int16_t* coef, const int16_t* qm, const int16_t* dqm, int dqShift,
                     int qShift, int round) {
  const __m256i mul = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(qm));
  const __m256i dmul = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(dqm));
  const __m128i dqs = _mm_cvtsi32_si128(dqShift), qs = _mm_cvtsi32_si128(qShift);
  const __m256i r = _mm256_set1_epi32(round);
  // The levels of each 8x8 quadrant (blocks in raster order) are gathered and tested once; the
  // loop is unrolled, as its steps were a sixth of each block's work.
  __m256i quadrant[4] = {_mm256_setzero_si256(), _mm256_setzero_si256(), _mm256_setzero_si256(),
                         _mm256_setzero_si256()};
#pragma GCC unroll 16
  for (int b = 0; b < 16; ++b) {
    __m256i& q = quadrant[((b >> 3) << 1) | ((b & 3) >> 1)];
    q = _mm256_or_si256(q, QuantBlock(levels + 16 * b, signs + 16 * b, coef + 16 * b, mul, dmul, dqs, qs, r));
  }
  return (AnyNonzero(quadrant[0]) ? 1 : 0) | (AnyNonzero(quadrant[1]) ? 2 : 0) | (AnyNonzero(quadrant[2]) ? 4 : 0) |
         (AnyNonzero(quadrant[3]) ? 8 : 0);
}

int QuantChroma4_avx2(int16_t* levels, int16_t* signs, int16_t* coef, const int16_t* qm, const int16_t* dqm,
                      int dqShift, int qShift, int round) {
  const __m256i mul = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(qm));
  const __m256i dmul = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(dqm));
  const __m128i dqs = _mm_cvtsi32_si128(dqShift), qs = _mm_cvtsi32_si128(qShift);
  const __m256i r = _mm256_set1_epi32(round);
  int bits = 0;
#pragma GCC unroll 4
  for (int b = 0; b < 4; ++b)
    if (AnyNonzero(QuantBlock(levels + 16 * b, signs + 16 * b, coef + 16 * b, mul, dmul, dqs, qs, r))) bits |= 1 << b;
  return bits;
}

void InverseAdd16x4_avx2(int16_t* coef, const uint8_t* pred, int ps, uint8_t* dst, int ds) {
  const __m256i* in = reinterpret_cast<const __m256i*>(coef);
  const __m256i b0 = _mm256_loadu_si256(in), b1 = _mm256_loadu_si256(in + 1), b2 = _mm256_loadu_si256(in + 2),
                b3 = _mm256_loadu_si256(in + 3);
  // Rows 0, 1 (and 2, 3) of blocks 0 and 2, of blocks 1 and 3; then one row of all four per register.
  const __m256i even01 = _mm256_permute2x128_si256(b0, b2, 0x20), even23 = _mm256_permute2x128_si256(b0, b2, 0x31);
  const __m256i odd01 = _mm256_permute2x128_si256(b1, b3, 0x20), odd23 = _mm256_permute2x128_si256(b1, b3, 0x31);
  __m256i r0 = _mm256_unpacklo_epi64(even01, odd01), r1 = _mm256_unpackhi_epi64(even01, odd01);
  __m256i r2 = _mm256_unpacklo_epi64(even23, odd23), r3 = _mm256_unpackhi_epi64(even23, odd23);
  Transpose(r0, r1, r2, r3);  // element k of every row: the row pass runs across registers
  InverseButterfly(r0, r1, r2, r3);
  Transpose(r0, r1, r2, r3);  // rows again: the column pass
  InverseButterfly(r0, r1, r2, r3);
  AddRow16(pred, dst, r0);
  AddRow16(pred + ps, dst + ds, r1);
  AddRow16(pred + 2 * ps, dst + 2 * ds, r2);
  AddRow16(pred + 3 * ps, dst + 3 * ds, r3);
}

void Forward16x4_avx2(int16_t* coef, const uint8_t* a, int sa, const uint8_t* b, int sb) {
  ForwardRows(coef, DiffRow(a, b), DiffRow(a + sa, b + sb), DiffRow(a + 2 * sa, b + 2 * sb),
              DiffRow(a + 3 * sa, b + 3 * sb));
}

// Rows y and y + 4 side by side are row y of the strip the 16x4 member takes; loaded 8 bytes at a
// time, as the blocks usually come from 8-byte stores.
void Forward8x8_avx2(int16_t* coef, const uint8_t* a, int sa, const uint8_t* b, int sb) {
  const ptrdiff_t pa = sa, pb = sb, a4 = 4 * pa, b4 = 4 * pb;
  const __m256i r0 = DiffRowPair(a, a4, b, b4), r1 = DiffRowPair(a + pa, a4, b + pb, b4);
  const __m256i r2 = DiffRowPair(a + 2 * pa, a4, b + 2 * pb, b4), r3 = DiffRowPair(a + 3 * pa, a4, b + 3 * pb, b4);
  ForwardRows(coef, r0, r1, r2, r3);
}

// The single-block transforms of Transform4x4Lanes.h with VEX encodings.
void Forward4x4_avx2(int16_t* coef, const uint8_t* a, int sa, const uint8_t* b, int sb) {
  Forward4x4Lanes(coef, a, sa, b, sb);
}
namespace {

// Four rows (or columns) of four held as [0 | 1] and [2 | 3] in two registers, transposed into the
// same layout.
inline void TransposePairs(__m128i& a, __m128i& b) {
  const __m128i t0 = _mm_unpacklo_epi16(a, b), t1 = _mm_unpackhi_epi16(a, b);
  a = _mm_unpacklo_epi16(t0, t1);
  b = _mm_unpackhi_epi16(t0, t1);
}

// The inverse core butterfly of 8.5.12.2 on p = [d0 | d1], q = [d2 | d3]: p gets [f0 | f1] and q
// [f2 | f3]. The halvings of d1 and d3 are taken in the high halves alone.
inline void InverseButterflyPairs(__m128i& p, __m128i& q) {
  const __m128i pHalf = _mm_blend_epi32(p, _mm_srai_epi16(p, 1), 0xC);         // [d0 | d1 >> 1]
  const __m128i qHalf = _mm_blend_epi32(q, _mm_srai_epi16(q, 1), 0xC);         // [d2 | d3 >> 1]
  const __m128i e03 = _mm_add_epi16(p, qHalf), e12 = _mm_sub_epi16(pHalf, q);  // [e0 | e3], [e1 | e2]
  const __m128i e01 = _mm_unpacklo_epi64(e03, e12), e32 = _mm_unpackhi_epi64(e03, e12);
  p = _mm_add_epi16(e01, e32);                                              // [f0 | f1]
  q = _mm_shuffle_epi32(_mm_sub_epi16(e01, e32), _MM_SHUFFLE(1, 0, 3, 2));  // [f2 | f3]
}

// Rows y and y + 1 of the residual r (16-bit, [row y | row y + 1]) added to the prediction, clipped.
inline void AddTwoRows(const uint8_t* pred, ptrdiff_t ps, uint8_t* dst, ptrdiff_t ds, __m128i r) {
  const __m128i p = _mm_cvtepu8_epi16(_mm_unpacklo_epi32(lanes::Load32(pred), lanes::Load32(pred + ps)));
  const __m128i v = _mm_packus_epi16(_mm_add_epi16(p, r), r);
  lanes::Store32(dst, v);
  const int second = _mm_extract_epi32(v, 1);
  std::memcpy(dst + ds, &second, 4);
}

// The single-block inverse two rows per register, on coefficient rows [0 | 1] and [2 | 3]: the same
// passes and halvings as the portable member, lane for lane.
inline void InverseAddPairs(__m128i r01, __m128i r23, const uint8_t* pred, ptrdiff_t ps, uint8_t* dst, ptrdiff_t ds) {
  TransposePairs(r01, r23);  // columns: the row pass runs across registers
  InverseButterflyPairs(r01, r23);
  TransposePairs(r01, r23);  // rows again: the column pass
  InverseButterflyPairs(r01, r23);
  const __m128i round = _mm_set1_epi16(32);
  AddTwoRows(pred, ps, dst, ds, _mm_srai_epi16(_mm_add_epi16(r01, round), 6));
  AddTwoRows(pred + 2 * ps, ps, dst + 2 * ds, ds, _mm_srai_epi16(_mm_add_epi16(r23, round), 6));
}

}  // namespace

void InverseAdd4x4_avx2(int16_t* coef, const uint8_t* pred, int ps, uint8_t* dst, int ds) {
  InverseAddPairs(_mm_loadu_si128(reinterpret_cast<const __m128i*>(coef)),
                  _mm_loadu_si128(reinterpret_cast<const __m128i*>(coef + 8)), pred, ps, dst, ds);
}

// The three steps in registers: the coefficients and their dequantised values never go through
// memory between them.
int Residual4x4_avx2(int16_t* levels, int16_t* signs, const uint8_t* src, int ss, const uint8_t* pred, uint8_t* dst,
                     int ds, const int16_t* qm, const int16_t* dqm, int dqShift, int qShift, int round) {
  const ptrdiff_t s = ss;
  const __m128i z = _mm_setzero_si128(), p = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pred));
  __m128i x01 = _mm_sub_epi16(_mm_unpacklo_epi8(_mm_unpacklo_epi32(lanes::Load32(src), lanes::Load32(src + s)), z),
                              _mm_unpacklo_epi8(p, z));
  __m128i x23 =
      _mm_sub_epi16(_mm_unpacklo_epi8(_mm_unpacklo_epi32(lanes::Load32(src + 2 * s), lanes::Load32(src + 3 * s)), z),
                    _mm_unpackhi_epi8(p, z));
  Forward4x4Passes(x01, x23);
  __m256i dequant;
  const __m256i level =
      QuantRegister(_mm256_set_m128i(x23, x01), levels, signs, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(qm)),
                    _mm256_loadu_si256(reinterpret_cast<const __m256i*>(dqm)), _mm_cvtsi32_si128(dqShift),
                    _mm_cvtsi32_si128(qShift), _mm256_set1_epi32(round), dequant);
  InverseAddPairs(_mm256_castsi256_si128(dequant), _mm256_extracti128_si256(dequant, 1), pred, 4, dst, ds);
  return AnyNonzero(level) ? 1 : 0;
}
void AddDc4x4_avx2(int dc, const uint8_t* pred, int ps, uint8_t* dst, int ds) { AddDc4x4Lanes(dc, pred, ps, dst, ds); }

}  // namespace marvolt
