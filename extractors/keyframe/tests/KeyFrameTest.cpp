// The box fitting and the release of empty results: no media and no outside program.
#include <gtest/gtest.h>

#include "ganthorp/Ganthorp.h"
#include "ganthorp/KeyFrameCore.h"

namespace {

TEST(FitTarget, Table) {
  struct Case {
    int w, h, W, H;
  } cases[] = {{1920, 1080, 640, 360}, {720, 576, 600, 480}, {320, 240, 640, 480}, {640, 360, 640, 360},
               {0, 0, 640, 480},       {480, 640, 360, 480}, {1024, 576, 640, 360}};
  for (const auto& c : cases) {
    const auto t = ganthorp::FitTarget(c.w, c.h);
    EXPECT_EQ(t.width, c.W) << c.w << "x" << c.h;
    EXPECT_EQ(t.height, c.H) << c.w << "x" << c.h;
  }
}

TEST(FreeVideoThumb, NullArraysAreSkipped) { FreeVideoThumb(nullptr, nullptr, 0); }

}  // namespace
