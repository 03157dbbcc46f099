// The live outputs of CTovalen in a filter graph, read by real peers: the RTP stream received by
// the test (byte for byte the file output of the same graph), by ffmpeg and by VLC through the
// session description, over IPv4 and IPv6; live HLS polled while it is written, each segment
// probed alone, the playlist read by ffmpeg and played by VLC from a loopback HTTP server.
#include <gtest/gtest.h>

#include <signal.h>

#include <cmath>
#include <functional>
#include <future>
#include <regex>
#include <map>
#include <set>
#include <sstream>

#include "http_files.h"
#include "live_test_util.h"
#include "peer_checks.h"
#include "tovalen_graph.h"
#include "tovalen_filter.h"
#include "tswriter/ts_packet_reader.h"
#include "vxl/testing/media.h"

using namespace tswriter_test;
namespace ip = boost::asio::ip;

namespace {

template <class I>
CComPtr<I> Query(IBaseFilter* filter) {
  CComPtr<I> i;
  filter->QueryInterface(InterfaceId<I>::value(), reinterpret_cast<void**>(&i));
  return i;
}

HRESULT FileOutput(IBaseFilter* writer, const std::string& path) {
  HRESULT hr = Query<IFileSinkFilter>(writer)->SetFileName(std::u16string(path.begin(), path.end()).c_str(), nullptr);
  return FAILED(hr) ? hr : Query<ITovalen>(writer)->Initialize();
}

// RTP to `host` (a literal; IPv6 in brackets) at `port`, RTCP to `rtcpPort`; the description
// into *sdp.
HRESULT RtpOutput(IBaseFilter* writer, const std::string& host, uint16_t port, uint16_t rtcpPort, std::string* sdp) {
  CComPtr<IQviRtpWriter> rtp = Query<IQviRtpWriter>(writer);
  HRESULT hr = rtp->SetMaxPacketSize(1450);
  const std::string destination = host + ":" + std::to_string(port);
  if (SUCCEEDED(hr)) hr = rtp->Initialize(std::u16string(destination.begin(), destination.end()).c_str());
  if (SUCCEEDED(hr)) hr = rtp->SetClientPort(0, port, rtcpPort);
  ULONG length = 0;
  if (SUCCEEDED(hr) && rtp->GetSdp(nullptr, &length) != STRSAFE_E_INSUFFICIENT_BUFFER) hr = E_FAIL;
  if (SUCCEEDED(hr)) {
    sdp->assign(length, '\0');
    hr = rtp->GetSdp(sdp->data(), &length);
  }
  return hr;
}

struct Family {
  const char* name;
  bool ipv6;
  std::string Host() const { return ipv6 ? "[::1]" : "127.0.0.1"; }
  ip::address Loopback() const {
    return ipv6 ? ip::address(ip::address_v6::loopback()) : ip::address(ip::address_v4::loopback());
  }
};
const Family kFamilies[] = {{"ipv4", false}, {"ipv6", true}};

class RtpPeer : public ::testing::TestWithParam<Family> {};

TEST_P(RtpPeer, PayloadIsTheFileOutput) {
  TestFolder dir;
  const std::string in = vxl::testing::CachedMedia(kLiveClip, ".mp4");
  ASSERT_FALSE(in.empty());
  const std::string file = dir.path + "/file.ts";
  StandInRun run = RunStandInGraph(in, false, [&](IBaseFilter* w) { return FileOutput(w, file); });
  ASSERT_EQ(run.error, "");
  const std::vector<uint8_t> expected = FileBytes(file);
  ASSERT_GT(expected.size(), 100u * 188);

  UdpReceiver media(GetParam().Loopback());
  UdpReceiver control(GetParam().Loopback());
  std::string sdp;
  run = RunStandInGraph(
      in, false, [&](IBaseFilter* w) { return RtpOutput(w, GetParam().Host(), media.Port(), control.Port(), &sdp); });
  ASSERT_EQ(run.error, "");
  std::vector<uint8_t> joined;
  size_t packets = 0;
  while (joined.size() < expected.size()) {
    const std::vector<uint8_t> d = media.Receive();
    ASSERT_FALSE(d.empty()) << joined.size() << " of " << expected.size();
    ASSERT_GE(d.size(), 12u);
    EXPECT_EQ(d[1] & 0x7F, 33);
    if (joined.size() + 7 * 188 < expected.size()) {
      EXPECT_EQ(d.size(), 12u + 7 * 188);
    }
    joined.insert(joined.end(), d.begin() + 12, d.end());
    ++packets;
  }
  EXPECT_EQ(joined, expected);
  EXPECT_EQ(packets, (expected.size() / 188 + 6) / 7);
  // The stream ends with a BYE (reports came before it if the stream outlasted a period).
  for (;;) {
    const std::vector<uint8_t> d = control.Receive();
    ASSERT_FALSE(d.empty());
    if (d.size() == 44) continue;
    ASSERT_EQ(d.size(), 52u);
    EXPECT_EQ(d[45], 203);
    break;
  }
  EXPECT_NE(sdp.find(GetParam().ipv6 ? "c=IN IP6 ::1" : "c=IN IP4 127.0.0.1"), std::string::npos) << sdp;
}

// An even port whose odd neighbour is free too, for a peer that takes RTP and RTCP (RFC 3550 11).
uint16_t FreePortPair(const ip::address& address) {
  for (int attempt = 0; attempt < 200; ++attempt) {
    boost::asio::io_context io;
    ip::udp::socket a(io), b(io);
    boost::system::error_code e1, e2;
    a.open(ip::udp::endpoint(address, 0).protocol());
    a.bind(ip::udp::endpoint(address, 0), e1);
    const uint16_t p = static_cast<uint16_t>(a.local_endpoint().port() & ~1u);
    a.close();
    a.open(ip::udp::endpoint(address, 0).protocol());
    b.open(ip::udp::endpoint(address, 0).protocol());
    a.bind(ip::udp::endpoint(address, p), e1);
    b.bind(ip::udp::endpoint(address, static_cast<uint16_t>(p + 1)), e2);
    if (!e1 && !e2 && p > 1024) return p;
  }
  return 0;
}

// Waits until some socket of this host is bound to the UDP port (the peer is listening).
bool WaitForUdpListener(uint16_t port) {
  char hex[8];
  std::snprintf(hex, sizeof hex, ":%04X ", port);
  for (int i = 0; i < 1000; ++i) {
    for (const char* table : {"/proc/net/udp", "/proc/net/udp6"})
      if (FileText(table).find(hex) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// A peer started, listening, then the graph on its clock streams to it; `finish` runs once the
// stream has ended (a peer that does not stop by itself is told to).
ShellResult ReceiveWithPeer(const Family& family, const std::string& dir, const std::string& command, uint16_t port,
                            const std::function<void()>& finish = nullptr) {
  const std::string in = vxl::testing::CachedMedia(kLiveClip, ".mp4");
  std::string sdp;
  // The description comes from the writer: a first graph makes it and stops before streaming.
  StandInRun probe = RunStandInGraph(in, false, [&](IBaseFilter* w) {
    const HRESULT hr = RtpOutput(w, family.Host(), port, static_cast<uint16_t>(port + 1), &sdp);
    return FAILED(hr) ? hr : E_ABORT;
  });
  std::ofstream(dir + "/stream.sdp") << sdp;
  Shell("chmod 755 '" + dir + "' && chmod 644 '" + dir + "/stream.sdp'");
  auto peer = std::async(std::launch::async, [&] { return Shell(command); });
  if (!WaitForUdpListener(port)) return {-1, "the peer did not listen on " + std::to_string(port)};
  StandInRun run = RunStandInGraph(in, true, [&](IBaseFilter* w) {
    std::string unused;
    return RtpOutput(w, family.Host(), port, static_cast<uint16_t>(port + 1), &unused);
  });
  if (finish) finish();
  ShellResult result = peer.get();
  if (!run.error.empty()) result.out += "\n" + run.error;
  return result;
}

TEST_P(RtpPeer, FfmpegReceivesThroughTheDescription) {
  TestFolder dir;
  const uint16_t port = FreePortPair(GetParam().Loopback());
  ASSERT_NE(port, 0);
  const ShellResult got = ReceiveWithPeer(GetParam(), dir.path,
                                          "timeout 60 ffmpeg -nostdin -hide_banner -v warning -protocol_whitelist "
                                          "file,udp,rtp -i '" +
                                              dir.path + "/stream.sdp' -c copy -y '" + dir.path + "/got.ts'",
                                          port);
  EXPECT_EQ(got.status, 0) << got.out;
  EXPECT_EQ(got.out, "");
  const ShellResult streams =
      Shell("ffprobe -v error -show_entries stream=codec_type -of default=nw=1:nk=1 '" + dir.path + "/got.ts'");
  EXPECT_EQ(streams.out.substr(0, 12), "video\naudio\n");
  const ShellResult frames = Shell(
      "ffprobe -v error -count_frames -select_streams v -show_entries "
      "stream=nb_read_frames -of default=nw=1:nk=1 '" +
      dir.path + "/got.ts'");
  // ffmpeg reads a waiting RTCP packet before waiting RTP packets, so the BYE right behind the
  // last packets may end its session a picture or two early; every byte arrives at the test's
  // own receiver (PayloadIsTheFileOutput).
  const int pictures = std::atoi(frames.out.c_str());
  EXPECT_GE(pictures, 72);
  EXPECT_LE(pictures, 75);
}

// VLC plays the RTP stream (its SDP reader is not built in this package, so it is given the
// rtp:// address the description names). It does not end a unicast stream on a BYE: once both
// decoders run and the stream has ended, it is asked to stop (SIGINT), as a user would.
TEST_P(RtpPeer, VlcReceivesTheStream) {
  TestFolder dir;
  const uint16_t port = FreePortPair(GetParam().Loopback());
  ASSERT_NE(port, 0);
  const std::string log = dir.path + "/vlc.log";
  const std::string pidFile = dir.path + "/vlc.pid";
  const std::string url = "rtp://@" + GetParam().Host() + ":" + std::to_string(port);
  // VLC refuses to run as root; the shell that records its id becomes VLC.
  const ShellResult got = ReceiveWithPeer(
      GetParam(), dir.path,
      "cd '" + dir.path + "' && chmod 777 . && runuser -u nobody -- env HOME='" + dir.path + "' sh -c 'echo $$ > " +
          pidFile + "; exec timeout 120 cvlc -I dummy --play-and-exit -A dummy -V dummy -vv " + url +
          "' < /dev/null > '" + log + "' 2>&1",
      port, [&] {
        for (int i = 0; i < 3000; ++i) {
          const std::string text = FileText(log);
          if (text.find("using video decoder module") != std::string::npos &&
              text.find("using audio decoder module") != std::string::npos)
            break;
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        const pid_t vlc = static_cast<pid_t>(std::atoi(FileText(pidFile).c_str()));
        if (vlc > 1) ::kill(vlc, SIGINT);
      });
  const std::string out = FileText(log);
  EXPECT_EQ(got.status, 0) << got.out << out;
  EXPECT_NE(out.find("detected MPEG2 TS"), std::string::npos) << out;
  EXPECT_NE(out.find("using video decoder module"), std::string::npos) << out;
  EXPECT_NE(out.find("using audio decoder module"), std::string::npos) << out;
  EXPECT_EQ(out.find("ts demux warning"), std::string::npos) << out;
  EXPECT_EQ(out.find("ts demux error"), std::string::npos) << out;
}

INSTANTIATE_TEST_SUITE_P(Families, RtpPeer, ::testing::ValuesIn(kFamilies),
                         [](const ::testing::TestParamInfo<Family>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------
// Live HLS

struct Listed {
  uint32_t target = 0;
  uint32_t sequence = 0;
  bool ended = false;
  std::vector<std::pair<double, std::string>> entries;
};

Listed ParsePlaylist(const std::string& text) {
  Listed l;
  std::istringstream lines(text);
  std::string line;
  double pending = -1;
  while (std::getline(lines, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.rfind("#EXT-X-TARGETDURATION:", 0) == 0) l.target = static_cast<uint32_t>(std::stoul(line.substr(22)));
    if (line.rfind("#EXT-X-MEDIA-SEQUENCE:", 0) == 0) l.sequence = static_cast<uint32_t>(std::stoul(line.substr(22)));
    if (line.rfind("#EXTINF:", 0) == 0) pending = std::stod(line.substr(8));
    if (line == "#EXT-X-ENDLIST") l.ended = true;
    if (!line.empty() && line[0] != '#') l.entries.emplace_back(pending, line);
  }
  return l;
}

// The source's key frames 1, 2 and 1.5 s apart in turn.
std::string HlsClipArgs() {
  std::string times = "0";
  const double gaps[] = {1.0, 2.0, 1.5};
  double t = 0;
  for (int i = 0; t < 28.0; ++i) {
    t += gaps[i % 3];
    std::ostringstream s;
    s << "," << t;
    times += s.str();
  }
  return "-f lavfi -i testsrc2=size=320x240:rate=25:duration=30 -f lavfi -i "
         "sine=frequency=440:sample_rate=44100:duration=30 -c:v libx264 -profile:v baseline -g 50 -sc_threshold 0 "
         "-force_key_frames " +
         times + " -c:a aac -ac 2 -b:a 64k";
}

void CheckListedFile(const std::string& path) {
  const std::vector<uint8_t> ts = FileBytes(path);
  ASSERT_GE(ts.size(), 3u * 188) << path;
  ASSERT_EQ(ts.size() % 188, 0u) << path;
  EXPECT_EQ(tswriter::ParseTsHeader(ts.data()).pid, 0u) << path;
  EXPECT_EQ(tswriter::ParseTsHeader(ts.data() + 188).pid, 0x10u) << path;
}

TEST(LiveHls, PlaylistWhileRunningAndPeersAfter) {
  TestFolder dir;
  const std::string in = vxl::testing::CachedMedia(HlsClipArgs(), ".mp4");
  ASSERT_FALSE(in.empty());
  const std::string playlist = dir.path + "/index.m3u8";
  std::set<std::string> seen;  // every segment ever listed
  std::map<std::string, double> extinf;
  int polls = 0;
  uint32_t target = 0;
  auto poll = [&] {
    if (!std::filesystem::exists(playlist)) return;
    const Listed l = ParsePlaylist(FileText(playlist));
    ++polls;
    if (target == 0) target = l.target;
    EXPECT_EQ(l.target, target);  // fixed before the first segment
    EXPECT_LE(l.entries.size(), 5u);
    ASSERT_FALSE(l.entries.empty());
    // The media sequence counts the segments dropped: the first listed is segment number seq.
    EXPECT_EQ(std::stoul(l.entries.front().second.substr(0, 6)), l.sequence);
    for (const auto& [seconds, name] : l.entries) {
      EXPECT_LE(std::lround(seconds), static_cast<long>(l.target)) << name;
      CheckListedFile(dir.path + "/" + name);
      seen.insert(name);
      extinf[name] = seconds;
    }
  };
  const StandInRun run = RunStandInGraph(
      in, false,
      [&](IBaseFilter* w) {
        CComPtr<IUmcTsSegmentWriter> segments = Query<IUmcTsSegmentWriter>(w);
        HRESULT hr = segments->SetSegmentDuration(4);
        if (SUCCEEDED(hr)) hr = segments->SetIndex(5, dir.Wide("index.m3u8").c_str(), nullptr, 0);
        return SUCCEEDED(hr) ? segments->Initialize() : hr;
      },
      nullptr, poll);
  ASSERT_EQ(run.error, "");
  poll();
  const Listed last = ParsePlaylist(FileText(playlist));
  EXPECT_TRUE(last.ended);
  EXPECT_EQ(target, 5u);
  EXPECT_GT(polls, 0);

  // Every segment ever written, in order: lengths add up to the stream, each starts with a key
  // frame when probed alone.
  double sum = 0;
  size_t count = 0;
  for (;; ++count) {
    char name[16];
    std::snprintf(name, sizeof name, "%06zu.ts", count);
    const std::string path = dir.path + "/" + name;
    if (!std::filesystem::exists(path)) break;
    CheckListedFile(path);
    // One ffprobe run (each costs about 0.2 s of CPU before it reads a byte): the first picture's
    // line, then the format's duration.
    const ShellResult key = Shell(
        "ffprobe -v error -select_streams v -show_entries frame=key_frame,pict_type:format=duration "
        "-read_intervals %+#1 -of csv=p=0 '" +
        path + "'");
    EXPECT_EQ(key.out.substr(0, 3), "1,I") << name << ": " << key.out;
    const size_t line = key.out.rfind('\n', key.out.size() >= 2 ? key.out.size() - 2 : 0);
    const double probed = std::stod(line == std::string::npos ? key.out : key.out.substr(line + 1));
    sum += probed;
    // A listed length lies within one GOP (at most 2 s here) of what the segment plays.
    if (extinf.count(name) != 0) {
      EXPECT_NEAR(extinf[name], probed, 2.0) << name;
    }
  }
  EXPECT_EQ(count, last.sequence + last.entries.size());
  EXPECT_FALSE(seen.empty());
  double listed = 0;
  for (const auto& e : last.entries) listed += e.first;
  EXPECT_NEAR(sum, 30.0, 1.0);
  EXPECT_GT(listed, 0);

  const ShellResult copy = Shell("ffmpeg -nostdin -hide_banner -v warning -i '" + playlist + "' -c copy -f null -");
  EXPECT_EQ(copy.status, 0);
  EXPECT_EQ(copy.out, "");

  HttpFiles http(dir.path);
  Shell("chmod 755 '" + dir.path + "'");
  const ShellResult vlc =
      Shell("cd '" + dir.path + "' && runuser -u nobody -- env HOME='" + dir.path +
            "' timeout 120 cvlc -I dummy --play-and-exit -A dummy -V dummy -vv '" + http.Url("index.m3u8") + "'");
  EXPECT_EQ(vlc.status, 0) << vlc.out;
  EXPECT_NE(vlc.out.find("codec (h264) started"), std::string::npos) << vlc.out;
  EXPECT_EQ(vlc.out.find("ts demux error"), std::string::npos) << vlc.out;
  EXPECT_EQ(vlc.out.find("ts demux warning"), std::string::npos) << vlc.out;
  const std::string lastName = last.entries.back().second;
  EXPECT_NE(vlc.out.find(lastName), std::string::npos) << vlc.out;  // played to the last segment
}

}  // namespace
