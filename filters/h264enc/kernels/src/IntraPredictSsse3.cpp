// SSSE3 member of the batched intra 4x4 prediction: the block's neighbours are gathered once into
// one register, the three-tap and two-tap filtered edges are formed for all positions at once, and
// each directional mode is then a byte shuffle of those three vectors (8.3.1.2.x). Built with
// -mssse3 and reached only when CPUID reports SSSE3.
#include <immintrin.h>

#include <cstring>
#include <initializer_list>

#include "Members.h"

namespace marvolt {
namespace {

// Edge vector V: V[j] = e[j - 1] for the edge e of the portable members (e[0..3] = left column
// bottom to top, e[4] the corner, e[5..12] the top row and top-right), with V[0] = e[0] and
// V[14] = V[15] = e[12] repeated, so that the three-tap filter at both ends gives the rounded
// (a + 3 b + 2) >> 2 that the modes use there.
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
      return {kRaw, -1};  // the DC slots are filled directly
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

}  // namespace

void Intra4x4Set_ssse3(uint8_t* preds, const uint8_t* src, int stride, const int* slots, int count) {
  // Read only the neighbours some requested mode uses: at picture edges the others do not exist.
  // Slot sets as bit masks: those reading the top row, the left column, the corner, the top right.
  constexpr unsigned kTop = SlotBits({0, 2, 3, 4, 5, 6, 7, 10, 12, 13}), kLeft = SlotBits({1, 2, 4, 5, 6, 8, 9});
  constexpr unsigned kCorner = SlotBits({4, 5, 6}), kTopRight = SlotBits({3, 7});
  unsigned requested = 0;
  for (int k = 0; k < count; ++k) requested |= 1u << slots[k];
  const bool top = requested & kTop, left = requested & kLeft, corner = requested & kCorner,
             topRight = requested & kTopRight;
  alignas(16) uint8_t v[16] = {};
  if (left)
    for (int k = 0; k < 4; ++k) v[4 - k] = src[k * stride - 1];
  if (corner) v[5] = src[-stride - 1];
  if (top) {
    std::memcpy(v + 6, src - stride, 4);
    if (topRight)
      std::memcpy(v + 10, src - stride + 4, 4);
    else
      std::memset(v + 10, v[9], 4);
  }
  v[0] = v[1];
  v[14] = v[15] = v[13];
  const __m128i e = _mm_load_si128(reinterpret_cast<const __m128i*>(v));
  const __m128i prev = _mm_slli_si128(e, 1), next = _mm_srli_si128(e, 1);
  // (a + 2 b + c + 2) >> 2 = avg(floor((a + c) / 2), b), exactly; avg rounds up.
  const __m128i floorAc =
      _mm_sub_epi8(_mm_avg_epu8(prev, next), _mm_and_si128(_mm_xor_si128(prev, next), _mm_set1_epi8(1)));
  const __m128i tap3 = _mm_avg_epu8(floorAc, e);
  const __m128i tap2 = _mm_avg_epu8(e, next);
  for (int k = 0; k < count; ++k, preds += 16) {
    const int s = slots[k];
    if ((SlotBits({2, 9, 10, 11}) >> s) & 1) {
      const int dc = s == 2    ? (v[6] + v[7] + v[8] + v[9] + v[1] + v[2] + v[3] + v[4] + 4) >> 3
                     : s == 9  ? (v[1] + v[2] + v[3] + v[4] + 2) >> 2
                     : s == 10 ? (v[6] + v[7] + v[8] + v[9] + 2) >> 2
                               : 128;
      std::memset(preds, dc, 16);
      continue;
    }
    const __m128i out =
        _mm_or_si128(_mm_or_si128(_mm_shuffle_epi8(e, Mask(s, kRaw)), _mm_shuffle_epi8(tap3, Mask(s, kTap3))),
                     _mm_shuffle_epi8(tap2, Mask(s, kTap2)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(preds), out);
  }
}

}  // namespace marvolt
