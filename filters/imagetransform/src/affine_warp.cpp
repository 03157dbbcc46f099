#include "affine_warp.h"

#include <algorithm>
#include <cmath>

namespace {

constexpr int kMaxSide = 16384;

bool IsUnitStep(double v) { return v == 0.0 || v == 1.0 || v == -1.0; }

}  // namespace

bool PlanAffine(const double matrix[6], int width, int height, AffineGeometry* out) {
  if (width <= 0 || height <= 0 || width > kMaxSide || height > kMaxSide) return false;
  const double a = matrix[0], b = matrix[1], c = matrix[3], d = matrix[4];
  const double det = a * d - b * c;
  if (!std::isfinite(det) || std::fabs(det) < 1e-9) return false;
  // The box of the corner pixels' images; the given translation is replaced by the one that puts
  // this box at the origin.
  const double xs[4] = {0, a * (width - 1), a * (width - 1) + b * (height - 1), b * (height - 1)};
  const double ys[4] = {0, c * (width - 1), c * (width - 1) + d * (height - 1), d * (height - 1)};
  const double xmin = *std::min_element(xs, xs + 4), xmax = *std::max_element(xs, xs + 4);
  const double ymin = *std::min_element(ys, ys + 4), ymax = *std::max_element(ys, ys + 4);
  if (xmax - xmin > kMaxSide || ymax - ymin > kMaxSide) return false;
  int w = static_cast<int>(xmax - xmin + 1e-6) + 1;
  int h = static_cast<int>(ymax - ymin + 1e-6) + 1;
  // 4:2:0 needs even sizes: an odd side gets one more line, a copy of the edge.
  w += w % 2;
  h += h % 2;
  *out = AffineGeometry{{a, b, -xmin, c, d, -ymin}, w, h, false, false};
  out->nearest = IsUnitStep(a) && IsUnitStep(b) && IsUnitStep(c) && IsUnitStep(d) && std::fabs(det) == 1.0;
  out->swapsAxes = std::fabs(b) > std::fabs(a);
  return true;
}

namespace {

// A map that keeps the area moves whole pixels: every step along a destination row is one step
// of the source in x or y, so the source position goes by integers, without a product per pixel.
void WarpWhole(const uint8_t* src, ptrdiff_t srcStride, int srcWidth, int srcHeight, const AffineGeometry& g,
               uint8_t* dst, ptrdiff_t dstStride) {
  const double a = g.m[0], b = g.m[1], c = g.m[3], d = g.m[4];
  const double det = a * d - b * c;
  const int ia = static_cast<int>(std::lround(d / det)), ib = static_cast<int>(std::lround(-b / det));
  const int ic = static_cast<int>(std::lround(-c / det)), id = static_cast<int>(std::lround(a / det));
  const int tx = static_cast<int>(std::lround(g.m[2])), ty = static_cast<int>(std::lround(g.m[5]));
  const int maxX = srcWidth - 1, maxY = srcHeight - 1;
  for (int y = 0; y < g.height; ++y) {
    uint8_t* p = dst + y * dstStride;
    const int v = y - ty;
    int sx = -ia * tx + ib * v, sy = -ic * tx + id * v;
    for (int x = 0; x < g.width; ++x, sx += ia, sy += ic, p += 3) {
      // The padding line of an odd side reads the edge.
      const int cx = sx < 0 ? 0 : (sx > maxX ? maxX : sx);
      const int cy = sy < 0 ? 0 : (sy > maxY ? maxY : sy);
      const uint8_t* s = src + cy * srcStride + 3 * cx;
      p[0] = s[0];
      p[1] = s[1];
      p[2] = s[2];
    }
  }
}

}  // namespace

void WarpAffine(const uint8_t* src, ptrdiff_t srcStride, int srcWidth, int srcHeight, const AffineGeometry& g,
                uint8_t* dst, ptrdiff_t dstStride) {
  if (g.nearest) {
    WarpWhole(src, srcStride, srcWidth, srcHeight, g, dst, dstStride);
    return;
  }
  const double a = g.m[0], b = g.m[1], c = g.m[3], d = g.m[4];
  const double det = a * d - b * c;
  // The inverse map, destination to source.
  const double ia = d / det, ib = -b / det, ic = -c / det, id = a / det;
  const double maxX = srcWidth - 1, maxY = srcHeight - 1;
  for (int y = 0; y < g.height; ++y) {
    uint8_t* row = dst + y * dstStride;
    const double v = y - g.m[5];
    for (int x = 0; x < g.width; ++x) {
      const double u = x - g.m[2];
      const double sx = std::clamp(ia * u + ib * v, 0.0, maxX);
      const double sy = std::clamp(ic * u + id * v, 0.0, maxY);
      uint8_t* p = row + 3 * x;
      if (g.nearest) {
        const uint8_t* s = src + static_cast<ptrdiff_t>(std::lround(sy)) * srcStride + 3 * std::lround(sx);
        p[0] = s[0];
        p[1] = s[1];
        p[2] = s[2];
        continue;
      }
      const int x0 = static_cast<int>(sx), y0 = static_cast<int>(sy);
      const int x1 = std::min(x0 + 1, srcWidth - 1), y1 = std::min(y0 + 1, srcHeight - 1);
      const double fx = sx - x0, fy = sy - y0;
      const uint8_t* r0 = src + y0 * srcStride;
      const uint8_t* r1 = src + y1 * srcStride;
      for (int k = 0; k < 3; ++k) {
        const double top = r0[3 * x0 + k] + fx * (r0[3 * x1 + k] - r0[3 * x0 + k]);
        const double bottom = r1[3 * x0 + k] + fx * (r1[3 * x1 + k] - r1[3 * x0 + k]);
        p[k] = static_cast<uint8_t>(std::lround(top + fy * (bottom - top)));
      }
    }
  }
}
