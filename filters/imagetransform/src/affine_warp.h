// The affine warp of the image transform filter, without the media graph: the geometry a map
// gives a picture, and the warp itself by inverse mapping (each destination pixel reads the
// source pixel the inverse map points at, clamped to the picture's edge).
#pragma once

#include <cstddef>
#include <cstdint>

struct AffineGeometry {
  double m[6];  // c00, c01, c02, c10, c11, c12, translation set so the picture starts at (0, 0)
  int width;    // destination size, both even
  int height;
  bool nearest;    // the map keeps the area: whole-pixel moves, no interpolation
  bool swapsAxes;  // a quarter turn: width and height trade places
};

// False for a map that is singular (the picture would collapse) or gives no picture.
bool PlanAffine(const double matrix[6], int width, int height, AffineGeometry* out);

// Warps 3-byte pixels. src rows are srcStride bytes apart (negative for bottom-up storage);
// dst is width x height top-down with rows dstStride bytes apart.
void WarpAffine(const uint8_t* src, ptrdiff_t srcStride, int srcWidth, int srcHeight, const AffineGeometry& g,
                uint8_t* dst, ptrdiff_t dstStride);
