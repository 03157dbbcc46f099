// Closing TCP and relay connections under threads that wait on them, and a write on a link that
// takes nothing: every waiter leaves with the closed code and nobody waits for ever.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "ConnTestSupport.h"
#include "vxl/testing/loopback_listener.h"
#include "vxl/testing/wait.h"
#include "zrx/Connection.h"
#include "zrxtest/FdChannel.h"

namespace {

using namespace conntest;
using namespace std::chrono_literals;

// A guard against a hang only; everything here ends in milliseconds.
constexpr auto kGuard = 20s;

// The kernel state letter of thread tid of this process ('S' while it waits in a call).
char ThreadState(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t close = all.rfind(')');
  return close == std::string::npos || close + 2 >= all.size() ? '?' : all[close + 2];
}

// Waits until thread tid sleeps in the kernel and progress() has stopped moving across two looks;
// false when that did not happen within the bound.
bool AwaitBlocked(pid_t tid, const std::function<uint64_t()>& progress) {
  uint64_t last = progress() + 1;
  const auto deadline = std::chrono::steady_clock::now() + vxl::testing::kWaitBound;
  while (std::chrono::steady_clock::now() < deadline) {
    const uint64_t now = progress();
    if (ThreadState(tid) == 'S' && now == last) return true;
    last = now;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

struct Waiter {
  std::atomic<pid_t> tid{0};
  std::future<int> result;
};

// Starts fn on its own thread inside an acquire/release of id, as the core's recv and send do.
void StartUser(Waiter& w, ZRX_Connection_Set& set, int32_t id, std::function<int(ZRX_Connection*)> fn) {
  ZRX_Connection* conn = set.acquire(id);
  EXPECT_NE(conn, nullptr);
  w.result = std::async(std::launch::async, [&set, id, conn, fn, &tid = w.tid] {
    tid = static_cast<pid_t>(::syscall(SYS_gettid));
    const int rc = fn(conn);
    set.release(id);
    return rc;
  });
  EXPECT_TRUE(vxl::testing::WaitUntil([&w] { return w.tid != 0; })) << "the user's thread did not start";
}

// A dialled TCP connection to a peer that never reads nor writes.
struct SilentTcpPeer {
  ZRX_Acceptor_TCP acceptor;
  std::unique_ptr<ZRX_Connection_TCP> far;
  std::unique_ptr<ZRX_Connection> Dial() {
    EXPECT_EQ(acceptor.open(0, u"127.0.0.1"), 0);
    auto a = std::async(std::launch::async, [this] { return acceptor.accept(10); });
    auto dialled = std::make_unique<ZRX_Connection_TCP>();
    EXPECT_GE(dialled->open(10, u"127.0.0.1", acceptor.listen_port()), 0);
    far = a.get();
    return dialled;
  }
};

// A relay that binds one connection and then takes nothing more from it and sends nothing: a
// frozen relay.
struct FrozenRelay {
  int listener = -1;
  uint16_t port = 0;
  std::promise<void> thaw;
  std::thread thread;
  FrozenRelay() {
    listener = vxl::testing::LoopbackListener(&port);
    thread = std::thread([this, thawed = thaw.get_future()] {
      const int fd = ::accept(listener, nullptr, nullptr);
      zrxtest::FdChannel ch(fd);
      ZRX_Archive_Msg ar;
      std::unique_ptr<ZRX_Message> in;
      if (ar.recv_frame(&ch, in, 5000) >= 0) {
        ZRX_Message_TN_Bind_Res res;
        ar.write_to_socket(res, &ch, 3000);
      }
      thawed.wait();
      ::close(fd);
    });
  }
  ~FrozenRelay() {
    thaw.set_value();
    thread.join();
    ::close(listener);
  }
  std::unique_ptr<ZRX_Connection> Bind() {
    ZRX_Turn_Args a;
    a.local_group_id = a.remote_group_id = u"g";
    a.local_peer_id = u"alice";
    a.remote_peer_id = u"bob";
    a.token = u"t0ken";
    a.relay_address = u"127.0.0.1";
    a.timeout_secs = 5;
    auto turn = std::make_unique<ZRX_Connection_TURN>();
    EXPECT_EQ(turn->open(port, a), 0);
    return turn;
  }
};

// What the transport manager's release does: close, then remove (waiting for the users).
int CloseAndRemove(ZRX_Connection_Set& set, int32_t id) {
  ZRX_Connection* conn = set.acquire(id);
  if (!conn) return -1;
  conn->close(0);
  set.release(id);
  return set.remove(id) ? 0 : -1;
}

class CloseUnderWaiters : public ::testing::TestWithParam<const char*> {
 protected:
  std::unique_ptr<ZRX_Connection> Open() {
    if (std::string(GetParam()) == "tcp") {
      tcp_ = std::make_unique<SilentTcpPeer>();
      return tcp_->Dial();
    }
    relay_ = std::make_unique<FrozenRelay>();
    return relay_->Bind();
  }
  std::unique_ptr<SilentTcpPeer> tcp_;
  std::unique_ptr<FrozenRelay> relay_;
};

// A reader without a time limit and a writer that filled the stream both wait on a silent peer;
// the close wakes both with -6 and the removal that waits for them ends.
TEST_P(CloseUnderWaiters, EveryReaderAndWriterLeavesWithTheClosedCode) {
  ZRX_Connection_Set set;
  const int32_t id = set.insert(Open().release());
  ASSERT_GT(id, 0);
  ZRX_Connection* conn = set.acquire(id);
  ASSERT_NE(conn, nullptr);
  set.release(id);

  Waiter reader, writer;
  StartUser(reader, set, id, [](ZRX_Connection* c) {
    uint8_t buf[64];
    return ZRX_Connection::recv(c, buf, sizeof buf, 0);
  });
  const std::vector<uint8_t> big(32u << 20, 0x5A);
  StartUser(writer, set, id,
            [&big](ZRX_Connection* c) { return ZRX_Connection::send(c, big.data(), int(big.size()), 0); });
  // Not asserted: the close below is what wakes them, so it runs either way.
  EXPECT_TRUE(AwaitBlocked(reader.tid, [] { return 0; })) << "the reader never waited on the silent peer";
  EXPECT_TRUE(AwaitBlocked(writer.tid, [conn] { return conn->bytes_sent(); }))
      << "the writer never waited on the full stream";

  const auto start = std::chrono::steady_clock::now();
  auto closing = std::async(std::launch::async, [&] { return CloseAndRemove(set, id); });
  ASSERT_EQ(closing.wait_for(kGuard), std::future_status::ready) << "the close waits for its users for ever";
  EXPECT_EQ(closing.get(), 0);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_EQ(reader.result.wait_for(kGuard), std::future_status::ready);
  ASSERT_EQ(writer.result.wait_for(kGuard), std::future_status::ready);
  EXPECT_EQ(reader.result.get(), -6);
  EXPECT_EQ(writer.result.get(), -6);
  EXPECT_EQ(set.count(), 0);
  std::printf("close and removal took %lld ms\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
}

INSTANTIATE_TEST_SUITE_P(Links, CloseUnderWaiters, ::testing::Values("tcp", "relay"));

// A frozen relay takes nothing: the send ends with -6 once no byte moved for the connection's
// silence limit, and the link counts as gone for readers and writers after it.
TEST(StalledWrite, AFrozenRelayFailsTheSendWithTheClosedCode) {
  FrozenRelay relay;
  std::unique_ptr<ZRX_Connection> turn = relay.Bind();
  turn->set_silence_limit(300);
  const std::vector<uint8_t> big(32u << 20, 0x33);
  auto sending =
      std::async(std::launch::async, [&] { return ZRX_Connection::send(turn.get(), big.data(), int(big.size()), 1); });
  if (sending.wait_for(kGuard) != std::future_status::ready) {
    ::shutdown(turn->get_socket()->handle(), SHUT_RDWR);  // lets the stuck send go before the test fails
    FAIL() << "the send blocks for ever on a frozen relay";
  }
  EXPECT_EQ(sending.get(), -6);
  uint8_t buf[8];
  EXPECT_EQ(ZRX_Connection::recv(turn.get(), buf, sizeof buf, 0), -6);
  EXPECT_EQ(ZRX_Connection::send(turn.get(), buf, sizeof buf, 1), -6);
  EXPECT_EQ(turn->close(0), 0);
}

}  // namespace
