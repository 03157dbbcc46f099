// The readiness rules on their own: which event a pass takes from a socket's state.
#include <poll.h>

#include <gtest/gtest.h>

#include "event_select.h"

using vxl::net::Probe;
using vxl::net::Readiness;
using vxl::net::TakeEvent;

namespace {

constexpr long kAll = VXL_SOCKET_EVENT_CONNECT | VXL_SOCKET_EVENT_ACCEPT | VXL_SOCKET_EVENT_READ |
                      VXL_SOCKET_EVENT_WRITE | VXL_SOCKET_EVENT_CLOSE;

Readiness Connected(bool stream = true) {
  Readiness st;
  st.mask = kAll;
  st.stream = stream;
  st.connected = stream;
  return st;
}

Probe Ready(short revents, int unread = 0, int soError = 0, bool listening = false) {
  Probe p;
  p.revents = revents;
  p.unread = unread;
  p.soError = soError;
  p.listening = listening;
  return p;
}

// The events one pass takes, in delivery order, with their errors.
std::vector<std::pair<int, int>> PassOver(Readiness& st, const Probe& p) {
  std::vector<std::pair<int, int>> out;
  for (int ev : {VXL_SOCKET_EVENT_CONNECT, VXL_SOCKET_EVENT_ACCEPT, VXL_SOCKET_EVENT_READ, VXL_SOCKET_EVENT_WRITE,
                 VXL_SOCKET_EVENT_CLOSE}) {
    int err = 0;
    if (TakeEvent(ev, p, st, &err)) out.push_back({ev, err});
  }
  return out;
}

using Events = std::vector<std::pair<int, int>>;

TEST(ReadinessTest, TableOfStatesAndProbes) {
  struct Case {
    const char* what;
    Readiness st;
    Probe probe;
    Events want;
  };
  Readiness pending = Connected();
  pending.connected = false;
  pending.connectPending = true;
  Readiness listening = Connected();
  listening.connected = false;
  Readiness fresh = Connected();
  fresh.connected = false;
  Readiness readTaken = Connected();
  readTaken.readEnabled = false;
  const Case cases[] = {
      {"data and room", Connected(), Ready(POLLIN | POLLOUT, 5), {{1, 0}, {2, 0}}},
      {"data then end of stream", Connected(), Ready(POLLIN | POLLOUT | POLLRDHUP, 5), {{1, 0}, {2, 0}}},
      {"end of stream, nothing unread", Connected(), Ready(POLLIN | POLLRDHUP, 0), {{32, 0}}},
      {"reset with data waiting",
       Connected(),
       Ready(POLLIN | POLLOUT | POLLERR | POLLHUP, 3, 104),
       {{1, 0}, {32, 104}}},
      {"connect completes", pending, Ready(POLLOUT), {{16, 0}, {2, 0}}},
      {"connect refused", pending, Ready(POLLOUT | POLLERR | POLLHUP, 0, 111), {{16, 111}}},
      {"connect still in flight", pending, Ready(0), {}},
      {"listener with a caller", listening, Ready(POLLIN, 0, 0, true), {{8, 0}}},
      {"unconnected stream hangs up on Linux only", fresh, Ready(POLLOUT | POLLHUP), {}},
      {"datagram", Connected(false), Ready(POLLIN | POLLOUT), {{1, 0}, {2, 0}}},
      {"read waits for a receive call", readTaken, Ready(POLLIN | POLLRDHUP, 4), {}},
  };
  for (const Case& c : cases) {
    Readiness st = c.st;
    EXPECT_EQ(PassOver(st, c.probe), c.want) << c.what;
  }
}

TEST(ReadinessTest, EachEventComesAgainOnlyWhenReEnabled) {
  Readiness st = Connected();
  EXPECT_EQ(PassOver(st, Ready(POLLIN | POLLOUT, 5)), (Events{{1, 0}, {2, 0}}));
  EXPECT_EQ(PassOver(st, Ready(POLLIN | POLLOUT, 5)), Events{});
  st.readEnabled = true;  // a receive call
  EXPECT_EQ(PassOver(st, Ready(POLLIN | POLLOUT, 2)), (Events{{1, 0}}));
  st.writeEnabled = true;  // a send that would block
  EXPECT_EQ(PassOver(st, Ready(POLLOUT)), (Events{{2, 0}}));
  EXPECT_EQ(PassOver(st, Ready(POLLRDHUP)), (Events{{32, 0}}));
  EXPECT_EQ(PassOver(st, Ready(POLLRDHUP)), Events{});
  // A failed connect leaves nothing more to report until the socket is registered again.
  Readiness failed = Connected();
  failed.connected = false;
  failed.connectPending = true;
  PassOver(failed, Ready(POLLERR | POLLHUP, 0, 111));
  EXPECT_TRUE(failed.dead);
  EXPECT_EQ(PassOver(failed, Ready(POLLIN | POLLOUT | POLLHUP, 1)), Events{});
  EXPECT_EQ(vxl::net::InterestOf(failed, Ready(0)), 0u);
}

TEST(ReadinessTest, IdlePassParksOnlyWhenNoEventIsDueNow) {
  // A pass may find a socket full that another thread's send filled, and writable again at
  // its end: the write is then due, and parking would lose it.
  Readiness writable = Connected();
  EXPECT_FALSE(vxl::net::ParkAfterIdlePass(writable, Ready(POLLOUT)));
  Readiness written = Connected();
  written.writeEnabled = false;  // already reported: nothing is due until a send would block
  written.mask = VXL_SOCKET_EVENT_WRITE;
  EXPECT_FALSE(vxl::net::ParkAfterIdlePass(written, Ready(POLLOUT)));
  // The peer's end of data with the close already reported: ready, yet nothing to take.
  Readiness closed = Connected();
  closed.closeReported = true;
  EXPECT_TRUE(vxl::net::ParkAfterIdlePass(closed, Ready(POLLIN | POLLRDHUP)));
  // Nothing ready: it stays armed.
  EXPECT_FALSE(vxl::net::ParkAfterIdlePass(Connected(), Ready(0)));
}

}  // namespace
