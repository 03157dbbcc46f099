// The engine inside a network namespace ("dut") joined to a peer namespace by two veth links:
// curl against the TCP server, M-SEARCH datagrams to the multicast servers of each interface,
// and multicast sends leaving through the interface asked for.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <net/if.h>
#include <poll.h>
#include <unistd.h>
#include <sched.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <thread>

#include <vxl/testing/netns.h>
#include <vxl/testing/slow_clients.h>

#include <vxl/http/HTTPTCP.h>

#include "engine_fixture.h"

using namespace httptest;
using vxl::testing::Netns;
using vxl::testing::NetTopology;

namespace {

constexpr const char* kDut1 = "10.91.1.1";
constexpr const char* kPeer1 = "10.91.1.2";
constexpr const char* kDut2 = "10.91.2.1";
constexpr const char* kPeer2 = "10.91.2.2";

class HttpNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    topology = std::make_unique<NetTopology>();
    dut = &topology->AddNamespace("httpdut");
    peer = &topology->AddNamespace("httppeer");
    link1 = topology->Connect(*dut, std::string(kDut1) + "/24", *peer, std::string(kPeer1) + "/24");
    link2 = topology->Connect(*dut, std::string(kDut2) + "/24", *peer, std::string(kPeer2) + "/24");
    // The engine's threads and sockets must live in dut: join it before any of them exists.
    original = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    const int ns = open(("/var/run/netns/" + dut->name()).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(ns, 0);
    ASSERT_EQ(setns(ns, CLONE_NEWNET), 0);
    close(ns);
    joined = true;
    StartEngine(false);
  }
  void TearDown() override {
    if (joined) {
      StopEngine();
      setns(original, CLONE_NEWNET);
    }
    close(original);
    topology.reset();
  }

  // A TCP server on kDut1 whose handler 2 answers "vxl ok"; its port, or -1.
  int StartFacadeServer() {
    Locked lock;
    auto* callback = collector.Callback("facade", [](HTTPInfo* info) {
      static const char kReply[] = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 7\r\n\r\nvxl ok\n";
      CnC::VXLSendHttpResponsePacket(info->GetSocket(), sizeof kReply - 1, kReply, nullptr);
    });
    if (CnC::VXLRegisterTcpPacketHandler(new HTTPServerPacketHandler(nullptr, callback, nullptr)) != 2u) return -1;
    VXLString address(u"10.91.1.1");
    const int server = HTTPTServer::GetInstance()->StartHTTPTServer(&address, 0);
    return server == -1 ? -1 : LocalPort(server);
  }

  Collector collector;
  std::unique_ptr<NetTopology> topology;
  Netns* dut = nullptr;
  Netns* peer = nullptr;
  NetTopology::Link link1, link2;
  int original = -1;
  bool joined = false;
};

// Sends one datagram to group:port out of the interface with address `from` (inside peer).
int SendMulticast(const char* from, const std::string& payload, const char* group = "239.255.255.250",
                  int port = 1900) {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  in_addr out{};
  inet_pton(AF_INET, from, &out);
  setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &out, sizeof out);
  sockaddr_in to = Address(group, port);
  const ssize_t n = sendto(fd, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  close(fd);
  return n == static_cast<ssize_t>(payload.size()) ? 0 : 1;
}

}  // namespace

TEST_F(HttpNetns, CurlReachesAHandlerRegisteredThroughTheFacade) {
  const int port = StartFacadeServer();
  ASSERT_GT(port, 0);
  const std::string base = "http://" + std::string(kDut1) + ":" + std::to_string(port);
  auto curl = [&](const std::vector<std::string>& extra, const std::string& path) {
    std::vector<std::string> argv = {"curl", "-s", "--max-time", "20", "-o", "-", "-w", "|%{http_code}"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back(base + path);
    std::string out;
    peer->Exec(argv, &out);
    return out;
  };
  EXPECT_EQ(curl({}, "/vxl_2_x"), "vxl ok\n|200");
  EXPECT_EQ(curl({"-X", "BREW"}, "/vxl_2_x"), "|405");
  EXPECT_EQ(curl({}, "/vxl_2"), "|404");
  EXPECT_EQ(curl({}, "/VXL_2_upper"), "vxl ok\n|200");
  // A body that curl holds back for an Expect: 100-continue wait still reaches the handler.
  EXPECT_EQ(curl({"-H", "Expect: 100-continue", "--data-binary", "caf\xC3\xA9"}, "/vxl_2_post"), "vxl ok\n|200");
  ASSERT_TRUE(collector.WaitFor(3));
  const auto messages = collector.Messages();
  EXPECT_EQ(messages[0].path, "/vxl_2_x");
  EXPECT_EQ(messages[2].body, "caf\xC3\xA9");
}

// A request past the size limits gets the protocol's answer before the connection closes, however
// its body comes: announced up front (curl waits for 100-continue or an early answer), announced
// and sent at once, or chunked. A head past its limit is malformed (400).
TEST_F(HttpNetns, OversizedRequestsGetTheirStatusBeforeTheClose) {
  const int port = StartFacadeServer();
  ASSERT_GT(port, 0);
  char tmpl[] = "/tmp/http-oversized-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  const std::string body = dir + "/body.xml";
  std::ofstream(body) << "<s:Envelope/>";
  ASSERT_EQ(truncate(body.c_str(), 10 << 20), 0);
  const std::string url = "http://" + std::string(kDut1) + ":" + std::to_string(port) + "/vxl_2_soap";
  const std::vector<std::string> cases[] = {
      {"--data-binary", "@" + body},
      {"-H", "Expect:", "--data-binary", "@" + body},
      {"-H", "Transfer-Encoding: chunked", "--data-binary", "@" + body},
  };
  for (const auto& args : cases) {
    std::vector<std::string> argv = {"curl", "-s", "--max-time", "20", "-o", "-", "-w", "|%{http_code}"};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.push_back(url);
    std::string out;
    peer->Exec(argv, &out);
    EXPECT_EQ(out, "|413") << args[1];
  }
  // curl cannot send a head this long: a client of our own sends it whole and reads the answer.
  const std::string head = "GET /vxl_2_x HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(1100 * 1024, 'a') + "\r\n\r\n";
  const int answered = peer->Run([&] {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in to = Address(kDut1, port);
    if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) return 2;
    for (size_t sent = 0; sent < head.size();) {
      const ssize_t n = send(fd, head.data() + sent, head.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return 3;
      sent += static_cast<size_t>(n);
    }
    char answer[64] = {};
    const ssize_t n = recv(fd, answer, sizeof answer - 1, MSG_WAITALL);
    close(fd);
    return n > 0 && std::string(answer).rfind("HTTP/1.1 400 ", 0) == 0 ? 0 : 1;
  });
  EXPECT_EQ(answered, 0);
  EXPECT_EQ(collector.Messages().size(), 0u);
  const std::string rm = "rm -rf '" + dir + "'";
  ASSERT_EQ(std::system(rm.c_str()), 0);
}

TEST_F(HttpNetns, CurlIsServedWhileSlowLorisConnectionsOutnumberTheSlots) {
  const int port = StartFacadeServer();
  ASSERT_GT(port, 0);
  // More slow heads than both socket threads have slots (2 x 62), and readers that stop.
  vxl::testing::SlowClients attack;
  attack.address = kDut1;
  attack.port = port;
  attack.slowLoris = 130;
  attack.stalled = 61;
  attack.stalledPath = "/vxl_2_x";
  // In place once the server holds a connection in every slot of both socket threads (the
  // listener has one). The server tells of each connection it closes; those it closes while it
  // still holds that many unfinished heads (all but the one closed) make room in a full set.
  // Network handlers own the connections they are told of: this one closes them, as the server
  // alone would.
  constexpr int kConnectionSlots = 2 * 62 - 1;
  auto full = std::make_shared<Collector>();
  {
    Locked lock;
    auto* callback = new ProfileNetworkNotificationCallback();
    callback->Init(nullptr, [full](int, int socket) {
      CnC::VXLCloseClientSocket(socket);
      if (HTTPManager::GetInstance()->GetCount() >= kConnectionSlots - 1) full->Add(Message{});
    });
    ASSERT_NE(CnC::VXLAddTcpNetworkHandler(new HTTPServerNetworkHandler(0, callback)), 0u);
  }
  peer->Start([&] { return vxl::testing::RunSlowClients(attack); });
  // Every attacker connects in the first round (the listener takes each burst at once); the
  // bound only stops a hang.
  ASSERT_TRUE(full->WaitFor(1, std::chrono::seconds(60))) << "the socket set never filled";
  const auto started = std::chrono::steady_clock::now();
  std::string out;
  peer->Exec({"curl", "-s", "--retry", "30", "--retry-all-errors", "--retry-delay", "1", "--retry-max-time", "10",
              "--max-time", "10", "-o", "-", "-w", "|%{http_code}",
              "http://" + std::string(kDut1) + ":" + std::to_string(port) + "/vxl_2_curl"},
             &out);
  EXPECT_EQ(out, "vxl ok\n|200");
  EXPECT_LE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(HTTPTCP::kHeadDeadlineMs));
}

// Connections that never send a byte hold slots as surely as slow heads do. One host holding
// 150 of them open, and opening each again as soon as it is closed, keeps only its share of the
// slots: a TV on another host is answered every time.
TEST_F(HttpNetns, SilentConnectionsOfOneHostLeaveRoomForOthers) {
  const int port = StartFacadeServer();
  ASSERT_GT(port, 0);
  Netns& tv = topology->AddNamespace("httptv");
  topology->Connect(*dut, "10.91.3.1/24", tv, "10.91.3.2/24");
  tv.Ip({"route", "add", "default", "via", "10.91.3.1"});
  char tmpl[] = "/tmp/http-silent-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  vxl::testing::SlowClients attack;
  attack.address = kDut1;
  attack.port = port;
  attack.silent = 150;
  attack.readyPath = dir + "/ready";
  peer->Start([&] { return vxl::testing::RunSlowClients(attack); });
  // Every connection of the first round is made before the TV's: the listener takes them first.
  for (int i = 0; i < 600 && access(attack.readyPath.c_str(), F_OK) != 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_EQ(access(attack.readyPath.c_str(), F_OK), 0) << "the silent connections were never made";
  const std::string url = "http://" + std::string(kDut1) + ":" + std::to_string(port) + "/vxl_2_tv";
  // Requests paced over a span well past the grace the server gives a new connection, so that
  // the other host's connections are met both young and long silent.
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(3 * HTTPTServer::kSilentGraceMs);
  for (int i = 0; std::chrono::steady_clock::now() < until; ++i) {
    std::string out;
    tv.Exec({"curl", "-s", "--max-time", "10", "-o", "-", "-w", "|%{http_code}|%{time_total}", url}, &out);
    const size_t bar = out.rfind('|');
    EXPECT_EQ(out.substr(0, bar), "vxl ok\n|200") << "request " << i;
    // Answered within 2 s however the other host's connections come and go.
    EXPECT_LT(std::atof(out.substr(bar + 1).c_str()), 2.0) << "request " << i;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // pacing, not a wait for a state
  }
  const std::string rm = "rm -rf '" + dir + "'";
  ASSERT_EQ(std::system(rm.c_str()), 0);
}

TEST_F(HttpNetns, MSearchReachesTheTokenHandlerOfItsInterfaceOnly) {
  int server1 = -1, server2 = -1;
  {
    Locked lock;
    VXLString tokens(u"M-SEARCH,HTTP/1.1,HOST,MX,ST");
    CnC::VXLRegisterMulticastPacketHandler(new HTTPServerPacketHandler(&tokens, collector.Callback("search"), nullptr));
    VXLString a1(u"10.91.1.1"), a2(u"10.91.2.1");
    server1 = HTTPMServer::GetInstance()->StartHTTPMUServer(&a1, 1900);
    server2 = HTTPMServer::GetInstance()->StartHTTPMUServer(&a2, 1900);
    ASSERT_NE(server1, -1);
    ASSERT_NE(server2, -1);
  }
  const std::string search =
      "M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nMAN: \"ssdp:discover\"\r\nMX: 1\r\nST: ssdp:all\r\n\r\n";
  ASSERT_EQ(peer->Run([&] { return SendMulticast(kPeer1, search); }), 0);
  ASSERT_TRUE(collector.WaitFor(1));
  ASSERT_EQ(peer->Run([&] { return SendMulticast(kPeer2, search); }), 0);
  ASSERT_TRUE(collector.WaitFor(2));
  // Had either server heard the other interface's datagram, a third message would have come
  // before the second datagram was even sent.
  const auto messages = collector.Messages();
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0].socket, server1);
  EXPECT_EQ(messages[1].socket, server2);
  EXPECT_EQ(messages[0].transport, VXL_TRANSPORT_HTTPMU);
  {
    Locked lock;
    EXPECT_EQ(Narrow(HTTPMServer::GetInstance()->GetInterfaceAddress(messages[1].socket)), "10.91.2.1");
  }
}

TEST_F(HttpNetns, EventServerOnPort7900JoinsItsOwnGroup) {
  {
    Locked lock;
    VXLString tokens(u"NOTIFY,HOST,NTS,NT,USN,239.255.255.246:7900");
    CnC::VXLRegisterMulticastPacketHandler(new HTTPServerPacketHandler(&tokens, collector.Callback("event"), nullptr));
    VXLString a1(u"10.91.1.1");
    ASSERT_NE(HTTPMServer::GetInstance()->StartHTTPMUServer(&a1, 7900), -1);
  }
  const std::string event =
      "NOTIFY * HTTP/1.1\r\nHOST: 239.255.255.246:7900\r\nNT: upnp:event\r\nNTS: upnp:propchange\r\n"
      "USN: uuid:1::urn:x\r\nSEQ: 0\r\nContent-Length: 5\r\n\r\n<e/>\n";
  ASSERT_EQ(peer->Run([&] { return SendMulticast(kPeer1, event, "239.255.255.246", 7900); }), 0);
  ASSERT_TRUE(collector.WaitFor(1));
  const Message m = collector.Messages()[0];
  EXPECT_EQ(m.handler, "event");
  EXPECT_EQ(m.body, "<e/>\n");
  EXPECT_EQ(m.transport, VXL_TRANSPORT_HTTPMU);
}

TEST_F(HttpNetns, MulticastSendLeavesThroughTheInterfaceAskedFor) {
  // The namespace's multicast route points at the first link; the send asks for the second.
  const unsigned wanted = [&] {
    std::string out;
    peer->Exec({"cat", "/sys/class/net/" + link2.ifB + "/ifindex"}, &out);
    return static_cast<unsigned>(std::stoul(out));
  }();
  for (const bool queued : {false, true}) {
    SCOPED_TRACE(queued ? "queued" : "immediate");
    // The receiver's socket is made in peer and has joined the group on both links before the
    // one datagram is sent: a socket stays in the namespace it was made in.
    int fd = -1;
    {
      vxl::testing::JoinedNamespace inPeer;
      ASSERT_TRUE(inPeer.Join(*peer));
      fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    }
    ASSERT_GE(fd, 0);
    const struct Closer {
      int fd;
      ~Closer() { close(fd); }
    } closer{fd};
    const int on = 1;
    setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &on, sizeof on);
    sockaddr_in any = Address("0.0.0.0", 1900);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
    for (const char* local : {kPeer1, kPeer2}) {
      ip_mreq join{};
      inet_pton(AF_INET, "239.255.255.250", &join.imr_multiaddr);
      inet_pton(AF_INET, local, &join.imr_interface);
      ASSERT_EQ(setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &join, sizeof join), 0);
    }
    {
      Locked lock;
      VXLString group(u"239.255.255.250"), via(u"10.91.2.1");
      VXLString payload(u"NOTIFY * HTTP/1.1\r\nNT: vxl-probe\r\n\r\n");
      if (queued) {
        EXPECT_NE(CnC::VXLStartHTTPMClient(&group, 1900, payload.GetLength(), &payload, &via), -1);
      } else {
        EXPECT_EQ(CnC::VXLStartImmediateHTTPMClient(&group, 1900, payload.GetLength(), &payload, &via), 1);
      }
    }
    // The bound only stops a hang.
    pollfd p{fd, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 20000), 1);
    char data[512];
    alignas(cmsghdr) char control[256];
    iovec iov{data, sizeof data};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    const ssize_t n = recvmsg(fd, &msg, 0);
    ASSERT_GT(n, 0);
    EXPECT_NE(std::string(data, static_cast<std::size_t>(n)).find("vxl-probe"), std::string::npos);
    unsigned arrivedOn = 0;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
        in_pktinfo info;
        std::memcpy(&info, CMSG_DATA(c), sizeof info);
        arrivedOn = static_cast<unsigned>(info.ipi_ifindex);
      }
    }
    EXPECT_EQ(arrivedOn, wanted);
  }
}
