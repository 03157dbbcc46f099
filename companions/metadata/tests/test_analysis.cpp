// Colour and composition of synthetic pictures.
#include <gd.h>
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <string>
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

// A picture's colour class is the hue rule read exactly (red below 20 degrees or from 330, yellow
// below 70, green below 170, blue below 260, magenta; black below 50, gray within a fifth of the
// brightest channel) for colours across the cube and for those whose hue falls on a bound.
TEST(ArlenthAnalysis, ColourClassIsTheHueRule) {
  auto rule = [](int r, int g, int b) {
    const int mx = std::max({r, g, b}), mn = std::min({r, g, b});
    if (mx < 50) return 5;
    if (mx - mn < mx / 5) return 6;
    const double d = mx - mn;
    double hue = mx == r ? 60.0 * (g - b) / d : mx == g ? 60.0 * (b - r) / d + 120 : 60.0 * (r - g) / d + 240;
    if (hue < 0) hue += 360;
    return hue < 20 || hue >= 330 ? 0 : hue < 70 ? 1 : hue < 170 ? 2 : hue < 260 ? 3 : 4;
  };
  struct Colour {
    int r, g, b, cls;
  };
  std::vector<Colour> colours = {
      {255, 85, 0, 1},     // 20 degrees: yellow
      {254, 0, 127, 0},    // 330: red
      {190, 200, 140, 2},  // 70: green
      {140, 200, 190, 3},  // 170: blue
      {160, 140, 200, 4},  // 260: magenta
      {255, 84, 0, 0},     // just below 20
      {50, 41, 41, 6},     // the gray bound: a fifth of 50 is 10
      {50, 40, 40, 0},
  };
  for (int r = 0; r < 256; r += 5)
    for (int g = 0; g < 256; g += 5)
      for (int b = 0; b < 256; b += 5) colours.push_back({r, g, b, rule(r, g, b)});
  for (const Colour& c : colours) {
    std::vector<uint8_t> pixels;
    for (int i = 0; i < 9; ++i) pixels.insert(pixels.end(), {uint8_t(c.r), uint8_t(c.g), uint8_t(c.b)});
    int colour = -1, composition = -1;
    AnalyseRgb(pixels.data(), 3, 3, &colour, &composition);
    ASSERT_EQ(colour, c.cls) << c.r << "," << c.g << "," << c.b;
    ASSERT_EQ(rule(c.r, c.g, c.b), c.cls) << c.r << "," << c.g << "," << c.b;
  }
}

// A thumbnail is written without a libgd image, and is byte for byte the JPEG libgd wrote of the
// same pixels as they are shown (the thumbnails of a library do not change with it), for odd
// sizes and turned pictures too, each by the compressor the one before it used.
TEST(ArlenthAnalysis, ThumbnailIsTheJpegLibgdWrites) {
  char tmpl[] = "/tmp/arlenth-jpeg-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  struct Case {
    int w, h, orientation;
  } cases[] = {{160, 120, 1}, {64, 48, 1}, {7, 3, 1},   {1, 1, 1},     {160, 90, 6},
               {33, 17, 8},   {20, 10, 3}, {12, 30, 5}, {640, 480, 1}, {160, 120, 3}};
  const long encoders = JpegEncodersMade();
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h) + " orientation " + std::to_string(c.orientation));
    auto rgb = Paint(c.w, c.h, [](int x, int y, uint8_t* p) {
      Set(p, (x * 37 + y * 11) & 255, (x * y) & 255, (200 - x + 3 * y) & 255);
    });
    const std::string file = dir + "/t.jpg";
    ThumbInfo t;
    ASSERT_TRUE(ThumbFromRgb(rgb.data(), c.w, c.h, file, &t, c.orientation));
    std::vector<uint8_t> ours;
    ASSERT_TRUE(ReadWholeFile(file, &ours, 1 << 20));
    // The picture as shown, through libgd.
    const bool across = c.orientation >= 5;
    gdImagePtr im = gdImageCreateTrueColor(across ? c.h : c.w, across ? c.w : c.h);
    for (int y = 0; y < c.h; ++y)
      for (int x = 0; x < c.w; ++x) {
        const uint8_t* p = rgb.data() + (size_t(y) * c.w + x) * 3;
        const int rx = c.w - 1 - x, ry = c.h - 1 - y;
        int dx = x, dy = y;
        if (c.orientation == 6) dx = ry, dy = x;
        if (c.orientation == 8) dx = y, dy = rx;
        if (c.orientation == 3) dx = rx, dy = ry;
        if (c.orientation == 5) dx = y, dy = x;
        im->tpixels[dy][dx] = gdTrueColor(p[0], p[1], p[2]);
      }
    int size = 0;
    auto* bytes = static_cast<uint8_t*>(gdImageJpegPtr(im, &size, 80));
    const std::vector<uint8_t> theirs(bytes, bytes + size);
    gdFree(bytes);
    gdImageDestroy(im);
    EXPECT_TRUE(ours == theirs) << ours.size() << " bytes against " << theirs.size();
    EXPECT_EQ(t.bytes, theirs.size());
    EXPECT_EQ(t.width, across ? c.h : c.w);
  }
  // One compressor serves them all, also after a thumbnail larger than its first buffer.
  EXPECT_LE(JpegEncodersMade() - encoders, 1);
  std::system(("rm -rf '" + dir + "'").c_str());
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

// Each EXIF orientation shows the stored corners where the tag says: the thumbnail is written
// that way, untagged.
TEST(ArlenthAnalysis, ThumbnailIsWrittenAsTheOrientationShowsIt) {
  char tmpl[] = "/tmp/arlenth-orient-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  // Stored 64x32: red top left, green top right, blue below both.
  auto rgb = Paint(64, 32, [](int x, int y, uint8_t* p) {
    if (y >= 16)
      Set(p, 0, 0, 255);
    else if (x < 32)
      Set(p, 255, 0, 0);
    else
      Set(p, 0, 255, 0);
  });
  enum Corner { TL, TR, BL, BR };
  struct Case {
    int orientation;
    Corner red, green;
    bool across;  // shown 32x64
  } cases[] = {{0, TL, TR, false}, {1, TL, TR, false}, {2, TR, TL, false}, {3, BR, BL, false}, {4, BL, BR, false},
               {5, TL, BL, true},  {6, TR, BR, true},  {7, BR, TR, true},  {8, BL, TL, true},  {9, TL, TR, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.orientation);
    const std::string out = dir + "/" + std::to_string(c.orientation) + ".jpg";
    ThumbInfo t;
    ASSERT_TRUE(ThumbFromRgb(rgb.data(), 64, 32, out, &t, c.orientation));
    EXPECT_EQ(t.width, c.across ? 32 : 64);
    EXPECT_EQ(t.height, c.across ? 64 : 32);
    FILE* f = fopen(out.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    gdImagePtr im = gdImageCreateFromJpeg(f);
    fclose(f);
    ASSERT_NE(im, nullptr);
    ASSERT_EQ(gdImageSX(im), t.width);
    auto at = [&](Corner k) {
      const int x = (k == TL || k == BL) ? 2 : t.width - 3, y = (k == TL || k == TR) ? 2 : t.height - 3;
      return gdImageGetTrueColorPixel(im, x, y);
    };
    EXPECT_GT(gdTrueColorGetRed(at(c.red)), 200);
    EXPECT_LT(gdTrueColorGetGreen(at(c.red)), 60);
    EXPECT_GT(gdTrueColorGetGreen(at(c.green)), 200);
    EXPECT_LT(gdTrueColorGetRed(at(c.green)), 60);
    gdImageDestroy(im);
  }
  (void)system(("rm -rf '" + dir + "'").c_str());
}

// A new thumbnail appears under its name whole and in one change of its folder: no temporary name
// is made and renamed. Written again over itself, it is replaced whole.
TEST(ArlenthAnalysis, ThumbnailAppearsWholeInOneFolderChange) {
  char tmpl[] = "/tmp/arlenth-publish-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl, dst = dir + "/t.jpg";
  const int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_GE(inotify_add_watch(fd, dir.c_str(), IN_CREATE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE), 0);
  auto rgb = Paint(64, 48, [](int x, int, uint8_t* p) { Set(p, x * 4, 80, 160); });
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    ThumbInfo t;
    ASSERT_TRUE(ThumbFromRgb(rgb.data(), 64, 48, dst, &t));
    std::vector<std::string> seen;
    alignas(inotify_event) char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0)
      for (char* p = buf; p < buf + n; p += sizeof(inotify_event) + reinterpret_cast<inotify_event*>(p)->len) {
        const auto* e = reinterpret_cast<inotify_event*>(p);
        seen.push_back(std::string(e->mask & IN_CREATE ? "create " : "other ") + (e->len ? e->name : ""));
      }
    if (round == 0) {
      EXPECT_EQ(seen, std::vector<std::string>{"create t.jpg"});
    }
    struct stat st {};
    ASSERT_EQ(stat(dst.c_str(), &st), 0);
    EXPECT_EQ(static_cast<size_t>(st.st_size), t.bytes);
    FILE* f = fopen(dst.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    gdImagePtr im = gdImageCreateFromJpeg(f);
    fclose(f);
    ASSERT_NE(im, nullptr);
    EXPECT_EQ(gdImageSX(im), 64);
    gdImageDestroy(im);
  }
  close(fd);
  (void)system(("rm -rf '" + dir + "'").c_str());
}
