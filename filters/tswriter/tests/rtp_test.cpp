// The RTP writer and its session against UDP receivers of the test on loopback: RFC 2250
// framing, header fields, the time stamps from the PCR, the tail, sender reports and BYE, IPv6,
// and the session description.
#include <gtest/gtest.h>

#include <cstring>

#include "live_test_util.h"
#include "rtp_writer.h"
#include "synthetic_stream.h"

using namespace tswriter_test;
namespace ip = boost::asio::ip;

namespace {

struct RtpPacket {
  uint8_t b0 = 0, b1 = 0;
  uint16_t sequence = 0;
  uint32_t time = 0, ssrc = 0;
  std::vector<uint8_t> payload;
};

// Reads the fixed 12-byte header in network byte order. A shorter datagram records a failure and
// gives an all-zero packet; ASSERT cannot be used here because the function returns a value.
RtpPacket ParseRtp(const std::vector<uint8_t>& d) {
  RtpPacket p;
  EXPECT_GE(d.size(), 12u);
  if (d.size() < 12) return p;
  p.b0 = d[0];
  p.b1 = d[1];
  p.sequence = static_cast<uint16_t>((d[2] << 8) | d[3]);
  // The top byte is widened to unsigned before the shift, since as an int a value of 0x80 or more
  // would be shifted into the sign bit.
  p.time = (uint32_t{d[4]} << 24) | (d[5] << 16) | (d[6] << 8) | d[7];
  p.ssrc = (uint32_t{d[8]} << 24) | (d[9] << 16) | (d[10] << 8) | d[11];
  p.payload.assign(d.begin() + 12, d.end());
  return p;
}

// The index is not checked here, so callers assert the datagram size first.
uint32_t Be32(const std::vector<uint8_t>& d, size_t at) {
  return (uint32_t{d[at]} << 24) | (d[at + 1] << 16) | (d[at + 2] << 8) | d[at + 3];
}

// The muxer's output for s, captured in memory. The tests feed these bytes to the writer and
// compare the joined payloads with them.
std::vector<uint8_t> Reference(const SyntheticStream& s) {
  RecordingWriter writer;
  EXPECT_TRUE(MuxSynthetic(s, &writer));
  return writer.bytes;
}

// The default of 1450 has room for the 12-byte header and seven packets, 12 + 7 * 188 = 1328
// bytes; an eighth would need 1516.
RtpWriterParams Params(const std::string& destination, uint16_t port, int32_t size = 1450) {
  RtpWriterParams p;
  p.destination = destination;
  p.port = port;
  p.maxPacketSize = size;
  return p;
}

SyntheticStream Gops(std::vector<int> gops) {
  SyntheticStream s;
  s.gopFrames = std::move(gops);
  return s;
}

UMC::Status InitTo(CRtpWriter& writer, const std::string& destination, uint16_t port) {
  RtpWriterParams params = Params(destination, port);
  return writer.Init(&params);
}

// Feeds the stream's packets, then the tail; receives every datagram.
std::vector<RtpPacket> SendAll(CRtpWriter& writer, const std::vector<uint8_t>& ts, UdpReceiver& receiver) {
  for (size_t at = 0; at < ts.size(); at += 188) {
    int32_t length = 188;
    EXPECT_EQ(writer.PutData(ts.data() + at, length), UMC::UMC_OK);
  }
  // Packets that do not fill a datagram stay in the writer until the flush; without it the loop
  // below would wait for bytes that were not sent.
  EXPECT_EQ(writer.Flush(), UMC::UMC_OK);
  std::vector<RtpPacket> packets;
  size_t bytes = 0;
  // The payload total is known from the input, so the loop stops by itself once all has arrived.
  // An empty result ends it early and leaves the list short.
  while (bytes < ts.size()) {
    const std::vector<uint8_t> d = receiver.Receive();
    if (d.empty()) break;
    packets.push_back(ParseRtp(d));
    bytes += packets.back().payload.size();
  }
  return packets;
}

TEST(RtpWriter, PacketsCarryTheStreamWhole) {
  SyntheticStream s;
  s.gopFrames = {25, 25};
  const std::vector<uint8_t> ts = Reference(s);
  UdpReceiver receiver(ip::address_v4::loopback());
  CRtpWriter writer;
  RtpWriterParams params = Params("127.5.5.5", receiver.Port());  // sent to 127.0.0.1
  ASSERT_EQ(writer.Init(&params), UMC::UMC_OK);
  const std::vector<RtpPacket> packets = SendAll(writer, ts, receiver);
  // Seven packets to a datagram, rounded up: 15 packets give (15 + 6) / 7 = 3 datagrams, the last
  // one holding a single packet.
  ASSERT_EQ(packets.size(), (ts.size() / 188 + 6) / 7);
  std::vector<uint8_t> joined;
  for (size_t i = 0; i < packets.size(); ++i) {
    const RtpPacket& p = packets[i];
    // 0x80 is RTP version 2 with no padding, no extension and no contributing sources, which is
    // why the payload can be taken from byte 12.
    EXPECT_EQ(p.b0, 0x80);
    // 33 is the static payload type of MPEG-2 transport streams; with the marker bit set the byte
    // would be 161.
    EXPECT_EQ(p.b1, 33);  // no marker without a discontinuity
    EXPECT_EQ(p.ssrc, writer.Ssrc());
    if (i > 0) {
      // The cast lets the step from 65535 to 0 pass as an increase of one.
      EXPECT_EQ(p.sequence, static_cast<uint16_t>(packets[i - 1].sequence + 1));
      // The signed difference also holds when the 32-bit time wraps: from 0xFFFFFFF0 to 0x10 is an
      // advance of 32.
      EXPECT_GE(static_cast<int32_t>(p.time - packets[i - 1].time), 0);
    }
    if (i + 1 < packets.size()) {
      EXPECT_EQ(p.payload.size(), 7u * 188);
    }
    joined.insert(joined.end(), p.payload.begin(), p.payload.end());
  }
  EXPECT_EQ(joined, ts);
  // The clock follows the PCR: 2 s of pictures span about 2 s of RTP time.
  EXPECT_NEAR(static_cast<double>(packets.back().time - packets.front().time) / 90000, 1.96, 0.35);
  EXPECT_EQ(writer.NextSequence(), static_cast<uint16_t>(packets.back().sequence + 1));

  ASSERT_EQ(writer.Close(), UMC::UMC_OK);
  int32_t length = 188;
  EXPECT_EQ(writer.PutData(ts.data(), length), UMC::UMC_ERR_NOT_INITIALIZED);
}

// The limit covers the whole datagram, header included. 1450 leaves 1438 bytes, enough for seven
// packets but not eight; 200 leaves exactly one packet, and 199 leaves none, so Init refuses it.
TEST(RtpWriter, PacketSizes) {
  struct Case {
    int32_t maxPacketSize;
    UMC::Status init;
    size_t datagram;
  };
  const Case cases[] = {{1450, UMC::UMC_OK, 1328},
                        {1328, UMC::UMC_OK, 1328},
                        {200, UMC::UMC_OK, 200},
                        {199, UMC::UMC_ERR_INVALID_PARAMS, 0},
                        {0, UMC::UMC_ERR_INVALID_PARAMS, 0}};
  SyntheticStream s;
  s.gopFrames = {2};
  const std::vector<uint8_t> ts = Reference(s);
  for (const Case& c : cases) {
    UdpReceiver receiver(ip::address_v4::loopback());
    CRtpWriter writer;
    RtpWriterParams params = Params("127.0.0.1", receiver.Port(), c.maxPacketSize);
    ASSERT_EQ(writer.Init(&params), c.init) << c.maxPacketSize;
    if (c.init != UMC::UMC_OK) continue;
    int32_t length = 188;
    // Seven packets fill even the largest datagram, so the first one arrives without a flush. With
    // a limit of 200 each packet travels alone and only the first is looked at.
    for (size_t at = 0; at < 7 * 188; at += 188) ASSERT_EQ(writer.PutData(ts.data() + at, length), UMC::UMC_OK);
    EXPECT_EQ(receiver.Receive().size(), c.datagram);
  }
}

TEST(RtpWriter, BadDestinationsFailInit) {
  for (const char* destination : {"", "not-an-address", "300.1.1.1"}) {
    CRtpWriter writer;
    RtpWriterParams params = Params(destination, 5004);
    EXPECT_EQ(writer.Init(&params), UMC::UMC_ERR_INIT) << destination;
  }
  CRtpWriter writer;
  RtpWriterParams params = Params("239.1.2.3", 5004);
  // One more than the 8-bit hop field of an IP header can hold.
  params.multicastHops = 256;
  EXPECT_EQ(writer.Init(&params), UMC::UMC_ERR_INIT);
  params = Params("127.0.0.1", 0);
  // Set on the struct because the helper takes a uint16_t, which would turn 70000 into 4464.
  params.port = 70000;
  EXPECT_EQ(writer.Init(&params), UMC::UMC_ERR_INIT);
  EXPECT_EQ(writer.Init(nullptr), UMC::UMC_ERR_INVALID_PARAMS);
}

TEST(RtpWriter, Ipv6AndItsDescription) {
  const std::vector<uint8_t> ts = Reference(Gops({10}));
  UdpReceiver receiver(ip::address_v6::loopback());
  CRtpWriter writer;
  ASSERT_EQ(InitTo(writer, "::1", receiver.Port()), UMC::UMC_OK);
  std::vector<uint8_t> joined;
  for (const RtpPacket& p : SendAll(writer, ts, receiver))
    joined.insert(joined.end(), p.payload.begin(), p.payload.end());
  EXPECT_EQ(joined, ts);
  const std::string& sdp = writer.Sdp();
  // The connection line must stand at session level and again under the media line, both times
  // without a hop suffix.
  EXPECT_NE(sdp.find("\r\nc=IN IP6 ::1\r\nt=0 0\r\n"), std::string::npos) << sdp;
  EXPECT_NE(sdp.find("\r\nm=video " + std::to_string(receiver.Port()) + " RTP/AVP 33\r\nc=IN IP6 ::1\r\n"),
            std::string::npos)
      << sdp;
}

// The whole text is compared because SDP fixes the order of its lines. The bit rate is cut to
// whole kilobits, 1234567 to 1234, and the hop count follows the multicast address as /4.
TEST(RtpWriter, SessionDescriptionText) {
  RtpWriterParams p = Params("239.1.2.3", 5004);
  p.bitrate = 1234567;
  p.duration = 30.5f;
  p.multicastHops = 4;
  EXPECT_EQ(BuildRtpSdp(p, "10.0.0.1", false, true),
            "v=0\r\n"
            "o=- 1300098694723569 1 IN IP4 10.0.0.1\r\n"
            "s=MPEG Transport Stream, QVI RTSP Server\r\n"
            "i=qvi.ts\r\n"
            "c=IN IP4 239.1.2.3/4\r\n"
            "t=0 0\r\n"
            "a=tool:QVI RTSP Server\r\n"
            "a=type:broadcast\r\n"
            "a=control:*\r\n"
            "a=range:npt=0-30.5\r\n"
            "a=x-qt-text-nam:MPEG Transport Stream, QVI RTSP Server\r\n"
            "a=x-qt-text-inf:qvi.ts\r\n"
            "m=video 5004 RTP/AVP 33\r\n"
            "c=IN IP4 239.1.2.3/4\r\n"
            "b=AS:1234\r\n"
            "a=rtpmap:33 MP2T/90000\r\n"
            "a=control:trackID=1\r\n");
  // Zero duration leaves the range open at its end. multicastHops is still 4 here, so the unicast
  // connection line also shows that the suffix is for multicast only.
  p.duration = 0;
  p.destination = "127.0.0.1";
  const std::string unicast = BuildRtpSdp(p, "127.0.0.1", false, false);
  EXPECT_NE(unicast.find("a=range:npt=0-\r\n"), std::string::npos);
  EXPECT_NE(unicast.find("c=IN IP4 127.0.0.1\r\n"), std::string::npos);
}

// After a seek the muxer's clock starts again: the first packet after it carries the marker and
// the RTP time keeps growing.
TEST(RtpWriter, MarkerOnlyOnADiscontinuity) {
  const std::vector<uint8_t> ts = Reference(Gops({25}));
  UdpReceiver receiver(ip::address_v4::loopback());
  CRtpWriter writer;
  ASSERT_EQ(InitTo(writer, "127.0.0.1", receiver.Port()), UMC::UMC_OK);
  std::vector<RtpPacket> all = SendAll(writer, ts, receiver);
  const size_t before = all.size();
  // The same stream is sent again after this, so its PCR jumps back to the start while the RTP
  // time must not.
  ASSERT_EQ(writer.Reset(), UMC::UMC_OK);
  for (RtpPacket& p : SendAll(writer, ts, receiver)) all.push_back(std::move(p));
  int markers = 0;
  for (size_t i = 0; i < all.size(); ++i) {
    if (all[i].b1 & 0x80) {
      ++markers;
      // The index of the first datagram after the reset equals the number sent before it.
      EXPECT_EQ(i, before);
    }
    if (i > 0) {
      EXPECT_GE(static_cast<int32_t>(all[i].time - all[i - 1].time), 0) << i;
    }
  }
  // Without this count the loop would also pass on a stream with no marker at all.
  EXPECT_EQ(markers, 1);
}

// Reports follow the first packet sent with an RTCP port known, pair the RTP time of the last
// packet (moved on by the time since) with the wallclock, and count what was sent. BYE ends.
TEST(RtpSession, SenderReportsAndBye) {
  SyntheticStream s;
  s.gopFrames = {25, 25};
  const std::vector<uint8_t> ts = Reference(s);
  UdpReceiver rtp(ip::address_v4::loopback());
  UdpReceiver rtcp(ip::address_v4::loopback());
  CRtpWriter writer;
  RtpWriterParams params = Params("127.0.0.1", rtp.Port());
  ASSERT_EQ(writer.Init(&params), UMC::UMC_OK);
  // A short period makes reports arrive while the test is still sending and reading.
  writer.Session()->SetReportPeriod(std::chrono::milliseconds(20));
  writer.Session()->SetPort(rtp.Port(), rtcp.Port());
  // Dividing before multiplying keeps the split on a packet boundary: 101 packets give 50 * 188 =
  // 9400 bytes.
  const size_t half = ts.size() / 188 / 2 * 188;
  uint32_t lastCount = 0;
  for (size_t part = 0; part < 2; ++part) {
    const size_t from = part == 0 ? 0 : half, to = part == 0 ? half : ts.size();
    for (size_t at = from; at < to; at += 188) {
      int32_t length = 188;
      ASSERT_EQ(writer.PutData(ts.data() + at, length), UMC::UMC_OK);
    }
    // The first half is not flushed, so packets short of a full datagram stay in the writer and
    // leave with the second half. The counts below therefore cover datagrams, not input packets.
    if (part == 1) {
      ASSERT_EQ(writer.Flush(), UMC::UMC_OK);
    }
    uint32_t sent = 0, lastTime = 0;
    for (;;) {  // everything sent so far has arrived
      const std::vector<uint8_t> d = rtp.Receive();
      ASSERT_FALSE(d.empty());
      ++sent;
      lastTime = ParseRtp(d).time;
      // The last datagram sent has the number before the next one, so the socket can be emptied
      // without knowing how many were sent.
      if (ParseRtp(d).sequence == static_cast<uint16_t>(writer.NextSequence() - 1)) break;
    }
    // The next report after those packets counts all of them.
    for (;;) {
      const std::vector<uint8_t> d = rtcp.Receive();
      ASSERT_EQ(d.size(), 44u);
      // Version 2, packet type 200 (sender report) and a length of 6 words after the first, so 28
      // bytes; the source description starts at byte 28.
      EXPECT_EQ(Be32(d, 0), 0x80C80006u);
      EXPECT_EQ(Be32(d, 4), writer.Ssrc());
      EXPECT_EQ(Be32(d, 28), 0x81CA0003u);
      // The text lies behind the 4-byte header, the SSRC and the item's type and length bytes: 28
      // + 4 + 4 + 2 = 38.
      EXPECT_EQ(std::string(d.begin() + 38, d.begin() + 41), "QVI");
      const uint32_t count = Be32(d, 20);
      if (count < lastCount + sent) continue;  // a report from before the last packets
      EXPECT_EQ(count, lastCount + sent);
      EXPECT_GE(static_cast<int32_t>(Be32(d, 16) - lastTime), 0);
      // NTP seconds count from 1900 and Unix seconds from 1970, which is 2208988800 s later.
      const uint64_t unixSeconds = Be32(d, 8) - 2208988800u;
      EXPECT_NEAR(static_cast<double>(unixSeconds), static_cast<double>(std::time(nullptr)), 5.0);
      lastCount = count;
      break;
    }
  }
  EXPECT_EQ(lastCount, (ts.size() / 188 + 6) / 7);
  ASSERT_EQ(writer.Session()->SendBye(), 0u);
  for (;;) {
    const std::vector<uint8_t> d = rtcp.Receive();
    ASSERT_FALSE(d.empty());
    if (d.size() == 44) continue;  // reports sent before the BYE
    // SR, SDES and BYE in one compound packet; the last report counts every packet.
    ASSERT_EQ(d.size(), 52u);
    EXPECT_EQ(Be32(d, 0), 0x80C80006u);
    EXPECT_EQ(Be32(d, 20), lastCount);
    // Packet type 203 (BYE) with one source and one word after the header, 8 bytes that bring the
    // 44 of a report to 52.
    EXPECT_EQ(Be32(d, 44), 0x81CB0001u);
    EXPECT_EQ(Be32(d, 48), writer.Ssrc());
    break;
  }
}

}  // namespace
