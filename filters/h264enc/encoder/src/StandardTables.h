// Tables of ITU-T H.264 used by the coding loop: deblocking thresholds (Tables 8-15, 8-16, 8-17),
// the 4x4 frame scan, and the quantisation scales of the 4x4 transform.
#pragma once

#include <cstdint>

namespace marvolt {

extern const uint8_t kAlpha[52];     // alpha' by indexA
extern const uint8_t kBeta[52];      // beta' by indexB
extern const uint8_t kTc0[52][3];    // tC0 by indexA for bS 1, 2, 3
extern const uint8_t kChromaQp[52];  // QPc by qPI

// Per-slot encodings of the deblocking values by qPav and bS 0..3 (see the kernel table).
int8_t LumaVerticalTc(int qp, int bS);    // tC0, -1 for bS 0
int8_t LumaHorizontalTc(int qp, int bS);  // tC0 + 1, 0 for bS 0
int8_t ChromaTc(int qp, int bS);          // tC0 + 1, 0 for bS 0

// Zig-zag scan of a 4x4 frame block: scan position -> raster index 4v + u.
extern const uint8_t kZigzag4x4[16];

// LevelScale of 8.5.9 for flat matrices, by QP % 6 and position class (0: both coordinates even,
// 1: both odd, 2: otherwise); and the matching forward multipliers (2^15 / (LevelScale x norm)).
extern const uint8_t kDequantScale[6][3];
extern const uint16_t kQuantScale[6][3];
// The class of raster position k.
constexpr int ScaleClass(int k) {
  return ((k & 3) % 2 == 0 && (k >> 2) % 2 == 0) ? 0 : ((k & 3) % 2 == 1 && (k >> 2) % 2 == 1 ? 1 : 2);
}
// The scales of all sixteen raster positions by QP % 6, as the quantisation kernels take them.
struct QuantMultipliers {
  int16_t quant[6][16], dequant[6][16];
};
extern const QuantMultipliers kQuantMultipliers;

}  // namespace marvolt
