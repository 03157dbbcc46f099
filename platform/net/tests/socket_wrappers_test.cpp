// The socket wrappers' results and errors, the streaming set's limits, and the socket layer
// under the platform's own start-up and timers.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <linux/sockios.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <thread>

#include "compat/timer.h"
#include "net_test_util.h"
#include "vxl/VXLNetworkInterface.h"
#include "vxl/VXLPlatform.h"
#include "vxl/VXLString.h"
#include "vxl/VXLTimer.h"

using namespace nettest;

namespace {

bool IsOpen(int fd) { return fcntl(fd, F_GETFD) != -1; }

class SocketWrappersTest : public SocketLayerTest {};

TEST_F(SocketWrappersTest, MinusOneIsRefusedWithoutASystemCall) {
  char buf[4] = {};
  VXLSocketAddress a{};
  EXPECT_EQ(VXLSocketSetOpt(-1, VXL_SOL_SOCKET, VXL_SO_PROTOBEARER, buf, 4), 0);
  EXPECT_EQ(VXLSocketBind(-1, VXL_AF_INET, 0, 0), 0);
  EXPECT_EQ(VXLSocketListen(-1, 1), 0);
  EXPECT_EQ(VXLSocketAccept(-1, &a), -1);
  EXPECT_EQ(VXLSocketConnect(-1, VXL_AF_INET, 1, Loopback()), 0);
  EXPECT_EQ(VXLSocketRecv(-1, buf, 4, 0), -1);
  EXPECT_EQ(VXLSocketSend(-1, buf, 4, 0), -1);
  EXPECT_EQ(VXLSocketRecvFrom(-1, buf, 4, 0, &a), -1);
  EXPECT_EQ(VXLSocketSendTo(-1, buf, 4, 0, VXL_AF_INET, 1, Loopback()), -1);
  EXPECT_EQ(VXLSocketGetPeerName(-1, &a), 0);
  EXPECT_EQ(VXLRegisterAsyncSelect(-1, RecordingCallback, 0, VXL_SOCKET_EVENT_READ), 0);
  EXPECT_EQ(VXLCloseSocket(-1), 0);
  EXPECT_EQ(VXLShutdownSocket(-1), 0);
  EXPECT_EQ(VXLHttpRegisterAsyncSelect(-1, RecordingCallback, 0, VXL_SOCKET_EVENT_READ), 0);
  EXPECT_EQ(VXLHttpCloseSocket(-1), 0);
  int s = VXLCreateSocket(VXL_AF_INET, VXL_SOCK_STREAM, VXL_IPPROTO_TCP, 0);
  EXPECT_EQ(VXLSocketSend(s, nullptr, 4, 0), -1);
  VXLCloseSocket(s);
  // What is not a socket cannot be registered, and leaves no slot behind.
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  EXPECT_EQ(VXLRegisterAsyncSelect(p[0], RecordingCallback, 0, VXL_SOCKET_EVENT_READ), 0);
  EXPECT_EQ(Upnp().UsedSlots(), 0);
  close(p[0]);
  close(p[1]);
}

TEST_F(SocketWrappersTest, OptionsAreTreatedByTheirNumber) {
  int s = VXLCreateSocket(VXL_AF_INET, VXL_SOCK_DGRAM, VXL_IPPROTO_UDP, 0);
  ASSERT_GE(s, 0);
  int zero = 0, one = 1;
  // The bearer: success without touching the socket on the UPnP set, passed through on the
  // streaming set (socket-level option 1 set to 0).
  EXPECT_EQ(VXLSocketSetOpt(s, VXL_SOL_SOCKET, VXL_SO_PROTOBEARER, &one, sizeof one), 1);
  EXPECT_EQ(VXLHttpSocketSetOptn(s, VXL_SOL_SOCKET, VXL_SO_PROTOBEARER, &zero, sizeof zero), 1);

  EXPECT_EQ(VXLSocketSetOpt(s, VXL_SOL_SOCKET, VXL_SO_REUSEADDR, &one, sizeof one), 1);
  int value = 0;
  socklen_t len = sizeof value;
  getsockopt(s, SOL_SOCKET, SO_REUSEADDR, &value, &len);
  EXPECT_EQ(value, 1);

  uint32_t membership[2] = {inet_addr("239.255.255.250"), htonl(INADDR_LOOPBACK)};
  EXPECT_EQ(VXLSocketSetOpt(s, VXL_IPPROTO_IP, VXL_SO_IP_ADD_MEMBERSHIP, membership, 7), 0);
  EXPECT_EQ(VXLSocketSetOpt(s, VXL_IPPROTO_IP, VXL_SO_IP_ADD_MEMBERSHIP, membership, 12), 0);
  // Not a group address: the system refuses and the error is kept.
  uint32_t bad[2] = {inet_addr("10.1.2.3"), htonl(INADDR_LOOPBACK)};
  EXPECT_EQ(VXLSocketSetOpt(s, VXL_IPPROTO_IP, VXL_SO_IP_ADD_MEMBERSHIP, bad, 8), 0);
  EXPECT_EQ(VXLGetSocketError(), VXL_WSAEINVAL);
  // Any other option goes to the system as given.
  int ttl = 3;
  EXPECT_EQ(VXLSocketSetOpt(s, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl), 1);
  VXLCloseSocket(s);
}

TEST_F(SocketWrappersTest, ReceiveAndSendResults) {
  int c, s;
  TcpPair(&c, &s);
  char buf[16];
  fcntl(s, F_SETFL, fcntl(s, F_GETFL) | O_NONBLOCK);
  EXPECT_EQ(VXLSocketRecv(s, buf, sizeof buf, 0), -1);
  EXPECT_EQ(VXLGetSocketError(), VXL_WSAEWOULDBLOCK);
  ASSERT_EQ(VXLSocketSend(c, "abc", 3, 0), 3);
  pollfd p{s, POLLIN, 0};
  poll(&p, 1, 5000);
  EXPECT_EQ(VXLSocketRecv(s, buf, sizeof buf, 0), 3);
  VXLSocketAddress peer{};
  ASSERT_EQ(VXLSocketGetPeerName(s, &peer), 1);
  EXPECT_EQ(peer.family, VXL_AF_INET);
  EXPECT_EQ(peer.address, Loopback());
  // An orderly close is -1 as well, with no error left behind.
  shutdown(c, SHUT_WR);
  poll(&p, 1, 5000);
  EXPECT_EQ(VXLSocketRecv(s, buf, sizeof buf, 0), -1);
  EXPECT_EQ(VXLGetSocketError(), 0);
  // Writing to a reset peer reports the reset instead of raising SIGPIPE.
  linger l{1, 0};
  setsockopt(c, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  close(c);
  poll(&p, 1, 5000);
  int r = 0;
  for (int i = 0; i < 3 && r != -1; ++i) r = VXLSocketSend(s, "x", 1, 0);
  EXPECT_EQ(r, -1);
  EXPECT_EQ(VXLGetSocketError(), VXL_WSAECONNRESET);
  // Never registered, still shut down and closed.
  EXPECT_EQ(VXLCloseSocket(s), 1);
  EXPECT_FALSE(IsOpen(s));
}

// An accepted socket takes its listener's blocking mode, and registration makes a socket
// non-blocking: also a blocking socket that took the number of one released and closed apart
// from the wrappers.
TEST_F(SocketWrappersTest, BlockingModeOfAcceptedAndRegisteredSockets) {
  auto nonBlocking = [](int fd) { return (fcntl(fd, F_GETFL) & O_NONBLOCK) != 0; };
  int port = 0;
  const int listener = ListenLoopback(&port);
  auto connectClient = [&] {
    const int c = ConnectLoopback(port);
    pollfd p{listener, POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 5000), 1);
    return c;
  };
  VXLSocketAddress peer{};
  const int c1 = connectClient();
  const int blocking = VXLSocketAccept(listener, &peer);
  ASSERT_GE(blocking, 0);
  EXPECT_FALSE(nonBlocking(blocking));
  ASSERT_EQ(VXLRegisterAsyncSelect(listener, RecordingCallback, 0, VXL_SOCKET_EVENT_ACCEPT), 1);
  EXPECT_TRUE(nonBlocking(listener));
  const int c2 = connectClient();
  const int accepted = VXLSocketAccept(listener, &peer);
  ASSERT_GE(accepted, 0);
  EXPECT_TRUE(nonBlocking(accepted));
  ASSERT_EQ(VXLRegisterAsyncSelect(accepted, RecordingCallback, 0, VXL_SOCKET_EVENT_READ), 1);
  EXPECT_TRUE(nonBlocking(accepted));
  ASSERT_EQ(VXLReleaseSocket(accepted), 1);
  const int other = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(dup2(other, accepted), accepted);  // closes the accepted one, not through the wrappers
  close(other);
  EXPECT_FALSE(nonBlocking(accepted));
  ASSERT_EQ(VXLRegisterAsyncSelect(accepted, RecordingCallback, 0, VXL_SOCKET_EVENT_READ), 1);
  EXPECT_TRUE(nonBlocking(accepted));
  for (int fd : {accepted, blocking, listener}) VXLCloseSocket(fd);
  close(c1);
  close(c2);
}

TEST_F(SocketWrappersTest, FileSendCutShortByAShutdownRaisesNoSignal) {
  // A send worker's socket is shut while sendfile waits for room: the call returns what it
  // sent before, with the signal of the failed rest pending; it must be taken, not delivered.
  int c, s;
  TcpPair(&c, &s);
  char name[] = "/tmp/vxl_sendfile_XXXXXX";
  const int file = mkstemp(name);
  ASSERT_GE(file, 0);
  unlink(name);
  ASSERT_EQ(ftruncate(file, 64 << 20), 0);
  int64_t offset = 0;
  int sent = 0;
  std::thread sender([&] { sent = VXLHttpSocketSendFile(c, file, &offset, 64 << 20); });
  // The reader takes nothing, so the call fills the buffers and waits.
  int queued = 0;
  for (int i = 0; i < 5000 && queued < (64 << 10); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ioctl(c, SIOCOUTQ, &queued);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  shutdown(c, SHUT_WR);
  sender.join();
  EXPECT_GT(sent, 0);
  EXPECT_EQ(offset, sent);
  sigset_t pending;
  sigpending(&pending);
  EXPECT_EQ(sigismember(&pending, SIGPIPE), 0);
  close(file);
  close(c);
  close(s);
}

TEST_F(SocketWrappersTest, DatagramsCarryTheSenderAddress) {
  int rport;
  int r = UdpLoopback(&rport);
  int s = VXLCreateSocket(VXL_AF_INET, VXL_SOCK_DGRAM, VXL_IPPROTO_UDP, 0);
  ASSERT_EQ(VXLSocketBind(s, VXL_AF_INET, 0, Loopback()), 1);
  EXPECT_EQ(VXLSocketSendTo(s, "datagram", 8, 0, VXL_AF_INET, rport, Loopback()), 8);
  char buf[32] = {};
  VXLSocketAddress from{};
  EXPECT_EQ(VXLSocketRecvFrom(r, buf, sizeof buf, 0, &from), 8);
  EXPECT_STREQ(buf, "datagram");
  EXPECT_EQ(from.address, Loopback());
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  getsockname(s, reinterpret_cast<sockaddr*>(&sa), &len);
  EXPECT_EQ(from.port, ntohs(sa.sin_port));
  // A datagram larger than the path allows is not sent in one piece: -1.
  std::vector<char> huge(70000, 'x');
  EXPECT_EQ(VXLSocketSendTo(s, huge.data(), static_cast<int>(huge.size()), 0, VXL_AF_INET, rport, Loopback()), -1);
  EXPECT_EQ(VXLGetSocketError(), VXL_WSAEMSGSIZE);
  VXLShutdownSocket(s);
  close(r);
}

TEST_F(SocketWrappersTest, AddressTextConversions) {
  auto text = std::make_unique<VXLString>(16);
  VXLSocketIPToString(inet_addr("192.168.10.254"), text.get());
  EXPECT_EQ(N(text.get()), "192.168.10.254");
  EXPECT_EQ(text->GetLength(), 14);
  EXPECT_EQ(VXLSocketStringToIP(S("10.0.0.1").get()), inet_addr("10.0.0.1"));
  EXPECT_EQ(VXLSocketStringToIP(S("not an address").get()), INADDR_NONE);
  EXPECT_EQ(VXLSocketStringToIP(nullptr), 0u);
  EXPECT_EQ(VXLHttpSocketStringToIP(S("127.0.0.1").get()), htonl(INADDR_LOOPBACK));
}

// Reads what there is and closes; the event is written down once the socket is closed.
void ClosingReader(int fd, int, int event, int) {
  char buf[64];
  while (VXLSocketRecv(fd, buf, sizeof buf, 0) > 0) {
  }
  VXLCloseSocket(fd);
  Rec().Add(fd, event);
}

TEST_F(SocketWrappersTest, SocketClosedByItsReadCallbackGetsNoLaterEvent) {
  int c, s;
  TcpPair(&c, &s);
  ASSERT_EQ(write(c, "request", 7), 7);
  close(c);  // data and end of stream wait together
  ASSERT_EQ(VXLRegisterAsyncSelect(s, ClosingReader, 0, VXL_SOCKET_EVENT_READ | VXL_SOCKET_EVENT_CLOSE), 1);
  // A second socket's event shows when the thread has moved on.
  int port;
  int u = UdpLoopback(&port);
  ASSERT_EQ(VXLStartAsyncSelectThreads(), 1);
  ASSERT_TRUE(Rec().WaitUntil([&] { return Rec().Count(s, VXL_SOCKET_EVENT_READ) == 1; }));
  ASSERT_EQ(VXLRegisterAsyncSelect(u, RecordingCallback, 0, VXL_SOCKET_EVENT_READ), 1);
  SendUdp(port, "later");
  ASSERT_TRUE(Rec().WaitUntil([&] { return Rec().Count(u, VXL_SOCKET_EVENT_READ) == 1; }));
  EXPECT_EQ(Rec().EventsOf(s), std::vector<int>{VXL_SOCKET_EVENT_READ});
  VXLCloseSocket(u);
}

TEST_F(SocketWrappersTest, StreamingSetHoldsSixtyTwoSockets) {
  std::vector<int> fds;
  for (int i = 0; i < 63; ++i) {
    int port;
    fds.push_back(UdpLoopback(&port));
  }
  for (int i = 0; i < 62; ++i)
    ASSERT_EQ(VXLHttpRegisterAsyncSelect(fds[i], RecordingCallback, 0, VXL_SOCKET_EVENT_READ), 1);
  EXPECT_EQ(VXLHttpRegisterAsyncSelect(fds[62], RecordingCallback, 0, VXL_SOCKET_EVENT_READ), 0);
  VXLHttpSocketExemptFromMonitor(fds[0]);
  ASSERT_EQ(VXLHttpCloseSocket(fds[0]), 1);
  int thread, slot;
  ASSERT_TRUE(Streaming().Locate(fds[1], &thread, &slot));
  EXPECT_EQ(slot, 0);
  EXPECT_EQ(VXLHttpRegisterAsyncSelect(fds[62], RecordingCallback, 0, VXL_SOCKET_EVENT_READ), 1);
  // The UPnP set knows nothing of these.
  EXPECT_EQ(Upnp().UsedSlots(), 0);
  for (int i = 1; i < 63; ++i) VXLHttpCloseSocket(fds[i]);
}

// The socket layer as the platform's start-up makes it: the monitor runs on the timer service.
TEST(SocketLayerPlatformTest, StartUpCreatesTheLayerAndTimersDriveTheMonitor) {
  auto clock = std::make_shared<compat::ManualClock>();
  compat::SetDefaultTimerClock(clock);
  VXLSocketClass::DestroyInstance();
  Rec().Clear();
  ASSERT_EQ(VXLPlatformInitialize(0, 0), 0);

  int first, port;
  first = UdpLoopback(&port);  // stamp 0 is never taken for dead
  ASSERT_EQ(VXLRegisterAsyncSelect(first, RecordingCallback, 0, VXL_SOCKET_EVENT_READ), 1);
  VXLSocketExemptFromMonitor(first);
  int c, s;
  TcpPair(&c, &s);
  ASSERT_EQ(VXLRegisterAsyncSelect(s, ClosingReader, 0, VXL_SOCKET_EVENT_READ | VXL_SOCKET_EVENT_CLOSE), 1);
  ASSERT_EQ(VXLStartAsyncSelectThreads(), 1);
  // Each tick arms the next from the dispatch thread: keep the clock moving until it closes.
  EXPECT_TRUE(Rec().WaitUntil([&] {
    clock->Advance(VXLSocketClass::kMonitorIntervalMs);
    return Rec().Count(s, VXL_SOCKET_EVENT_CLOSE) == 1;
  }));
  EXPECT_FALSE(IsOpen(s));
  EXPECT_EQ(Rec().Count(first, VXL_SOCKET_EVENT_CLOSE), 0);

  // The client mapper answers the platform's interface-address utility.
  EXPECT_EQ(VXLUtilGetInterfaceIPAddress(u"10.0.0.5"), nullptr);
  VXLStopAsyncSelectThreads();
  ASSERT_EQ(VXLPlatformTerminate(), 0);
  close(c);
  close(first);
  compat::SetDefaultTimerClock(nullptr);
}

}  // namespace
