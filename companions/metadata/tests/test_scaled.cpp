// Thumbnails of JPEG pictures decoded at a reduced scale, and of PNG pictures resampled by FFmpeg,
// against libgd's full-size decode and resampling of the same picture (what thumbnails were made
// with before), compared by PSNR.
#include <gd.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "Scaled.h"
#include "Thumbs.h"

using namespace arlenth;

namespace {

// A photograph's kind of picture, encoded as a JPEG by libgd: smooth colour, fine detail in the
// brightness (grain, edges of shapes), as a camera gives it. Saturated colour edges a pixel wide
// (test charts) differ more, by the chroma upsampling of the two decoders, not by the scale.
gdImagePtr Photo(int w, int h) {
  gdImagePtr im = gdImageCreateTrueColor(w, h);
  uint32_t noise = 12345;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      noise = noise * 1103515245u + 12345u;
      const int n = static_cast<int>((noise >> 16) % 24);
      const int r = 40 + x * 160 / w + n, g = 60 + y * 150 / h + n, b = 90 + (x + y) * 100 / (w + h) + n;
      im->tpixels[y][x] = gdTrueColor(r, g, b);
    }
  gdImageFilledEllipse(im, w / 3, h / 2, w / 4, h / 3, gdTrueColor(235, 225, 210));
  gdImageFilledRectangle(im, w / 2, h / 5, w / 2 + w / 7, h - h / 5, gdTrueColor(25, 30, 35));
  for (int i = 0; i < 12; ++i) gdImageLine(im, 0, i * h / 12, w - 1, h - 1 - i * h / 12, gdTrueColor(20, 20, 20));
  return im;
}

std::vector<uint8_t> PhotoJpeg(int w, int h, int quality) {
  gdImagePtr im = Photo(w, h);
  int size = 0;
  auto* bytes = static_cast<uint8_t*>(gdImageJpegPtr(im, &size, quality));
  std::vector<uint8_t> out(bytes, bytes + size);
  gdFree(bytes);
  gdImageDestroy(im);
  return out;
}

// A picture as a PNG, written by libgd.
std::vector<uint8_t> Png(gdImagePtr im) {
  int size = 0;
  auto* bytes = static_cast<uint8_t*>(gdImagePngPtr(im, &size));
  std::vector<uint8_t> out(bytes, bytes + size);
  gdFree(bytes);
  return out;
}

// The thumbnail as libgd made it: the whole picture decoded, then resampled.
std::vector<uint8_t> GdThumb(const std::vector<uint8_t>& jpeg, int w, int h) {
  gdImagePtr src =
      jpeg[0] == 0x89 ? gdImageCreateFromPngPtr(static_cast<int>(jpeg.size()), const_cast<uint8_t*>(jpeg.data()))
                      : gdImageCreateFromJpegPtrEx(static_cast<int>(jpeg.size()), const_cast<uint8_t*>(jpeg.data()), 1);
  gdImagePtr dst = gdImageCreateTrueColor(w, h);
  gdImageCopyResampled(dst, src, 0, 0, 0, 0, w, h, gdImageSX(src), gdImageSY(src));
  std::vector<uint8_t> rgb;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const int c = gdImageGetTrueColorPixel(dst, x, y);
      rgb.insert(rgb.end(),
                 {uint8_t(gdTrueColorGetRed(c)), uint8_t(gdTrueColorGetGreen(c)), uint8_t(gdTrueColorGetBlue(c))});
    }
  gdImageDestroy(src);
  gdImageDestroy(dst);
  return rgb;
}

double Psnr(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  double se = 0;
  for (size_t i = 0; i < a.size(); ++i) se += (double(a[i]) - b[i]) * (double(a[i]) - b[i]);
  const double mse = se / double(a.size());
  return mse == 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mse);
}

}  // namespace

TEST(ArlenthScaled, CoveringReduction) {
  struct Case {
    int w, h, tw, th, want;
  } cases[] = {
      {1280, 720, 160, 90, 3},    // exactly an eighth
      {1279, 719, 160, 90, 3},    // rounded up, still covers
      {1270, 700, 159, 90, 2},    // an eighth is wide enough (159) but 88 high: a quarter
      {300, 300, 160, 160, 0},    // half would be 150
      {640, 480, 160, 120, 2},    // a quarter exactly
      {4000, 3000, 160, 120, 3},  // never beyond an eighth
      {100, 50, 100, 50, 0},      // not reduced at all
  };
  for (const Case& c : cases) EXPECT_EQ(CoveringLowres(c.w, c.h, c.tw, c.th, 3), c.want) << c.w << "x" << c.h;
}

TEST(ArlenthScaled, ThumbnailMatchesFullSizeResampling) {
  struct Case {
    int w, h, box, quality;
  } cases[] = {{1280, 720, 160, 85}, {1001, 667, 160, 90},  {300, 300, 160, 75},
               {640, 480, 200, 95},  {4000, 3000, 160, 80}, {90, 60, 160, 80}};
  for (const Case& c : cases) {
    const std::vector<uint8_t> jpeg = PhotoJpeg(c.w, c.h, c.quality);
    std::vector<uint8_t> rgb;
    int w = 0, h = 0;
    ASSERT_TRUE(ScaledJpegRgb(jpeg.data(), jpeg.size(), c.box, &rgb, &w, &h)) << c.w << "x" << c.h;
    int tw = 0, th = 0;
    ThumbSize(c.w, c.h, c.box, &tw, &th);
    ASSERT_EQ(w, tw);
    ASSERT_EQ(h, th);
    ASSERT_EQ(rgb.size(), size_t(w) * h * 3);
    const double psnr = Psnr(rgb, GdThumb(jpeg, w, h));
    EXPECT_GT(psnr, 34.0) << c.w << "x" << c.h << " box " << c.box;
    std::printf("%dx%d -> %dx%d: PSNR %.1f dB against the full-size decode\n", c.w, c.h, w, h, psnr);
  }
}

TEST(ArlenthScaled, BadJpegIsRefused) {
  std::vector<uint8_t> jpeg = PhotoJpeg(320, 240, 80);
  std::vector<uint8_t> rgb;
  int w = 0, h = 0;
  // Cut after the frame header: no picture.
  for (size_t cut : {size_t(3), size_t(200), jpeg.size() / 3}) {
    std::vector<uint8_t> part(jpeg.begin(), jpeg.begin() + static_cast<std::ptrdiff_t>(cut));
    (void)ScaledJpegRgb(part.data(), part.size(), 160, &rgb, &w, &h);  // any answer but a crash
  }
  const uint8_t notJpeg[] = {'G', 'I', 'F', '8', '9', 'a', 1, 0, 1, 0};
  EXPECT_FALSE(ScaledJpegRgb(notJpeg, sizeof notJpeg, 160, &rgb, &w, &h));
}

// PNG pictures of 8-bit RGB, grey or opaque palette pixels are resampled by FFmpeg, as close to
// libgd's thumbnail as a JPEG's; libgd no longer decodes them.
TEST(ArlenthScaled, OpaquePngThumbnailMatchesLibgdWithoutIt) {
  struct Case {
    const char* name;
    int w, h, box;
    int kind;  // 0 RGB, 1 grey, 2 palette
  } cases[] = {{"rgb", 640, 480, 160, 0},
               {"rgb tall", 333, 500, 160, 0},
               {"grey", 640, 480, 160, 1},
               {"palette", 400, 300, 160, 2},
               {"small", 64, 48, 160, 0}};
  char dir[] = "/tmp/arlenth-png-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    gdImagePtr im = Photo(c.w, c.h);
    if (c.kind == 1)
      gdImageGrayScale(im);
    else if (c.kind == 2)
      gdImageTrueColorToPalette(im, 0, 256);
    const std::vector<uint8_t> png = Png(im);
    gdImageDestroy(im);
    std::vector<uint8_t> rgb;
    int w = 0, h = 0;
    ASSERT_TRUE(ScaledPngRgb(png.data(), png.size(), c.box, &rgb, &w, &h));
    int tw = 0, th = 0;
    ThumbSize(c.w, c.h, c.box, &tw, &th);
    ASSERT_EQ(w, tw);
    ASSERT_EQ(h, th);
    const double psnr = Psnr(rgb, GdThumb(png, w, h));
    EXPECT_GT(psnr, 34.0);
    std::printf("%s %dx%d -> %dx%d: PSNR %.1f dB against libgd's thumbnail\n", c.name, c.w, c.h, w, h, psnr);
    const long before = GdThumbDecodes();
    ThumbInfo t;
    ASSERT_TRUE(ThumbFromEncoded(png.data(), png.size(), std::string(dir) + "/t.jpg", c.box, &t));
    EXPECT_EQ(GdThumbDecodes() - before, 0);
    EXPECT_EQ(t.width, tw);
  }
  (void)system(("rm -rf '" + std::string(dir) + "'").c_str());
}

// Transparent pixels are laid over black by libgd: such pictures stay with it.
TEST(ArlenthScaled, TransparentPngIsLeftToLibgd) {
  gdImagePtr alpha = Photo(200, 100);
  gdImageSaveAlpha(alpha, 1);
  gdImageAlphaBlending(alpha, 0);
  gdImageFilledRectangle(alpha, 0, 0, 99, 99, gdTrueColorAlpha(255, 255, 255, 127));
  gdImagePtr palette = gdImageCreate(200, 100);
  const int clear = gdImageColorAllocate(palette, 255, 255, 255);
  gdImageColorAllocate(palette, 200, 30, 30);
  gdImageColorTransparent(palette, clear);
  for (gdImagePtr im : {alpha, palette}) {
    const std::vector<uint8_t> png = Png(im);
    gdImageDestroy(im);
    std::vector<uint8_t> rgb;
    int w = 0, h = 0;
    EXPECT_FALSE(ScaledPngRgb(png.data(), png.size(), 160, &rgb, &w, &h));
  }
  const std::vector<uint8_t> jpeg = PhotoJpeg(64, 48, 80);
  std::vector<uint8_t> rgb;
  int w = 0, h = 0;
  EXPECT_FALSE(ScaledPngRgb(jpeg.data(), jpeg.size(), 160, &rgb, &w, &h));  // not a PNG
}

// Pictures of one shape (size, pixel format and range) share one scaler, kept from one to the next,
// and a kept scaler gives the pixels a new one gives; another shape gets its own.
TEST(ArlenthScaled, ScalerIsBuiltOncePerShape) {
  const std::vector<uint8_t> jpeg = PhotoJpeg(328, 216, 85), other = PhotoJpeg(344, 216, 85);
  std::vector<uint8_t> first, again;
  int w = 0, h = 0;
  const long before = ScalersBuilt();
  ASSERT_TRUE(ScaledJpegRgb(jpeg.data(), jpeg.size(), 160, &first, &w, &h));
  EXPECT_EQ(ScalersBuilt() - before, 1);
  ASSERT_TRUE(ScaledJpegRgb(jpeg.data(), jpeg.size(), 160, &again, &w, &h));
  EXPECT_EQ(ScalersBuilt() - before, 1);
  EXPECT_TRUE(again == first);
  ASSERT_TRUE(ScaledJpegRgb(other.data(), other.size(), 160, &again, &w, &h));
  EXPECT_EQ(ScalersBuilt() - before, 2);
}

// A JPEG is decoded by libjpeg straight to RGB at its covering scale: one no larger than its
// thumbnail takes no scaler pass at all and is the picture libgd decodes, pixel for pixel; one
// whose reduced decode is the thumbnail's size takes none either; any other takes one pass.
TEST(ArlenthScaled, JpegIsDecodedStraightToItsPixels) {
  struct Case {
    int w, h, passes;
  } cases[] = {{64, 48, 0}, {160, 120, 0}, {7, 5, 0}, {640, 480, 0}, {600, 480, 1}, {161, 120, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
    const std::vector<uint8_t> jpeg = PhotoJpeg(c.w, c.h, 80);
    std::vector<uint8_t> rgb;
    int w = 0, h = 0;
    const long passes = ScalerPasses(), byLibjpeg = JpegsDecodedByLibjpeg();
    ASSERT_TRUE(ScaledJpegRgb(jpeg.data(), jpeg.size(), 160, &rgb, &w, &h));
    EXPECT_EQ(ScalerPasses() - passes, c.passes);
    EXPECT_EQ(JpegsDecodedByLibjpeg() - byLibjpeg, 1);
    const double psnr = Psnr(rgb, GdThumb(jpeg, w, h));
    if (w == c.w && h == c.h)  // decoded at full size: libgd's picture
      EXPECT_EQ(psnr, 99.0);
    else
      EXPECT_GT(psnr, 34.0);
  }
}
