// The UDP connections on loopback: the buffer list's bounds, plain UDP's hole punching, close
// packet and frames, and reliable UDP end to end.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <atomic>
#include <future>
#include <random>
#include <thread>

#include "ConnTestSupport.h"
#include "zrx/ConnectionUdp.h"

#if defined(__SANITIZE_ADDRESS__)
#define ZRX_TEST_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZRX_TEST_SANITIZED 1
#endif
#endif
#ifndef ZRX_TEST_SANITIZED
#define ZRX_TEST_SANITIZED 0
#endif

namespace {

using namespace conntest;

int UdpOn(const char* ip) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  ::inet_pton(AF_INET, ip, &a.sin_addr);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  return fd;
}

sockaddr_in AddressOf(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return a;
}

TEST(UDPBufferList, BoundsOfLengthAndCount) {
  UDPBufferList list;
  std::vector<uint8_t> d(1501, 7), out(1500);
  EXPECT_EQ(list.addData(1501, d.data()), -2);
  EXPECT_EQ(list.getData(out.data()), 0);
  for (int i = 0; i < UDPBufferList::kCapacity; ++i) ASSERT_EQ(list.addData(1500, d.data()), 0);
  EXPECT_TRUE(list.isFull());
  EXPECT_EQ(list.addData(10, d.data()), -6);
  EXPECT_EQ(list.getData(out.data()), 1500);
  list.removeAllData();
  EXPECT_EQ(list.count(), 0);
}

TEST(PlainUdp, ClosePacketAndFrameShapes) {
  uint8_t close[ZRX_Connection_UDP_ex::kClosePacketSize];
  ZRX_Connection_UDP_ex::close_packet(close);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(close + 4), 20), "1q2w3e4r5t6y7u8i9o0p");
  EXPECT_EQ(close[3], 0x2B);
  EXPECT_EQ(close[84], 0);
  EXPECT_FALSE(ZRX_Connection_UDP_ex::is_data_frame(close, sizeof close));
  const uint8_t frame[9] = {0, 0, 0, 5, 1, 2, 3, 4, 5};
  EXPECT_TRUE(ZRX_Connection_UDP_ex::is_data_frame(frame, 9));
  EXPECT_FALSE(ZRX_Connection_UDP_ex::is_data_frame(frame, 8));
}

TEST(PlainUdp, OnlyTheTargetsAddressMovesTheTarget) {
  // The target never answers; a third address sends punch bytes, then the target's own address
  // from another port (a NAT answering from a new port).
  const int mine = UdpOn("127.0.0.1"), target = UdpOn("127.0.0.1");
  const int third = UdpOn("127.0.0.2"), moved = UdpOn("127.0.0.1");
  const sockaddr_in me = AddressOf(mine), to = AddressOf(target);
  ZRX_Connection_UDP_ex c;
  for (int s : {third}) (void)!::sendto(s, "C", 1, 0, reinterpret_cast<const sockaddr*>(&me), sizeof me);
  auto open = std::async(std::launch::async, [&] { return c.open(mine, to, 5, ZRX_PUNCH_NORMAL); });
  EXPECT_EQ(open.get(), 0) << "a byte arrived, so the punching counts as done";
  EXPECT_EQ(c.target().sin_port, to.sin_port) << "a third address moved the link";
  c.close(0);

  const int mine2 = UdpOn("127.0.0.1");
  const sockaddr_in me2 = AddressOf(mine2);
  ZRX_Connection_UDP_ex d;
  (void)!::sendto(moved, "C", 1, 0, reinterpret_cast<const sockaddr*>(&me2), sizeof me2);
  ASSERT_EQ(d.open(mine2, to, 5, ZRX_PUNCH_NORMAL), 0);
  EXPECT_EQ(d.target().sin_port, AddressOf(moved).sin_port);
  d.close(0);
  for (int s : {target, third, moved}) ::close(s);
}

TEST(PlainUdp, PunchingWithoutAnswerFails) {
  const int mine = UdpOn("127.0.0.1"), silent = UdpOn("127.0.0.1");
  ZRX_Connection_UDP_ex c;
  EXPECT_EQ(c.open(mine, AddressOf(silent), 5, ZRX_PUNCH_NORMAL), -11);
  ::close(silent);
  sockaddr_in none{};
  ZRX_Connection_UDP_ex d;
  EXPECT_EQ(d.open(UdpOn("127.0.0.1"), none, 5, ZRX_PUNCH_NORMAL), -11);
  EXPECT_EQ(d.open(-1, AddressOf(mine), 5, ZRX_PUNCH_NORMAL), -7);
}

// Two plain-UDP ends opened against each other and handshaked.
struct PlainPair {
  ZRX_Connection_UDP_ex a, b;
  bool Open() {
    const int fa = UdpOn("127.0.0.1"), fb = UdpOn("127.0.0.1");
    const sockaddr_in aa = AddressOf(fa), bb = AddressOf(fb);
    auto ob = std::async(std::launch::async, [&] { return b.open(fb, aa, 5, ZRX_PUNCH_LISTEN_FIRST); });
    const int ra = a.open(fa, bb, 5, ZRX_PUNCH_NORMAL);
    if (ra != 0 || ob.get() != 0) return false;
    auto hb = std::async(std::launch::async, [&] {
      uint32_t i = 0;
      return ZRX_Connection::handshake(&b, Record(u"bob"), &i, u"", u"", u"g");
    });
    uint32_t i = 0;
    return ZRX_Connection::handshake(&a, Record(u"alice"), &i, u"", u"", u"g") == 0 && hb.get() == 0;
  }
};

TEST(PlainUdp, FramesThenTheClosePacket) {
  PlainPair p;
  ASSERT_TRUE(p.Open());
  const auto data = Pattern(5000, 3);
  EXPECT_EQ(ZRX_Connection::send(&p.a, data.data(), 5000, 1), 5000);  // four datagrams of <= 1300
  // A 1024-byte datagram from the peer that is not the close packet closes nothing.
  std::vector<uint8_t> fake(1024, 1);
  EXPECT_EQ(p.a.write(fake.data(), 1024, 0), 1024);
  EXPECT_EQ(RecvAll(&p.b, 5000, 5000), data);
  uint8_t one;
  EXPECT_EQ(p.b.read(&one, 1, -1), -4) << "a negative wait looks once and returns";
  p.a.close(0);
  uint8_t buf[8];
  EXPECT_EQ(ZRX_Connection::recv(&p.b, buf, sizeof buf, 5000), -12);
  EXPECT_EQ(p.b.write(buf, 1, 0), -12);
}

TEST(ReliableUdp, OpensHandshakesAndCarriesData) {
  ZRX_Connection_UDP a, b;
  const int fa = UdpOn("127.0.0.1"), fb = UdpOn("127.0.0.1");
  const sockaddr_in aa = AddressOf(fa), bb = AddressOf(fb);
  auto ob = std::async(std::launch::async, [&] {
    if (b.open(fb, aa, 10, true) != 0) return -1;
    uint32_t i = 0;
    if (ZRX_Connection::handshake(&b, Record(u"bob"), &i, u"", u"", u"g") != 0) return -2;
    const auto got = RecvAll(&b, 300000, 10000);
    // Queued data leaves while the engine is serviced: close drains it.
    return got == Pattern(300000, 9) && SendAll(&b, Pattern(1000, 4)) && b.close(5) == 0 ? 0 : -3;
  });
  ASSERT_EQ(a.open(fa, bb, 10, false), 0);
  uint32_t i = 0;
  ASSERT_EQ(ZRX_Connection::handshake(&a, Record(u"alice"), &i, u"", u"", u"g"), 0);
  ASSERT_TRUE(SendAll(&a, Pattern(300000, 9)));
  EXPECT_EQ(RecvAll(&a, 1000, 10000), Pattern(1000, 4));
  EXPECT_EQ(ob.get(), 0);
  EXPECT_EQ(a.close(1), 0);
  EXPECT_EQ(a.read(&i, 1, 0), -6);
}

// Two reliable-UDP ends opened against each other (b answers) and handshaked.
bool OpenRudpPair(ZRX_Connection_UDP& a, ZRX_Connection_UDP& b, sockaddr_in via_a = {}, sockaddr_in via_b = {}) {
  const int fa = UdpOn("127.0.0.1"), fb = UdpOn("127.0.0.1");
  if (via_a.sin_port == 0) via_a = AddressOf(fb);
  if (via_b.sin_port == 0) via_b = AddressOf(fa);
  auto ob = std::async(std::launch::async, [&] {
    if (b.open(fb, via_b, 10, true) != 0) return -1;
    uint32_t i = 0;
    return ZRX_Connection::handshake(&b, Record(u"bob"), &i, u"", u"", u"g");
  });
  uint32_t i = 0;
  const bool opened =
      a.open(fa, via_a, 10, false) == 0 && ZRX_Connection::handshake(&a, Record(u"alice"), &i, u"", u"", u"g") == 0;
  return ob.get() == 0 && opened;
}

#if defined(__SANITIZE_THREAD__)
constexpr int kCloseCycles = 20;
#else
constexpr int kCloseCycles = 100;
#endif

// A reader waiting without a time-out on one end hears the other end's close as the closed code
// within a second, every time (not after the silence limit).
TEST(ReliableUdp, ThePeerHearsACloseAtOnce) {
  for (int cycle = 0; cycle < kCloseCycles; ++cycle) {
    ZRX_Connection_UDP a, b;
    ASSERT_TRUE(OpenRudpPair(a, b)) << "cycle " << cycle;
    std::atomic<bool> reading{false};
    auto reader = std::async(std::launch::async, [&] {
      uint8_t buf[16];
      reading = true;
      const int n = ZRX_Connection::recv(&b, buf, sizeof buf, 0);
      return std::make_pair(n, std::chrono::steady_clock::now());
    });
    // A close before the reader's wait begins must be heard the same way.
    while (!reading) std::this_thread::yield();
    const auto closed_at = std::chrono::steady_clock::now();
    ASSERT_EQ(a.close(0), 0);
    ASSERT_EQ(reader.wait_for(std::chrono::seconds(5)), std::future_status::ready)
        << "cycle " << cycle << ": the reader still waits 5 s after the close";
    const auto [n, at] = reader.get();
    EXPECT_EQ(n, -12) << "cycle " << cycle;
    EXPECT_LT(at - closed_at, std::chrono::seconds(1)) << "cycle " << cycle;
    if (HasFailure()) break;
    b.close(0);
  }
}

// Between two loopback sockets, a relay that drops a share of the datagrams each way (never the
// first few, so the link's opening is not what is tested). Both ends send to the relay.
class LossyRelay {
 public:
  LossyRelay(int lossPercent, sockaddr_in a, sockaddr_in b) : loss_(lossPercent), a_(a), b_(b) {
    fd_ = UdpOn("127.0.0.1");
    int size = 8 << 20;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    stop_ = ::eventfd(0, EFD_CLOEXEC);
    thread_ = std::thread([this] { Run(); });
  }
  ~LossyRelay() {
    const uint64_t one = 1;
    (void)!::write(stop_, &one, sizeof one);
    thread_.join();
    ::close(fd_);
    ::close(stop_);
  }
  sockaddr_in address() const { return AddressOf(fd_); }
  uint64_t dropped() const { return dropped_; }

 private:
  void Run() {
    std::mt19937 rng(70);
    std::vector<uint8_t> buf(65536);
    uint64_t passed = 0;
    for (;;) {
      pollfd p[2] = {{fd_, POLLIN, 0}, {stop_, POLLIN, 0}};
      if (::poll(p, 2, -1) < 0) continue;
      if (p[1].revents) return;
      sockaddr_in from{};
      socklen_t len = sizeof from;
      const ssize_t n = ::recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n <= 0) continue;
      if (++passed > 40 && int(rng() % 100) < loss_) {
        ++dropped_;
        continue;
      }
      const sockaddr_in& to = from.sin_port == a_.sin_port ? b_ : a_;
      ::sendto(fd_, buf.data(), size_t(n), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    }
  }
  int loss_;
  sockaddr_in a_, b_;
  int fd_ = -1, stop_ = -1;
  std::atomic<uint64_t> dropped_{0};
  std::thread thread_;
};

#if defined(__SANITIZE_THREAD__)
constexpr size_t kIdleSenderBytes = 4u << 20;
#else
constexpr size_t kIdleSenderBytes = 50u << 20;
#endif

// At 1% loss the sender's send returns and it makes no more calls: what was lost is still sent
// again, so the receiver gets every byte while the sender idles.
TEST(ReliableUdp, DataAcceptedBySendArrivesWhileTheSenderIdles) {
  ZRX_Connection_UDP a, b;
  const int fa = UdpOn("127.0.0.1"), fb = UdpOn("127.0.0.1");
  LossyRelay relay(1, AddressOf(fa), AddressOf(fb));
  const auto data = Pattern(kIdleSenderBytes, 21);
  std::promise<void> received;
  auto sender = std::async(std::launch::async, [&] {
    if (a.open(fa, relay.address(), 10, false) != 0) return -1;
    uint32_t i = 0;
    if (ZRX_Connection::handshake(&a, Record(u"alice"), &i, u"", u"", u"g") != 0) return -2;
    if (!SendAll(&a, data)) return -3;
    // Idle: no call until the receiver has it all (or has given up).
    received.get_future().wait();
    return 0;
  });
  ASSERT_EQ(b.open(fb, relay.address(), 10, true), 0);
  uint32_t i = 0;
  ASSERT_EQ(ZRX_Connection::handshake(&b, Record(u"bob"), &i, u"", u"", u"g"), 0);
  const auto got = RecvAll(&b, data.size(), 30000);
  received.set_value();
  EXPECT_EQ(sender.get(), 0);
  EXPECT_EQ(got.size(), data.size());
  EXPECT_TRUE(got == data);
  EXPECT_GT(relay.dropped(), 0u);
  a.close(0);
  b.close(0);
}

// Two peers that make no call keep their link: on the engines' clock, moved in 1 s steps for
// two minutes, each hears from the other after every step, and data passes afterwards.
TEST(ReliableUdp, IdlePeersKeepTheLinkForTwoMinutes) {
  std::atomic<uint32_t> offset{0};
  const RudpClock clock = [&offset] { return rudp_time_now() + offset.load(); };
  ZRX_Connection_UDP a(clock), b(clock);
  const int fa = UdpOn("127.0.0.1"), fb = UdpOn("127.0.0.1");
  auto ob = std::async(std::launch::async, [&] {
    if (b.open(fb, AddressOf(fa), 10, true) != 0) return -1;
    uint32_t i = 0;
    return ZRX_Connection::handshake(&b, Record(u"bob"), &i, u"", u"", u"g");
  });
  ASSERT_EQ(a.open(fa, AddressOf(fb), 10, false), 0);
  uint32_t i = 0;
  ASSERT_EQ(ZRX_Connection::handshake(&a, Record(u"alice"), &i, u"", u"", u"g"), 0);
  ASSERT_EQ(ob.get(), 0);
  const auto heardSince = [](ZRX_Connection_UDP& c, uint32_t t) {
    const uint32_t at = c.heard_at();
    return at != 0 && !rudp_time_less(at, t);
  };
  for (int step = 0; step < 120; ++step) {
    offset += 1000;
    const uint32_t now = clock();
    // Only a guard: each step is answered within a few passes.
    const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!(heardSince(a, now) && heardSince(b, now))) {
      ASSERT_NE(a.heard_at(), 0u) << "the link ended at step " << step;
      ASSERT_NE(b.heard_at(), 0u) << "the link ended at step " << step;
      ASSERT_LT(std::chrono::steady_clock::now(), guard) << "no keep-alive after step " << step;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  ASSERT_TRUE(SendAll(&a, Pattern(5000, 3)));
  EXPECT_EQ(RecvAll(&b, 5000, 10000), Pattern(5000, 3));
  ASSERT_TRUE(SendAll(&b, Pattern(700, 4)));
  EXPECT_EQ(RecvAll(&a, 700, 10000), Pattern(700, 4));
  a.close(1);
  b.close(1);
}

// Where datagrams are lost, the close is repeated until the far end has it.
TEST(ReliableUdp, TheCloseIsHeardThroughLoss) {
  for (int cycle = 0; cycle < 10; ++cycle) {
    ZRX_Connection_UDP a, b;
    const int fa = UdpOn("127.0.0.1"), fb = UdpOn("127.0.0.1");
    LossyRelay relay(30, AddressOf(fa), AddressOf(fb));
    auto ob = std::async(std::launch::async, [&] {
      if (b.open(fb, relay.address(), 10, true) != 0) return -1;
      uint32_t i = 0;
      return ZRX_Connection::handshake(&b, Record(u"bob"), &i, u"", u"", u"g");
    });
    ASSERT_EQ(a.open(fa, relay.address(), 10, false), 0);
    uint32_t i = 0;
    ASSERT_EQ(ZRX_Connection::handshake(&a, Record(u"alice"), &i, u"", u"", u"g"), 0);
    ASSERT_EQ(ob.get(), 0);
    const auto closed_at = std::chrono::steady_clock::now();
    ASSERT_EQ(a.close(0), 0);
    uint8_t buf[16];
    EXPECT_EQ(ZRX_Connection::recv(&b, buf, sizeof buf, 10000), -12) << "cycle " << cycle;
    EXPECT_LT(std::chrono::steady_clock::now() - closed_at, std::chrono::seconds(1)) << "cycle " << cycle;
    if (HasFailure()) break;
    b.close(0);
  }
}

// An open that fails after the peer connected (here: no descriptor left for its event) tells
// the peer at once, before the failed connection is even deleted.
TEST(ReliableUdp, AnOpenThatFailsLateTellsThePeer) {
#if ZRX_TEST_SANITIZED
  GTEST_SKIP() << "the sanitizers' runtime needs descriptors of its own for its checks";
#endif
  const int fa = UdpOn("127.0.0.1"), fb = UdpOn("127.0.0.1");
  RudpHost* far = rudp_host_create(nullptr, fb);
  ASSERT_NE(far, nullptr);
  ASSERT_EQ(rudp_host_connect_socket(far, AddressOf(fa)), 0);
  std::atomic<bool> stop{false};
  auto heard = std::async(std::launch::async, [&] {
    bool connected = false;
    while (!stop) {
      RudpEvent ev;
      const int r = rudp_host_service(far, &ev, 10);
      if (r < 0) return std::string("socket error");
      if (r == 2) return std::string(connected ? "silence" : "silence before connecting");
      if (r == 1 && ev.type == RUDP_EVENT_CONNECT) connected = true;
      if (r == 1 && ev.type == RUDP_EVENT_DISCONNECT) return std::string(connected ? "disconnect" : "early disconnect");
    }
    return std::string(connected ? "nothing" : "never connected");
  });
  ZRX_Connection_UDP a;
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  std::vector<int> fillers;
  {
    // Every descriptor below a low limit taken: the event descriptor cannot be made.
    rlimit low = old;
    low.rlim_cur = 256;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    for (int fd; (fd = ::dup(fa)) >= 0;) fillers.push_back(fd);
    const int opened = a.open(fa, AddressOf(fb), 5, false);
    for (int fd : fillers) ::close(fd);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &old), 0);
    ASSERT_EQ(opened, -5);
  }
  const auto status = heard.wait_for(std::chrono::seconds(1));
  stop = true;
  EXPECT_EQ(status, std::future_status::ready) << "the peer heard nothing within 1 s of the failed open";
  EXPECT_EQ(heard.get(), "disconnect");
  rudp_host_destroy(far);
}

// A process that exits with a link open, without closing it, tells the far end as it goes.
TEST(ReliableUdp, AnExitingProcessTellsThePeer) {
  const int fa = UdpOn("127.0.0.1"), fb = UdpOn("127.0.0.1");
  const sockaddr_in aa = AddressOf(fa), bb = AddressOf(fb);
  int go[2];
  ASSERT_EQ(::pipe(go), 0);
  // Forked before this test makes any thread.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(go[1]);
    ::close(fb);
    static ZRX_Connection_UDP* a = new ZRX_Connection_UDP;  // left open on purpose (and held)
    uint32_t i = 0;
    if (a->open(fa, bb, 10, false) != 0 || ZRX_Connection::handshake(a, Record(u"alice"), &i, u"", u"", u"g") != 0)
      ::_exit(3);
    char byte;
    if (::read(go[0], &byte, 1) != 1) ::_exit(4);
    std::exit(0);
  }
  ::close(go[0]);
  ::close(fa);
  ZRX_Connection_UDP b;
  ASSERT_EQ(b.open(fb, aa, 10, true), 0);
  uint32_t i = 0;
  ASSERT_EQ(ZRX_Connection::handshake(&b, Record(u"bob"), &i, u"", u"", u"g"), 0);
  auto reader = std::async(std::launch::async, [&] {
    uint8_t buf[16];
    return ZRX_Connection::recv(&b, buf, sizeof buf, 0);
  });
  ASSERT_EQ(::write(go[1], "x", 1), 1);
  const auto status = reader.wait_for(std::chrono::seconds(1));
  int child_status = 0;
  ASSERT_EQ(::waitpid(child, &child_status, 0), child);
  EXPECT_TRUE(WIFEXITED(child_status) && WEXITSTATUS(child_status) == 0) << "child status " << child_status;
  ASSERT_EQ(status, std::future_status::ready) << "the reader still waits 1 s after the far end's exit";
  EXPECT_EQ(reader.get(), -12);
  ::close(go[1]);
}

// The far end behind a symmetric NAT reaches us from another port than the one announced, and
// under load its punching bytes may all be gone (dropped before our own punching opened our
// router) so that the first thing we hear is its link opening. That datagram's source is
// adopted as the target all the same, or the socket would be connected to a port nobody uses
// and the link would fail over to the relay.
TEST(ReliableUdp, TheLinkOpeningMovesTheTargetLikeAPunch) {
  const int fa = UdpOn("127.0.0.1"), fb = UdpOn("127.0.0.1"), announced = UdpOn("127.0.0.1");
  const sockaddr_in bb = AddressOf(fb);
  // The dialling end starts its link at once, without punching.
  RudpHost* dialler = rudp_host_create(nullptr, fa);
  ASSERT_NE(dialler, nullptr);
  ASSERT_EQ(rudp_host_connect_socket(dialler, bb), 0);
  ASSERT_NE(rudp_host_connect(dialler, bb), nullptr);
  std::atomic<bool> stop{false}, connected{false};
  std::thread serving([&] {
    while (!stop) {
      RudpEvent ev;
      if (rudp_host_service(dialler, &ev, 10) == 1 && ev.type == RUDP_EVENT_CONNECT) connected = true;
    }
  });
  ZRX_Connection_UDP b;
  // The answering end knows only the announced address: same host, another port.
  EXPECT_EQ(b.open(fb, AddressOf(announced), 5, true), 0);
  b.close(0);
  stop = true;
  serving.join();
  EXPECT_TRUE(connected) << "the dialling end never heard its link open";
  rudp_host_destroy(dialler);
  ::close(announced);
}

}  // namespace
