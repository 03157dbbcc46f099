// The box a key frame is scaled into: 640x480, narrowed to keep the picture's aspect ratio.
#include "ganthorp/KeyFrameCore.h"

namespace ganthorp {

Target FitTarget(int w, int h) {
  Target t{640, 480};
  if (w <= 0 || h <= 0) return t;
  const double r = static_cast<double>(w) / h;
  const double box = 4.0 / 3.0;
  if (r == box) return t;
  if (r > box) {
    t.height = (w == 640) ? h : static_cast<int>(static_cast<double>(h) / w * 640);
  } else {
    t.width = (h == 480) ? w : static_cast<int>(static_cast<double>(w) / h * 480);
  }
  // A picture so thin that a side would vanish still gets one pixel.
  if (t.width < 1) t.width = 1;
  if (t.height < 1) t.height = 1;
  return t;
}

}  // namespace ganthorp
