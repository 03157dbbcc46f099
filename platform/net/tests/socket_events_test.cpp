// The event threads against real sockets: order of events, re-enabling rules, slot tables,
// the monitor and the error rules of the two sets.
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>

#include "net_test_util.h"

using namespace nettest;
using vxl::net::Readiness;

namespace {

// The "SOCKET FULL" line is checked on stderr: ask the platform print to emit level 2.
const bool g_printing = [] { return setenv("VXL_DEBUG_STDERR", "2", 1) == 0; }();

// Number of the last accepted connection, -1 while there is none. Atomic because callbacks write
// it on an event thread while the test thread polls it.
std::atomic<int> g_accepted{-1};
// Guards g_data, which callbacks append to on event threads and the tests read on their own.
std::mutex g_dataMutex;
std::string g_data;
// 4096 also acts as the "drain everything" setting. A larger value would overrun the buffer in
// ConnectionCallback, which is 4096 bytes.
std::atomic<int> g_readChunk{4096};

// A connection: reads g_readChunk bytes per READ (all of them when 4096), closes on CLOSE.
void ConnectionCallback(int fd, int, int event, int) {
  // Recorded before the data is read or the socket closed, so a waiter that sees a READ cannot yet
  // count on g_data. Tests that check the data wait for the CLOSE instead.
  Rec().Add(fd, event);
  if (event == VXL_SOCKET_EVENT_READ) {
    char buf[4096];
    int chunk = g_readChunk;
    for (;;) {
      // Would-block, an error and end of stream all end the loop here; the socket is closed only
      // when CLOSE arrives.
      int n = VXLSocketRecv(fd, buf, chunk, 0);
      if (n <= 0) break;
      std::lock_guard<std::mutex> g(g_dataMutex);
      g_data.append(buf, static_cast<size_t>(n));
      // With a smaller chunk one READ takes one piece and leaves the rest, so further data depends
      // on the set giving another READ.
      if (chunk != 4096) break;
    }
  } else if (event == VXL_SOCKET_EVENT_CLOSE) {
    VXLCloseSocket(fd);
  }
}

void ListenerCallback(int fd, int, int event, int) {
  Rec().Add(fd, event);
  if (event != VXL_SOCKET_EVENT_ACCEPT) return;
  VXLSocketAddress peer{};
  int s = VXLSocketAccept(fd, &peer);
  // A failed assertion only leaves this callback. g_accepted then stays -1, and the test waiting
  // for it fails on its own wait.
  ASSERT_GE(s, 0);
  EXPECT_EQ(peer.address, Loopback());
  // Stored before registering, so the number is known before the first event of the new socket can
  // be recorded.
  g_accepted = s;
  EXPECT_EQ(VXLRegisterAsyncSelect(s, ConnectionCallback, 0, VXL_SOCKET_EVENT_READ | VXL_SOCKET_EVENT_CLOSE), 1);
}

// Takes one datagram per READ and records afterwards: once a test sees the event, that datagram is
// gone from the socket and cannot cause a second READ.
void UdpDrainCallback(int fd, int, int event, int) {
  char buf[256];
  VXLSocketRecvFrom(fd, buf, sizeof buf, 0, nullptr);
  Rec().Add(fd, event);
}

// The tests bind to port 0 and let the system choose, so the real port has to be asked back, in
// host byte order.
int BoundPort(int fd) {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  return ntohs(sa.sin_port);
}

// Waits on the set's own state, because a socket marked dead on the UPnP set brings no event to
// wait for. st is looked at only when ReadinessOf has filled it.
bool WaitDead(vxl::net::EventSelectSet& set, int fd) {
  return Rec().WaitUntil([&] {
    Readiness st;
    return set.ReadinessOf(fd, &st) && st.dead;
  });
}

// Lingering switched on with a time of zero makes close() abort the connection, so the peer gets a
// reset rather than an orderly end of stream.
void Reset(int fd) {
  linger l{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  close(fd);
}

// Adds the state shared with the callbacks to the common fixture. These globals outlive a test, so
// each one starts by putting them back; a leftover g_accepted would satisfy a wait too early.
class SocketEventsTest : public SocketLayerTest {
 protected:
  void SetUp() override {
    SocketLayerTest::SetUp();
    g_accepted = -1;
    g_readChunk = 4096;
    std::lock_guard<std::mutex> g(g_dataMutex);
    g_data.clear();
  }
};

TEST_F(SocketEventsTest, ClientFromAnotherProcessGivesAcceptReadClose) {
  int l = VXLCreateSocket(VXL_AF_INET, VXL_SOCK_STREAM, VXL_IPPROTO_TCP, 0);
  ASSERT_GE(l, 0);
  ASSERT_EQ(VXLSocketBind(l, VXL_AF_INET, 0, Loopback()), 1);
  ASSERT_EQ(VXLSocketListen(l, 10), 1);
  int port = BoundPort(l);
  ASSERT_EQ(VXLRegisterAsyncSelect(l, ListenerCallback, 0, VXL_SOCKET_EVENT_ACCEPT | VXL_SOCKET_EVENT_CLOSE), 1);
  // The listener stays quiet by nature, so it is taken out of the monitor's reach.
  VXLSocketExemptFromMonitor(l);

  // Forked before the event threads start, since only the calling thread lives on in the child.
  // The socket already listens, so the child can connect before anyone accepts.
  pid_t child = fork();
  if (child == 0) {
    int c = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The child uses plain system calls and _exit, so it runs none of the test program's exit
    // handlers. The exit codes tell a failed connect (2) from a failed write (3).
    if (connect(c, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) _exit(2);
    if (write(c, "hello", 5) != 5) _exit(3);
    // Ends only the sending direction: the server sees end of stream after "hello", while the
    // child can still wait below for the server to close.
    shutdown(c, SHUT_WR);
    char b;
    while (read(c, &b, 1) > 0) {
    }
    _exit(0);
  }
  ASSERT_EQ(VXLStartAsyncSelectThreads(), 1);
  ASSERT_TRUE(Rec().WaitUntil([] { return g_accepted >= 0 && Rec().Count(g_accepted, VXL_SOCKET_EVENT_CLOSE) > 0; }));
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_EQ(WEXITSTATUS(status), 0);

  int s = g_accepted;
  std::vector<int> order;
  // Listener events are stored negated, so a single list shows the order across both sockets:
  // ACCEPT on the listener, then READ and CLOSE on the connection.
  for (auto& e : Rec().Events()) order.push_back(e.fd == l ? -e.event : e.event);
  EXPECT_EQ(order, (std::vector<int>{-VXL_SOCKET_EVENT_ACCEPT, VXL_SOCKET_EVENT_READ, VXL_SOCKET_EVENT_CLOSE}));
  EXPECT_EQ(Rec().Count(s, VXL_SOCKET_EVENT_CLOSE), 1);
  std::lock_guard<std::mutex> g(g_dataMutex);
  EXPECT_EQ(g_data, "hello");
}

// Whether a socket listens is settled when it is registered or when it begins to listen, never
// asked again by a pass: both orders must give the listener its ACCEPT (not a READ or CLOSE).
TEST_F(SocketEventsTest, ListenerGetsAcceptWhetherRegisteredBeforeOrAfterListen) {
  for (const bool registerFirst : {false, true}) {
    SCOPED_TRACE(registerFirst ? "registered, then listening" : "listening, then registered");
    // The second round may be given the same descriptor numbers as the first, so old events would
    // be counted for the new sockets.
    Rec().Clear();
    g_accepted = -1;
    const int l = VXLCreateSocket(VXL_AF_INET, VXL_SOCK_STREAM, VXL_IPPROTO_TCP, 0);
    ASSERT_GE(l, 0);
    ASSERT_EQ(VXLSocketBind(l, VXL_AF_INET, 0, Loopback()), 1);
    // READ and CLOSE are asked for on purpose: a listener treated as an ordinary socket would show
    // up with one of them.
    const long mask = VXL_SOCKET_EVENT_ACCEPT | VXL_SOCKET_EVENT_READ | VXL_SOCKET_EVENT_CLOSE;
    if (registerFirst) {
      ASSERT_EQ(VXLRegisterAsyncSelect(l, ListenerCallback, 0, mask), 1);
    }
    ASSERT_EQ(VXLSocketListen(l, 10), 1);
    if (!registerFirst) {
      ASSERT_EQ(VXLRegisterAsyncSelect(l, ListenerCallback, 0, mask), 1);
    }
    VXLSocketExemptFromMonitor(l);
    // Only the first round starts the threads. In the second they already run, so the socket is in
    // a live set before it listens.
    if (!Upnp().Running()) {
      ASSERT_EQ(VXLStartAsyncSelectThreads(), 1);
    }

    const int c = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(BoundPort(l)));
    sa.sin_addr.s_addr = Loopback();
    ASSERT_EQ(connect(c, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    ASSERT_TRUE(Rec().WaitUntil([] { return g_accepted >= 0; }));
    EXPECT_EQ(Rec().Count(l, VXL_SOCKET_EVENT_ACCEPT), 1);
    EXPECT_EQ(Rec().Count(l, VXL_SOCKET_EVENT_READ), 0);
    EXPECT_EQ(Rec().Count(l, VXL_SOCKET_EVENT_CLOSE), 0);
    close(c);
    // Lets the accepted socket finish within its own round, before the next one clears the record.
    ASSERT_TRUE(Rec().WaitUntil([] { return Rec().Count(g_accepted, VXL_SOCKET_EVENT_CLOSE) > 0; }));
    VXLCloseSocket(l);
  }
}

TEST_F(SocketEventsTest, ReadStaysArmedAfterPartialDrainAndCloseFollowsLastRead) {
  int c, s;
  TcpPair(&c, &s);
  // Everything is waiting before the thread starts: the first pass sees data and end of stream.
  ASSERT_EQ(write(c, "0123456789", 10), 10);
  close(c);
  // Ten bytes in pieces of four are read as 4, 4 and 2, hence three READs. The third does not try
  // again, so end of stream is left for CLOSE to report.
  g_readChunk = 4;
  ASSERT_EQ(VXLRegisterAsyncSelect(s, ConnectionCallback, 0, VXL_SOCKET_EVENT_READ | VXL_SOCKET_EVENT_CLOSE), 1);
  ASSERT_EQ(VXLStartAsyncSelectThreads(), 1);
  ASSERT_TRUE(Rec().WaitUntil([&] { return Rec().Count(s, VXL_SOCKET_EVENT_CLOSE) > 0; }));
  EXPECT_EQ(Rec().EventsOf(s), (std::vector<int>{VXL_SOCKET_EVENT_READ, VXL_SOCKET_EVENT_READ, VXL_SOCKET_EVENT_READ,
                                                 VXL_SOCKET_EVENT_CLOSE}));
  std::lock_guard<std::mutex> g(g_dataMutex);
  EXPECT_EQ(g_data, "0123456789");
}

TEST_F(SocketEventsTest, WriteFiresOnRegistrationThenOnlyAfterWouldBlock) {
  int c, s;
  TcpPair(&c, &s);
  ASSERT_EQ(VXLRegisterAsyncSelect(s, ConnectionCallback, 0,
                                   VXL_SOCKET_EVENT_READ | VXL_SOCKET_EVENT_WRITE | VXL_SOCKET_EVENT_CLOSE),
            1);
  ASSERT_EQ(VXLStartAsyncSelectThreads(), 1);
  ASSERT_TRUE(Rec().WaitUntil([&] { return Rec().Count(s, VXL_SOCKET_EVENT_WRITE) == 1; }));

  // A READ pass later, still the one WRITE.
  ASSERT_EQ(write(c, "x", 1), 1);
  ASSERT_TRUE(Rec().WaitUntil([&] { return Rec().Count(s, VXL_SOCKET_EVENT_READ) == 1; }));
  EXPECT_EQ(Rec().Count(s, VXL_SOCKET_EVENT_WRITE), 1);

  // Fill the send path until a send would block.
  std::vector<char> block(65536, 'a');
  int sent = 0;
  while (VXLSocketSend(s, block.data(), static_cast<int>(block.size()), 0) > 0) sent++;
  // Registration made the socket non-blocking, so the full send path gives an error instead of a
  // wait. This would-block result is what arms WRITE again.
  EXPECT_EQ(VXLGetSocketError(), VXL_WSAEWOULDBLOCK);
  EXPECT_EQ(Rec().Count(s, VXL_SOCKET_EVENT_WRITE), 1);
  // Drain at the peer: the space that frees up brings the second WRITE.
  std::vector<char> sink(1 << 20);
  // The drain is part of the condition because bytes still under way reach the peer after a first
  // pass. The zero-timeout poll keeps read() on the blocking peer from hanging.
  ASSERT_TRUE(Rec().WaitUntil([&] {
    pollfd p{c, POLLIN, 0};
    while (poll(&p, 1, 0) > 0 && read(c, sink.data(), sink.size()) > 0) {
    }
    return Rec().Count(s, VXL_SOCKET_EVENT_WRITE) == 2;
  }));
  close(c);
}

TEST_F(SocketEventsTest, ConnectFiresOnceAndComesBeforeWrite) {
  int port;
  int l = ListenLoopback(&port);
  int c = VXLCreateSocket(VXL_AF_INET, VXL_SOCK_STREAM, VXL_IPPROTO_TCP, 0);
  // A result of 0 with would-block means the connection is still being made, which is no failure.
  // Either outcome must lead to the same events.
  int rc = VXLSocketConnect(c, VXL_AF_INET, port, Loopback());
  if (rc == 0) {
    EXPECT_EQ(VXLGetSocketError(), VXL_WSAEWOULDBLOCK);
  }
  ASSERT_EQ(VXLRegisterAsyncSelect(
                c, RecordingCallback, 0,
                VXL_SOCKET_EVENT_CONNECT | VXL_SOCKET_EVENT_READ | VXL_SOCKET_EVENT_WRITE | VXL_SOCKET_EVENT_CLOSE),
            1);
  ASSERT_EQ(VXLStartAsyncSelectThreads(), 1);
  ASSERT_TRUE(Rec().WaitUntil([&] { return Rec().Count(c, VXL_SOCKET_EVENT_WRITE) == 1; }));
  // Receiving data later does not bring CONNECT again.
  int a = accept(l, nullptr, nullptr);
  ASSERT_EQ(write(a, "y", 1), 1);
  ASSERT_TRUE(Rec().WaitUntil([&] { return Rec().Count(c, VXL_SOCKET_EVENT_READ) == 1; }));
  // WRITE was the event waited for first, so the list also proves that CONNECT had been recorded
  // before it.
  EXPECT_EQ(Rec().EventsOf(c),
            (std::vector<int>{VXL_SOCKET_EVENT_CONNECT, VXL_SOCKET_EVENT_WRITE, VXL_SOCKET_EVENT_READ}));
  close(a);
  close(l);
  VXLCloseSocket(c);
}

TEST_F(SocketEventsTest, FailedConnectNeverReachesTheCallback) {
  int port;
  // A listener is opened just to obtain a port number, then closed so that connecting to it is
  // refused.
  int gone = ListenLoopback(&port);
  close(gone);  // nothing listens on port any more
  int c = VXLCreateSocket(VXL_AF_INET, VXL_SOCK_STREAM, VXL_IPPROTO_TCP, 0);
  int rc = VXLSocketConnect(c, VXL_AF_INET, port, Loopback());
  ASSERT_EQ(rc, 0);
  // Kept at once, before later calls can replace the error. The refusal may come back directly or
  // only after would-block, and only the second case leaves a pending connect for the thread to
  // mark dead.
  int err = VXLGetSocketError();
  ASSERT_EQ(VXLRegisterAsyncSelect(
                c, RecordingCallback, 0,
                VXL_SOCKET_EVENT_CONNECT | VXL_SOCKET_EVENT_READ | VXL_SOCKET_EVENT_WRITE | VXL_SOCKET_EVENT_CLOSE),
            1);
  ASSERT_EQ(VXLStartAsyncSelectThreads(), 1);
  if (err == VXL_WSAEWOULDBLOCK) {
    ASSERT_TRUE(WaitDead(Upnp(), c));
  } else {
    EXPECT_EQ(err, VXL_WSAECONNREFUSED);
  }
  EXPECT_TRUE(Rec().EventsOf(c).empty());
  VXLCloseSocket(c);
}

TEST_F(SocketEventsTest, ErrorCloseIsDroppedOnUpnpSetAndLeftToTheMonitor) {
  int first, port;
  first = UdpLoopback(&port);  // takes stamp 0, which the monitor never counts
  ASSERT_EQ(VXLRegisterAsyncSelect(first, UdpDrainCallback, 0, VXL_SOCKET_EVENT_READ), 1);
  int c, s;
  TcpPair(&c, &s);
  ASSERT_EQ(VXLRegisterAsyncSelect(s, ConnectionCallback, 0, VXL_SOCKET_EVENT_READ | VXL_SOCKET_EVENT_CLOSE), 1);
  ASSERT_EQ(VXLStartAsyncSelectThreads(), 1);
  // The reset reaches s as an error, not as end of stream. This set marks the socket dead and
  // calls nobody, so the CLOSE must come from the monitor.
  Reset(c);
  ASSERT_TRUE(WaitDead(Upnp(), s));
  EXPECT_TRUE(Rec().EventsOf(s).empty());

  // One tick is not enough: the socket is closed at the second, after a whole interval without
  // activity. The checks can follow directly because Fire() runs the tick before it returns.
  ASSERT_TRUE(scheduler_.Fire());
  EXPECT_TRUE(Rec().EventsOf(s).empty());
  ASSERT_TRUE(scheduler_.Fire());
  EXPECT_EQ(Rec().EventsOf(s), std::vector<int>{VXL_SOCKET_EVENT_CLOSE});
  EXPECT_FALSE(Upnp().Locate(s, nullptr, nullptr));  // the callback closed it
}

TEST_F(SocketEventsTest, StreamingSetDeliversCloseWhenThePeerResets) {
  int c, s;
  TcpPair(&c, &s);
  ASSERT_EQ(VXLHttpRegisterAsyncSelect(s, RecordingCallback, 0, VXL_SOCKET_EVENT_READ | VXL_SOCKET_EVENT_CLOSE), 1);
  ASSERT_EQ(VXLHttpStartAsyncSocketThread(), 1);
  Reset(c);
  // Unlike the UPnP set, this one reports the error as CLOSE by itself, with no monitor tick.
  // RecordingCallback does not close, so the test does.
  ASSERT_TRUE(Rec().WaitUntil([&] { return Rec().Count(s, VXL_SOCKET_EVENT_CLOSE) == 1; }));
  EXPECT_EQ(Rec().EventsOf(s), std::vector<int>{VXL_SOCKET_EVENT_CLOSE});
  EXPECT_EQ(VXLHttpCloseSocket(s), 1);
  EXPECT_EQ(VXLHttpStopAsyncSocketThread(), 1);
  EXPECT_EQ(VXLHttpStopAsyncSocketThread(), 1);
}

TEST_F(SocketEventsTest, StreamingSetGivesARequestedWriteToAFullSocket) {
  // A thread that keeps a socket full itself asks the streaming thread to run on its behalf:
  // the requested WRITE comes although the socket still takes nothing.
  int c, s;
  TcpPair(&c, &s);
  // Registered for CLOSE alone, so a WRITE can only stem from the later request.
  ASSERT_EQ(VXLHttpRegisterAsyncSelect(s, RecordingCallback, 0, VXL_SOCKET_EVENT_CLOSE), 1);
  const std::string block(65536, 'x');
  // Sends past the wrappers until the system refuses more, so no would-block result passes through
  // the layer.
  while (::send(s, block.data(), block.size(), MSG_DONTWAIT | MSG_NOSIGNAL) > 0) {
  }
  ASSERT_EQ(VXLHttpStartAsyncSocketThread(), 1);
  ASSERT_EQ(VXLHttpRegisterRequestingWrite(s, RecordingCallback, VXL_SOCKET_EVENT_WRITE | VXL_SOCKET_EVENT_CLOSE), 1);
  ASSERT_TRUE(Rec().WaitUntil([&] { return Rec().Count(s, VXL_SOCKET_EVENT_WRITE) == 1; }));
  pollfd p{s, POLLOUT, 0};
  EXPECT_EQ(::poll(&p, 1, 0), 0);  // still full: the event came from the request
  EXPECT_EQ(VXLHttpRegisterRequestingWrite(-1, RecordingCallback, VXL_SOCKET_EVENT_WRITE), 0);
  EXPECT_EQ(VXLHttpCloseSocket(s), 1);
  ::close(c);
  EXPECT_EQ(VXLHttpStopAsyncSocketThread(), 1);
}

TEST_F(SocketEventsTest, MonitorClosesSilentSocketsButNotExemptOrActiveOnes) {
  int lport;
  int l = ListenLoopback(&lport);
  // Registered first, so the listener and not the idle socket gets stamp 0, which the monitor
  // never counts.
  ASSERT_EQ(VXLRegisterAsyncSelect(l, RecordingCallback, 0, VXL_SOCKET_EVENT_ACCEPT | VXL_SOCKET_EVENT_CLOSE), 1);
  VXLSocketExemptFromMonitor(l);
  int c, idle;
  TcpPair(&c, &idle);
  ASSERT_EQ(VXLRegisterAsyncSelect(idle, ConnectionCallback, 0, VXL_SOCKET_EVENT_READ | VXL_SOCKET_EVENT_CLOSE), 1);
  int uport;
  int busy = UdpLoopback(&uport);
  ASSERT_EQ(VXLRegisterAsyncSelect(busy, UdpDrainCallback, 0, VXL_SOCKET_EVENT_READ), 1);
  ASSERT_EQ(VXLStartAsyncSelectThreads(), 1);
  EXPECT_EQ(scheduler_.arms, 1);
  EXPECT_EQ(scheduler_.lastInterval, 10000);
  EXPECT_EQ(scheduler_.lastName, "SocketMonitorTimer");

  ASSERT_TRUE(scheduler_.Fire());
  SendUdp(uport, "ping");
  // The event must be in before the next tick; otherwise the busy socket could still look silent
  // and be closed too.
  ASSERT_TRUE(Rec().WaitUntil([&] { return Rec().Count(busy, VXL_SOCKET_EVENT_READ) == 1; }));
  EXPECT_TRUE(Rec().EventsOf(idle).empty());
  ASSERT_TRUE(scheduler_.Fire());

  EXPECT_EQ(Rec().EventsOf(idle), std::vector<int>{VXL_SOCKET_EVENT_CLOSE});
  EXPECT_FALSE(Upnp().Locate(idle, nullptr, nullptr));
  EXPECT_EQ(Rec().Count(busy, VXL_SOCKET_EVENT_CLOSE), 0);
  EXPECT_TRUE(Rec().EventsOf(l).empty());
  // Each tick cancels its own timer and arms the next.
  EXPECT_EQ(scheduler_.arms, 3);
  EXPECT_EQ(scheduler_.cancels, 2);
  // The busy socket, silent from now on, goes at the next tick; the listener never does.
  ASSERT_TRUE(scheduler_.Fire());
  EXPECT_EQ(Rec().Count(busy, VXL_SOCKET_EVENT_CLOSE), 1);
  EXPECT_TRUE(Rec().EventsOf(l).empty());
  close(c);
}

TEST_F(SocketEventsTest, SlotsFillThreadZeroThenOneAndThe125thIsRefused) {
  std::vector<int> fds;
  for (int i = 0; i < 125; ++i) {
    int port;
    fds.push_back(UdpLoopback(&port));
  }
  // Two threads of 62 slots hold 124 sockets, so index 124 is the first without a place.
  for (int i = 0; i < 124; ++i)
    ASSERT_EQ(VXLRegisterAsyncSelect(fds[i], RecordingCallback, 0, VXL_SOCKET_EVENT_READ), 1);
  int thread, slot;
  // Index 61 is the last slot of thread 0 and index 62 the first of thread 1.
  ASSERT_TRUE(Upnp().Locate(fds[61], &thread, &slot));
  EXPECT_EQ(thread, 0);
  EXPECT_EQ(slot, 61);
  ASSERT_TRUE(Upnp().Locate(fds[62], &thread, &slot));
  EXPECT_EQ(thread, 1);
  EXPECT_EQ(slot, 0);

  ::testing::internal::CaptureStderr();
  EXPECT_EQ(VXLRegisterAsyncSelect(fds[124], RecordingCallback, 0, VXL_SOCKET_EVENT_READ), 0);
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("[CRITICAL]SOCKET FULL!!!!!!!!!! We cannot regsiter asynchselectevent for socket " +
                     std::to_string(fds[124]) + " !!!"),
            std::string::npos)
      << log;
  // A socket already in the table can still change its mask.
  EXPECT_EQ(VXLRegisterAsyncSelect(fds[10], RecordingCallback, 0, VXL_SOCKET_EVENT_READ | VXL_SOCKET_EVENT_CLOSE), 1);
  ASSERT_TRUE(Upnp().Locate(fds[10], &thread, &slot));
  EXPECT_EQ(slot, 10);
  // Closing through the wrapper also takes the socket out of the table, which the slot count then
  // confirms.
  for (int fd : fds) VXLCloseSocket(fd);
  EXPECT_EQ(Upnp().UsedSlots(), 0);
}

TEST_F(SocketEventsTest, RemovalKeepsSlotsPackedAndMovedSocketIsServedByThreadZero) {
  std::vector<int> fds, ports;
  for (int i = 0; i < 64; ++i) {
    int port;
    fds.push_back(UdpLoopback(&port));
    ports.push_back(port);
    ASSERT_EQ(VXLRegisterAsyncSelect(fds[i], UdpDrainCallback, 0, VXL_SOCKET_EVENT_READ), 1);
  }
  ASSERT_EQ(VXLStartAsyncSelectThreads(), 1);
  // Everything behind the removed entry moves down by one, across the thread boundary: index 62
  // becomes position 61, the last slot of thread 0, and index 63 becomes position 62, the first of
  // thread 1.
  ASSERT_EQ(VXLCloseSocket(fds[5]), 1);

  int thread, slot;
  ASSERT_TRUE(Upnp().Locate(fds[6], &thread, &slot));
  // Thread and slot are joined into one position, here 0 * 62 + 5 = 5.
  EXPECT_EQ(thread * 62 + slot, 5);
  ASSERT_TRUE(Upnp().Locate(fds[62], &thread, &slot));
  EXPECT_EQ(thread, 0);
  EXPECT_EQ(slot, 61);
  ASSERT_TRUE(Upnp().Locate(fds[63], &thread, &slot));
  EXPECT_EQ(thread, 1);
  EXPECT_EQ(slot, 0);
  EXPECT_EQ(Upnp().UsedSlots(), 63);

  // Sends one datagram and returns the thread that recorded its READ. Good for one call per
  // socket, since the wait expects a count of exactly one.
  auto threadOf = [&](int i) {
    SendUdp(ports[i], "x");
    EXPECT_TRUE(Rec().WaitUntil([&] { return Rec().Count(fds[i], VXL_SOCKET_EVENT_READ) == 1; }));
    for (auto& e : Rec().Events())
      if (e.fd == fds[i]) return e.thread;
    return pthread_t{};
  };
  pthread_t t0 = threadOf(0);
  EXPECT_TRUE(pthread_equal(threadOf(62), t0));
  EXPECT_FALSE(pthread_equal(threadOf(63), t0));
  for (int i = 0; i < 64; ++i)
    if (i != 5) VXLCloseSocket(fds[i]);
}

TEST_F(SocketEventsTest, ReRegistrationKeepsTheSlotAndGivesANewStamp) {
  int p1, p2;
  int a = UdpLoopback(&p1), b = UdpLoopback(&p2);
  ASSERT_EQ(VXLRegisterAsyncSelect(a, RecordingCallback, 0, VXL_SOCKET_EVENT_READ), 1);
  ASSERT_EQ(VXLRegisterAsyncSelect(b, RecordingCallback, 0, VXL_SOCKET_EVENT_READ), 1);
  // Finds the stamp by descriptor in a snapshot of the table, and gives kEmptyStamp when the
  // socket is not there.
  auto stampOf = [&](int fd) {
    for (auto& v : Upnp().Snapshot())
      if (v.fd == fd) return v.stamp;
    return vxl::net::kEmptyStamp;
  };
  uint64_t before = stampOf(a);
  // Callback and mask both change, yet the entry is replaced in place: still slot 0 and two slots
  // in use, but with a higher stamp.
  ASSERT_EQ(VXLRegisterAsyncSelect(a, UdpDrainCallback, 0, VXL_SOCKET_EVENT_READ | VXL_SOCKET_EVENT_CLOSE), 1);
  int thread, slot;
  ASSERT_TRUE(Upnp().Locate(a, &thread, &slot));
  EXPECT_EQ(slot, 0);
  EXPECT_GT(stampOf(a), before);
  EXPECT_EQ(Upnp().UsedSlots(), 2);
  VXLCloseSocket(a);
  VXLCloseSocket(b);
}

TEST_F(SocketEventsTest, StopTwiceIsHarmlessAndARestartDeliversWhatWaited) {
  // Stopping threads that were never started succeeds as well.
  EXPECT_EQ(VXLStopAsyncSelectThreads(), 1);
  ASSERT_EQ(VXLStartAsyncSelectThreads(), 1);
  EXPECT_EQ(VXLStopAsyncSelectThreads(), 1);
  EXPECT_EQ(VXLStopAsyncSelectThreads(), 1);
  int port;
  int u = UdpLoopback(&port);
  ASSERT_EQ(VXLRegisterAsyncSelect(u, UdpDrainCallback, 0, VXL_SOCKET_EVENT_READ), 1);
  // No thread runs now, so the datagram waits in the socket's buffer. The restarted thread must
  // find it by state, as nothing new arrives.
  SendUdp(port, "queued");
  ASSERT_EQ(VXLStartAsyncSelectThreads(), 1);
  EXPECT_TRUE(Rec().WaitUntil([&] { return Rec().Count(u, VXL_SOCKET_EVENT_READ) == 1; }));
  VXLCloseSocket(u);
}

}  // namespace
