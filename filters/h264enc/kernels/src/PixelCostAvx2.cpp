// AVX2 members of the SATD kernels: a 256-bit register holds a whole 16-sample row of differences
// (or the rows of four 4x4 predictions), and the butterfly of SatdCore.h runs on both 128-bit
// halves at once. Built with -mavx2 and reached only when the CPU and the system support AVX2.
#include <immintrin.h>

#include <cstddef>
#include <cstring>
#include <utility>

#include "Intra4x4Edge.h"
#include "Members.h"
#include "Lanes32.h"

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
// the search evaluates without storing them). Offsets and strides are pointer-wide: with int ones
// every row's address took a sign extension and an add of its own, about a third of a 16x16 SAD.
// Pin keeps the pointers as they are at the start of a step of rows: otherwise the compiler
// derives each row's address from the first row's with an instruction or two of its own.
struct PlainRows {
  const uint8_t* b;
  __m128i Row(ptrdiff_t offset) const { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + offset)); }
  void Advance(ptrdiff_t n) { b += n; }
  void Pin() { asm("" : "+r"(b)); }
};
struct AveragedRows {
  const uint8_t *b, *c;
  __m128i Row(ptrdiff_t offset) const {
    return _mm_avg_epu8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(b + offset)),
                        _mm_loadu_si128(reinterpret_cast<const __m128i*>(c + offset)));
  }
  void Advance(ptrdiff_t n) { b += n, c += n; }
  void Pin() { asm("" : "+r"(b), "+r"(c)); }
};

// Two 8-sample rows (at two offsets) in one register, as they are or averaged, for the 8-wide
// shapes.
inline __m128i LoadL(const uint8_t* p) { return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)); }
// Eight bytes at each of two places, low and high: one load each (the high one into the upper half).
inline __m128i LoadTwo(const uint8_t* low, const uint8_t* high) {
  return _mm_castpd_si128(_mm_loadh_pd(_mm_castsi128_pd(LoadL(low)), reinterpret_cast<const double*>(high)));
}
struct PlainRows8 {
  const uint8_t* b;
  __m128i Rows(ptrdiff_t first, ptrdiff_t second) const { return LoadTwo(b + first, b + second); }
};
struct AveragedRows8 {
  const uint8_t *b, *c;
  __m128i Rows(ptrdiff_t first, ptrdiff_t second) const {
    return _mm_avg_epu8(LoadTwo(b + first, b + second), LoadTwo(c + first, c + second));
  }
};

// 8 samples wide: rows y and y + 4 share a register, so each 128-bit half transforms one pair
// of 4x4 blocks and a pass covers eight rows. The height is a constant and the passes unrolled:
// the loop's counter and pointer steps were a tenth of these hot calls.
template <int Height, typename Rows>
int Satd8Wide(const uint8_t* a, ptrdiff_t strideA, const Rows& rows, ptrdiff_t strideB) {
  __m256i acc = _mm256_setzero_si256();
#pragma GCC unroll 2
  for (int y = 0; y < Height; y += 8) {
    __m256i r[4];
    // Unrolled, so that the rows stay in registers (the loop kept them on the stack).
#pragma GCC unroll 4
    for (int k = 0; k < 4; ++k) {
      const uint8_t* pa = a + (y + k) * strideA;
      const ptrdiff_t o = (y + k) * strideB;
      const __m128i va = LoadTwo(pa, pa + 4 * strideA);
      r[k] = _mm256_sub_epi16(_mm256_cvtepu8_epi16(va), _mm256_cvtepu8_epi16(rows.Rows(o, o + 4 * strideB)));
      asm("" : "+x"(r[k]));  // as in DiffRow below
    }
    acc = _mm256_add_epi16(acc, HalfSatdOfRows(r[0], r[1], r[2], r[3]));
  }
  const __m256i w = Widen32(acc);
  __m128i v = _mm_add_epi32(_mm256_castsi256_si128(w), _mm256_extracti128_si256(w, 1));
  v = _mm_add_epi32(v, _mm_srli_si128(v, 8));
  v = _mm_add_epi32(v, _mm_srli_si128(v, 4));
  return _mm_cvtsi128_si32(v);
}

// One 16-sample row of differences a - row, widened to 16 bits.
// The empty asm keeps the difference as one value: otherwise the compiler folds the subtraction
// into the butterfly's sums and differences and spends about a sixth more adds on them.
inline __m256i DiffRow(const uint8_t* a, __m128i row) {
  __m256i d = _mm256_sub_epi16(_mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a))),
                               _mm256_cvtepu8_epi16(row));
  asm("" : "+x"(d));
  return d;
}

// Lanes of at most 4080 per group of four rows: four groups still fit 16 bits. Unrolled whole, as
// the 8-wide member is.
template <int Height, typename Rows>
int Satd16Wide(const uint8_t* a, Rows rows, ptrdiff_t strideB) {
  __m256i acc = _mm256_setzero_si256();
  const ptrdiff_t strideB3 = 3 * strideB;
  ptrdiff_t strideB4 = 4 * strideB;
  asm("" : "+r"(strideB4));  // a step is one add per pointer
#pragma GCC unroll 4
  for (int y = 0; y < Height; y += 4, a += 64, rows.Advance(strideB4)) {
    rows.Pin();
    acc = _mm256_add_epi16(acc,
                           HalfSatdOfRows(DiffRow(a, rows.Row(0)), DiffRow(a + 16, rows.Row(strideB)),
                                          DiffRow(a + 32, rows.Row(2 * strideB)), DiffRow(a + 48, rows.Row(strideB3))));
  }
  const __m256i w = Widen32(acc);
  __m128i v = _mm_add_epi32(_mm256_castsi256_si128(w), _mm256_extracti128_si256(w, 1));
  v = _mm_add_epi32(v, _mm_srli_si128(v, 8));
  v = _mm_add_epi32(v, _mm_srli_si128(v, 4));
  return _mm_cvtsi128_si32(v);
}

using lanes::Load32;
inline __m128i LoadU(const uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }

}  // namespace

// Two rows per psadbw: the block's rows are contiguous in its 16-stride buffer. Unrolled whole,
// as the SSE2 members are.
template <int H, typename Rows>
int Sad16(const uint8_t* blk, Rows rows, ptrdiff_t rs) {
  __m256i acc = _mm256_setzero_si256();
  const ptrdiff_t rs3 = 3 * rs;
  ptrdiff_t rs4 = 4 * rs;
  asm("" : "+r"(rs4));  // a step is one add per pointer
  // The block's two rows second: its load becomes the instruction's memory operand.
  auto sad = [](const uint8_t* twoRows, __m128i first, __m128i second) {
    return _mm256_sad_epu8(_mm256_set_m128i(second, first),
                           _mm256_loadu_si256(reinterpret_cast<const __m256i*>(twoRows)));
  };
  // Four rows per step, all at one address plus a stride multiple.
#pragma GCC unroll 4
  for (int y = 0; y < H; y += 4, blk += 64, rows.Advance(rs4)) {
    rows.Pin();
    acc = _mm256_add_epi64(
        acc, _mm256_add_epi64(sad(blk, rows.Row(0), rows.Row(rs)), sad(blk + 32, rows.Row(2 * rs), rows.Row(rs3))));
  }
  const __m128i v = _mm_add_epi64(_mm256_castsi256_si128(acc), _mm256_extracti128_si256(acc, 1));
  return _mm_cvtsi128_si32(_mm_add_epi64(v, _mm_srli_si128(v, 8)));
}

int Sad16x16_avx2(const uint8_t* blk, const uint8_t* ref, int rs) { return Sad16<16>(blk, PlainRows{ref}, rs); }
int Sad16x8_avx2(const uint8_t* blk, const uint8_t* ref, int rs) { return Sad16<8>(blk, PlainRows{ref}, rs); }
int Satd16x16_avx2(const uint8_t* blk, const uint8_t* ref, int rs) { return Satd16Wide<16>(blk, PlainRows{ref}, rs); }
int Satd16x8_avx2(const uint8_t* blk, const uint8_t* ref, int rs) { return Satd16Wide<8>(blk, PlainRows{ref}, rs); }
int Satd8x16_avx2(const uint8_t* blk, const uint8_t* ref, int rs) {
  return Satd8Wide<16>(blk, 16, PlainRows8{ref}, rs);
}
int Satd8x8_avx2(const uint8_t* blk, const uint8_t* ref, int rs) { return Satd8Wide<8>(blk, 16, PlainRows8{ref}, rs); }
int Satd8x8Packed_avx2(const uint8_t* blk, const uint8_t* ref, int rs) {
  return Satd8Wide<8>(blk, 8, PlainRows8{ref}, rs);
}
int SatdOfAverage8x16_avx2(const uint8_t* blk, const uint8_t* a, const uint8_t* b, int s) {
  return Satd8Wide<16>(blk, 16, AveragedRows8{a, b}, s);
}
int SatdOfAverage8x8_avx2(const uint8_t* blk, const uint8_t* a, const uint8_t* b, int s) {
  return Satd8Wide<8>(blk, 16, AveragedRows8{a, b}, s);
}
int SadOfAverage16x16_avx2(const uint8_t* blk, const uint8_t* a, const uint8_t* b, int s) {
  return Sad16<16>(blk, AveragedRows{a, b}, s);
}
int SadOfAverage16x8_avx2(const uint8_t* blk, const uint8_t* a, const uint8_t* b, int s) {
  return Sad16<8>(blk, AveragedRows{a, b}, s);
}
int SatdOfAverage16x16_avx2(const uint8_t* blk, const uint8_t* a, const uint8_t* b, int s) {
  return Satd16Wide<16>(blk, AveragedRows{a, b}, s);
}
int SatdOfAverage16x8_avx2(const uint8_t* blk, const uint8_t* a, const uint8_t* b, int s) {
  return Satd16Wide<8>(blk, AveragedRows{a, b}, s);
}

namespace {

// A 4x4 block against four predictions per pass: each 128-bit half works as the SSSE3 member's
// pair (first prediction's rows in the low four lanes, the second's in the high four).
struct Block4x4Passes {
  __m256i s01, s23;
  Block4x4Passes(const uint8_t* blk, int stride) {
    const __m128i s = _mm_unpacklo_epi64(_mm_unpacklo_epi32(Load32(blk), Load32(blk + stride)),
                                         _mm_unpacklo_epi32(Load32(blk + 2 * stride), Load32(blk + 3 * stride)));
    const __m256i s2 = _mm256_broadcastsi128_si256(s);
    s01 = _mm256_unpacklo_epi32(s2, s2);
    s23 = _mm256_unpackhi_epi32(s2, s2);
  }
  // The SATD of the predictions p0 | p2 (lo, by halves) and p1 | p3 (hi) into costs[0..n), n <= 4.
  void Satd(__m256i lo, __m256i hi, int* costs, int n) const {
    const __m256i sign = _mm256_set1_epi16(static_cast<short>(0xFF01));
    auto diffLo = [&](__m256i a, __m256i b) { return _mm256_maddubs_epi16(_mm256_unpacklo_epi8(a, b), sign); };
    auto diffHi = [&](__m256i a, __m256i b) { return _mm256_maddubs_epi16(_mm256_unpackhi_epi8(a, b), sign); };
    const __m256i p01 = _mm256_unpacklo_epi32(lo, hi), p23 = _mm256_unpackhi_epi32(lo, hi);
    const __m256i v = Widen32(HalfSatdOfRows(diffLo(s01, p01), diffHi(s01, p01), diffLo(s23, p23), diffHi(s23, p23)));
    const __m256i pairs = _mm256_hadd_epi32(v, v);  // per half: first, second, first, second
    const __m128i got = _mm256_castsi256_si128(_mm256_permute4x64_epi64(pairs, 0x08));
    if (n == 4) {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(costs), got);
      return;
    }
    // Element by element: a loop over n becomes a byte copy.
    costs[0] = _mm_cvtsi128_si32(got);
    if (n > 1) costs[1] = _mm_extract_epi32(got, 1);
    if (n > 2) costs[2] = _mm_extract_epi32(got, 2);
  }
};

}  // namespace

void Satd4x4Batch_avx2(const uint8_t* blk, int stride, const uint8_t* preds, int count, int* costs) {
  const Block4x4Passes block(blk, stride);
  for (int k = 0; k < count; k += 4) {
    // Missing predictions of the last pass repeat the last one; their totals are not stored.
    const uint8_t* p[4];
    for (int j = 0; j < 4; ++j) p[j] = preds + 16 * (k + j < count ? k + j : count - 1);
    block.Satd(_mm256_set_m128i(LoadU(p[2]), LoadU(p[0])), _mm256_set_m128i(LoadU(p[3]), LoadU(p[1])), costs + k,
               count - k < 4 ? count - k : 4);
  }
}

namespace {

// The intra 4x4 candidates of each neighbours value as passes of four: per pass, the shuffles of
// V, tap3 and tap2 for its two registers, the low one holding candidates 4 p and 4 p + 2 in its
// halves and the high one 4 p + 1 and 4 p + 3 (as Block4x4Passes pairs them); a half past the
// last candidate predicts zeros, never stored. The DC candidate reads V[15].
struct Intra4x4Plans {
  alignas(32) int8_t m[8][3][2][3][32];  // [neighbours][pass][register][kind]
  unsigned requested[8];                 // the slots of the candidates, a bit each
  int dcSlot[8];
};
constexpr Intra4x4Plans MakeIntra4x4Plans() {
  Intra4x4Plans t{};
  for (int n = 0; n < 8; ++n) {
    const Intra4x4Candidates c = Intra4x4CandidatesOf(n);
    for (int k = 0; k < c.count; ++k) {
      t.requested[n] |= 1u << c.slots[k];
      if ((kDcSlots >> c.slots[k]) & 1) t.dcSlot[n] = c.slots[k];
    }
    for (int pass = 0; pass < 3; ++pass)
      for (int reg = 0; reg < 2; ++reg)
        for (int half = 0; half < 2; ++half) {
          const int k = 4 * pass + reg + 2 * half;
          for (int kind = 0; kind < 3; ++kind)
            for (int p = 0; p < 16; ++p)
              t.m[n][pass][reg][kind][16 * half + p] = k < c.count ? kMasks.m[c.slots[k]][kind][p] : -1;
        }
  }
  return t;
}
constexpr Intra4x4Plans kIntra4x4Plans = MakeIntra4x4Plans();

}  // namespace

// The batched intra 4x4 prediction of Intra4x4Edge.h two candidates at a time, one per 128-bit
// half, with the shuffles of each pass laid out beforehand, costed in registers: the predictions
// are stored only for the caller's coding of the chosen one. The DC candidate is a shuffle as
// well, of its value placed in V[15].
void Intra4x4Costs_avx2(const uint8_t* blk, int stride, const uint8_t* src, int srcStride, int neighbours,
                        uint8_t* preds, int* costs) {
  const int n = neighbours & 7, count = kIntra4x4Candidates.of[n].count;
  const Edge4x4 edge(src, srcStride, kIntra4x4Plans.requested[n]);
  const __m128i e = _mm_insert_epi8(edge.e, edge.Dc(kIntra4x4Plans.dcSlot[n]), 15);
  const __m256i v = _mm256_broadcastsi128_si256(e), tap3 = _mm256_broadcastsi128_si256(edge.tap3),
                tap2 = _mm256_broadcastsi128_si256(edge.tap2);
  auto predict = [&](const int8_t(*m)[32]) {
    auto mask = [](const int8_t* p) { return _mm256_load_si256(reinterpret_cast<const __m256i*>(p)); };
    return _mm256_or_si256(
        _mm256_or_si256(_mm256_shuffle_epi8(v, mask(m[kRaw])), _mm256_shuffle_epi8(tap3, mask(m[kTap3]))),
        _mm256_shuffle_epi8(tap2, mask(m[kTap2])));
  };
  auto store = [](uint8_t* to, __m128i p) { _mm_storeu_si128(reinterpret_cast<__m128i*>(to), p); };
  const Block4x4Passes block(blk, stride);
  // The whole passes store all four without a test; a last pass of one to three tests its stores
  // (the same outcome at every call with the same neighbours).
  int pass = 0, k = 0;
  for (; k + 4 <= count; ++pass, k += 4) {
    const __m256i lo = predict(kIntra4x4Plans.m[n][pass][0]), hi = predict(kIntra4x4Plans.m[n][pass][1]);
    uint8_t* p = preds + 16 * k;
    store(p, _mm256_castsi256_si128(lo));
    store(p + 16, _mm256_castsi256_si128(hi));
    store(p + 32, _mm256_extracti128_si256(lo, 1));
    store(p + 48, _mm256_extracti128_si256(hi, 1));
    block.Satd(lo, hi, costs + k, 4);
  }
  if (k < count) {
    const __m256i lo = predict(kIntra4x4Plans.m[n][pass][0]), hi = predict(kIntra4x4Plans.m[n][pass][1]);
    const int left = count - k;
    uint8_t* p = preds + 16 * k;
    store(p, _mm256_castsi256_si128(lo));
    if (left > 1) store(p + 16, _mm256_castsi256_si128(hi));
    if (left > 2) store(p + 32, _mm256_extracti128_si256(lo, 1));
    block.Satd(lo, hi, costs + k, left);
  }
}

// The SATD of the block against the vertical, horizontal and DC predictions from one Hadamard
// transform of the block, exact by linearity: each of those predictions has a transform that is
// zero but in the first row (vertical: 4 h(top) per block), the first column (horizontal:
// 4 h(left)) or the first coefficient (DC: 16 dc) of every 4x4 block. So twice its SATD is
// sum |S| + sum over those coefficients of (|S - P| - |S|), with S the block's own transform: the
// first row of S is h of the block's column sums, the first column h of its row sums. Every total
// of a 4x4 transform is even (its coefficients share one parity), so halving stays exact.
namespace {

// h of every group of four 16-bit lanes, as [sum, + - + -, + + - -, + - - +].
inline __m256i GroupHadamard(__m256i x) {
  const __m256i swapPairs = _mm256_setr_epi8(2, 3, 0, 1, 6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13, 2, 3, 0, 1, 6, 7, 4,
                                             5, 10, 11, 8, 9, 14, 15, 12, 13);
  const __m256i p =
      _mm256_add_epi16(_mm256_sign_epi16(x, _mm256_setr_epi16(1, -1, 1, -1, 1, -1, 1, -1, 1, -1, 1, -1, 1, -1, 1, -1)),
                       _mm256_shuffle_epi8(x, swapPairs));
  return _mm256_add_epi16(
      _mm256_sign_epi16(p, _mm256_setr_epi16(1, 1, -1, -1, 1, 1, -1, -1, 1, 1, -1, -1, 1, 1, -1, -1)),
      _mm256_shuffle_epi32(p, _MM_SHUFFLE(2, 3, 0, 1)));
}

inline int SumLanes16(__m256i v) {
  const __m256i w = Widen32(v);
  __m128i s = _mm_add_epi32(_mm256_castsi256_si128(w), _mm256_extracti128_si256(w, 1));
  s = _mm_add_epi32(s, _mm_srli_si128(s, 8));
  return _mm_cvtsi128_si32(_mm_add_epi32(s, _mm_srli_si128(s, 4)));
}
inline int SumLanes32(__m256i w) {
  __m128i s = _mm_add_epi32(_mm256_castsi256_si128(w), _mm256_extracti128_si256(w, 1));
  s = _mm_add_epi32(s, _mm_srli_si128(s, 8));
  return _mm_cvtsi128_si32(_mm_add_epi32(s, _mm_srli_si128(s, 4)));
}

// |s - p| - |s|, the change of a coefficient's share when the prediction's p is taken off it.
inline __m256i Change16(__m256i s, __m256i p) {
  return _mm256_sub_epi16(_mm256_abs_epi16(_mm256_sub_epi16(s, p)), _mm256_abs_epi16(s));
}
inline __m256i Change32(__m256i s, __m256i p) {
  return _mm256_sub_epi32(_mm256_abs_epi32(_mm256_sub_epi32(s, p)), _mm256_abs_epi32(s));
}

}  // namespace

namespace {
// The sixteen samples of a column, top first (one insert each: the index must be a constant).
template <int... Y>
__m128i LeftColumn(const uint8_t* l, ptrdiff_t s, std::integer_sequence<int, Y...>) {
  __m128i v = _mm_setzero_si128();
  ((v = _mm_insert_epi8(v, l[Y * s], Y)), ...);
  return v;
}
}  // namespace

void Intra16x16Costs_avx2(const uint8_t* blk, const uint8_t* src, int stride, const int* slots, int count, int* costs) {
  __m256i half = _mm256_setzero_si256();  // lanes of sum |S| / 2
  __m256i firstRow[4];                    // per band of four rows: h of the column sums
  __m256i firstColumn[4];                 // per band: h of the row sums (see below)
  // The small loops of this member are unrolled: their counters cost about as much as their work.
#pragma GCC unroll 4
  for (int b = 0; b < 4; ++b) {
    const uint8_t* r = blk + 64 * b;
    const __m256i r0 = _mm256_cvtepu8_epi16(LoadU(r)), r1 = _mm256_cvtepu8_epi16(LoadU(r + 16));
    const __m256i r2 = _mm256_cvtepu8_epi16(LoadU(r + 32)), r3 = _mm256_cvtepu8_epi16(LoadU(r + 48));
    half = _mm256_add_epi16(half, HalfSatdOfRows(r0, r1, r2, r3));
    const __m256i s01 = _mm256_add_epi16(r0, r1), d01 = _mm256_sub_epi16(r0, r1);
    const __m256i s23 = _mm256_add_epi16(r2, r3), d23 = _mm256_sub_epi16(r2, r3);
    const __m256i v0 = _mm256_add_epi16(s01, s23), v1 = _mm256_sub_epi16(s01, s23);
    const __m256i v2 = _mm256_sub_epi16(d01, d23), v3 = _mm256_add_epi16(d01, d23);
    firstRow[b] = GroupHadamard(v0);
    // Sums of each group of four lanes of v0..v3 (at most 4080 in size: 16 bits hold them): per
    // 128-bit half [v0 of its two blocks, v1 of them, v2 .., v3 ..].
    firstColumn[b] = _mm256_hadd_epi16(_mm256_hadd_epi16(v0, v1), _mm256_hadd_epi16(v2, v3));
  }
  const int base = SumLanes16(half);
  auto topSum = [&] {
    const __m128i s = _mm_sad_epu8(LoadU(src - stride), _mm_setzero_si128());
    return _mm_cvtsi128_si32(s) + _mm_extract_epi16(s, 4);
  };
  // The left column as sixteen bytes, read once for the horizontal and DC candidates.
  bool needLeft = false;
  for (int k = 0; k < count; ++k) needLeft |= slots[k] == 1 || slots[k] == 2 || slots[k] == 4;
  const __m128i left =
      needLeft ? LeftColumn(src - 1, stride, std::make_integer_sequence<int, 16>()) : _mm_setzero_si128();
  auto leftSum = [&] {
    const __m128i s = _mm_sad_epu8(left, _mm_setzero_si128());
    return _mm_cvtsi128_si32(s) + _mm_extract_epi16(s, 4);
  };
  auto dcCost = [&](int dc) {
    const __m256i d = _mm256_setr_epi16(static_cast<short>(16 * dc), 0, 0, 0, static_cast<short>(16 * dc), 0, 0, 0,
                                        static_cast<short>(16 * dc), 0, 0, 0, static_cast<short>(16 * dc), 0, 0, 0);
    __m256i change = _mm256_setzero_si256();
#pragma GCC unroll 4
    for (int b = 0; b < 4; ++b) change = _mm256_add_epi16(change, Change16(firstRow[b], d));
    return base + SumLanes16(change) / 2;
  };
  // Tests rather than a switch: a jump table's one indirect branch sees the slots in turn and
  // mispredicts where each test's own branch does not.
  for (int k = 0; k < count; ++k) {
    const int slot = slots[k];
    if (slot == 0) {
      const __m256i top = _mm256_slli_epi16(GroupHadamard(_mm256_cvtepu8_epi16(LoadU(src - stride))), 2);
      __m256i change = _mm256_setzero_si256();
#pragma GCC unroll 4
      for (int b = 0; b < 4; ++b) change = _mm256_add_epi16(change, Change16(firstRow[b], top));
      costs[k] = base + SumLanes16(change) / 2;
    } else if (slot == 1) {
      // 4 h of each band's four left samples: per band b lanes 4 b .. 4 b + 3 hold [h0, h3, h1,
      // h2] (GroupHadamard's order), spread below to the lanes of firstColumn, [h0, h0, h1, h1,
      // h2, h2, h3, h3] in both halves. Each change is at most 4080 in size: four fit 16 bits.
      const __m256i h = _mm256_slli_epi16(GroupHadamard(_mm256_cvtepu8_epi16(left)), 2);
      const __m256i spread = _mm256_setr_epi8(0, 1, 0, 1, 4, 5, 4, 5, 6, 7, 6, 7, 2, 3, 2, 3, 0, 1, 0, 1, 4, 5, 4, 5, 6,
                                              7, 6, 7, 2, 3, 2, 3);
      __m256i change = _mm256_setzero_si256();
#pragma GCC unroll 4
      for (int b = 0; b < 4; ++b) {
        const __m256i band = _mm256_permutevar8x32_epi32(
            h, _mm256_setr_epi32(2 * b, 2 * b + 1, 2 * b, 2 * b + 1, 2 * b, 2 * b + 1, 2 * b, 2 * b + 1));
        change = _mm256_add_epi16(change, Change16(firstColumn[b], _mm256_shuffle_epi8(band, spread)));
      }
      costs[k] = base + SumLanes16(change) / 2;
    } else if (slot == 2 || slot >= 4) {  // the DC forms
      costs[k] = dcCost(slot == 2   ? (topSum() + leftSum() + 16) >> 5
                        : slot == 4 ? (leftSum() + 8) >> 4
                        : slot == 5 ? (topSum() + 8) >> 4
                                    : 128);
    } else {
      alignas(32) uint8_t pred[256];
      kIntra16x16_sse2[slot](pred, src, stride);
      costs[k] = Satd16x16_avx2(blk, pred, 16);
    }
  }
}

// The chroma 8x8 counterpart: DC (a value per 4x4 block), horizontal and vertical from one
// transform of the block, as above; rows y and y + 4 share a register, so the low 128-bit half
// holds the upper two 4x4 blocks and the high half the lower two.
void IntraChromaCosts_avx2(const uint8_t* blk, const uint8_t* src, int stride, int avail, const int* modes, int count,
                           int* costs) {
  __m256i r[4];
#pragma GCC unroll 4
  for (int k = 0; k < 4; ++k)
    r[k] = _mm256_cvtepu8_epi16(_mm_unpacklo_epi64(LoadL(blk + 8 * k), LoadL(blk + 8 * k + 32)));
  const int base = SumLanes16(HalfSatdOfRows(r[0], r[1], r[2], r[3]));
  const __m256i s01 = _mm256_add_epi16(r[0], r[1]), d01 = _mm256_sub_epi16(r[0], r[1]);
  const __m256i s23 = _mm256_add_epi16(r[2], r[3]), d23 = _mm256_sub_epi16(r[2], r[3]);
  const __m256i v0 = _mm256_add_epi16(s01, s23), v1 = _mm256_sub_epi16(s01, s23);
  const __m256i v2 = _mm256_sub_epi16(d01, d23), v3 = _mm256_add_epi16(d01, d23);
  const __m256i firstRow = GroupHadamard(v0);
  const __m256i ones = _mm256_set1_epi16(1);
  const __m256i firstColumn01 = _mm256_hadd_epi32(_mm256_madd_epi16(v0, ones), _mm256_madd_epi16(v1, ones));
  const __m256i firstColumn23 = _mm256_hadd_epi32(_mm256_madd_epi16(v2, ones), _mm256_madd_epi16(v3, ones));
  // Tests rather than a switch, as in the 16x16 member.
  for (int k = 0; k < count; ++k) {
    const int mode = modes[k];
    if (mode == 0) {
      alignas(16) uint8_t pred[64];
      kIntraChroma_sse2[0](pred, src, stride, avail);
      const auto dc = [&](int at) { return static_cast<short>(16 * pred[at]); };
      const __m256i d = _mm256_setr_epi16(dc(0), 0, 0, 0, dc(4), 0, 0, 0, dc(32), 0, 0, 0, dc(36), 0, 0, 0);
      costs[k] = base + SumLanes16(Change16(firstRow, d)) / 2;
    } else if (mode == 1) {
      int h[2][4];
      for (int half = 0; half < 2; ++half) {
        const uint8_t* l = src + 4 * half * stride - 1;
        const int l0 = l[0], l1 = l[stride], l2 = l[2 * stride], l3 = l[3 * stride];
        h[half][0] = 4 * (l0 + l1 + l2 + l3);
        h[half][1] = 4 * (l0 + l1 - l2 - l3);
        h[half][2] = 4 * (l0 - l1 - l2 + l3);
        h[half][3] = 4 * (l0 - l1 + l2 - l3);
      }
      const __m256i p01 = _mm256_setr_epi32(h[0][0], h[0][0], h[0][1], h[0][1], h[1][0], h[1][0], h[1][1], h[1][1]);
      const __m256i p23 = _mm256_setr_epi32(h[0][2], h[0][2], h[0][3], h[0][3], h[1][2], h[1][2], h[1][3], h[1][3]);
      costs[k] = base + SumLanes32(_mm256_add_epi32(Change32(firstColumn01, p01), Change32(firstColumn23, p23))) / 2;
    } else if (mode == 2) {
      const __m128i top = LoadL(src - stride);
      const __m256i t = _mm256_slli_epi16(GroupHadamard(_mm256_cvtepu8_epi16(_mm_unpacklo_epi64(top, top))), 2);
      costs[k] = base + SumLanes16(Change16(firstRow, t)) / 2;
    } else {
      alignas(16) uint8_t pred[64];
      kIntraChroma_sse2[mode](pred, src, stride, avail);
      costs[k] = Satd8x8Packed_avx2(blk, pred, 8);
    }
  }
}

// Chroma motion compensation of an 8-wide block four rows at a time: each 128-bit half weighs one
// output row's two source rows of sample pairs with the SSSE3 member's arithmetic, and the four
// rows (contiguous in the 8-stride destination) go out in one store. Other shapes are the SSSE3
// member's. Each source row is read at exactly its nine samples.
void ChromaMc_avx2(uint8_t* dst, const uint8_t* src, int stride, int fx, int fy, int w, int h) {
  if (w != 8 || (h & 3) != 0) {
    ChromaMc_ssse3(dst, src, stride, fx, fy, w, h);
    return;
  }
  const int wa = (8 - fx) * (8 - fy), wb = fx * (8 - fy), wc = (8 - fx) * fy, wd = fx * fy;
  const __m256i top = _mm256_set1_epi16(static_cast<short>(wa | (wb << 8)));
  const __m256i bottom = _mm256_set1_epi16(static_cast<short>(wc | (wd << 8)));
  const __m256i round = _mm256_set1_epi16(32);
  const ptrdiff_t s = stride;
  auto pairs = [](const uint8_t* p) { return _mm_unpacklo_epi8(LoadL(p), LoadL(p + 1)); };
  // Two output rows from the pairs of three source rows a, b, c: (a, b) in the low half, (b, c) high.
  auto twoRows = [&](__m128i a, __m128i b, __m128i c) {
    const __m256i sum = _mm256_add_epi16(_mm256_maddubs_epi16(_mm256_set_m128i(b, a), top),
                                         _mm256_maddubs_epi16(_mm256_set_m128i(c, b), bottom));
    return _mm256_srli_epi16(_mm256_add_epi16(sum, round), 6);
  };
  __m128i upper = pairs(src);
  for (int y = 0; y < h; y += 4, dst += 32, src += 4 * s) {
    const __m128i p1 = pairs(src + s), p2 = pairs(src + 2 * s), p3 = pairs(src + 3 * s), p4 = pairs(src + 4 * s);
    // Per half: rows y and y + 2 (low), y + 1 and y + 3 (high); the permute puts them in order.
    const __m256i packed = _mm256_packus_epi16(twoRows(upper, p1, p2), twoRows(p2, p3, p4));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst), _mm256_permute4x64_epi64(packed, 0xD8));
    upper = p4;
  }
}

int64_t PlaneSad_avx2(const uint8_t* a, const uint8_t* b, size_t n) {
  auto sad = [&](size_t at) {
    return _mm256_sad_epu8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + at)),
                           _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + at)));
  };
  __m256i acc = _mm256_setzero_si256();
  size_t k = 0;
  // 128 bytes per step: the loop's own instructions were three of every seven.
  for (; k + 128 <= n; k += 128)
    acc = _mm256_add_epi64(
        acc, _mm256_add_epi64(_mm256_add_epi64(sad(k), sad(k + 32)), _mm256_add_epi64(sad(k + 64), sad(k + 96))));
  for (; k + 32 <= n; k += 32) acc = _mm256_add_epi64(acc, sad(k));
  int64_t lanes[4];
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(lanes), acc);
  int64_t sum = lanes[0] + lanes[1] + lanes[2] + lanes[3];
  for (; k < n; ++k) sum += a[k] > b[k] ? a[k] - b[k] : b[k] - a[k];
  return sum;
}

}  // namespace marvolt
