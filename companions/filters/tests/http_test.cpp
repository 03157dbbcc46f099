// The HTTP source and the splitter behind it, against a loopback file server.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "graphs.h"
#include "loopback_server.h"
#include "media.h"
#include "http.h"
#include "standin/filters.h"

namespace {

using standin_test::Pin;
using standin_test::RunToFirstEvent;
using standin_test::Wide;

// Runs the HTTP source filter through two scopes against one loopback server. The first connects
// source, splitter, decoder and null renderer, plays a generated clip to its end, then compares
// the delivered pictures with ffprobe's count and the headers sent with the server's log. The
// second uses the source alone, without a graph, for a refused load, a retry with a token header
// and a URL that is not HTTP.
TEST(HttpSource, FeedsASplitterThatReadsWithItsHeaders) {
  // Counted before any filter exists. The smart pointers live in the inner scopes and release on
  // exit, so an equal count at the end means no counted object was left behind.
  long objects = CUnknown::ObjectCount();
  StandInRegisterFilters();
  std::string path = standin_test::MakeMedia(
      "net.ts", "-f lavfi -i testsrc=size=160x120:rate=25:duration=2 -c:v mpeg2video -f mpegts");
  ASSERT_FALSE(path.empty());
  standin_test::LoopbackServer server(standin_test::WorkDir(), standin_test::WorkDir() + "/requests.log");
  ASSERT_NE(0, server.port_);
  {
    CComPtr<IGraphBuilder> graph;
    ASSERT_EQ(S_OK, graph.CoCreateInstance(CLSID_FilterGraph));
    CComPtr<IMediaFilter> mf;
    graph.QueryInterface(&mf);
    // Without a reference clock the renderer does not wait for presentation times, so the
    // two-second clip runs as fast as it decodes.
    mf->SetSyncSource(nullptr);
    CComPtr<IBaseFilter> http, splitter, dec, ren;
    ASSERT_EQ(S_OK, http.CoCreateInstance(CLSID_HttpSource));
    ASSERT_EQ(S_OK, graph->AddFilter(http, u"HTTP Source"));
    CComPtr<IHttpSourceFilter> reader;
    ASSERT_EQ(S_OK, http.QueryInterface(&reader));
    // A line break in the value would begin a second header on the wire, so the call must fail;
    // the last log check confirms that none of it was sent.
    EXPECT_EQ(E_INVALIDARG, reader->AddHttpHeader("XKD-Service: x\r\nInjected: y"));
    ASSERT_EQ(S_OK, reader->AddHttpHeader("XKD-Service: /download/multi"));
    CComPtr<IFileSourceFilter> file;
    ASSERT_EQ(S_OK, http.QueryInterface(&file));
    ASSERT_EQ(S_OK, file->Load(Wide(server.Url("net.ts")).c_str(), nullptr));
    EXPECT_EQ(10, reader->GetMediaFormat());  // Ts
    // A header added after Load still goes with the splitter's request.
    ASSERT_EQ(S_OK, reader->AddHttpHeader("X-After-Load: 1"));
    ASSERT_EQ(S_OK, splitter.CoCreateInstance(CLSID_VorlickSplitter));
    ASSERT_EQ(S_OK, graph->AddFilter(splitter, u"Vorlick Splitter"));
    ASSERT_EQ(S_OK, graph->ConnectDirect(Pin(http, u"Output"), Pin(splitter, u"Input"), nullptr));
    ASSERT_EQ(S_OK, dec.CoCreateInstance(CLSID_FfdshowVideoDecoder));
    ASSERT_EQ(S_OK, ren.CoCreateInstance(CLSID_NullRenderer));
    graph->AddFilter(dec, u"video decoder");
    graph->AddFilter(ren, u"Null Renderer");
    ASSERT_EQ(S_OK, graph->ConnectDirect(Pin(splitter, u"Video"), Pin(dec, u"In"), nullptr));
    ASSERT_EQ(S_OK, graph->ConnectDirect(Pin(dec, u"Out"), Pin(ren, u"In"), nullptr));
    EXPECT_EQ(EC_COMPLETE, RunToFirstEvent(graph));
    CComPtr<IRendererProbe> probe;
    ren.QueryInterface(&probe);
    EXPECT_EQ(standin_test::ProbeFrameCount(path), probe->SampleCount());
    std::string log = server.Log();
    EXPECT_NE(std::string::npos, log.find("XKD-Service: /download/multi"));
    // The log holds all requests together, but this header did not exist during Load, so finding
    // it means a later request carried it.
    EXPECT_NE(std::string::npos, log.find("X-After-Load: 1"));
    EXPECT_EQ(std::string::npos, log.find("Injected"));
  }
  {
    // Credentials refused: the loader's "not authenticated" answer.
    standin_test::Run("cp '" + path + "' '" + standin_test::WorkDir() + "/secret.ts'");
    CComPtr<IBaseFilter> http;
    ASSERT_EQ(S_OK, http.CoCreateInstance(CLSID_HttpSource));
    CComPtr<IFileSourceFilter> file;
    http.QueryInterface(&file);
    EXPECT_EQ(kHttpNotAuthenticated, file->Load(Wide(server.Url("secret.ts")).c_str(), nullptr));
    CComPtr<IHttpSourceFilter> reader;
    http.QueryInterface(&reader);
    // The same filter instance is loaded again after the refusal, with only this header added in
    // between.
    reader->AddHttpHeader("XKD-Token: ok");
    EXPECT_EQ(S_OK, file->Load(Wide(server.Url("secret.ts")).c_str(), nullptr));
    EXPECT_EQ(E_INVALIDARG, file->Load(u"file:///etc/passwd", nullptr));
  }
  EXPECT_EQ(objects, CUnknown::ObjectCount());
}

}  // namespace
