// The whole path in a filter graph: the stand-in source filter reads an ffmpeg-made MP4 (H.264 +
// AAC), the graph manager connects its pins to CTovalen and runs the graph, and the TS file must
// pass the peer checks (ffprobe packets and times, ffmpeg without warnings, mediainfo, VLC, our
// reader). The first case runs on the graph's clock, so the mux worker paces against it. Video
// with B-frames must come out with decoding times that rise.
#include <gtest/gtest.h>

#include <iterator>
#include <sstream>

#include "peer_checks.h"
#include "tovalen_graph.h"

using namespace tswriter_test;

namespace {

// Baseline-profile video like the system's own encoder gives, and High-profile video with
// B-frames as a demuxer passes it through (the source stamps no decoding time).
const Source kGraphSources[] = {
    {"baseline_stereo_on_the_clock",
     "-f lavfi -i testsrc2=size=320x240:rate=25:duration=3 -f lavfi -i sine=frequency=440:sample_rate=44100:duration=3 "
     "-c:v libx264 -profile:v baseline -g 25 -c:a aac -ac 2 -b:a 128k",
     1, 1},
    {"baseline_mono48k", kSources[1].ffmpegArgs, 1, 1},
    {"audio_only", kSources[2].ffmpegArgs, 0, 1},
    {"high_bframes_stereo", kSources[0].ffmpegArgs, 1, 1},
    {"high_bframes_pyramid_30fps",
     "-f lavfi -i testsrc2=size=320x240:rate=30:duration=4 -f lavfi -i sine=frequency=440:sample_rate=48000:duration=4 "
     "-c:v libx264 -profile:v high -bf 3 -b_strategy 2 -g 30 -c:a aac -ac 2",
     1, 1},
};

// ffprobe's video packets of a TS file: every one has a PTS and a DTS, the DTS rises and never
// passes the PTS; with B-frames some decode before they are shown.
void CheckVideoDecodingTimes(const std::string& out, bool bFrames) {
  const ShellResult r =
      Shell("ffprobe -v error -select_streams v -show_entries packet=pts_time,dts_time -of csv=p=0 '" + out + "'");
  ASSERT_EQ(r.status, 0) << r.out;
  std::istringstream lines(r.out);
  size_t count = 0, reordered = 0;
  double lastDts = -1.0;
  for (std::string line; std::getline(lines, line);) {
    if (line.empty()) continue;  // ffprobe separates some packets by a blank line
    std::istringstream fields(line);
    std::string pts, dts;
    std::getline(fields, pts, ',');
    std::getline(fields, dts, ',');
    ++count;
    ASSERT_TRUE(pts != "N/A" && dts != "N/A" && !pts.empty() && !dts.empty()) << "packet " << count << ": " << line;
    const double p = std::stod(pts), d = std::stod(dts);
    EXPECT_GT(d, lastDts) << "packet " << count;
    EXPECT_LE(d, p) << "packet " << count;
    reordered += d < p;
    lastDts = d;
  }
  EXPECT_GT(count, 50u);
  EXPECT_EQ(reordered > 0, bFrames) << reordered;
}

class StandInGraphToTs : public ::testing::TestWithParam<size_t> {};

TEST_P(StandInGraphToTs, FileOutputReadByPeers) {
  const Source& src = kGraphSources[GetParam()];
  TempDir dir;
  const std::string in = dir.path + "/in.mp4";
  const std::string out = dir.path + "/out.ts";
  std::string message;
  ASSERT_TRUE(MakeSource(src, in, &message)) << message;

  const StandInRun run = RunStandInGraph(in, GetParam() == 0, [&](IBaseFilter* writer) {
    CComPtr<IFileSinkFilter> sink;
    CComPtr<ITovalen> tovalen;
    HRESULT hr = writer->QueryInterface(IID_IFileSinkFilter, reinterpret_cast<void**>(&sink));
    if (SUCCEEDED(hr)) hr = sink->SetFileName(std::u16string(out.begin(), out.end()).c_str(), nullptr);
    if (SUCCEEDED(hr)) hr = writer->QueryInterface(IID_ITovalen, reinterpret_cast<void**>(&tovalen));
    return SUCCEEDED(hr) ? tovalen->Initialize() : hr;
  });
  ASSERT_EQ(run.error, "");
  ASSERT_EQ(run.inputs, src.videoStreams + src.audioStreams);

  CheckAgainstPeers(src, in, out, run.zeroOffset, dir.path);
  if (src.videoStreams > 0) CheckVideoDecodingTimes(out, std::string(src.name).find("bframes") != std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Sources, StandInGraphToTs, ::testing::Range<size_t>(0, std::size(kGraphSources)),
                         [](const ::testing::TestParamInfo<size_t>& info) {
                           return std::string(kGraphSources[info.param].name);
                         });

}  // namespace
