// Half-sample planes of clause 8.4.2.2.1, the portable members: the six-tap filter
// (1, -5, 20, 20, -5, 1) horizontally (b, with its unrounded sums), vertically (h) and over the
// sums (j). Each row covers P - 32 positions.
#include "Members.h"

namespace marvolt {
namespace {
template <typename T>
inline int SixTap(const T* s, int step) {
  return s[-2 * step] - 5 * s[-step] + 20 * s[0] + 20 * s[step] - 5 * s[2 * step] + s[3 * step];
}
}  // namespace

void HalfSampleRowsH_c(uint8_t* b, const uint8_t* full, int16_t* sum, int P, int rows) {
  for (int y = 0; y < rows; ++y, b += P, full += P, sum += P)
    for (int x = 0; x < P - 32; ++x) {
      const int b1 = SixTap(full + x, 1);
      sum[x] = static_cast<int16_t>(b1);
      b[x] = Clip255((b1 + 16) >> 5);
    }
}

void HalfSampleRowsV_c(uint8_t* h, const uint8_t* full, int P, int rows) {
  for (int y = 0; y < rows; ++y, h += P, full += P)
    for (int x = 0; x < P - 32; ++x) h[x] = Clip255((SixTap(full + x, P) + 16) >> 5);
}

void HalfSampleRowsJ_c(uint8_t* j, const int16_t* sum, int P, int rows) {
  for (int y = 0; y < rows; ++y, j += P, sum += P)
    for (int x = 0; x < P - 32; ++x) j[x] = Clip255((SixTap(sum + x, P) + 512) >> 10);
}

}  // namespace marvolt
