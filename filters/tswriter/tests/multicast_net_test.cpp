// The RTP output to a multicast group across two network namespaces joined by a veth pair: the
// graph sends from one (outgoing interface named, hop limit 1), and in the other a receiver of
// the test and ffmpeg, reading the session description, both get the whole stream.
#include <gtest/gtest.h>

#include <future>

#include "live_test_util.h"
#include "peer_checks.h"
#include "tovalen_graph.h"
#include "tovalen_filter.h"
#include "vxl/testing/media.h"
#include "vxl/testing/netns.h"

using namespace tswriter_test;
namespace ip = boost::asio::ip;

namespace {

constexpr char kGroup[] = "239.45.0.1";
constexpr uint16_t kPort = 5004;  // the namespaces are the test's own: a fixed port is free there

HRESULT MulticastOutput(IBaseFilter* writer, std::string* sdp) {
  CComPtr<IQviRtpWriter> rtp;
  writer->QueryInterface(IID_IQviRtpWriter, reinterpret_cast<void**>(&rtp));
  HRESULT hr = rtp->SetMaxPacketSize(1450);
  if (SUCCEEDED(hr)) hr = rtp->SetTtl(1);
  if (SUCCEEDED(hr)) hr = rtp->SetNic(u"10.45.0.1");  // the outgoing interface
  if (SUCCEEDED(hr)) hr = rtp->Initialize(u"239.45.0.1:5004");
  if (SUCCEEDED(hr)) hr = rtp->SetClientPort(0, kPort, kPort + 1);
  ULONG length = 4096;
  sdp->assign(length, '\0');
  if (SUCCEEDED(hr)) hr = rtp->GetSdp(sdp->data(), &length);
  sdp->resize(SUCCEEDED(hr) ? length : 0);
  return hr;
}

bool PortBoundIn(const vxl::testing::Netns& ns, uint16_t port) {
  char hex[8];
  std::snprintf(hex, sizeof hex, ":%04X ", port);
  for (int i = 0; i < 1000; ++i) {
    std::string table;
    ns.Exec({"cat", "/proc/net/udp"}, &table);
    if (table.find(hex) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

TEST(RtpMulticast, ReceivedInAnotherNamespace) {
  TestFolder dir;
  const std::string in = vxl::testing::CachedMedia(kLiveClip, ".mp4");
  ASSERT_FALSE(in.empty());
  const std::string file = dir.path + "/file.ts";
  StandInRun run = RunStandInGraph(in, false, [&](IBaseFilter* w) {
    CComPtr<IFileSinkFilter> sink;
    w->QueryInterface(IID_IFileSinkFilter, reinterpret_cast<void**>(&sink));
    sink->SetFileName(std::u16string(file.begin(), file.end()).c_str(), nullptr);
    CComPtr<ITovalen> tovalen;
    w->QueryInterface(IID_ITovalen, reinterpret_cast<void**>(&tovalen));
    return tovalen->Initialize();
  });
  ASSERT_EQ(run.error, "");
  const std::vector<uint8_t> expected = FileBytes(file);

  vxl::testing::NetTopology topology;
  vxl::testing::Netns& sender = topology.AddNamespace("rtpsend");
  vxl::testing::Netns& receiver = topology.AddNamespace("rtprecv");
  topology.Connect(sender, "10.45.0.1/24", receiver, "10.45.0.2/24");

  // The test's receiver lives in the receiving namespace: its socket stays there.
  std::unique_ptr<UdpReceiver> media;
  {
    vxl::testing::JoinedNamespace joined;
    ASSERT_TRUE(joined.Join(receiver));
    media = std::make_unique<UdpReceiver>(ip::address_v4::any(), kPort);
    media->Socket().set_option(ip::multicast::join_group(ip::make_address_v4(kGroup)));
  }

  std::string sdp;
  vxl::testing::JoinedNamespace joined;
  ASSERT_TRUE(joined.Join(sender));
  StandInRun probe = RunStandInGraph(in, false, [&](IBaseFilter* w) {
    const HRESULT hr = MulticastOutput(w, &sdp);
    return FAILED(hr) ? hr : E_ABORT;  // the description only
  });
  EXPECT_NE(sdp.find("c=IN IP4 239.45.0.1/1\r\n"), std::string::npos) << sdp;
  std::ofstream(dir.path + "/stream.sdp") << sdp;
  auto& ffmpeg =
      receiver.Spawn({"ffmpeg", "-nostdin", "-hide_banner", "-v", "warning", "-protocol_whitelist", "file,udp,rtp",
                      "-i", dir.path + "/stream.sdp", "-c", "copy", "-y", dir.path + "/got.ts"},
                     dir.path + "/ffmpeg.log");
  ASSERT_TRUE(PortBoundIn(receiver, kPort + 1));  // ffmpeg's RTCP socket: it has opened both
  run = RunStandInGraph(in, true, [&](IBaseFilter* w) { return MulticastOutput(w, &sdp); });
  ASSERT_EQ(run.error, "");

  std::vector<uint8_t> joinedPayload;
  while (joinedPayload.size() < expected.size()) {
    const std::vector<uint8_t> d = media->Receive();
    ASSERT_FALSE(d.empty()) << joinedPayload.size() << " of " << expected.size();
    joinedPayload.insert(joinedPayload.end(), d.begin() + 12, d.end());
  }
  EXPECT_EQ(joinedPayload, expected);
  EXPECT_EQ(ffmpeg.Wait(std::chrono::seconds(60)), 0);  // ended by the BYE
  EXPECT_EQ(FileText(dir.path + "/ffmpeg.log"), "");
  const ShellResult streams =
      Shell("ffprobe -v error -show_entries stream=codec_type -of default=nw=1:nk=1 '" + dir.path + "/got.ts'");
  EXPECT_EQ(streams.out.substr(0, 12), "video\naudio\n");
}

}  // namespace
