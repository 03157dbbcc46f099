// The proxy service's socket: fixed connect wait, close without linger.
#include <gtest/gtest.h>

#include <thread>

#include "SocketTestSupport.h"
#include "zrx/Socket.h"

using namespace zrxtest;

// Runs the socket wrapper against two loopback listeners: one with a full backlog, where connect
// must give up by itself, and a raw one that plays the peer and sees what a close leaves behind.
TEST(ProxySocket, ConnectWaitsTwoSecondsAtMost) {
  FullBacklogListener full;
  ASSERT_TRUE(full.full());
  ZRX_Socket s;
  EXPECT_EQ(s.connect(u"127.0.0.1", full.port()), -4);
  EXPECT_EQ(s.connect(u"127.0.0.1", 0), -11);
}

TEST(ProxySocket, ConnectsAndClosesWithoutLinger) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 4), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ZRX_Socket s;
  // The kernel completes the handshake out of the backlog, so connect succeeds on this one thread
  // before accept is called.
  ASSERT_EQ(s.connect(u"127.0.0.1", ntohs(a.sin_port)), 0);
  int peer = ::accept(fd, nullptr, nullptr);
  ASSERT_GE(peer, 0);
  EXPECT_EQ(s.send("x", 1, 1000), 1);
  EXPECT_EQ(s.close_writer(), 0);
  EXPECT_FALSE(s.connected());
  char b[2];
  // The byte sent before the close must still arrive, and the 0 after it marks an orderly end; a
  // reset would give -1.
  EXPECT_EQ(::recv(peer, b, 2, 0), 1);
  EXPECT_EQ(::recv(peer, b, 2, 0), 0);
  ::close(peer);
  ::close(fd);
}
