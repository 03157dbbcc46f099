// A graph of the stand-in and the system's own filters for the loaders' tests, with media made
// by ffmpeg (cached in the build folder) and the profiles the loaders read.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "Profile.h"
#include "aacenc/drivanne.h"
#include "dshow/graph.h"
#include "graph/DSTranscoder.h"
#include "h264enc/marvolt.h"
#include "imagetransform/sorveth.h"
#include "pcmresampler/yarrowin.h"
#include "standin/filters.h"
#include "tswriter/tovalen.h"
#include "vxl/testing/media.h"

namespace qvt::test {

inline std::u16string W(const std::string& s) { return std::u16string(s.begin(), s.end()); }

// 320 x 180 H.264 Constrained Baseline at 25 fps with AAC, two seconds.
inline std::string Clip(const std::string& ext = ".mp4", const std::string& extra = "") {
  return vxl::testing::CachedMedia(
      "-f lavfi -i testsrc=size=320x180:rate=25:duration=2 -f lavfi -i sine=frequency=440:sample_rate=48000:duration=2 "
      "-c:v libx264 -profile:v baseline -g 25 -pix_fmt yuv420p -b:v 300k -c:a aac -b:a 64k " +
          extra,
      ext);
}

inline std::unique_ptr<CProfile> Profile(
    const std::string& job, const std::string& source = "<source capture=\"url\"><url>/a.mp4</url></source>") {
  const std::string xml = "<profile version=\"0\">" + source + "<job id=\"j\">" + job + "</job></profile>";
  return std::make_unique<CProfile>(xml.data(), static_cast<int32_t>(xml.size()), nullptr);
}

class GraphTest : public ::testing::Test {
 protected:
  void SetUp() override {
    objects_ = CUnknown::ObjectCount();
    StandInRegisterFilters();
    Marvolt_DllRegisterServer();
    Drivanne_DllRegisterServer();
    Sorveth_DllRegisterServer();
    Yarrowin_DllRegisterServer();
    Tovalen_DllRegisterServer();
    NewGraph();
  }
  // A new empty graph in place of the one held.
  void NewGraph() {
    graph_.Release();
    ASSERT_EQ(S_OK, graph_.CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_ALL));
    CComPtr<IMediaFilter> mf;
    ASSERT_EQ(S_OK, graph_.QueryInterface(&mf));
    mf->SetSyncSource(nullptr);  // as fast as the filters go
  }
  // The free output pin of each filter, in order.
  static std::vector<CComPtr<IPin>> OutputPins(std::initializer_list<IBaseFilter*> filters) {
    std::vector<CComPtr<IPin>> pins;
    for (IBaseFilter* f : filters) {
      CComPtr<IPin> out;
      EXPECT_EQ(S_OK, FindUnconnectedPin(f, PINDIR_OUTPUT, &out));
      pins.push_back(out);
    }
    return pins;
  }
  void TearDown() override {
    CComPtr<IMediaControl> control;
    if (graph_ && SUCCEEDED(graph_.QueryInterface(&control))) control->Stop();
    control.Release();
    graph_.Release();
    // Classes a test replaced or removed come back for the next one.
    StandInRegisterFilters();
    Marvolt_DllRegisterServer();
    Drivanne_DllRegisterServer();
    Sorveth_DllRegisterServer();
    Yarrowin_DllRegisterServer();
    Tovalen_DllRegisterServer();
    CoUnregisterClassFactory(CLSID_QviRtpWriter);
    CoUnregisterClassFactory(CLSID_VodTsSegmenter);
    EXPECT_EQ(objects_, CUnknown::ObjectCount()) << "an object was not released";
  }

  // The names of the filters in the graph.
  std::multiset<std::u16string> Names() {
    std::multiset<std::u16string> names;
    CComPtr<IEnumFilters> filters;
    graph_->EnumFilters(&filters);
    IBaseFilter* f = nullptr;
    while (filters->Next(1, &f, nullptr) == S_OK) {
      FILTER_INFO info{};
      f->QueryFilterInfo(&info);
      if (info.pGraph) info.pGraph->Release();
      names.insert(info.achName);
      f->Release();
    }
    return names;
  }

  CComPtr<IBaseFilter> Source(const std::string& path) {
    CComPtr<IBaseFilter> src;
    EXPECT_EQ(S_OK, AddFilterByCLSID(CLSID_LAVSource, &src, graph_, u"LAV Source"));
    CComPtr<IFileSourceFilter> file;
    EXPECT_EQ(S_OK, src.QueryInterface(&file));
    EXPECT_EQ(S_OK, file->Load(W(path).c_str(), nullptr));
    return src;
  }
  static CComPtr<IPin> Pin(IBaseFilter* f, const char16_t* id) {
    CComPtr<IPin> p;
    f->FindPin(id, &p);
    return p;
  }
  static bool Connected(IPin* pin) {
    bool c = false;
    return SUCCEEDED(IsPinConnected(pin, &c)) && c;
  }
  // Decoded video of the clip: source -> ffdshow stand-in; its output pin.
  CComPtr<IPin> DecodedVideo(IBaseFilter* src) {
    CDSTranscoder t;
    auto res = t.LoadVideoFfdshow(nullptr, Pin(src, u"Video"), graph_);
    EXPECT_EQ(res.second, Ok);
    return res.first;
  }
  CComPtr<IPin> DecodedAudio(IBaseFilter* src) {
    CComPtr<IBaseFilter> dec;
    EXPECT_EQ(S_OK, AddFilterByCLSID(CLSID_LAVAudioDecoder, &dec, graph_, u"audio decoder"));
    CComPtr<IPin> in;
    EXPECT_EQ(S_OK, FindUnconnectedPin(dec, PINDIR_INPUT, &in));
    EXPECT_EQ(S_OK, graph_->ConnectDirect(Pin(src, u"Audio"), in, nullptr));
    CComPtr<IPin> out;
    EXPECT_EQ(S_OK, FindUnconnectedPin(dec, PINDIR_OUTPUT, &out));
    return out;
  }
  // Runs the graph until every renderer and writer has ended.
  void RunToEnd() {
    CComPtr<IMediaControl> control;
    CComPtr<IMediaEventEx> events;
    ASSERT_EQ(S_OK, graph_.QueryInterface(&control));
    ASSERT_EQ(S_OK, graph_.QueryInterface(&events));
    ASSERT_EQ(S_OK, control->Run());
    LONG code = 0;
    ASSERT_EQ(S_OK, events->WaitForCompletion(120000, &code));
    EXPECT_EQ(code, EC_COMPLETE);
    control->Stop();
  }

  CComPtr<IGraphBuilder> graph_;
  long objects_ = 0;
};

}  // namespace qvt::test
