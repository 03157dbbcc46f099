// The box fitting and the release of empty results: no media and no outside program.
#include <gtest/gtest.h>

#include <cstdlib>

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

// A file that cannot be opened leaves the outputs as the caller preset them, and what the caller
// then frees (nothing, or arrays shaped as the library hands them back) is freed whole: under
// AddressSanitizer a leak or a mismatched free fails the program.
TEST(FreeVideoThumb, NothingMadeForAMissingFileAndResultsFreeWhole) {
  int positions[2] = {-7, -7};
  unsigned char** jpegs = nullptr;
  int* sizes = nullptr;
  int produced = 0;
  EXPECT_EQ(GenerateVideoKeyFrame("/nonexistent/clip.mp4", positions, 2, &jpegs, &sizes, &produced), 1);
  EXPECT_EQ(produced, 0);
  EXPECT_EQ(jpegs, nullptr);
  EXPECT_EQ(sizes, nullptr);
  FreeVideoThumb(jpegs, sizes, produced);

  jpegs = static_cast<unsigned char**>(std::malloc(2 * sizeof(unsigned char*)));
  sizes = static_cast<int*>(std::malloc(2 * sizeof(int)));
  ASSERT_NE(jpegs, nullptr);
  ASSERT_NE(sizes, nullptr);
  jpegs[0] = static_cast<unsigned char*>(std::malloc(16));
  jpegs[1] = nullptr;  // a picture that was not made
  sizes[0] = 16;
  sizes[1] = 0;
  FreeVideoThumb(jpegs, sizes, 2);
}

}  // namespace
