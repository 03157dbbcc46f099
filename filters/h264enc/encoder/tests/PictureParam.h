// The encoder parameters the picture-level tests start from: one worker context for a w x h
// picture at 25 fps and 1 Mbit/s, one reference, I420 in, start codes out.
#pragma once

#include <gtest/gtest.h>

#include "ParameterSets.h"
#include "WorkerContext.h"

namespace marvolt {

inline brolH264Param PictureParam(int w, int h, int deblockOff = 0) {
  brolH264Param p{};
  p.width = static_cast<unsigned>(w);
  p.height = static_cast<unsigned>(h);
  p.crop_width = w;
  p.crop_height = h;
  p.fps = 25;
  p.bps = 1000000;
  p.num_ref_frames = 1;
  p.csp = 1;
  p.start_code = 1;
  p.deblock_off = deblockOff;
  p.level = ChooseLevel(p.width, p.height, p.fps, p.bps, 0);
  return p;
}

}  // namespace marvolt
