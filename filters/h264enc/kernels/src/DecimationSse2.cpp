// SSE2 decimation score: the block's nonzero and large levels as two masks in raster order, turned
// into scan order and scored a byte at a time by tables, so that no branch follows the levels.
#include <emmintrin.h>

#include "Members.h"

namespace marvolt {
namespace {

constexpr int kRunScore[7] = {3, 2, 2, 1, 1, 1, 0};  // by the zero run before a level, 6: six or more

// Bit (scan position) of each raster position, per half of a 16-bit raster mask and byte value.
struct ScanBits {
  uint16_t of[2][256];
};
constexpr ScanBits MakeScanBits() {
  ScanBits t{};
  int scanOf[16] = {};
  for (int k = 0; k < 16; ++k) scanOf[kZigzag4x4Raster[k]] = k;
  for (int half = 0; half < 2; ++half)
    for (int v = 0; v < 256; ++v)
      for (int i = 0; i < 8; ++i)
        if (v & (1 << i)) t.of[half][v] = static_cast<uint16_t>(t.of[half][v] | (1 << scanOf[8 * half + i]));
  return t;
}
constexpr ScanBits kScanBits = MakeScanBits();

// Per zero run carried in (0 .. 6) and byte of nonzero flags in scan order: the byte's score and
// the zero run it carries out.
struct RunBytes {
  uint8_t score[7][256];
  uint8_t run[7][256];
};
constexpr RunBytes MakeRunBytes() {
  RunBytes t{};
  for (int in = 0; in < 7; ++in)
    for (int v = 0; v < 256; ++v) {
      int run = in, score = 0;
      for (int i = 0; i < 8; ++i) {
        if (v & (1 << i)) {
          score += kRunScore[run];
          run = 0;
        } else if (run < 6) {
          ++run;
        }
      }
      t.score[in][v] = static_cast<uint8_t>(score);
      t.run[in][v] = static_cast<uint8_t>(run);
    }
  return t;
}
constexpr RunBytes kRunBytes = MakeRunBytes();

}  // namespace

int DecimationScore_sse2(const int16_t* levels, int first) {
  // Saturated to bytes, a level keeps its sign and whether it is 0, +-1 or larger in magnitude.
  const __m128i b = _mm_packs_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(levels)),
                                    _mm_loadu_si128(reinterpret_cast<const __m128i*>(levels + 8)));
  const unsigned zero = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(b, _mm_setzero_si128())));
  // -1, 0 and 1 plus one are the only bytes at most 2 unsigned.
  const __m128i two = _mm_set1_epi8(2), up = _mm_add_epi8(b, _mm_set1_epi8(1));
  const unsigned small = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_max_epu8(up, two), two)));
  const unsigned nonzero = ~zero & 0xffff, large = ~small & 0xffff;
  const unsigned nz = (kScanBits.of[0][nonzero & 255] | kScanBits.of[1][nonzero >> 8]) >> first;
  const unsigned big = (kScanBits.of[0][large & 255] | kScanBits.of[1][large >> 8]) >> first;
  const unsigned low = nz & 255;
  const int score = kRunBytes.score[0][low] + kRunBytes.score[kRunBytes.run[0][low]][nz >> 8];
  return big != 0 ? 9 : score;
}

}  // namespace marvolt
