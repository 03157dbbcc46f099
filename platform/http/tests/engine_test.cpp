// The engine on loopback with its socket threads: servers, replies, clients, datagrams.
#include <gtest/gtest.h>

#include <netinet/tcp.h>
#include <poll.h>

#include <atomic>
#include <thread>

#include <compat/sync.h>

#include "engine_fixture.h"
#include "http_clock.h"
#include "vxl/testing/tcp_burst.h"

using namespace httptest;

namespace {

class HttpEngine : public ::testing::Test {
 protected:
  void SetUp() override { StartEngine(true); }
  void TearDown() override { StopEngine(); }

  // A TCP server on 127.0.0.1 (ephemeral port) with handler 2 answering "hello".
  int StartTcp() {
    Locked lock;
    auto* reply = collector.Callback("tcp", [](HTTPInfo* info) {
      static const char kReply[] = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello";
      CnC::VXLSendHttpResponsePacket(info->GetSocket(), sizeof kReply - 1, kReply, nullptr);
    });
    EXPECT_EQ(CnC::VXLRegisterTcpPacketHandler(new HTTPServerPacketHandler(nullptr, reply, nullptr)), 2u);
    VXLString lo(u"127.0.0.1");
    server = HTTPTServer::GetInstance()->StartHTTPTServer(&lo, 0);
    EXPECT_NE(server, -1);
    return LocalPort(server);
  }

  // A network handler that closes each connection it is handed and counts it in `ends`.
  static void AddClosingHandler(Collector& ends) {
    Locked lock;
    auto* callback = new ProfileNetworkNotificationCallback();
    callback->Init(nullptr, [&ends](int, int socket) {
      CnC::VXLCloseClientSocket(socket);  // the handler owns the connection now
      ends.Add(Message{});
    });
    ASSERT_NE(CnC::VXLAddTcpNetworkHandler(new HTTPServerNetworkHandler(0, callback)), 0u);
  }

  Collector collector;
  int server = -1;
};

// Sends each piece with a send of its own (the engine may still read several at once; the
// framing at every split point is tested without sockets in framing_test.cpp).
std::string Exchange(int port, const std::vector<std::string>& pieces) {
  const int fd = Connect("127.0.0.1", port);
  if (fd < 0) return "<no connection>";
  for (const auto& piece : pieces) SendAll(fd, piece);
  std::string reply = ReadToEnd(fd);
  close(fd);
  return reply;
}

// Connections the kernel completed that the listener's owner has not accepted yet (a listening
// socket reports its accept queue as unacknowledged segments).
int AcceptQueue(int listener) {
  tcp_info info{};
  socklen_t n = sizeof info;
  return getsockopt(listener, IPPROTO_TCP, TCP_INFO, &info, &n) == 0 ? static_cast<int>(info.tcpi_unacked) : -1;
}

std::atomic<std::int64_t> g_clockShiftMs{0};  // read by the engine's threads
std::int64_t ShiftedNow() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
             .count() +
         g_clockShiftMs;
}

}  // namespace

TEST_F(HttpEngine, RequestSentInPiecesReachesItsHandlerAndTheReplyClosesTheConnection) {
  const int port = StartTcp();
  const std::string reply =
      Exchange(port, {"POST /vxl_2_control HTTP/1.1\r\nHOST: 127.0.0.1\r\nContent-", "Length: 4\r\n\r", "\nab", "cd"});
  EXPECT_EQ(reply, "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello");
  ASSERT_TRUE(collector.WaitFor(1));
  const Message m = collector.Messages()[0];
  EXPECT_EQ(m.path, "/vxl_2_control");
  EXPECT_EQ(m.body, "abcd");
}

TEST_F(HttpEngine, UnknownMethodGets405AndUnknownPathGets404) {
  const int port = StartTcp();
  EXPECT_EQ(Exchange(port, {"BREW /vxl_2_pot HTTP/1.1\r\n\r\n"}),
            "HTTP/1.1 405 Method Not Allowed\r\nContent-Type: \r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(Exchange(port, {"GET /vxl_2 HTTP/1.1\r\n\r\n"}),
            "HTTP/1.1 404 Not Found\r\nContent-Type: \r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(Exchange(port, {"GET / HTTP/1.1\r\n\r\n"}).substr(0, 22), "HTTP/1.1 404 Not Found");
  // A start line that cannot be parsed gets 400 rather than a connection left hanging.
  EXPECT_EQ(Exchange(port, {"GET /vxl_2_x\r\n\r\n"}).substr(0, 24), "HTTP/1.1 400 Bad Request");
  EXPECT_TRUE(collector.Messages().empty());
}

TEST_F(HttpEngine, MalformedChunkedBodyGets400) {
  // The shared grammar refuses a chunk size of nine hex digits, as the streaming engine does,
  // instead of reading its first eight.
  const int port = StartTcp();
  for (const char* body : {"000000001\r\nx\r\n0\r\n\r\n", "zz\r\nabc\r\n0\r\n\r\n"}) {
    const std::string reply =
        Exchange(port, {std::string("NOTIFY /vxl_2_event HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n") + body});
    EXPECT_EQ(reply.substr(0, 24), "HTTP/1.1 400 Bad Request") << body;
  }
  EXPECT_TRUE(collector.Messages().empty());
}

TEST_F(HttpEngine, BareLineFeedRequestGets400AtOnce) {
  const int port = StartTcp();
  for (const char* request : {"GET /vxl_2_x HTTP/1.1\nHost: a\n\n", "GET /vxl_2_x HTTP/1.1\r\nHost: a\n\r\n"})
    EXPECT_EQ(Exchange(port, {request}).substr(0, 24), "HTTP/1.1 400 Bad Request") << request;
  EXPECT_TRUE(collector.Messages().empty());
}

TEST_F(HttpEngine, ConnectionEndReachesNetworkHandlers) {
  const int port = StartTcp();
  Collector ends;
  {
    Locked lock;
    auto* callback = new ProfileNetworkNotificationCallback();
    callback->Init(nullptr, [&ends](int kind, int socket) {
      Message m;
      m.handler = "end" + std::to_string(kind);
      m.socket = socket;
      CnC::VXLCloseClientSocket(socket);  // the handler owns the connection now
      ends.Add(m);
    });
    EXPECT_EQ(CnC::VXLAddTcpNetworkHandler(new HTTPServerNetworkHandler(0, callback)), 2u);
  }
  const int fd = Connect("127.0.0.1", port);
  SendAll(fd, "POST /vxl_2_x HTTP/1.1\r\nContent-Length: 100\r\n\r\nonly part");
  close(fd);
  ASSERT_TRUE(ends.WaitFor(1));
  EXPECT_EQ(ends.Messages()[0].handler, "end0");
  EXPECT_TRUE(collector.Messages().empty());  // the partial request is dropped
}

TEST_F(HttpEngine, ABurstOfConnectionsIsAcceptedWhileTheSocketThreadIsBusy) {
  // More connections at once than a listener with a short queue holds: while the socket thread
  // waits for the lock this test holds, the kernel completes every handshake only if the queue
  // takes them all; a client it turned away would wait for its SYN to be sent again (1 s).
  constexpr int kBurst = 100;
  const int port = StartTcp();
  Collector ends;
  AddClosingHandler(ends);
  std::unique_ptr<vxl::testing::ConnectBurst> burst;
  {
    Locked lock;
    burst = std::make_unique<vxl::testing::ConnectBurst>(port, kBurst);
    // Every handshake completes while nothing is accepted.
    EXPECT_EQ(burst->Completed(std::chrono::seconds(20)), kBurst) << "clients left waiting in the listener's queue";
  }
  // Released: each connection is accepted and registered, and its end reaches the handler.
  for (const pollfd& p : burst->Clients()) SendAll(p.fd, "POST /vxl_2_x HTTP/1.1\r\nContent-Length: 100\r\n\r\npart");
  burst->Close();
  ASSERT_TRUE(ends.WaitFor(kBurst));
  EXPECT_EQ(ends.Messages().size(), static_cast<std::size_t>(kBurst));
  EXPECT_TRUE(collector.Messages().empty());
}

// A handler may leave the rest of its request to the socket thread that read it: the job runs
// there once the handler has returned, with the global lock free for the other threads, and
// writes the answer itself. It is refused outside a handler, for a second job of one request,
// and while a connection waits in the listener's queue (the thread has other work).
TEST_F(HttpEngine, AJobAfterTheRequestRunsOnItsSocketThreadWithoutTheGlobalLock) {
  EXPECT_FALSE(CnC::VXLRunAfterRequest([] {}));  // not in a handler
  int port = 0;
  std::atomic<bool> handlerReturned{false};
  Collector jobDone;
  std::thread::id handlerThread, jobThread;
  bool secondTaken = true, lockFree = false, returnedFirst = false, takenWhileWorkWaits = true;
  {
    Locked lock;
    auto* callback = collector.Callback("job", [&](HTTPInfo* info) {
      handlerThread = std::this_thread::get_id();
      const int socket = info->GetSocket();
      if (Narrow(info->GetPath()) == "/vxl_2_busy") {
        // A client whose connection waits to be accepted: this thread has work waiting.
        const int waiting = Connect("127.0.0.1", port);
        takenWhileWorkWaits = CnC::VXLRunAfterRequest([] {});
        close(waiting);
        static const char kReply[] = "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nbusy";
        CnC::VXLSendHttpResponsePacket(socket, sizeof kReply - 1, kReply, nullptr);
        return;
      }
      CnC::VXLTakeConnection(socket);
      const bool taken = CnC::VXLRunAfterRequest([&, socket] {
        jobThread = std::this_thread::get_id();
        returnedFirst = handlerReturned.load();
        compat::MutexHandle global = compat::CreateMutex("VXLGlobalLock");
        lockFree = compat::LockMutex(global, 10000) == compat::kWaitObject0;
        if (lockFree) compat::UnlockMutex(global);
        compat::CloseMutex(global);
        static const std::string_view kReply = "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nhere";
        CnC::VXLSendTakenResponse(socket, &kReply, 1);
        jobDone.Add(Message{});  // what it saw is read once this is seen
      });
      secondTaken = CnC::VXLRunAfterRequest([] {});
      if (!taken) VXLShutdownSocket(socket);
      handlerReturned = true;  // the job, run later, must see it
    });
    ASSERT_EQ(CnC::VXLRegisterTcpPacketHandler(new HTTPServerPacketHandler(nullptr, callback, nullptr)), 2u);
    VXLString lo(u"127.0.0.1");
    server = HTTPTServer::GetInstance()->StartHTTPTServer(&lo, 0);
    ASSERT_NE(server, -1);
    port = LocalPort(server);
  }
  const std::string reply = Exchange(port, {"GET /vxl_2_here HTTP/1.1\r\n\r\n"});
  ASSERT_TRUE(collector.WaitFor(1));
  ASSERT_TRUE(jobDone.WaitFor(1));
  EXPECT_EQ(reply, "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nhere");
  EXPECT_EQ(jobThread, handlerThread);
  EXPECT_TRUE(returnedFirst);
  EXPECT_TRUE(lockFree) << "the job ran holding the global lock";
  EXPECT_FALSE(secondTaken);

  EXPECT_EQ(Exchange(port, {"GET /vxl_2_busy HTTP/1.1\r\n\r\n"}), "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nbusy");
  ASSERT_TRUE(collector.WaitFor(2));
  EXPECT_FALSE(takenWhileWorkWaits);
}

TEST_F(HttpEngine, ClientReadsAResponseUntilThePeerCloses) {
  // A plain server that answers without a length and closes.
  const int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = Address("127.0.0.1", 0);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  listen(listener, 1);
  const int port = LocalPort(listener);
  std::string request;
  std::thread peer([&] {
    const int fd = accept(listener, nullptr, nullptr);
    char buffer[4096];
    while (request.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      request.append(buffer, static_cast<std::size_t>(n));
    }
    SendAll(fd, "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nfirst part of the body, ");
    SendAll(fd, "and the rest");
    close(fd);
  });
  Collector responses;
  {
    Locked lock;
    VXLString lo(u"127.0.0.1");
    VXLMapClientToInterface(&lo, &lo);
    const std::string get = "GET /desc.xml HTTP/1.1\r\nHOST: 127.0.0.1\r\n\r\n";
    auto* response = responses.Callback("response", [](HTTPInfo* info) {
      CnC::VXLCloseClientConnection(info->GetSocket());  // the exchange is over
    });
    const int s = CnC::VXLStartHTTPClient(&lo, port, static_cast<int>(get.size()), get.data(), response, nullptr);
    EXPECT_NE(s, -1);
  }
  ASSERT_TRUE(responses.WaitFor(1));
  peer.join();
  close(listener);
  EXPECT_EQ(request, "GET /desc.xml HTTP/1.1\r\nHOST: 127.0.0.1\r\n\r\n");
  const Message m = responses.Messages()[0];
  EXPECT_EQ(m.body, "first part of the body, and the rest");
  EXPECT_EQ(m.header.substr(0, 15), "HTTP/1.1 200 OK");
}

TEST_F(HttpEngine, DatagramsReachTokenHandlersOfTheirTransportOnly) {
  int udp = -1;
  {
    Locked lock;
    CnC::VXLRegisterUdpPacketHandler(new HTTPServerPacketHandler(
        std::unique_ptr<VXLString>(new VXLString(u"M-SEARCH,HOST,MX,ST")).get(), collector.Callback("httpu"), nullptr));
    CnC::VXLRegisterMulticastPacketHandler(new HTTPServerPacketHandler(
        std::unique_ptr<VXLString>(new VXLString(u"M-SEARCH")).get(), collector.Callback("httpmu"), nullptr));
    VXLString lo(u"127.0.0.1");
    udp = HTTPUServer::GetInstance()->StartHTTPUServer(&lo, 0);
    ASSERT_NE(udp, -1);
  }
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in to = Address("127.0.0.1", LocalPort(udp));
  auto sendDatagram = [&](const std::string& d) {
    sendto(fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  };
  sendDatagram("m-search * HTTP/1.1\r\nhost: 127.0.0.1\r\nmx: 1\r\nst: ssdp:all\r\n\r\n");
  ASSERT_TRUE(collector.WaitFor(1));
  // A header that ends only in the second datagram of the same sender.
  sendDatagram("M-SEARCH * HTTP/1.1\r\nHOST: 127.0.0.1\r\n");
  sendDatagram("MX: 2\r\nST: upnp:rootdevice\r\n\r\n");
  ASSERT_TRUE(collector.WaitFor(2));
  close(fd);
  const auto messages = collector.Messages();
  ASSERT_EQ(messages.size(), 2u);
  for (const auto& m : messages) {
    EXPECT_EQ(m.handler, "httpu");
    EXPECT_EQ(m.transport, VXL_TRANSPORT_HTTPU);
  }
  EXPECT_NE(messages[1].header.find("ST: upnp:rootdevice"), std::string::npos);
}

namespace {
int g_probePort = 0;
}  // namespace

TEST_F(HttpEngine, MulticastSenderProbesSourcePortsUpward) {
  VXLStackHooks hooks{};
  hooks.getConfigValue = [](const VXLChar* key) -> VXLString* {
    if (std::u16string(key) != u"HTTPUDPServerPort") return nullptr;
    VXLString* value = new VXLString();
    value->AppendInt(g_probePort);
    return value;
  };
  VXLSetStackHooks(&hooks);

  const int receiver = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in r = Address("127.0.0.1", 0);
  ASSERT_EQ(bind(receiver, reinterpret_cast<sockaddr*>(&r), sizeof r), 0);
  timeval tv{20, 0};
  setsockopt(receiver, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);

  // Takes ports p .. p+taken-1 (without address reuse) and returns the source port seen.
  auto sendWithTaken = [&](int taken) -> int {
    std::vector<int> blockers;
    for (int attempt = 0; attempt < 50; ++attempt) {
      for (int fd : blockers) close(fd);
      blockers.clear();
      const int first = socket(AF_INET, SOCK_DGRAM, 0);
      sockaddr_in a = Address("127.0.0.1", 0);
      bind(first, reinterpret_cast<sockaddr*>(&a), sizeof a);
      g_probePort = LocalPort(first);
      blockers.push_back(first);
      bool ok = true;
      for (int k = 1; k < taken && ok; ++k) {
        const int fd = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in b = Address("127.0.0.1", g_probePort + k);
        ok = bind(fd, reinterpret_cast<sockaddr*>(&b), sizeof b) == 0;
        blockers.push_back(fd);
      }
      if (taken == 0) {
        close(first);
        blockers.clear();
      }
      if (ok) break;
    }
    {
      Locked lock;
      VXLString lo(u"127.0.0.1");
      VXLString payload(u"NOTIFY * HTTP/1.1\r\n\r\n");
      EXPECT_EQ(CnC::VXLStartImmediateHTTPMClient(&lo, LocalPort(receiver), payload.GetLength(), &payload, &lo), 1);
    }
    char buffer[256];
    sockaddr_in from{};
    socklen_t n = sizeof from;
    const ssize_t got = recvfrom(receiver, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &n);
    for (int fd : blockers) close(fd);
    EXPECT_EQ(std::string(buffer, got > 0 ? static_cast<std::size_t>(got) : 0), "NOTIFY * HTTP/1.1\r\n\r\n");
    return ntohs(from.sin_port) - g_probePort;
  };
  EXPECT_EQ(sendWithTaken(0), 0);
  EXPECT_EQ(sendWithTaken(1), 1);
  EXPECT_EQ(sendWithTaken(2), 3);
  EXPECT_EQ(sendWithTaken(3), 3);
  EXPECT_EQ(sendWithTaken(4), 6);
  close(receiver);
  VXLSetStackHooks(nullptr);
}

TEST_F(HttpEngine, ProbeSocketsByConfigurationKey) {
  VXLString lo(u"127.0.0.1");
  auto kindAndAddress = [](int s) {
    int type = 0;
    socklen_t n = sizeof type;
    getsockopt(s, SOL_SOCKET, SO_TYPE, &type, &n);
    sockaddr_in a{};
    n = sizeof a;
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &n);
    char text[32];
    inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
    return std::to_string(type) + " " + text;
  };
  const int tcp = CnC::VXLStartServerForBind(&lo, 0, u"HTTPStreamingPort");
  ASSERT_NE(tcp, -1);
  EXPECT_EQ(kindAndAddress(tcp), std::to_string(SOCK_STREAM) + " 127.0.0.1");
  const int udp = CnC::VXLStartServerForBind(&lo, 0, u"HTTPUDPServerPort");
  ASSERT_NE(udp, -1);
  EXPECT_EQ(kindAndAddress(udp), std::to_string(SOCK_DGRAM) + " 0.0.0.0");
  EXPECT_EQ(CnC::VXLStartServerForBind(&lo, 0, u"httptcpserverport"), -1);
  EXPECT_EQ(CnC::VXLStartServerForBind(&lo, 0, nullptr), -1);
  EXPECT_EQ(CnC::VXLCloseSocket(tcp), 1);
  EXPECT_EQ(CnC::VXLCloseSocket(udp), 1);
}

// A control point's burst from one address: every connection is taken by the server before any
// request is sent (as from a loaded client that sends each a moment after connecting). None of
// them is a silent holder, so none is cut for the address's share: every one is answered.
TEST_F(HttpEngine, ABurstFromOneAddressIsAnsweredWhole) {
  constexpr int kBurst = 100;
  static_assert(kBurst > HTTPTServer::kAwaitingPerPeer, "the burst passes the address's share");
  const int port = StartTcp();
  vxl::testing::ConnectBurst burst(port, kBurst);
  ASSERT_EQ(burst.Completed(std::chrono::seconds(20)), kBurst);
  for (int i = 0; i < 2000 && AcceptQueue(server) != 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(AcceptQueue(server), 0) << "the server never took the burst from its listener";
  const std::string request = "GET /vxl_2_burst HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  for (const pollfd& p : burst.Clients()) SendAll(p.fd, request);
  // Each answer ends with its connection; a connection cut before it was read ends at once.
  std::vector<pollfd> open = burst.Clients();
  std::vector<std::string> answers(open.size());
  int ended = 0;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (ended < kBurst && std::chrono::steady_clock::now() < until) {
    for (pollfd& p : open) p.events = p.fd >= 0 ? POLLIN : 0, p.revents = 0;
    if (poll(open.data(), open.size(), 1000) < 0) break;
    for (size_t i = 0; i < open.size(); ++i) {
      if (open[i].fd < 0 || open[i].revents == 0) continue;
      char buffer[4096];
      const ssize_t n = recv(open[i].fd, buffer, sizeof buffer, MSG_DONTWAIT);
      if (n > 0) {
        answers[i].append(buffer, static_cast<size_t>(n));
      } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
        open[i].fd = -1;
        ++ended;
      }
    }
  }
  ASSERT_EQ(ended, kBurst) << "connections of the burst still open after 30 s";
  int answered = 0;
  for (const std::string& a : answers)
    answered += a == "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello";
  EXPECT_EQ(answered, kBurst);
}

// A host that opens more fresh connections than the socket set holds, after a TV's: when the set
// is full, the host holding the most gives up its oldest, not the TV whose request is on its way
// (a host that keeps reopening silent connections made the TV's the oldest one).
TEST_F(HttpEngine, AFullSocketSetTakesFromTheHostHoldingMost) {
  const int port = StartTcp();
  const int tv = ConnectFrom("127.0.0.3", "127.0.0.1", port);
  ASSERT_GE(tv, 0);
  auto taken = [&] {
    for (int i = 0; i < 2000 && AcceptQueue(server) != 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return AcceptQueue(server) == 0;
  };
  ASSERT_TRUE(taken()) << "the server never took the TV's connection";
  std::vector<int> held;
  for (int i = 0; i < 160; ++i) {
    const int fd = ConnectFrom("127.0.0.2", "127.0.0.1", port);
    if (fd >= 0) held.push_back(fd);
  }
  ASSERT_TRUE(taken()) << "the server never took the host's connections";
  SendAll(tv, "GET /vxl_2_tv HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  EXPECT_EQ(ReadToEnd(tv).rfind("HTTP/1.1 200 OK", 0), 0u) << "the TV's connection was closed for the host's";
  close(tv);
  for (int fd : held) close(fd);
}

// After a refusal with a status the rest of the request is drained for at most kLingerMs: the
// deadline holds for a client that stays open and sends nothing more.
TEST_F(HttpEngine, ALingeringConnectionEndsAtItsDeadlineWithoutBytes) {
  const int port = StartTcp();
  Collector ends;
  AddClosingHandler(ends);
  g_clockShiftMs = 0;
  vxl_http::SetMonotonicClockForTest(ShiftedNow);
  const int fd = Connect("127.0.0.1", port);
  ASSERT_GE(fd, 0);
  SendAll(fd, "POST /vxl_2_x HTTP/1.1\r\nContent-Length: 999999999\r\n\r\nthe start of a body");
  // The status comes first and the server's side of the connection ends; it then drains.
  EXPECT_EQ(ReadToEnd(fd).substr(0, 12), "HTTP/1.1 413");
  EXPECT_TRUE(ends.Messages().empty()) << "closed before its deadline";
  g_clockShiftMs = HTTPTServer::kLingerMs;
  EXPECT_TRUE(ends.WaitFor(1, std::chrono::seconds(10))) << "a silent lingering connection outlived its deadline";
  vxl_http::SetMonotonicClockForTest(nullptr);
  close(fd);
}
