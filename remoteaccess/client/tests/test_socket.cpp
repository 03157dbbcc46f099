// The socket wrapper on loopback: connect, accept, timed send and receive, close, and
// frames carried through it.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdarg>
#include <thread>

#include "SocketTestSupport.h"
#include "zrx/Crypto.h"
#include "zrx/Messages.h"
#include "zrx/Socket.h"
#include "zrx/Wire.h"

using namespace zrxtest;

namespace {

// The descriptor whose switches to non-blocking mode are counted (-1: none).
std::atomic<int> g_watchedFd{-1};
std::atomic<int> g_nonBlockingSwitches{0};

}  // namespace

// Every fcntl of this program (ACE's included) passes here, so a timed call that turns the
// watched descriptor non-blocking is seen even though it restores the mode before returning.
extern "C" __attribute__((visibility("default"))) int fcntl(int fd, int cmd, ...) {
  va_list args;
  va_start(args, cmd);
  const long arg = va_arg(args, long);
  va_end(args);
  using Real = int (*)(int, int, ...);
  static const Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "fcntl"));
  if (cmd == F_SETFL && fd == g_watchedFd.load() && (arg & O_NONBLOCK) != 0) ++g_nonBlockingSwitches;
  return real(fd, cmd, arg);
}

namespace {

// A connected pair: client and the server side of the same connection.
struct Pair {
  ZRX_Socket listener, client, server;
  Pair() {
    EXPECT_EQ(listener.open_listener(u"127.0.0.1", 0), 0);
    std::thread t([&] { EXPECT_EQ(server.accept(listener, 5), 0); });
    EXPECT_EQ(client.connect(u"127.0.0.1", listener.listen_port(), 5), 0);
    t.join();
  }
};

ZRX_Key_Settings some_key() {
  ZRX_Key_Settings k;
  for (int i = 0; i < 16; ++i) k.key[i] = uint8_t(rand()), k.iv[i] = uint8_t(rand());
  return k;
}

}  // namespace

TEST(Socket, ConnectFailures) {
  ZRX_Socket s;
  EXPECT_EQ(s.connect(u"127.0.0.1", 0, 1), -11);
  EXPECT_EQ(s.connect(u"no-such-host.invalid", 80, 1), -11);
  // A port nobody listens on: refused at once.
  uint16_t port;
  {
    ZRX_Socket probe;
    ASSERT_EQ(probe.open_listener(u"127.0.0.1", 0), 0);
    port = probe.listen_port();
  }
  EXPECT_EQ(s.connect(u"127.0.0.1", port, 1), -11);
  EXPECT_FALSE(s.connected());
}

TEST(Socket, ConnectTimesOutAgainstAFullBacklog) {
  FullBacklogListener full;
  ASSERT_TRUE(full.full());
  ZRX_Socket s;
  std::u16string local = u"127.0.0.1";
  EXPECT_EQ(s.connect(u"127.0.0.1", full.port(), 1, &local, 5555), -4);
  EXPECT_FALSE(s.connected());
}

TEST(Socket, SendReceiveAndAddresses) {
  Pair p;
  ASSERT_TRUE(p.client.connected());
  EXPECT_EQ(fcntl(p.client.handle(), F_GETFL) & O_NONBLOCK, 0) << "untimed calls block";
  EXPECT_EQ(fcntl(p.server.handle(), F_GETFL) & O_NONBLOCK, 0);
  EXPECT_EQ(p.client.remote_addr().get_port_number(), p.listener.listen_port());
  EXPECT_EQ(p.server.local_addr().get_port_number(), p.listener.listen_port());
  EXPECT_EQ(p.server.remote_addr().get_port_number(), p.client.local_addr().get_port_number());
  EXPECT_EQ(p.client.send("hello", 5, 1000), 5);
  EXPECT_EQ(p.client.send(" you", 4, 0), 4);
  // Readable only once all 9 bytes are queued (the low-water mark), so the count is settled
  // when poll returns; the bound only ends a failing run.
  const int lowat = 9;
  ASSERT_EQ(setsockopt(p.server.handle(), SOL_SOCKET, SO_RCVLOWAT, &lowat, sizeof lowat), 0);
  pollfd ready{p.server.handle(), POLLIN, 0};
  ASSERT_EQ(poll(&ready, 1, 10000), 1);
  EXPECT_EQ(p.server.pending(), 9);
  char buf[16] = {};
  int got = 0;
  while (got < 9) {
    int n = p.server.recv(buf + got, sizeof buf - got, 1000);
    ASSERT_GT(n, 0);
    got += n;
  }
  EXPECT_EQ(std::string(buf, 9), "hello you");
  EXPECT_EQ(p.server.recv(buf, sizeof buf, 100), -4);
}

// A timed call must leave the descriptor blocking: another thread's untimed send or receive
// would otherwise fail with EAGAIN while it runs.
TEST(Socket, TimedCallsKeepTheDescriptorBlocking) {
  Pair p;
  g_nonBlockingSwitches = 0;
  g_watchedFd = p.server.handle();
  ASSERT_EQ(p.client.send("abc", 3, 0), 3);
  char buf[8] = {};
  int got = 0;
  while (got < 3) {
    const int n = p.server.recv(buf + got, 3 - got, 5000);
    ASSERT_GT(n, 0);
    got += n;
  }
  EXPECT_EQ(p.server.send("xyz", 3, 5000), 3);
  g_watchedFd = -1;
  EXPECT_EQ(g_nonBlockingSwitches.load(), 0);
}

TEST(Socket, NotConnectedAndPeerClosed) {
  ZRX_Socket idle;
  char b[4];
  EXPECT_EQ(idle.recv(b, 4, 100), -6);
  EXPECT_EQ(idle.send(b, 4, 100), -6);
  EXPECT_EQ(idle.pending(), -6);
  EXPECT_EQ(idle.close_writer(-1), 0);

  Pair p;
  EXPECT_EQ(p.client.close_writer(-1), 0);
  EXPECT_FALSE(p.client.connected());
  EXPECT_EQ(p.client.close_writer(-1), 0) << "a second close does nothing";
  EXPECT_EQ(p.server.recv(b, 4, 1000), -12);
  EXPECT_EQ(p.server.recv(b, 4, 0), -12);
}

TEST(Socket, ListenerFailsOnAPortInUse) {
  ZRX_Socket a, b;
  ASSERT_EQ(a.open_listener(u"127.0.0.1", 0), 0);
  EXPECT_EQ(b.open_listener(u"127.0.0.1", a.listen_port()), -14);
  ZRX_Socket none;
  EXPECT_EQ(none.accept(a, 1), -10) << "nobody connects within the wait";
}

TEST(Socket, FramesThroughTheSocket) {
  ZRX_Crypto::configure(some_key());
  Pair p;
  ZRX_Archive_Msg writer, reader;
  ZRX_Message_KVR_PROXY_Version_Req m;
  m.seq = 1000;
  m.version = u"0.2.2.2";
  int sent = writer.write_to_socket(m, &p.client, 1000);
  ASSERT_GT(sent, 0);
  std::unique_ptr<ZRX_Message> out;
  ASSERT_EQ(reader.recv_frame(&p.server, out, 1000), int(m.body_size() + 20));
  auto& back = dynamic_cast<ZRX_Message_KVR_PROXY_Version_Req&>(*out);
  EXPECT_EQ(back.seq, 1000u);
  EXPECT_EQ(back.version, u"0.2.2.2");

  // A frame cut by a time-out resumes on the next call.
  ZRX_ByteStream frame;
  ASSERT_EQ(writer.write_frame(m, true, frame), sent);
  ASSERT_EQ(p.client.send(frame.data(), 6, 1000), 6);
  EXPECT_EQ(reader.recv_frame(&p.server, out, 100), -4);
  ASSERT_EQ(p.client.send(frame.data() + 6, sent - 6, 1000), sent - 6);
  EXPECT_GT(reader.recv_frame(&p.server, out, 1000), 0);

  // The peer leaving half-way through a frame.
  ASSERT_EQ(p.client.send(frame.data(), 10, 1000), 10);
  p.client.close_writer(0);
  EXPECT_EQ(reader.recv_frame(&p.server, out, 1000), -12);
}
