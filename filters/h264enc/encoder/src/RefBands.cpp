#include "RefBands.h"

#include <algorithm>
#include <cstring>

namespace marvolt {

BandRows BandRowsFor(int y, int H) {
  const bool first = y <= 16, last = y >= H - 16;
  BandRows r{};
  // A luma row is final once the deblocking of the row below its macroblock row can no longer
  // reach it (3 rows); h and j lag three more rows because their taps reach 3 rows down.
  r.full = {first ? 0 : y - 19, last ? H - 1 : y - 4};
  r.b = {first ? -34 : y - 19, last ? H + 34 : y - 4};
  r.h = {first ? -32 : y - 22, last ? H + 31 : y - 7};
  r.j = r.h;
  r.topBorder = first;
  r.bottomBorder = last;
  return r;
}

namespace {

// The sum window moves down a group of band steps at a time: the first step of a group moves the
// five rows j still needs of the step before to the window's top, and the group's later steps
// add their rows below. Moved at every step, those rows cost 1.4 MB of copying a picture at 1080p.
constexpr int kStepsPerWindow = 8;

// The picture row at the window's top during the band step at y (a multiple of 16). The first
// step (y <= 16) starts at the first row b builds; the steps from y = 32 on come in groups, each
// starting at the first row that j, two rows above its own first, reads.
int SumWindowTop(int y) {
  if (y <= 16) return -34;
  const int groupStart = 32 + (y - 32) / (16 * kStepsPerWindow) * (16 * kStepsPerWindow);
  return groupStart - 24;  // j's first row there is groupStart - 22
}

}  // namespace

int SumWindowRows(int H) {
  // From a step's top to the last row it adds (b's, which j's taps reach as well), the first step
  // needs 47 rows, or H + 69 if it is also the last; a group's step k (from 0) 21 + 16 k rows, or
  // 75 + 16 k if it is the picture's last. Five rows beyond stay clear for the kernels' reads
  // past the end of a row. A small picture needs no more than its padded height.
  return std::min(H + 2 * kRefBorder, 16 * (kStepsPerWindow - 1) + 75 + 5);
}

void ExtendReferenceRows(const ReferencePlanes& ref, int first, int last, const uint8_t* recon) {
  for (int y = first; y <= last; ++y) {
    const uint8_t* src = recon + y * ref.W;
    uint8_t* dst = ref.At(ref.full, 0, y);
    std::memset(dst - kRefBorder, src[0], kRefBorder);
    std::memcpy(dst, src, static_cast<size_t>(ref.W));
    std::memset(dst + ref.W, src[ref.W - 1], kRefBorder);
  }
}

void RunBandStep(int y, const ReferencePlanes& ref, const uint8_t* recon, const HalfSampleKernels& kernels) {
  const BandRows rows = BandRowsFor(y, ref.H);
  if (y == 0 && !rows.bottomBorder) return;
  const int P = ref.Stride();
  ExtendReferenceRows(ref, rows.full.first, rows.full.last, recon);
  if (rows.topBorder)
    for (int r = -kRefBorder; r < 0; ++r)
      std::memcpy(ref.At(ref.full, -kRefBorder, r), ref.At(ref.full, -kRefBorder, 0), P);
  if (rows.bottomBorder)
    for (int r = ref.H; r < ref.H + kRefBorder; ++r)
      std::memcpy(ref.At(ref.full, -kRefBorder, r), ref.At(ref.full, -kRefBorder, ref.H - 1), P);
  // The rows above b's first that j reads were added by the step before, under its own top.
  const int top = SumWindowTop(y), before = SumWindowTop(y - 16);
  if (!rows.topBorder && top != before)
    std::memmove(ref.sum, ref.sum + static_cast<size_t>(top - before) * P,
                 static_cast<size_t>(rows.b.first - top) * P * sizeof(int16_t));
  // The kernels start 16 samples into the left border: columns -32 .. W + 31.
  auto sumAt = [&](int row) { return ref.sum + (row - top) * P + kRefBorder - 32; };
  auto count = [](RowRange r) { return r.last - r.first + 1; };
  kernels.rowsH(ref.At(ref.b, -32, rows.b.first), ref.At(ref.full, -32, rows.b.first), sumAt(rows.b.first), P,
                count(rows.b));
  kernels.rowsV(ref.At(ref.h, -32, rows.h.first), ref.At(ref.full, -32, rows.h.first), P, count(rows.h));
  kernels.rowsJ(ref.At(ref.j, -32, rows.j.first), sumAt(rows.j.first), P, count(rows.j));
}

}  // namespace marvolt
