// Pictures decoded at the size their thumbnail needs: a JPEG's DCT blocks are decoded at 1/2,
// 1/4 or 1/8 of their size (FFmpeg's "lowres"), the smallest scale whose picture still covers the
// thumbnail, and only that is resampled. Decoding and resampling a whole photo cost most of the
// time of indexing pictures.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace arlenth {

// The size of the thumbnail of a width x height picture in a box x box square: the picture's
// proportions, never enlarged, at least one pixel each way.
void ThumbSize(int width, int height, int box, int* thumbWidth, int* thumbHeight);

// The largest reduction (0 .. maxLowres: 1/2^n each way) after which a width x height picture is
// still at least thumbWidth x thumbHeight.
int CoveringLowres(int width, int height, int thumbWidth, int thumbHeight, int maxLowres);

// A JPEG of width x height decoded at the covering reduction and resampled to the thumbnail size
// of `box` as RGB24 rows; false when FFmpeg cannot decode it (the caller falls back to libgd).
bool ScaledJpegRgb(const uint8_t* data, size_t size, int box, std::vector<uint8_t>* rgb, int* width, int* height);
// The same for a PNG of 8-bit grey, RGB or opaque palette pixels, with the same area averaging:
// libgd's resampling of a whole PNG cost several times its decoding. Pictures with transparency
// (libgd lays them over black) and of 16 bits are left to libgd.
bool ScaledPngRgb(const uint8_t* data, size_t size, int box, std::vector<uint8_t>* rgb, int* width, int* height);

}  // namespace arlenth
