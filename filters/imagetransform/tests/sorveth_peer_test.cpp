// Phone-style videos, turned by a rotation tag, through the stand-in source and decoder and the
// image transform: upright, at the turned size, as close to ffmpeg's own turning as 35 dB.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <iterator>

#include "encoder_sink.h"
#include "imagetransform/sorveth.h"
#include "peer_checks.h"
#include "standin_graph.h"

using encoder_peer::Graph;
using tswriter_test::Shell;
using tswriter_test::TempDir;

namespace {

constexpr int kWidth = 320, kHeight = 240, kFrames = 10;

std::vector<uint8_t> ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

double Psnr(const uint8_t* a, const uint8_t* b, size_t n) {
  double sse = 0;
  for (size_t k = 0; k < n; ++k) sse += (static_cast<double>(a[k]) - b[k]) * (static_cast<double>(a[k]) - b[k]);
  return sse == 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 * static_cast<double>(n) / sse);
}

struct Turn {
  int degrees;  // the rotation tag
  double m[6];  // the map from the stored picture to the displayed one
  int width, height;
};

// The tag gives the display matrix's angle, counter-clockwise in its own convention: with rows
// running downwards, the picture of tag 90 is turned a quarter the other way.
const Turn kTurns[] = {
    {90, {0, 1, 0, -1, 0, 0}, kHeight, kWidth},
    {180, {-1, 0, 0, 0, -1, 0}, kWidth, kHeight},
    {270, {0, -1, 0, 1, 0, 0}, kHeight, kWidth},
};

class Rotated : public ::testing::TestWithParam<Turn> {};

TEST_P(Rotated, ComesOutUpright) {
  const Turn& t = GetParam();
  TempDir dir;
  const std::string plain = dir.path + "/plain.mp4", tagged = dir.path + "/tagged.mp4", ref = dir.path + "/ref.yuv";
  ASSERT_EQ(Shell("ffmpeg -hide_banner -v error -y -f lavfi -i smptebars=size=320x240:rate=25:duration=0.4 -c:v "
                  "libx264 -qp 0 -pix_fmt yuv420p '" +
                  plain + "' 2>&1")
                .out,
            "");
  ASSERT_EQ(Shell("ffmpeg -hide_banner -v error -y -i '" + plain +
                  "' -c copy -metadata:s:v:0 rotate=" + std::to_string(t.degrees) + " '" + tagged + "' 2>&1")
                .out,
            "");
  // ffmpeg turns the picture by the tag itself.
  ASSERT_EQ(
      Shell("ffmpeg -hide_banner -v error -y -i '" + tagged + "' -f rawvideo -pix_fmt yuv420p '" + ref + "' 2>&1").out,
      "");
  ASSERT_EQ(Sorveth_DllRegisterServer(), S_OK);
  auto* sinkFilter = new encoder_test::SinkFilter();
  std::vector<encoder_test::Received> got;
  {
    Graph g;
    CComPtr<IBaseFilter> source = g.AddSource(tagged);
    CComPtr<IBaseFilter> decoder = g.Add(CLSID_FfdshowVideoDecoder, u"decoder");
    CComPtr<IBaseFilter> turn = g.Add(CLSID_Sorveth, u"turn");
    CComPtr<ISorveth> settings;
    ASSERT_EQ(turn.QueryInterface(&settings), S_OK);
    ASSERT_EQ(settings->SetTransformMatrix(t.m), S_OK);
    ASSERT_EQ(g.graph->AddFilter(sinkFilter, u"sink"), S_OK);
    g.filters.push_back(CComPtr<IBaseFilter>(sinkFilter));
    ASSERT_EQ(g.Connect(source, u"Video", decoder, u"In"), S_OK);
    CMediaType rgb;
    rgb.InitMediaType();
    rgb.SetType(&MEDIATYPE_Video);
    rgb.SetSubtype(&MEDIASUBTYPE_RGB24);
    ASSERT_EQ(g.Connect(decoder, u"Out", turn, u"In", &rgb), S_OK);
    ASSERT_EQ(g.Connect(turn, u"Out", sinkFilter, u"In"), S_OK);
    ASSERT_TRUE(g.RunToCompletion());
    got = sinkFilter->pin.Take();
  }
  sinkFilter->NonDelegatingRelease();
  const std::vector<uint8_t> reference = ReadAll(ref);
  const size_t luma = static_cast<size_t>(t.width * t.height), frame = luma * 3 / 2;
  ASSERT_EQ(reference.size(), frame * kFrames);
  ASSERT_EQ(got.size(), static_cast<size_t>(kFrames));
  for (size_t i = 0; i < got.size(); ++i) {
    ASSERT_EQ(got[i].data.size(), frame);
    const uint8_t* ours = got[i].data.data();
    const uint8_t* theirs = reference.data() + i * frame;
    const double y = Psnr(ours, theirs, luma);
    // YV12 keeps V second; ffmpeg's planar 4:2:0 keeps U second.
    const double u = Psnr(ours + luma + luma / 4, theirs + luma, luma / 4);
    const double v = Psnr(ours + luma, theirs + luma + luma / 4, luma / 4);
    if (i == 0) std::printf("QUALITY rotate %d: PSNR Y %.1f U %.1f V %.1f dB\n", t.degrees, y, u, v);
    EXPECT_GE(y, 35.0) << i;
    EXPECT_GE(u, 35.0) << i;
    EXPECT_GE(v, 35.0) << i;
  }
}

INSTANTIATE_TEST_SUITE_P(Turns, Rotated, ::testing::ValuesIn(kTurns), [](const ::testing::TestParamInfo<Turn>& info) {
  return "rotate" + std::to_string(info.param.degrees);
});

}  // namespace
