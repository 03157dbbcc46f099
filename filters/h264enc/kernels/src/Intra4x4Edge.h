// The batched intra 4x4 prediction shared by the SSSE3 predictor and the AVX2 predict-and-cost
// member: the block's neighbours gathered once into one register, the three-tap and two-tap
// filtered edges formed for all positions at once, and each directional mode a byte shuffle of
// those three vectors (8.3.1.2.x). Each file that includes it compiles its own copy with its own
// instruction set (SSSE3 at least: the shuffles).
#pragma once

#include <immintrin.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>

#include "Lanes32.h"

namespace marvolt {
namespace {

// Edge vector V: V[j] = e[j - 1] for the edge e of the portable members (e[0..3] = left column
// bottom to top, e[4] the corner, e[5..12] the top row and top-right), with V[0] = e[0] and
// V[14] = e[12] repeated, so that the three-tap filter at both ends gives the rounded
// (a + 3 b + 2) >> 2 that the modes use there. No mode reads a filter at V[14], so V[15] is free:
// it holds e[12] too, or the value of the one DC slot of a member that shuffles DC as well.
enum Kind { kRaw, kTap3, kTap2 };
struct Pick {
  int kind, e;  // a raw edge sample, or the filter centred on (tap3) or starting at (tap2) e[e]
};

constexpr Pick Select(int slot, int x, int y) {
  switch (slot) {
    case 0:  // vertical
      return {kRaw, 5 + x};
    case 1:  // horizontal
      return {kRaw, 3 - y};
    case 3:
    case 12:  // diagonal down left; the last sample is the end filter of e[11], e[12]
      return {kTap3, 6 + x + y};
    case 4:  // diagonal down right
      return {kTap3, 4 + x - y};
    case 5: {  // vertical right
      const int z = 2 * x - y, i = 4 + x - (y >> 1);
      if (z >= 0) return (z & 1) ? Pick{kTap3, i} : Pick{kTap2, i};
      return z == -1 ? Pick{kTap3, 4} : Pick{kTap3, 5 - y};
    }
    case 6: {  // horizontal down
      const int z = 2 * y - x, i = 4 - y + (x >> 1);
      if (z >= 0) return (z & 1) ? Pick{kTap3, i} : Pick{kTap2, i - 1};
      return z == -1 ? Pick{kTap3, 4} : Pick{kTap3, 3 + x};
    }
    case 7:
    case 13: {  // vertical left
      const int i = 5 + x + (y >> 1);
      return (y & 1) ? Pick{kTap3, i + 1} : Pick{kTap2, i};
    }
    case 8: {  // horizontal up, on the left column read upwards
      const int z = x + 2 * y, k = y + (x >> 1);
      if (z > 5) return {kRaw, 0};
      if (z == 5) return {kTap3, 0};  // (L2 + 3 L3 + 2) >> 2
      return (z & 1) ? Pick{kTap3, 2 - k} : Pick{kTap2, 2 - k};
    }
    default:
      return {kRaw, 14};  // the DC slots: V[15], where a member that shuffles them puts their value
  }
}

struct Masks {
  alignas(16) int8_t m[14][3][16];  // per slot: shuffles of V, the tap3 and the tap2 vector
};
constexpr Masks MakeMasks() {
  Masks t{};
  for (int slot = 0; slot < 14; ++slot)
    for (int p = 0; p < 16; ++p) {
      const Pick pick = Select(slot, p & 3, p >> 2);
      for (int k = 0; k < 3; ++k)
        t.m[slot][k][p] = pick.e >= 0 && pick.kind == k ? static_cast<int8_t>(pick.e + 1) : -1;
    }
  return t;
}
constexpr Masks kMasks = MakeMasks();

constexpr unsigned SlotBits(std::initializer_list<int> slots) {
  unsigned bits = 0;
  for (int s : slots) bits |= 1u << s;
  return bits;
}

inline __m128i Mask(int slot, int k) { return _mm_load_si128(reinterpret_cast<const __m128i*>(kMasks.m[slot][k])); }

// The prediction of a directional slot from V, its three-tap and its two-tap vector (or of a DC
// slot, when V[15] holds its value).
inline __m128i Predict(__m128i e, __m128i tap3, __m128i tap2, int slot) {
  return _mm_or_si128(_mm_or_si128(_mm_shuffle_epi8(e, Mask(slot, kRaw)), _mm_shuffle_epi8(tap3, Mask(slot, kTap3))),
                      _mm_shuffle_epi8(tap2, Mask(slot, kTap2)));
}

// Slot sets as bit masks: those reading the top row, the left column, the corner, the top right;
// the DC slots.
constexpr unsigned kTopSlots = SlotBits({0, 2, 3, 4, 5, 6, 7, 10, 12, 13}),
                   kLeftSlots = SlotBits({1, 2, 4, 5, 6, 8, 9});
constexpr unsigned kCornerSlots = SlotBits({4, 5, 6}), kTopRightSlots = SlotBits({3, 7});
constexpr unsigned kDcSlots = SlotBits({2, 9, 10, 11});

// The edge of one block for the slots in `requested` (a bit per slot): V as above, reading only the
// neighbours some requested mode uses (at picture edges the others do not exist), and the filtered
// vectors.
// The shuffles that complete V once its samples are in place: V[0] from V[1], V[14] and V[15] from
// V[13], and, without the top right, V[10..13] from V[9].
struct EdgeFills {
  alignas(16) int8_t withTopRight[16], withoutTopRight[16];
};
inline constexpr EdgeFills kEdgeFills = {{1, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 13, 13},
                                         {1, 1, 2, 3, 4, 5, 6, 7, 8, 9, 9, 9, 9, 9, 9, 9}};

// Per DC slot, the bytes of V it sums, the rounding and the shift (slot 11, without neighbours,
// sums nothing and gives 128).
struct DcForm {
  alignas(16) uint8_t mask[16];
  int add, shift;
};
struct DcForms {
  DcForm of[12];
};
constexpr DcForms MakeDcForms() {
  DcForms t{};
  for (int s : {2, 9, 10, 11}) {
    DcForm& f = t.of[s];
    for (int j = 1; j <= 4; ++j) {
      if (s == 2 || s == 9) f.mask[j] = 0xFF;
      if (s == 2 || s == 10) f.mask[j + 5] = 0xFF;
    }
    f.add = s == 2 ? 4 : (s == 11 ? 128 : 2);
    f.shift = s == 2 ? 3 : (s == 11 ? 0 : 2);
  }
  return t;
}
inline constexpr DcForms kDcForms = MakeDcForms();

struct Edge4x4 {
  __m128i e, tap3, tap2;
  // V is assembled in a register (byte stores and a load of all sixteen stalled the load until the
  // stores had retired).
  Edge4x4(const uint8_t* src, int stride, unsigned requested) {
    const ptrdiff_t s = stride;
    // V[1..5]: the left column bottom to top, then the corner, as one 64-bit value.
    uint64_t leftCorner = 0;
    if (requested & kLeftSlots)
      leftCorner = static_cast<uint64_t>(src[3 * s - 1]) | static_cast<uint64_t>(src[2 * s - 1]) << 8 |
                   static_cast<uint64_t>(src[s - 1]) << 16 | static_cast<uint64_t>(src[-1]) << 24;
    if (requested & kCornerSlots) leftCorner |= static_cast<uint64_t>(src[-s - 1]) << 32;
    __m128i x = _mm_slli_si128(_mm_cvtsi64_si128(static_cast<long long>(leftCorner)), 1);
    const bool topRight = (requested & kTopSlots) && (requested & kTopRightSlots);
    if (requested & kTopSlots) {
      x = _mm_or_si128(x, _mm_slli_si128(lanes::Load32(src - s), 6));
      if (topRight) x = _mm_or_si128(x, _mm_slli_si128(lanes::Load32(src - s + 4), 10));
    }
    e = _mm_shuffle_epi8(x, _mm_load_si128(reinterpret_cast<const __m128i*>(topRight ? kEdgeFills.withTopRight
                                                                                     : kEdgeFills.withoutTopRight)));
    const __m128i prev = _mm_slli_si128(e, 1), next = _mm_srli_si128(e, 1);
    // (a + 2 b + c + 2) >> 2 = avg(floor((a + c) / 2), b), exactly; avg rounds up.
    const __m128i floorAc =
        _mm_sub_epi8(_mm_avg_epu8(prev, next), _mm_and_si128(_mm_xor_si128(prev, next), _mm_set1_epi8(1)));
    tap3 = _mm_avg_epu8(floorAc, e);
    tap2 = _mm_avg_epu8(e, next);
  }
  // The value of DC slot s (2, 9, 10 or 11): the samples it averages (V[1..4] the left column,
  // V[6..9] the top row) summed by one sum of absolute differences of the masked edge against zero.
  int Dc(int s) const {
    const DcForm& f = kDcForms.of[s];
    const __m128i sums =
        _mm_sad_epu8(_mm_and_si128(e, _mm_load_si128(reinterpret_cast<const __m128i*>(f.mask))), _mm_setzero_si128());
    return (_mm_cvtsi128_si32(sums) + _mm_extract_epi16(sums, 4) + f.add) >> f.shift;
  }
};

}  // namespace
}  // namespace marvolt
