// The host's server core and dispatcher in this process, over loopback: how a header of
// application 0 is read past, how an unreadable one closes, and how a connection's end reaches
// the request side.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "Dispatcher.h"
#include "ScriptedClient.h"
#include "ServerCore.h"

namespace {

using wystemar_test::closedByPeer;
using wystemar_test::connectLoopback;
using wystemar_test::sendAll;

std::string padded(const std::string& text) { return std::string(vxlipc::kHeaderSize - text.size(), ' ') + text; }

// A started core on free ports that records requests and closed connections.
class Core {
 public:
  explicit Core(wystemar::ServerOptions o = options())
      : core_(
            std::move(o),
            [this](const wystemar::Request& r, const std::string& payload) {
              std::lock_guard<std::mutex> lock(mu_);
              requests_.push_back(r);
              payloads_.push_back(payload);
              cv_.notify_all();
            },
            [this](int64_t connection) {
              std::lock_guard<std::mutex> lock(mu_);
              closed_.push_back(connection);
              cv_.notify_all();
            }) {
    std::string error;
    started_ = core_.start(error) == wystemar::StartResult::Ok;
  }
  bool started() const { return started_; }
  uint16_t dataPort() const { return core_.dataPort(); }
  uint16_t eventPort() const { return core_.eventPort(); }
  wystemar::ServerCore& core() { return core_; }
  // Waits (the bound only turns a missing call into a failure) for `n` requests.
  bool waitRequests(std::size_t n) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(30), [&] { return requests_.size() >= n; });
  }
  bool waitClosed(std::size_t n) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(30), [&] { return closed_.size() >= n; });
  }
  std::vector<wystemar::Request> requests() {
    std::lock_guard<std::mutex> lock(mu_);
    return requests_;
  }
  std::vector<std::string> payloads() {
    std::lock_guard<std::mutex> lock(mu_);
    return payloads_;
  }
  std::vector<int64_t> closed() {
    std::lock_guard<std::mutex> lock(mu_);
    return closed_;
  }

  static wystemar::ServerOptions options() {
    wystemar::ServerOptions o;
    o.dataPort = 0;
    o.eventPort = 0;
    o.portAttempts = 1;
    o.ioThreads = 2;
    return o;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<wystemar::Request> requests_;
  std::vector<std::string> payloads_;
  std::vector<int64_t> closed_;
  wystemar::ServerCore core_;
  bool started_ = false;
};

}  // namespace

// A header whose application or action id is below 1 is skipped: the next 200 bytes are read as
// the next header, on the same connection.
TEST(ServerCore, HeaderOfApplicationZeroIsSkipped) {
  Core core;
  ASSERT_TRUE(core.started());
  const int fd = connectLoopback(core.dataPort());
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(sendAll(fd, vxlipc::composeFrame(7, 501, 1, "") + padded("0#0#db9#0") + padded("0#7#0#0") +
                              vxlipc::composeFrame(7, 3513, 0, "abc")));
  ASSERT_TRUE(core.waitRequests(1));
  const auto r = core.requests();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].appId, 7);
  EXPECT_EQ(r[0].actionId, 3513);
  EXPECT_EQ(core.payloads()[0], "abc");
  EXPECT_TRUE(core.closed().empty());
  ::close(fd);
}

// A header with nothing readable in it ends the connection.
TEST(ServerCore, UnreadableHeaderCloses) {
  Core core;
  ASSERT_TRUE(core.started());
  for (const std::string& bad : {std::string(200, 'q'), padded("5")}) {
    const int fd = connectLoopback(core.dataPort());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(sendAll(fd, bad));
    EXPECT_TRUE(closedByPeer(fd));
    ::close(fd);
  }
  EXPECT_TRUE(core.requests().empty());
}

// Requests name their connection; two connections of one process id are two connections, and
// each one's end is told after its requests.
TEST(ServerCore, ConnectionEndIsToldWithTheConnectionOfItsRequests) {
  Core core;
  ASSERT_TRUE(core.started());
  const int a = connectLoopback(core.dataPort());
  const int b = connectLoopback(core.dataPort());
  ASSERT_TRUE(a >= 0 && b >= 0);
  ASSERT_TRUE(sendAll(a, vxlipc::composeFrame(7, 501, 1, "") + vxlipc::composeFrame(7, 3513, 0, "a")));
  ASSERT_TRUE(core.waitRequests(1));
  ASSERT_TRUE(sendAll(b, vxlipc::composeFrame(7, 501, 1, "") + vxlipc::composeFrame(7, 3513, 0, "b")));
  ASSERT_TRUE(core.waitRequests(2));
  const auto r = core.requests();
  EXPECT_NE(r[0].connection, r[1].connection);
  ::close(a);
  ASSERT_TRUE(core.waitClosed(1));
  EXPECT_EQ(core.closed(), std::vector<int64_t>{r[0].connection});
  ::close(b);
  ASSERT_TRUE(core.waitClosed(2));
  EXPECT_EQ(core.closed()[1], r[1].connection);
}

// An application's two connections are read apart: an event told after its data connection said
// hello but before its event connection did reaches it once that hello comes, in order.
TEST(ServerCore, AnEventBeforeTheEventHelloIsDeliveredAfterIt) {
  Core core;
  ASSERT_TRUE(core.started());
  const int data = connectLoopback(core.dataPort());
  ASSERT_GE(data, 0);
  ASSERT_TRUE(sendAll(data, vxlipc::composeFrame(7, 501, 1, "") + vxlipc::composeFrame(7, 3513, 0, "x")));
  ASSERT_TRUE(core.waitRequests(1));
  core.core().addApplication(7);
  core.core().broadcast("first", 4003);
  core.core().broadcast("second", 4003);
  const int event = connectLoopback(core.eventPort());
  ASSERT_GE(event, 0);
  ASSERT_TRUE(sendAll(event, vxlipc::composeFrame(7, 501, 0, "")));
  wystemar_test::FrameSource source;
  for (const char* expected : {"first", "second"}) {
    const auto m = wystemar_test::readFrame(event, source);
    ASSERT_TRUE(m) << "the event told before the hello was lost";
    EXPECT_EQ(m->header.actionId, 4003);
    EXPECT_EQ(m->payload, expected);
  }
  core.core().broadcast("third", 4003);
  const auto m = wystemar_test::readFrame(event, source);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->payload, "third");
  ::close(event);
  ::close(data);
}

// Whether the host ended the connection (end of stream or reset); false when the read only
// timed out.
bool endedByHost(int fd) {
  char c;
  const ssize_t n = ::recv(fd, &c, 1, 0);
  return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

// Connections of the local user are bound as the network ports' are: at the cap the oldest that
// has not said hello makes room, and one that says nothing whole within the time-out is closed
// (the core's clock is the test's). An application's connection stays however long it idles.
TEST(ServerCore, ConnectionsThatSayNothingAreBoundedInNumberAndTime) {
  std::atomic<int64_t> clock{1000};
  wystemar::ServerOptions o = Core::options();
  o.maxSessions = 4;
  o.helloTimeoutMs = 10000;
  o.clockMs = [&clock] { return clock.load(); };
  Core core(o);
  ASSERT_TRUE(core.started());
  const int app = connectLoopback(core.dataPort());
  ASSERT_TRUE(sendAll(app, vxlipc::composeFrame(7, 501, 1, "") + vxlipc::composeFrame(7, 3513, 0, "a")));
  ASSERT_TRUE(core.waitRequests(1));
  std::vector<int> silent;
  for (int i = 0; i < 3; ++i) silent.push_back(connectLoopback(core.dataPort()));
  // The fifth connection: the oldest silent one goes, the application's stays.
  silent.push_back(connectLoopback(core.dataPort()));
  for (int fd : silent) ASSERT_GE(fd, 0);
  EXPECT_TRUE(endedByHost(silent[0]));
  // Past the time-out every silent one goes.
  clock += o.helloTimeoutMs;
  for (size_t i = 1; i < silent.size(); ++i) EXPECT_TRUE(endedByHost(silent[i])) << i;
  ASSERT_TRUE(sendAll(app, vxlipc::composeFrame(7, 3513, 0, "b")));
  ASSERT_TRUE(core.waitRequests(2));
  EXPECT_EQ(core.payloads()[1], "b");
  for (int fd : silent) ::close(fd);
  ::close(app);
}

// A listing's page state belongs to its connection: another connection of the same process id
// leaves it alone, and the connection's end drops it.
TEST(Dispatcher, ClientListStateIsKeptPerConnection) {
  wystemar::ServerCore core(wystemar::ServerOptions{}, nullptr);
  wystemar::Dispatcher d(core);
  d.cursors()[1] = std::list<vxlipc::stDMS_ClientInfo>(40);
  d.cursors()[2] = std::list<vxlipc::stDMS_ClientInfo>(35);
  d.onRequest(wystemar::Request{vxlipc::ORBELUNE_IPC_DMS_GET_CLIENT_LIST, 0, 7, 1}, "x");
  ASSERT_EQ(d.cursors().size(), 2u);
  EXPECT_EQ(d.cursors()[1].size(), 10u);
  EXPECT_EQ(d.cursors()[2].size(), 35u);
  d.onConnectionClosed(1);
  EXPECT_EQ(d.cursors().count(1), 0u);
  EXPECT_EQ(d.cursors()[2].size(), 35u);
  d.onRequest(wystemar::Request{vxlipc::ORBELUNE_IPC_DMS_GET_CLIENT_LIST_DONE, 0, 7, 2}, "x");
  EXPECT_TRUE(d.cursors().empty());
}
