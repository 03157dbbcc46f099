// Decoding times for video samples that carry presentation times only: the reordering depth from
// the SPS, and the timeline built on it.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "tswriter/decode_times.h"

namespace {

struct SpsCase {
  const char* name;
  std::vector<uint8_t> sps;
  int32_t depth;
};

// SPS units of x264 (320x240, level 1.3) with max_num_reorder_frames as ffmpeg's trace_headers
// reads it, and one without VUI, whose depth is MaxDpbFrames: 2376 / (20 * 15) macroblocks.
const SpsCase kSps[] = {
    {"high_three_b_frames_pyramid",
     {0x67, 0x64, 0x00, 0x0d, 0xac, 0xd9, 0x41, 0x41, 0xfb, 0x01, 0x10, 0x00, 0x00,
      0x03, 0x00, 0x10, 0x00, 0x00, 0x03, 0x03, 0x20, 0xf1, 0x42, 0x99, 0x60},
     2},
    {"baseline",
     {0x67, 0x42, 0xc0, 0x0d, 0xd9, 0x01, 0x41, 0xfb, 0x01, 0x10, 0x00, 0x00,
      0x03, 0x00, 0x10, 0x00, 0x00, 0x03, 0x03, 0x20, 0xf1, 0x42, 0xa4, 0x80},
     0},
    {"main_two_b_frames",
     {0x67, 0x4d, 0x40, 0x0d, 0xe8, 0x80, 0xa0, 0xfd, 0x80, 0x88, 0x00, 0x00,
      0x03, 0x00, 0x08, 0x00, 0x00, 0x03, 0x01, 0x90, 0x78, 0xa1, 0x48, 0x90},
     1},
    {"no_vui", {0x67, 0x42, 0xc0, 0x0d, 0xda, 0x05, 0x07, 0xe4}, 7},
};

TEST(ReorderDepth, FromTheSpsAsFfmpegReadsIt) {
  for (const SpsCase& c : kSps) {
    EXPECT_EQ(tswriter::H264ReorderDepth(c.sps.data(), c.sps.size()), c.depth) << c.name;
    std::vector<uint8_t> annexB{0, 0, 0, 1};
    annexB.insert(annexB.end(), c.sps.begin(), c.sps.end());
    annexB.insert(annexB.end(), {0, 0, 0, 1, 0x68, 0xce, 0x38, 0x80});
    EXPECT_EQ(tswriter::H264ReorderDepthOfAnnexB(annexB.data(), annexB.size()), c.depth) << c.name;
    // Every cut of the unit is refused or read within its bytes.
    for (size_t n = 0; n < c.sps.size(); ++n) {
      const std::vector<uint8_t> cut(c.sps.begin(), c.sps.begin() + static_cast<long>(n));
      (void)tswriter::H264ReorderDepth(cut.data(), cut.size());
    }
  }
  const uint8_t pps[] = {0x68, 0xce, 0x38, 0x80};
  EXPECT_FALSE(tswriter::H264ReorderDepth(pps, sizeof pps));
  EXPECT_FALSE(tswriter::H264ReorderDepth(kSps[0].sps.data(), 3));
}

// x264's decoding order with a B-pyramid (I0 P4 B2 b1 b3 P8 B6 b5 b7) at depth 2 gives the
// decoding times x264 writes: two frames before the first presentation time, then one a frame.
TEST(DecodeTimeline, PyramidGetsTheEncodersDecodingTimes) {
  tswriter::DecodeTimeline timeline(2, 1.0);
  const double pts[] = {0, 4, 2, 1, 3, 8, 6, 5, 7};
  std::vector<double> dts;
  for (double p : pts) dts.push_back(timeline.Next(p + 10));
  EXPECT_EQ(dts, (std::vector<double>{8, 9, 10, 11, 12, 13, 14, 15, 16}));
  timeline.Restart();
  EXPECT_EQ(timeline.Next(100), 98);
}

// A stream reordered deeper than stated still gets rising decoding times.
TEST(DecodeTimeline, DeeperReorderingStillRises) {
  tswriter::DecodeTimeline timeline(0, 0.04);
  const double pts[] = {1.0, 1.16, 1.04, 1.08, 1.12, 1.32, 1.2, 1.2};
  double last = -1;
  for (double p : pts) {
    const double d = timeline.Next(p);
    EXPECT_GT(d, last);
    last = d;
  }
}

}  // namespace
