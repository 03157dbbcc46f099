// Colour and composition of synthetic pictures.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <vector>

#include "Thumbs.h"

using namespace arlenth;

namespace {

std::vector<uint8_t> Paint(int w, int h, const std::function<void(int, int, uint8_t*)>& px) {
  std::vector<uint8_t> rgb(size_t(w) * h * 3);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) px(x, y, &rgb[(size_t(y) * w + x) * 3]);
  return rgb;
}

void Set(uint8_t* p, int r, int g, int b) {
  p[0] = uint8_t(r);
  p[1] = uint8_t(g);
  p[2] = uint8_t(b);
}

}  // namespace

TEST(ArlenthAnalysis, ColourAndComposition) {
  struct Case {
    const char* name;
    std::function<void(int, int, uint8_t*)> px;
    int colour, composition;
  } cases[] = {
      {"flat red", [](int, int, uint8_t* p) { Set(p, 220, 20, 20); }, 0, 8192},
      {"flat yellow", [](int, int, uint8_t* p) { Set(p, 230, 220, 30); }, 1, 8192},
      {"flat green", [](int, int, uint8_t* p) { Set(p, 30, 200, 40); }, 2, 8192},
      {"flat blue", [](int, int, uint8_t* p) { Set(p, 20, 40, 220); }, 3, 8192},
      {"flat magenta", [](int, int, uint8_t* p) { Set(p, 210, 30, 200); }, 4, 8192},
      {"black", [](int, int, uint8_t* p) { Set(p, 5, 5, 5); }, 5, 8192},
      {"gray", [](int, int, uint8_t* p) { Set(p, 128, 128, 128); }, 6, 8192},
      {"blue horizontal stripes",
       [](int, int y, uint8_t* p) { (y / 8) % 2 ? Set(p, 20, 40, 220) : Set(p, 20, 40, 90); }, 3, 1},
      {"vertical stripes", [](int x, int, uint8_t* p) { (x / 8) % 2 ? Set(p, 250, 250, 250) : Set(p, 90, 90, 90); }, 6,
       2},
      {"noise",
       [](int x, int y, uint8_t* p) {
         uint32_t v = uint32_t(x) * 73856093u ^ uint32_t(y) * 19349663u;
         v = v * 1103515245u + 12345u;
         int g = 60 + int((v >> 16) % 190);
         Set(p, g, g, g);
       },
       6, 64},
      {"black and white halves", [](int x, int, uint8_t* p) { x < 80 ? Set(p, 0, 0, 0) : Set(p, 255, 255, 255); }, 5,
       2},
      {"half red half green", [](int x, int, uint8_t* p) { x < 80 ? Set(p, 220, 20, 20) : Set(p, 30, 200, 40); }, 0,
       8192},
  };
  for (const auto& c : cases) {
    auto rgb = Paint(160, 120, c.px);
    int colour = -1, composition = -1;
    AnalyseRgb(rgb.data(), 160, 120, &colour, &composition);
    EXPECT_EQ(colour, c.colour) << c.name;
    EXPECT_EQ(composition, c.composition) << c.name;
  }
}

TEST(ArlenthAnalysis, ThumbnailKeepsAspectAndNeverGrows) {
  char tmpl[] = "/tmp/arlenth-thumb-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::string dir = tmpl;
  auto big = Paint(640, 320, [](int, int, uint8_t* p) { Set(p, 20, 40, 220); });
  ThumbInfo t;
  ASSERT_TRUE(ThumbFromRgb(big.data(), 640, 320, dir + "/big.jpg", &t));
  ThumbInfo s;
  ASSERT_TRUE(ThumbFromFile(dir + "/big.jpg", dir + "/small.jpg", 160, &s));
  EXPECT_EQ(s.width, 160);
  EXPECT_EQ(s.height, 80);
  ThumbInfo same;
  ASSERT_TRUE(ThumbFromFile(dir + "/small.jpg", dir + "/same.jpg", 160, &same));
  EXPECT_EQ(same.width, 160);
  int colour, composition;
  ASSERT_TRUE(AnalyseFile(dir + "/small.jpg", &colour, &composition));
  EXPECT_EQ(colour, 3);
  std::string cmd = "rm -rf '" + dir + "'";
  (void)system(cmd.c_str());
}
