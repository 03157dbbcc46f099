#include "RefBands.h"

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
  // The kernels start 16 samples into the left border: columns -32 .. W + 31.
  auto count = [](RowRange r) { return r.last - r.first + 1; };
  kernels.rowsH(ref.At(ref.b, -32, rows.b.first), ref.At(ref.full, -32, rows.b.first), ref.SumAt(-32, rows.b.first), P,
                count(rows.b));
  kernels.rowsV(ref.At(ref.h, -32, rows.h.first), ref.At(ref.full, -32, rows.h.first), P, count(rows.h));
  kernels.rowsJ(ref.At(ref.j, -32, rows.j.first), ref.SumAt(-32, rows.j.first), P, count(rows.j));
}

}  // namespace marvolt
