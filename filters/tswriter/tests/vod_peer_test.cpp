// On-demand HLS read by real peers: an ffmpeg-made programme through a filter graph into the TS
// writer's on-demand output (segment files, or segment messages that a loopback receiver writes
// out as N.ts) and into the segmenter filter; the playlist, its placeholders replaced by a
// loopback HTTP URL, is read by ffmpeg and ffprobe and played by VLC.
#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <cmath>
#include <filesystem>
#include <future>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "http_files.h"
#include "live_test_util.h"
#include "peer_checks.h"
#include "tovalen_filter.h"
#include "tovalen_graph.h"
#include "tswriter/ts_packet_reader.h"
#include "vxl/testing/media.h"

using namespace tswriter_test;
namespace ip = boost::asio::ip;

namespace vod_peer_test {

// 20 s of video with GOPs of 1.52 s, which never meet the 4 s grid, and AAC audio.
constexpr char kAvClip[] =
    "-f lavfi -i testsrc2=size=320x240:rate=25:duration=20 -f lavfi -i "
    "sine=frequency=440:sample_rate=44100:duration=20 "
    "-c:v libx264 -profile:v baseline -g 38 -sc_threshold 0 -c:a aac -ac 2 -b:a 64k";
constexpr char kAudioClip[] = "-f lavfi -i sine=frequency=440:sample_rate=44100:duration=12 -c:a aac -ac 2 -b:a 64k";
constexpr double kGop = 1.52;

// Accepts one connection and writes every segment message out as N.ts (PAT, PMT, packets),
// keeping the messages' durations.
class SegmentReceiver {
 public:
  explicit SegmentReceiver(std::string dir)
      : m_dir(std::move(dir)), m_acceptor(m_io, ip::tcp::endpoint(ip::address_v4::loopback(), 0)) {
    m_done = std::async(std::launch::async, [this] {
      std::vector<uint32_t> durations;
      ip::tcp::socket socket(m_io);
      m_acceptor.accept(socket);
      for (;;) {
        uint8_t head[4];
        boost::system::error_code error;
        boost::asio::read(socket, boost::asio::buffer(head), error);
        if (error) break;
        const uint32_t length = head[0] | (head[1] << 8) | (head[2] << 16) | (uint32_t{head[3]} << 24);
        if (length < 380 || length > (64u << 20)) break;
        std::vector<uint8_t> body(length);
        boost::asio::read(socket, boost::asio::buffer(body), error);
        if (error) break;
        durations.push_back(body[0] | (body[1] << 8) | (body[2] << 16) | (uint32_t{body[3]} << 24));
        std::ofstream out(m_dir + "/" + std::to_string(durations.size() - 1) + ".ts", std::ios::binary);
        out.write(reinterpret_cast<const char*>(body.data() + 4), static_cast<std::streamsize>(body.size() - 4));
      }
      return durations;
    });
  }
  uint16_t Port() const { return m_acceptor.local_endpoint().port(); }
  std::vector<uint32_t> Durations() { return m_done.get(); }

 private:
  std::string m_dir;
  boost::asio::io_context m_io;
  ip::tcp::acceptor m_acceptor;
  std::future<std::vector<uint32_t>> m_done;
};

template <class I>
CComPtr<I> Query(IBaseFilter* filter) {
  CComPtr<I> i;
  filter->QueryInterface(InterfaceId<I>::value(), reinterpret_cast<void**>(&i));
  return i;
}

double ProbeDuration(const std::string& target) {
  const ShellResult r = Shell("ffprobe -v error -show_entries format=duration -of csv=p=0 '" + target + "'");
  return r.status == 0 && !r.out.empty() ? std::stod(r.out) : -1.0;
}

std::vector<double> Extinf(const std::string& playlist) {
  std::vector<double> out;
  for (size_t at = playlist.find("#EXTINF:"); at != std::string::npos; at = playlist.find("#EXTINF:", at + 1))
    out.push_back(std::stod(playlist.substr(at + 8)));
  return out;
}

// The segment opens with PAT and PMT and, with video, its first picture is a key frame; its
// length as ffprobe reads it (-1 when it cannot), from the same run: each run costs about 0.2 s
// of CPU before it reads a byte.
void CheckSegment(const std::string& path, bool video, double* duration) {
  *duration = -1.0;
  const ShellResult probe = Shell(std::string("ffprobe -v error ") +
                                  (video ? "-select_streams v -show_entries frame=key_frame,pict_type:format=duration "
                                           "-read_intervals %+#1"
                                         : "-show_entries format=duration") +
                                  " -of csv=p=0 '" + path + "'");
  // The frame line comes first, the format's duration last.
  std::string last = probe.out;
  while (!last.empty() && last.back() == '\n') last.pop_back();
  last = last.substr(last.rfind('\n') == std::string::npos ? 0 : last.rfind('\n') + 1);
  if (probe.status == 0 && !last.empty()) *duration = std::stod(last);
  const std::vector<uint8_t> ts = FileBytes(path);
  ASSERT_GE(ts.size(), 3u * 188) << path;
  ASSERT_EQ(ts.size() % 188, 0u) << path;
  EXPECT_EQ(tswriter::ParseTsHeader(ts.data()).pid, 0u) << path;
  EXPECT_EQ(tswriter::ParseTsHeader(ts.data() + 188).pid, 0x10u) << path;
  if (video) {
    EXPECT_EQ(probe.out.substr(0, 3), "1,I") << path << ": " << probe.out;
  }
}

// ffmpeg reads the whole playlist over HTTP without an error; ffprobe's length of it.
double ReadOverHttp(const std::string& url) {
  const ShellResult read = Shell("ffmpeg -nostdin -hide_banner -v error -xerror -i '" + url + "' -f null - 2>&1");
  EXPECT_EQ(read.status, 0) << read.out;
  EXPECT_EQ(read.out, "");
  return ProbeDuration(url);
}

struct VodCase {
  const char* name;
  bool video;
  bool socket;
  int32_t initialSeconds, initialCount;
};

const VodCase kCases[] = {
    {"av_file", true, false, 0, 0},
    {"av_socket_initial", true, true, 2, 2},
    {"audio_file", false, false, 0, 0},
};

class VodPeer : public ::testing::TestWithParam<VodCase> {};

TEST_P(VodPeer, PlaylistAndSegmentsPlay) {
  const VodCase& c = GetParam();
  TestFolder dir;
  const std::string in = vxl::testing::CachedMedia(c.video ? kAvClip : kAudioClip, ".mp4");
  ASSERT_FALSE(in.empty());
  const double source = ProbeDuration(in);
  ASSERT_GT(source, 10.0);
  const REFERENCE_TIME playTime = std::llround(source * 1e7);
  const std::string folder = dir.path + "/segments";
  std::filesystem::create_directories(folder);
  std::unique_ptr<SegmentReceiver> receiver;
  if (c.socket) receiver = std::make_unique<SegmentReceiver>(folder);
  std::string playlist;
  const StandInRun run = RunStandInGraph(in, false, [&](IBaseFilter* w) {
    CComPtr<IVodTsSegmenter> vod = Query<IVodTsSegmenter>(w);
    if (!vod) return E_NOINTERFACE;
    HRESULT hr = vod->SetBestEffort(c.initialSeconds, c.initialCount);
    if (SUCCEEDED(hr))
      hr = c.socket ? vod->SetSocketSink(4, "127.0.0.1", receiver->Port(), playTime)
                    : vod->SetFileSink(4, std::u16string(folder.begin(), folder.end()).c_str(), playTime);
    ULONG size = 0;
    if (SUCCEEDED(hr) && vod->GetPlaylist(nullptr, &size, 0) != STRSAFE_E_INSUFFICIENT_BUFFER) hr = E_FAIL;
    playlist.assign(size, '\0');
    if (SUCCEEDED(hr)) hr = vod->GetPlaylist(playlist.data(), &size, 0);
    return hr;
  });
  ASSERT_EQ(run.error, "");
  std::vector<uint32_t> durations;
  if (receiver) durations = receiver->Durations();

  ASSERT_GE(playlist.size(), 15u);
  EXPECT_EQ(playlist.substr(playlist.size() - 15), "#EXT-X-ENDLIST\n");
  const std::vector<double> entries = Extinf(playlist);
  double listed = 0;
  for (double e : entries) {
    EXPECT_LE(e, 4.0);  // the target duration bounds every entry
    listed += e;
  }
  EXPECT_NEAR(listed, source, 0.001);  // the entries add up to the playing time
  const double gop = c.video ? kGop : 0.05;
  for (size_t i = 0; i < entries.size(); ++i) {
    const std::string path = folder + "/" + std::to_string(i) + ".ts";
    ASSERT_TRUE(std::filesystem::exists(path)) << i;
    double length = 0;
    CheckSegment(path, c.video, &length);
    EXPECT_NEAR(length, entries[i], gop + 0.05) << i;
    if (c.socket) {
      EXPECT_NEAR(durations[i], entries[i], gop + 0.5) << i;
    }
  }
  EXPECT_FALSE(std::filesystem::exists(folder + "/" + std::to_string(entries.size()) + ".ts"));

  HttpFiles http(folder);
  const std::string host = http.Url("").substr(7);  // "127.0.0.1:port/"
  std::string served = std::regex_replace(playlist, std::regex("\\{TDSIP\\}"), host.substr(0, host.size() - 1));
  served = std::regex_replace(served, std::regex("\\{URI\\}"), "vod");
  served = std::regex_replace(served, std::regex("\\{ARGUMENT\\}"), "session=1");
  std::ofstream(folder + "/index.m3u8") << served;
  const double played = ReadOverHttp(http.Url("index.m3u8"));
  EXPECT_NEAR(played, source, gop);

  if (c.video) {
    Shell("chmod 755 '" + dir.path + "' '" + folder + "'");
    const ShellResult vlc =
        Shell("cd '" + folder + "' && runuser -u nobody -- env HOME='" + folder +
              "' timeout 120 cvlc -I dummy --play-and-exit -A dummy -V dummy -vv '" + http.Url("index.m3u8") + "'");
    EXPECT_EQ(vlc.status, 0) << vlc.out;
    EXPECT_NE(vlc.out.find("codec (h264) started"), std::string::npos) << vlc.out;
    EXPECT_EQ(vlc.out.find("ts demux error"), std::string::npos) << vlc.out;
    EXPECT_NE(vlc.out.find(std::to_string(entries.size() - 1) + ".ts"), std::string::npos) << vlc.out;
  }
}

INSTANTIATE_TEST_SUITE_P(VodTsSegmentWriter, VodPeer, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The segmenter filter: segment messages written out as N.ts and listed with their durations;
// every segment opens with PAT, PMT and an IDR, and ffmpeg reads the list whole.
TEST(VodTsSegmenterPeer, SegmentsPlayInOrder) {
  TestFolder dir;
  const std::string in = vxl::testing::CachedMedia(kAvClip, ".mp4");
  ASSERT_FALSE(in.empty());
  const double source = ProbeDuration(in);
  SegmentReceiver receiver(dir.path);
  const StandInRun run = RunStandInGraph(
      in, false,
      [&](IBaseFilter* w) {
        CComPtr<IVodTsSegmenter> seg = Query<IVodTsSegmenter>(w);
        return seg ? seg->SetSocketSink(4, "127.0.0.1", receiver.Port(), 0) : E_NOINTERFACE;
      },
      nullptr, nullptr, CLSID_VodTsSegmenter);
  ASSERT_EQ(run.error, "");
  const std::vector<uint32_t> durations = receiver.Durations();
  ASSERT_GE(durations.size(), 4u);
  std::string list = "#EXTM3U\n#EXT-X-TARGETDURATION:6\n#EXT-X-MEDIA-SEQUENCE:0\n";
  uint32_t sum = 0;
  for (size_t i = 0; i < durations.size(); ++i) {
    const std::string name = std::to_string(i) + ".ts";
    double length = 0;
    CheckSegment(dir.path + "/" + name, true, &length);
    // The message's whole seconds are the segment's key frame to key frame length, rounded.
    EXPECT_NEAR(length, durations[i], 0.6) << i;
    list += "#EXTINF:" + std::to_string(durations[i]) + ",\n" + name + "\n";
    sum += durations[i];
  }
  list += "#EXT-X-ENDLIST\n";
  EXPECT_NEAR(sum, source, 1.0 * durations.size() / 2 + 0.5);
  std::ofstream(dir.path + "/index.m3u8") << list;
  HttpFiles http(dir.path);
  EXPECT_NEAR(ReadOverHttp(http.Url("index.m3u8")), source, kGop);
}

}  // namespace vod_peer_test
