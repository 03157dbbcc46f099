// A writer's position over several streams: how far all of them have come.
#include <gtest/gtest.h>

#include "writerinput.h"

namespace {

constexpr REFERENCE_TIME kMs = 10000;

// Audio (21 ms frames) and video (40 ms) arrive in turns, each a little ahead of the other in
// turn, as a muxed file delivers them: the position never falls and trails the later stream.
TEST(StreamsPosition, InterleavedStreamsNeverMoveItBack) {
  CStreamsPosition p;
  p.Reset(2);
  REFERENCE_TIME next[2] = {0, 0}, sent[2] = {0, 0}, last = INT64_MIN;
  for (int i = 0; i < 200; ++i) {
    const int stream = next[0] <= next[1] ? 0 : 1;  // 0: video, 1: audio
    sent[stream] = next[stream];
    next[stream] += stream == 0 ? 40 * kMs : 21 * kMs;
    const REFERENCE_TIME position = p.Add(stream, sent[stream]);
    EXPECT_GE(position, last) << i;
    if (i > 0) {
      EXPECT_EQ(position, std::min(sent[0], sent[1])) << i;
    }
    last = position;
  }
}

// A stream that has not started yet, or has ended, holds nothing back.
TEST(StreamsPosition, OnlyOpenStreamsCount) {
  CStreamsPosition p;
  p.Reset(2);
  EXPECT_EQ(p.Add(0, 500 * kMs), 500 * kMs);  // stream 1 has sent nothing yet
  EXPECT_EQ(p.Add(1, 100 * kMs), 100 * kMs);
  EXPECT_EQ(p.Add(0, 900 * kMs), 100 * kMs);
  p.End(1);
  EXPECT_EQ(p.Add(0, 950 * kMs), 950 * kMs);
  p.End(7);                                   // no such stream: nothing happens
  EXPECT_EQ(p.Add(3, 960 * kMs), 950 * kMs);  // a stream beyond the reset count is taken in
}

}  // namespace
