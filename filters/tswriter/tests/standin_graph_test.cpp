// The whole path in a filter graph: the stand-in source filter reads an ffmpeg-made MP4 (H.264 +
// AAC), the graph manager connects its pins to CTovalen and runs the graph, and the TS file must
// pass the peer checks (ffprobe packets and times, ffmpeg without warnings, mediainfo, VLC, our
// reader). The first case runs on the graph's clock, so the mux worker paces against it.
#include <gtest/gtest.h>

#include "dshow/graph.h"
#include "peer_checks.h"
#include "standin/filters.h"
#include "tovalen_filter.h"

using namespace tswriter_test;

namespace {

// Baseline-profile video like the system's own encoder gives (the source stamps no decoding time).
const Source kGraphSources[] = {
    {"baseline_stereo_on_the_clock",
     "-f lavfi -i testsrc2=size=320x240:rate=25:duration=3 -f lavfi -i sine=frequency=440:sample_rate=44100:duration=3 "
     "-c:v libx264 -profile:v baseline -g 25 -c:a aac -ac 2 -b:a 128k",
     1, 1},
    {"baseline_mono48k", kSources[1].ffmpegArgs, 1, 1},
    {"audio_only", kSources[2].ffmpegArgs, 0, 1},
};

class StandInGraphToTs : public ::testing::TestWithParam<size_t> {};

TEST_P(StandInGraphToTs, FileOutputReadByPeers) {
  const Source& src = kGraphSources[GetParam()];
  TempDir dir;
  const std::string in = dir.path + "/in.mp4";
  const std::string out = dir.path + "/out.ts";
  std::string message;
  ASSERT_TRUE(MakeSource(src, in, &message)) << message;

  StandInRegisterFilters();
  ASSERT_EQ(Tovalen_DllRegisterServer(), S_OK);
  CComPtr<IGraphBuilder> graph;
  ASSERT_EQ(graph.CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_ALL), S_OK);
  if (GetParam() != 0) {
    CComPtr<IMediaFilter> mediaFilter;
    ASSERT_EQ(graph.QueryInterface(&mediaFilter), S_OK);
    mediaFilter->SetSyncSource(nullptr);
  }
  CComPtr<IBaseFilter> source;
  ASSERT_EQ(source.CoCreateInstance(CLSID_LAVSource, nullptr, CLSCTX_ALL), S_OK);
  ASSERT_EQ(graph->AddFilter(source, u"LAV Source"), S_OK);
  CComPtr<IFileSourceFilter> load;
  ASSERT_EQ(source.QueryInterface(&load), S_OK);
  ASSERT_EQ(load->Load(std::u16string(in.begin(), in.end()).c_str(), nullptr), S_OK);
  CComPtr<IBaseFilter> writer;
  ASSERT_EQ(writer.CoCreateInstance(CLSID_Tovalen, nullptr, CLSCTX_ALL), S_OK);
  ASSERT_EQ(graph->AddFilter(writer, u"Tovalen"), S_OK);

  // Each output of the source to the writer's spare input pin.
  CComPtr<IEnumPins> pins;
  ASSERT_EQ(source->EnumPins(&pins), S_OK);
  int connected = 0;
  for (;;) {
    CComPtr<IPin> out;
    ULONG got = 0;
    if (pins->Next(1, &out, &got) != S_OK) break;
    CComPtr<IPin> in;
    char16_t name[16] = u"In 0";
    name[3] = static_cast<char16_t>(u'0' + connected);
    ASSERT_EQ(writer->FindPin(name, &in), S_OK);
    ASSERT_EQ(graph->ConnectDirect(out, in, nullptr), S_OK);
    ++connected;
  }
  ASSERT_EQ(connected, src.videoStreams + src.audioStreams);

  CComPtr<IFileSinkFilter> sink;
  ASSERT_EQ(writer.QueryInterface(&sink), S_OK);
  ASSERT_EQ(sink->SetFileName(std::u16string(out.begin(), out.end()).c_str(), nullptr), S_OK);
  CComPtr<ITovalen> tovalen;
  ASSERT_EQ(writer.QueryInterface(&tovalen), S_OK);
  ASSERT_EQ(tovalen->Initialize(), S_OK);

  CComPtr<IMediaControl> control;
  CComPtr<IMediaEvent> events;
  ASSERT_EQ(graph.QueryInterface(&control), S_OK);
  ASSERT_EQ(graph.QueryInterface(&events), S_OK);
  ASSERT_EQ(control->Run(), S_OK);
  LONG code = 0;
  ASSERT_EQ(events->WaitForCompletion(60000, &code), S_OK);
  EXPECT_EQ(code, EC_COMPLETE);
  const double zeroOffset = static_cast<CTovalen*>(tovalen.p())->PtsZeroOffset();
  ASSERT_EQ(control->Stop(), S_OK);
  graph->RemoveFilter(writer);  // the writer goes with its last reference: the file is closed
  graph->RemoveFilter(source);
  tovalen.Release();
  sink.Release();
  writer.Release();
  load.Release();
  source.Release();
  pins.Release();
  control.Release();
  events.Release();
  graph.Release();

  CheckAgainstPeers(src, in, out, zeroOffset, dir.path);
}

INSTANTIATE_TEST_SUITE_P(Sources, StandInGraphToTs, ::testing::Values(0, 1, 2),
                         [](const ::testing::TestParamInfo<size_t>& info) {
                           return std::string(kGraphSources[info.param].name);
                         });

}  // namespace
