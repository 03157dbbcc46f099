// The TS packet readers on the muxer's own packets and on hand-made ones, and every packet
// length they could be tricked into reading past.
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "synthetic_stream.h"
#include "tswriter/ts_packet_reader.h"

using namespace tswriter;
using namespace tswriter_test;

namespace {

std::vector<uint8_t> Stream(const SyntheticStream& s) {
  RecordingWriter writer;
  EXPECT_TRUE(MuxSynthetic(s, &writer));
  return writer.bytes;
}

TEST(TsPacketReader, ReadsTheMuxersPackets) {
  SyntheticStream s;
  s.gopFrames = {10, 10};
  const std::vector<uint8_t> ts = Stream(s);
  ASSERT_EQ(ts.size() % 188, 0u);
  uint32_t pmtPid = 0;
  std::map<uint8_t, uint32_t> streams;
  int randomAccess = 0, videoStarts = 0;
  int64_t firstVideoPts = -1;
  for (size_t at = 0; at < ts.size(); at += 188) {
    const uint8_t* p = ts.data() + at;
    const TsPacketInfo info = ParseTsHeader(p);
    if (info.pid == 0 && pmtPid == 0) pmtPid = ReadPatPmtPid(p);
    if (pmtPid != 0 && info.pid == pmtPid && streams.empty()) streams = ReadPmtStreams(p);
    if (!streams.empty() && info.pid == streams.at(0x1B) && info.payloadUnitStart) {
      ++videoStarts;
      EXPECT_TRUE(info.hasPts);
      if (firstVideoPts < 0) firstVideoPts = info.pts;
      if (IsRandomAccessUnit(p)) ++randomAccess;
      EXPECT_EQ(IsRandomAccessUnit(p), HasRandomAccessIndicator(p));
      const size_t es = GetPesPayload(p);
      ASSERT_NE(es, 0u);
      EXPECT_EQ(p[es + 4], 0x09);  // the delimiter opens the access unit
    }
  }
  EXPECT_EQ(pmtPid, 0x10u);
  // Every entry is read, not only the first.
  EXPECT_EQ(streams, (std::map<uint8_t, uint32_t>{{0x0F, 0x101}, {0x1B, 0x100}}));
  EXPECT_EQ(videoStarts, 20);
  EXPECT_EQ(randomAccess, 2);
  EXPECT_EQ(firstVideoPts, 27000);  // 0.3 s
}

// A PES start without the adaptation flag is still found from its delimiter or its NAL types.
TEST(TsPacketReader, RandomAccessFromTheAccessUnit) {
  struct Case {
    std::vector<uint8_t> es;
    bool expected;
  };
  const Case cases[] = {
      {{0, 0, 0, 1, 0x09, 0x10, 0, 0, 0, 1, 0x41}, true},   // I-only delimiter
      {{0, 0, 0, 1, 0x09, 0x30, 0, 0, 0, 1, 0x41}, false},  // I and P
      {{0, 0, 0, 1, 0x09, 0x30, 0, 0, 0, 1, 0x67}, true},   // SPS
      {{0, 0, 0, 1, 0x09, 0x50, 0, 0, 1, 0x65}, true},      // IDR slice
  };
  for (const Case& c : cases) {
    uint8_t p[188];
    std::memset(p, 0xFF, sizeof p);
    const uint8_t head[] = {0x47, 0x41, 0x00, 0x10, 0, 0, 1, 0xE0, 0, 0, 0x80, 0x80, 5, 0x21, 0, 1, 0, 1};
    std::memcpy(p, head, sizeof head);
    std::memcpy(p + sizeof head, c.es.data(), c.es.size());
    EXPECT_EQ(GetPesPayload(p), sizeof head);
    EXPECT_EQ(IsRandomAccessUnit(p), c.expected) << int(c.es[5]);
    int64_t pts = 0;
    ASSERT_TRUE(ReadPesPts(p + 4, 184, &pts));
    EXPECT_EQ(pts, 0);
  }
}

TEST(TsPacketReader, PtsDifferenceWrapsOnTheClock) {
  const int64_t top = (int64_t{1} << 33) - 1;
  EXPECT_EQ(PtsDiff(100, 10), 90);
  EXPECT_EQ(PtsDiff(10, 100), -90);
  EXPECT_EQ(PtsDiff(5, top), 6);
  EXPECT_EQ(PtsDiff(top, 5), -6);
}

// Lengths that point past the packet are read as absent, never beyond its 188 bytes (the
// sanitizers watch the copies on the heap).
TEST(TsPacketReader, HostileLengthsStayInside) {
  std::mt19937 random(7);
  for (int round = 0; round < 20000; ++round) {
    std::vector<uint8_t> p(188);
    for (uint8_t& b : p) b = static_cast<uint8_t>(random());
    p[0] = 0x47;
    if (round % 3 == 0) p[4] = static_cast<uint8_t>(180 + round % 8);  // adaptation to the end
    ParseTsHeader(p.data());
    GetPesPayload(p.data());
    IsRandomAccessUnit(p.data());
    ReadPatPmtPid(p.data());
    ReadPmtStreams(p.data());
    int64_t pcr = 0;
    ReadPcr(p.data(), &pcr, nullptr);
    const size_t payload = GetTsPayload(p.data());
    EXPECT_LT(payload, 188u);
  }
}

}  // namespace
