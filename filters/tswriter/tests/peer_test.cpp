// ffmpeg-made MP4 files (H.264 + AAC) remuxed through the kit's per-sample path, read back by
// our own reader and by ffprobe, ffmpeg, mediainfo and VLC.
#include <gtest/gtest.h>

#include "peer_checks.h"
#include "remux.h"

using namespace tswriter_test;

namespace {

class RemuxPeer : public ::testing::TestWithParam<Source> {};

TEST_P(RemuxPeer, PeersReadTheStreamCompletely) {
  const Source& src = GetParam();
  TempDir dir;
  const std::string in = dir.path + "/in.mp4";
  const std::string out = dir.path + "/out.ts";
  std::string message;
  ASSERT_TRUE(MakeSource(src, in, &message)) << message;
  const RemuxStats stats = RemuxMp4ToTs(in, out);
  ASSERT_EQ(stats.error, "");
  EXPECT_EQ(stats.videoSamples > 0, src.videoStreams > 0);
  EXPECT_EQ(stats.audioSamples > 0, src.audioStreams > 0);
  CheckAgainstPeers(src, in, out, stats.zeroOffset, dir.path);
}

INSTANTIATE_TEST_SUITE_P(Sources, RemuxPeer, ::testing::ValuesIn(kSources),
                         [](const ::testing::TestParamInfo<Source>& info) { return std::string(info.param.name); });

}  // namespace
