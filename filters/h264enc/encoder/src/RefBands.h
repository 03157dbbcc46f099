// Reference planes of a coded picture, built band by band as macroblock rows become final: the
// full-sample plane F with a 48-sample border and the half-sample planes b, h, j (plus the 16-bit
// sum plane behind j), so a worker coding the next picture can start before this one is done.
#pragma once

#include <cstdint>

#include "h264kernels/KernelTable.h"

namespace marvolt {

constexpr int kRefBorder = 48;

// All planes share the geometry (W + 96) x (H + 96), stride P = W + 96; picture sample (x, y)
// sits at row y + 48, column x + 48 of each.
// The sum plane is a window of SumWindowRows(H) rows of the same stride and columns: j needs the
// sums of a row only until three rows below it are filtered, so the window moves down the picture,
// keeping at its top the rows j still needs. A whole plane (4.4 MB at 1080p, a worker's) was
// faulted in and written out to memory for rows read once, right after.
struct ReferencePlanes {
  uint8_t* full;
  uint8_t* b;
  uint8_t* h;
  uint8_t* j;
  int16_t* sum;
  int W, H;
  int Stride() const { return W + 2 * kRefBorder; }
  uint8_t* At(uint8_t* plane, int x, int y) const { return plane + (y + kRefBorder) * Stride() + x + kRefBorder; }
};

// Rows of the sum window for a picture of H rows.
int SumWindowRows(int H);

struct RowRange {
  int first, last;  // inclusive picture rows; empty when first > last
};
struct BandRows {
  RowRange full, b, h, j;
  bool topBorder, bottomBorder;
};

// Rows each plane receives in the band step of the macroblock row at y (its top luma row).
BandRows BandRowsFor(int y, int H);

// Copies picture rows [first, last] of the W-stride reconstruction into F with their side borders.
void ExtendReferenceRows(const ReferencePlanes& ref, int first, int last, const uint8_t* recon);

// One band step (nothing for y = 0 unless that row is also the last).
void RunBandStep(int y, const ReferencePlanes& ref, const uint8_t* recon, const HalfSampleKernels& kernels);

}  // namespace marvolt
