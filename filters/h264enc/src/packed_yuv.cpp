/*
 * Walks the picture two rows at a time, copying luma unchanged and merging the chroma of both rows
 * into one.
 */
#include "packed_yuv.h"

#include <cstddef>

void PackedYuy2ToI420(const uint8_t* src, unsigned width, unsigned height, uint8_t* dst) {
  const size_t stride = static_cast<size_t>(width) * 2;
  uint8_t* y = dst;
  uint8_t* u = dst + static_cast<size_t>(width) * height;
  // For 4x2, U starts at byte 8 and V at 10, 12 in total.
  uint8_t* v = u + static_cast<size_t>(width / 2) * (height / 2);
  // Each pass also reads row + 1, so an odd height would overrun src.
  for (unsigned row = 0; row < height; row += 2) {
    const uint8_t* top = src + row * stride;
    const uint8_t* bottom = top + stride;
    uint8_t* y0 = y + static_cast<size_t>(row) * width;
    uint8_t* y1 = y0 + width;
    for (unsigned x = 0; x < width / 2; ++x) {
      // Four source bytes hold two pixels: x = 1 takes bytes 4 and 6.
      y0[2 * x] = top[4 * x];
      y0[2 * x + 1] = top[4 * x + 2];
      y1[2 * x] = bottom[4 * x];
      y1[2 * x + 1] = bottom[4 * x + 2];
      *u++ = static_cast<uint8_t>((top[4 * x + 1] + bottom[4 * x + 1] + 1) / 2);
      *v++ = static_cast<uint8_t>((top[4 * x + 3] + bottom[4 * x + 3] + 1) / 2);
    }
  }
}
