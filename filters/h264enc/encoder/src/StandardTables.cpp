/*
 * Holds the constant thresholds, scan order and scale factors that deblocking and 4x4 quantisation
 * look up, with small functions that turn a tC0 entry into the per-slot form. The scales are
 * stored once per position class, and a builder spreads them over all sixteen raster positions
 * during static initialisation. The lookups check no index, so a QP must lie in 0..51 and bS in
 * 0..3.
 */
#include "StandardTables.h"

namespace marvolt {

// clang-format off
const uint8_t kAlpha[52] = {
    0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   4,   4,
    5,   6,   7,   8,   9,  10,  12,  13,  15,  17,  20,  22,  25,  28,  32,  36,  40,  45,
   50,  56,  63,  71,  80,  90, 101, 113, 127, 144, 162, 182, 203, 226, 255, 255};
const uint8_t kBeta[52] = {
    0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  2,  2,
    2,  3,  3,  3,  3,  4,  4,  4,  6,  6,  7,  7,  8,  8,  9,  9, 10, 10,
   11, 11, 12, 12, 13, 13, 14, 14, 15, 15, 16, 16, 17, 17, 18, 18};
const uint8_t kTc0[52][3] = {
    {0, 0, 0}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0},
    {0, 0, 0}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0},
    {0, 0, 0}, {0, 0, 1}, {0, 0, 1}, {0, 0, 1}, {0, 0, 1}, {0, 1, 1}, {0, 1, 1}, {1, 1, 1},
    {1, 1, 1}, {1, 1, 1}, {1, 1, 1}, {1, 1, 2}, {1, 1, 2}, {1, 1, 2}, {1, 1, 2}, {1, 2, 3},
    {1, 2, 3}, {2, 2, 3}, {2, 2, 4}, {2, 3, 4}, {2, 3, 4}, {3, 3, 5}, {3, 4, 6}, {3, 4, 6},
    {4, 5, 7}, {4, 5, 8}, {4, 6, 9}, {5, 7, 10}, {6, 8, 11}, {6, 8, 13}, {7, 10, 14}, {8, 11, 16},
    {9, 12, 18}, {10, 13, 20}, {11, 15, 23}, {13, 17, 25}};
const uint8_t kChromaQp[52] = {
    0,  1,  2,  3,  4,  5,  6,  7,  8,  9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25,
   26, 27, 28, 29, 29, 30, 31, 32, 32, 33, 34, 34, 35, 35, 36, 36, 37, 37, 37, 38, 38, 38, 39, 39, 39, 39};
const uint8_t kZigzag4x4[16] = {0, 1, 4, 8, 5, 2, 3, 6, 9, 12, 13, 10, 7, 11, 14, 15};
const uint8_t kDequantScale[6][3] = {{10, 16, 13}, {11, 18, 14}, {13, 20, 16}, {14, 23, 18}, {16, 25, 20}, {18, 29, 23}};
const uint16_t kQuantScale[6][3] = {{13107, 5243, 8066}, {11916, 4660, 7490}, {10082, 4194, 6554},
                                    {9362, 3647, 5825},  {8192, 3355, 5243},  {7282, 2893, 4559}};
// clang-format on

int8_t LumaVerticalTc(int qp, int bS) { return static_cast<int8_t>(bS == 0 ? -1 : kTc0[qp][bS - 1]); }
// bS 0 is caught first because it would index column -1. The added one keeps a tC0 of 0 distinct
// from bS 0: QP 17 gives 1 for bS 1 and 2 for bS 3.
int8_t LumaHorizontalTc(int qp, int bS) { return static_cast<int8_t>(bS == 0 ? 0 : kTc0[qp][bS - 1] + 1); }
int8_t ChromaTc(int qp, int bS) { return static_cast<int8_t>(bS == 0 ? 0 : kTc0[qp][bS - 1] + 1); }

}  // namespace marvolt

namespace marvolt {
namespace {
QuantMultipliers MakeQuantMultipliers() {
  QuantMultipliers m{};
  for (int r = 0; r < 6; ++r)
    for (int k = 0; k < 16; ++k) {
      // Raster position 5 has both coordinates odd, class 1, so row 0 gets 5243 here and 16 below.
      // The largest scale, 13107, fits int16_t.
      m.quant[r][k] = static_cast<int16_t>(kQuantScale[r][ScaleClass(k)]);
      m.dequant[r][k] = kDequantScale[r][ScaleClass(k)];
    }
  return m;
}
}  // namespace

// Filled by a function call, so static initialisers in other files must not rely on it.
const QuantMultipliers kQuantMultipliers = MakeQuantMultipliers();

}  // namespace marvolt
