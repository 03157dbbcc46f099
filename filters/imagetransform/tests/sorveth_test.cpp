// The geometry of a map, the warp by inverse mapping, and the filter between a test source and the
// test renderer: padded bitmap rows, an input left as it was, BT.601 colours, the turned shape.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "encoder_sink.h"
#include "graph_harness.h"
#include "sorveth_filter.h"

namespace {

TEST(AffinePlan, Geometry) {
  struct Case {
    const char* name;
    double m[6];
    int w, h;
    bool ok;
    int outW, outH;
    double tx, ty;
    bool nearest, swaps;
  } cases[] = {
      {"quarter turn of 1080p", {0, -1, 0, 1, 0, 0}, 1920, 1080, true, 1080, 1920, 1079, 0, true, true},
      {"half turn", {-1, 0, 0, 0, -1, 0}, 1920, 1080, true, 1920, 1080, 1919, 1079, true, false},
      {"three quarters", {0, 1, 0, -1, 0, 0}, 640, 360, true, 360, 640, 0, 639, true, true},
      // The given translation never counts: the box always starts at the origin.
      {"mirror with a translation", {-1, 0, 50, 0, 1, 7}, 320, 240, true, 320, 240, 319, 0, true, false},
      {"odd width turned gets a line", {0, -1, 0, 1, 0, 0}, 854, 481, true, 482, 854, 480, 0, true, true},
      {"half size", {0.5, 0, 0, 0, 0.5, 0}, 640, 480, true, 320, 240, 0, 0, false, false},
      {"singular", {1, 2, 0, 2, 4, 0}, 320, 240, false, 0, 0, 0, 0, false, false},
      {"zero", {0, 0, 0, 0, 0, 0}, 320, 240, false, 0, 0, 0, 0, false, false},
  };
  for (const Case& k : cases) {
    AffineGeometry g{};
    ASSERT_EQ(PlanAffine(k.m, k.w, k.h, &g), k.ok) << k.name;
    if (!k.ok) continue;
    EXPECT_EQ(g.width, k.outW) << k.name;
    EXPECT_EQ(g.height, k.outH) << k.name;
    EXPECT_DOUBLE_EQ(g.m[2], k.tx) << k.name;
    EXPECT_DOUBLE_EQ(g.m[5], k.ty) << k.name;
    EXPECT_EQ(g.nearest, k.nearest) << k.name;
    EXPECT_EQ(g.swapsAxes, k.swaps) << k.name;
  }
}

TEST(AffineWarp, QuarterTurnMovesEveryPixel) {
  // 3 x 2 pixels, each pixel's bytes its index; turned clockwise: x' = (H - 1) - y, y' = x.
  uint8_t src[2 * 9];
  for (int k = 0; k < 18; ++k) src[k] = static_cast<uint8_t>(k / 3);
  const double m[6] = {0, -1, 0, 1, 0, 0};
  AffineGeometry g{};
  ASSERT_TRUE(PlanAffine(m, 3, 2, &g));
  ASSERT_EQ(g.width, 2);
  ASSERT_EQ(g.height, 4);  // 3 lines and one more, a copy of the edge
  uint8_t dst[4 * 2 * 3];
  WarpAffine(src, 9, 3, 2, g, dst, 6);
  // Row y' holds source column y; x' = 0 is the bottom source row.
  const int expected[4][2] = {{3, 0}, {4, 1}, {5, 2}, {5, 2}};
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 2; ++x) EXPECT_EQ(dst[y * 6 + 3 * x], expected[y][x]) << x << "," << y;
}

// Every map that moves whole pixels (the turns and mirrors), on a picture with odd sides and a
// padded stride: each destination pixel is the source pixel the inverse map points at, clamped.
TEST(AffineWarp, WholePixelMapsMatchTheInverseMap) {
  const int w = 5, h = 3, stride = 16;
  std::vector<uint8_t> src(static_cast<size_t>(stride * h), 0xEE);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      for (int k = 0; k < 3; ++k) src[static_cast<size_t>(y * stride + 3 * x + k)] = static_cast<uint8_t>(10 * y + x);
  const double maps[8][6] = {{1, 0, 0, 0, 1, 0},  {-1, 0, 0, 0, 1, 0}, {1, 0, 0, 0, -1, 0}, {-1, 0, 0, 0, -1, 0},
                             {0, -1, 0, 1, 0, 0}, {0, 1, 0, -1, 0, 0}, {0, 1, 0, 1, 0, 0},  {0, -1, 0, -1, 0, 0}};
  for (const auto& m : maps) {
    AffineGeometry g{};
    ASSERT_TRUE(PlanAffine(m, w, h, &g));
    ASSERT_TRUE(g.nearest);
    std::vector<uint8_t> dst(static_cast<size_t>(g.width * g.height * 3));
    WarpAffine(src.data(), stride, w, h, g, dst.data(), 3 * g.width);
    const double det = g.m[0] * g.m[4] - g.m[1] * g.m[3];
    for (int y = 0; y < g.height; ++y)
      for (int x = 0; x < g.width; ++x) {
        const double u = x - g.m[2], v = y - g.m[5];
        const long sx = std::clamp(std::lround((g.m[4] * u - g.m[1] * v) / det), 0L, long{w - 1});
        const long sy = std::clamp(std::lround((-g.m[3] * u + g.m[0] * v) / det), 0L, long{h - 1});
        for (int k = 0; k < 3; ++k)
          ASSERT_EQ(dst[static_cast<size_t>(3 * (y * g.width + x) + k)], 10 * sy + sx)
              << m[0] << m[1] << m[3] << m[4] << " at " << x << "," << y;
      }
  }
}

CMediaType Rgb24Type(int width, int height) {
  CMediaType mt;
  mt.InitMediaType();
  mt.SetType(&MEDIATYPE_Video);
  mt.SetSubtype(&MEDIASUBTYPE_RGB24);
  mt.SetFormatType(&FORMAT_VideoInfo);
  auto* vih = reinterpret_cast<VIDEOINFOHEADER*>(mt.AllocFormatBuffer(sizeof(VIDEOINFOHEADER)));
  vih->AvgTimePerFrame = 400000;
  vih->dwBitRate = 1000000;
  vih->bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
  vih->bmiHeader.biWidth = width;
  vih->bmiHeader.biHeight = height;  // bottom-up
  vih->bmiHeader.biPlanes = 1;
  vih->bmiHeader.biBitCount = 24;
  return mt;
}

struct TransformChain : encoder_test::FilterChain<CSorveth, ISorveth> {
  TransformChain() : FilterChain(CLSID_Sorveth, &Sorveth_DllRegisterServer) {}
  HRESULT Connect(const CMediaType& in, LONG size) { return FilterChain::Connect(in, size, 2); }
  CSorveth* sorveth = impl;
};

TEST(Sorveth, RefusesACollapsingMatrix) {
  TransformChain c;
  EXPECT_TRUE(FAILED(c.Connect(Rgb24Type(320, 240), 320 * 240 * 3)));
  const double singular[6] = {1, 1, 0, 1, 1, 0};
  TransformChain d;
  ASSERT_EQ(d.settings->SetTransformMatrix(singular), S_OK);
  EXPECT_TRUE(FAILED(d.Connect(Rgb24Type(320, 240), 320 * 240 * 3)));
}

// 854 pixels make 2,562-byte rows, padded to 2,564. The left half is pure red, the right pure
// blue; turned a quarter clockwise, red is on top.
TEST(Sorveth, TurnsAPaddedBitmapIntoYv12) {
  const int w = 854, h = 480, stride = 2564;
  TransformChain c;
  const double m[6] = {0, -1, 0, 1, 0, 0};
  ASSERT_EQ(c.settings->SetTransformMatrix(m), S_OK);
  ASSERT_EQ(c.Connect(Rgb24Type(w, h), stride * h), S_OK);
  CMediaType out;
  ASSERT_EQ(c.sorveth->GetMediaType(0, &out), S_OK);
  const auto* vih = reinterpret_cast<const VIDEOINFOHEADER2*>(out.Format());
  EXPECT_EQ(vih->bmiHeader.biWidth, 480);
  EXPECT_EQ(vih->bmiHeader.biHeight, 854);
  EXPECT_EQ(vih->dwPictAspectRatioX, 240u);  // 854:480 turned
  EXPECT_EQ(vih->dwPictAspectRatioY, 427u);
  EXPECT_EQ(vih->dwBitRate, 1000000u);
  c.Run();
  std::vector<uint8_t> frame(static_cast<size_t>(stride * h), 0xEE);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      uint8_t* p = &frame[static_cast<size_t>(y * stride + 3 * x)];
      p[0] = x < w / 2 ? 0 : 255;  // blue
      p[1] = 0;
      p[2] = x < w / 2 ? 255 : 0;  // red
    }
  ASSERT_EQ(c.source->Send(frame.data(), frame.size(), 0, true), S_OK);
  EXPECT_EQ(c.source->Send(frame.data(), 0, 1, true), S_OK);  // empty: dropped
  const std::vector<encoder_test::Received> got = c.sink->pin.Take();
  ASSERT_EQ(got.size(), 1u);
  ASSERT_EQ(got[0].data.size(), static_cast<size_t>(480 * 854 * 3 / 2));
  const uint8_t* y = got[0].data.data();
  const uint8_t* v = y + 480 * 854;
  const uint8_t* u = v + 240 * 427;
  // BT.601 studio range: red Y 81, U 90, V 240; blue Y 41, U 240, V 110.
  auto near = [](int a, int b) { return std::abs(a - b) <= 2; };
  EXPECT_TRUE(near(y[100 * 480 + 240], 81)) << int(y[100 * 480 + 240]);
  EXPECT_TRUE(near(u[50 * 240 + 120], 90)) << int(u[50 * 240 + 120]);
  EXPECT_TRUE(near(v[50 * 240 + 120], 240)) << int(v[50 * 240 + 120]);
  EXPECT_TRUE(near(y[700 * 480 + 240], 41)) << int(y[700 * 480 + 240]);
  EXPECT_TRUE(near(u[380 * 240 + 120], 240)) << int(u[380 * 240 + 120]);
  EXPECT_TRUE(near(v[380 * 240 + 120], 110)) << int(v[380 * 240 + 120]);
  // A frame of the wrong size fails the stream; the frame sent was read, never written.
  EXPECT_TRUE(FAILED(c.source->Send(frame.data(), frame.size() - 1, 2, true)));
}

}  // namespace
