// The transport manager on loopback: two or three managers in one process, their proxy link
// replaced by a switchboard that hands each request to the addressed manager as the presence
// server would.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include <poll.h>
#include <sys/eventfd.h>

#include <cstring>

#include "ConnTestSupport.h"
#include "zrx/StunMessage.h"
#include "zrx/TransportManager.h"

using namespace conntest;

namespace {

// Routes the managers' requests between them and keeps every connection report.
class Switchboard : public ZRX_Transport_Link {
 public:
  void setTransportListener(ZRX_Proxy_Listener*) override {}
  int tcpBackConnect(const ZRX_Message_KVR_PROXY_BTCP_Req& r, Response& out) override {
    ZRX_Transport_Manager* target = find(r.target_peer_id);
    if (!target) return -1;
    auto notice = std::make_unique<ZRX_Message_KVR_PROXY_BTCP_Nty>();
    notice->peer_id = r.peer_id;
    notice->group_id = r.group_id;
    notice->listen_ip = r.listen_ip;
    notice->listen_port = r.listen_port;
    notice->target_peer_id = r.target_peer_id;
    notice->initiator = r.initiator;
    notice->appid = r.appid;
    notice->target_appid = r.target_appid;
    std::unique_ptr<ZRX_Message> m = std::move(notice);
    target->handle_notify_message(m);
    ++back_requests;
    // Answered at once, as the presence server does: the target dials back on a thread of its
    // own, after the requester has its answer.
    out = std::make_unique<ZRX_Message_KVR_PROXY_BTCP_Res>();
    return 0;
  }
  // Hands the request to the target as the proxy link would and waits for its answer.
  int udpConnectRequest(const ZRX_Message_KVR_PROXY_UDP_Req& r, Response& out) override {
    ZRX_Transport_Manager* target = find(r.target_peer_id);
    if (!target) return -1;
    std::unique_ptr<ZRX_Message> m = std::make_unique<ZRX_Message_KVR_PROXY_UDP_Req>(r);
    target->handle_notify_message(m);
    std::unique_lock<std::mutex> g(lock);
    if (!answered.wait_for(g, std::chrono::seconds(30), [&] { return udp_answers.count(r.initiator) != 0; })) return -4;
    out = std::make_unique<ZRX_Message_KVR_PROXY_UDP_Res>(udp_answers[r.initiator]);
    udp_answers.erase(r.initiator);
    return 0;
  }
  int udpConnectResponse(const ZRX_Message_KVR_PROXY_UDP_Res& answer) override {
    std::lock_guard<std::mutex> g(lock);
    udp_answers[answer.initiator] = answer;
    answered.notify_all();
    return 0;
  }
  int turnConnect(const ZRX_Message_KVR_PROXY_TURN_Req&, Response&) override {
    ++turn_requests;
    return -1;
  }
  int logConnInfo(const ZRX_Message_KVR_PROXY_Info_Connection_Nty& report) override {
    std::lock_guard<std::mutex> g(lock);
    reports.push_back(report);
    return 0;
  }

  void add(const std::u16string& peer, ZRX_Transport_Manager* m) {
    std::lock_guard<std::mutex> g(lock);
    managers[peer] = m;
  }
  ZRX_Transport_Manager* find(const std::u16string& peer) {
    std::lock_guard<std::mutex> g(lock);
    auto it = managers.find(peer);
    return it == managers.end() ? nullptr : it->second;
  }

  std::mutex lock;
  std::map<std::u16string, ZRX_Transport_Manager*> managers;
  std::vector<ZRX_Message_KVR_PROXY_Info_Connection_Nty> reports;
  std::condition_variable answered;
  std::map<uint32_t, ZRX_Message_KVR_PROXY_UDP_Res> udp_answers;
  std::atomic<int> back_requests{0}, turn_requests{0};
};

// The connections a manager announced.
struct Announced {
  std::mutex lock;
  std::condition_variable changed;
  std::vector<std::pair<int32_t, ZRX_Connection_Info>> seen;
  bool WaitFor(size_t n) {
    std::unique_lock<std::mutex> g(lock);
    return changed.wait_for(g, std::chrono::seconds(30), [&] { return seen.size() >= n; });
  }
};

// A STUN answerer on loopback: each binding request is answered with its source address.
class MappingAnswerer {
 public:
  MappingAnswerer() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    stop_ = ::eventfd(0, EFD_CLOEXEC);
    thread_ = std::thread([this] { Serve(); });
  }
  ~MappingAnswerer() {
    uint64_t one = 1;
    (void)!::write(stop_, &one, sizeof one);
    thread_.join();
    ::close(fd_);
    ::close(stop_);
  }
  ZRX_StunAddress4 address() const { return {port_, 0x7F000001}; }

 private:
  void Serve() {
    for (;;) {
      pollfd pf[2] = {{fd_, POLLIN, 0}, {stop_, POLLIN, 0}};
      if (::poll(pf, 2, -1) < 0) continue;
      if (pf[1].revents) return;
      uint8_t buf[2048];
      sockaddr_in from{};
      socklen_t len = sizeof from;
      const ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
      ZRX_StunMessage req;
      if (n <= 0 || !zrx_stun::parse(buf, static_cast<size_t>(n), req)) continue;
      ZRX_StunMessage res;
      res.msgType = ZRX_STUN_BINDING_RESPONSE;
      std::memcpy(res.id, req.id, 16);
      res.mappedAddress = {true, 1, {ntohs(from.sin_port), ntohl(from.sin_addr.s_addr)}};
      const auto bytes = zrx_stun::encode(res);
      ::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
    }
  }
  int fd_, stop_;
  uint16_t port_;
  std::thread thread_;
};

// A started manager for peer `id` on 127.0.0.1; reachable (public, no firewall) unless `fw`.
struct Peer {
  Switchboard& board;
  ZRX_Transport_Manager tm;
  Announced announced;
  ZRX_Connection_Info local;
  Peer(Switchboard& b, const std::u16string& id, uint8_t fw = 0, bool our_group = true) : board(b), tm(&b) {
    local = Record(id);
    local.mapped_ip = u"127.0.0.1";
    local.is_fw = fw;
    local.nat_type = fw ? 6 : 2;
    ZRX_Transport_Hooks hooks;
    hooks.peer_conn_notify = [this](int32_t cid, int32_t, const std::u16string&, const ZRX_Connection_Info& r) {
      std::lock_guard<std::mutex> g(announced.lock);
      announced.seen.emplace_back(cid, r);
      announced.changed.notify_all();
    };
    hooks.is_our_group = [our_group](const std::u16string&) { return our_group; };
    // The presence server lists the switchboard's peers and saw each at its own addresses.
    hooks.observed_address = [&b](const std::u16string& peer, const std::u16string&, const std::u16string& ip) {
      ZRX_Transport_Manager* m = b.find(peer);
      if (!m) return false;
      ZRX_Connection_Info r;
      m->getLocalInfo(r);
      return ip == r.local_ip || ip == r.mapped_ip;
    };
    hooks.known_peer = [&b](const std::u16string& peer, const std::u16string&) { return b.find(peer) != nullptr; };
    tm.setHooks(hooks);
    EXPECT_EQ(tm.tm_init(0, 0, 0, local), 0);
    EXPECT_NE(local.service_port, 0);
    board.add(id, &tm);
  }
  ~Peer() { tm.terminate(); }
  ZRX_Peer_Info record() const { return local; }
};

// Sends text over a connection of `from` and reads it on connection `to_id` of `to`.
bool Carry(Peer& from, int32_t from_id, Peer& to, int32_t to_id, const std::string& text) {
  ZRX_Connection* out = from.tm.connections().acquire(from_id);
  ZRX_Connection* in = to.tm.connections().acquire(to_id);
  bool ok = false;
  if (out && in && ZRX_Connection::send(out, text.data(), int(text.size()), 1) == int(text.size())) {
    std::string got(text.size(), '\0');
    size_t done = 0;
    while (done < got.size()) {
      const int n = ZRX_Connection::recv(in, &got[done], int(got.size() - done), 10000);
      if (n <= 0) break;
      done += size_t(n);
    }
    ok = got == text;
  }
  if (out) from.tm.connections().release(from_id);
  if (in) to.tm.connections().release(to_id);
  return ok;
}

TEST(TransportManager, StatesAndWrongStateCodes) {
  Switchboard board;
  ZRX_Transport_Manager tm(&board);
  ZRX_Connection_Info remote = Record(u"bob");
  EXPECT_EQ(tm.acquire_connection(remote, u"", u"", 7, false), -6);
  ZRX_Connection_Info local = Record(u"alice");
  EXPECT_EQ(tm.tm_start(local), -1006) << "not initialised";
  ASSERT_EQ(tm.tm_init(0, 0, 0, local), 0);
  EXPECT_EQ(tm.state(), ZRX_Transport_Manager::STARTED);
  EXPECT_NE(local.service_port, 0) << "the port opened is written back";
  EXPECT_EQ(tm.tm_init(0, 0, 0, local), -1006);
  EXPECT_EQ(tm.tm_start(local), -1006);
  EXPECT_EQ(tm.release_connection(0, 0), -1);
  EXPECT_EQ(tm.release_connection(12345, 0), -1);
  EXPECT_EQ(tm.tm_stop(), 0);
  EXPECT_EQ(tm.state(), ZRX_Transport_Manager::STOPPED);
  EXPECT_EQ(tm.tm_start(local), 0) << "a stopped manager starts again";
  EXPECT_EQ(tm.terminate(), 0);
  EXPECT_EQ(tm.state(), ZRX_Transport_Manager::NOT_INITIALISED);
}

TEST(TransportManager, TheAcceptorTakesTheNextFreePort) {
  Switchboard board;
  Peer a(board, u"alice");
  ZRX_Transport_Manager tm(&board);
  ZRX_Connection_Info local = Record(u"bob");
  local.service_port = a.local.service_port;
  ASSERT_EQ(tm.tm_init(0, 0, 0, local), 0);
  EXPECT_NE(local.service_port, a.local.service_port);
  EXPECT_LT(local.service_port - a.local.service_port, 100);
  tm.terminate();
}

// A manager terminated and started again (the core's log-in again after the presence server
// restarted) takes its service port again, though the links it accepted and closed first wait
// out TIME_WAIT on that port: its address in the router and in others' records stays valid.
TEST(TransportManager, AStartAgainKeepsTheServicePort) {
  Switchboard board;
  Peer a(board, u"alice"), b(board, u"bob");
  const uint16_t port = b.local.service_port;
  int32_t id = 0, type = 0;
  ASSERT_GT(a.tm.connect(b.record(), &id, &type, u"app", u"target"), 0);
  ASSERT_EQ(type, ZRX_CONN_TCP);
  ASSERT_TRUE(b.announced.WaitFor(1));
  EXPECT_EQ(b.tm.release_connection(b.announced.seen[0].first, 0), 0);  // the accepting end goes first
  EXPECT_EQ(a.tm.release_connection(id, 0), 0);
  EXPECT_EQ(b.tm.terminate(), 0);
  ZRX_Connection_Info again = b.local;
  ASSERT_EQ(b.tm.tm_init(0, 0, 0, again), 0);
  EXPECT_EQ(again.service_port, port);
}

TEST(TransportManager, DirectTcpIsAnnouncedAndReleaseReportsTheCounts) {
  Switchboard board;
  Peer a(board, u"alice"), b(board, u"bob");
  int32_t id = 0, type = 0;
  ASSERT_GT(a.tm.connect(b.record(), &id, &type, u"app", u"target"), 0);
  EXPECT_EQ(type, ZRX_CONN_TCP);
  ASSERT_TRUE(b.announced.WaitFor(1));
  const int32_t bid = b.announced.seen[0].first;
  EXPECT_EQ(b.announced.seen[0].second.peer_id, u"alice");
  EXPECT_TRUE(Carry(a, id, b, bid, "hello bob"));
  EXPECT_TRUE(Carry(b, bid, a, id, "hi alice, back"));
  ZRX_Connection* c = a.tm.connections().acquire(id);
  ASSERT_NE(c, nullptr);
  const uint64_t bytes = c->bytes_sent() + c->bytes_received();
  a.tm.connections().release(id);
  EXPECT_GT(bytes, 23u);

  EXPECT_EQ(a.tm.release_connection(id, 0), 0);
  EXPECT_EQ(a.tm.release_connection(id, 0), -1) << "released once";
  EXPECT_EQ(b.tm.release_connection(bid, 0), 0);
  std::lock_guard<std::mutex> g(board.lock);
  ASSERT_EQ(board.reports.size(), 1u) << "an accepted connection sends no report";
  const auto& r = board.reports[0];
  EXPECT_EQ(r.source_peer_id, u"alice");
  EXPECT_EQ(r.target_peer_id, u"bob");
  EXPECT_EQ(r.source_appid, u"app") << "the proxy service passes on only a report of its own application";
  EXPECT_EQ(r.conn_type, ZRX_CONN_TCP);
  EXPECT_EQ(r.bestway, 5u);
  EXPECT_EQ(r.bytes, bytes);
  EXPECT_EQ(r.group_id, u"grp");
  EXPECT_EQ(board.turn_requests.load(), 0);
}

// A firewalled peer cannot be dialled: the public side asks it to connect back, and the
// attempt adopts the connection that arrives with its initiator number.
TEST(TransportManager, AFirewalledPeerConnectsBack) {
  Switchboard board;
  Peer a(board, u"alice"), b(board, u"bob", 1);
  ZRX_Peer_Info target = b.record();
  target.local_ip = u"127.0.0.2";  // not on our side of any NAT: no direct address
  target.mapped_ip = u"10.99.0.1";
  int32_t id = 0, type = 0;
  ASSERT_GT(a.tm.connect_ex(target, &id, &type, u"app", u"target", ZRX_CONN_TCP), 0);
  EXPECT_EQ(type, ZRX_CONN_TCP);
  EXPECT_EQ(board.back_requests.load(), 1);
  EXPECT_EQ(a.tm.pendingInitiators().size(), 0u) << "the attempt is removed";
  EXPECT_EQ(a.announced.seen.size(), 0u) << "an answer to our own attempt is not announced";
  ASSERT_TRUE(b.announced.WaitFor(1));
  EXPECT_TRUE(Carry(a, id, b, b.announced.seen[0].first, "back"));
}

// A connection that names an attempt we never made is closed at once.
TEST(TransportManager, AnUnknownInitiatorIsReleased) {
  Switchboard board;
  Peer a(board, u"alice"), b(board, u"bob");
  ZRX_Connection_Info toA = Record(u"alice");
  toA.service_port = a.local.service_port;
  const int id = b.tm.acquire_back_connection(toA, 0x5eed, u"app", u"target", ZRX_CONN_TCP);
  ASSERT_GT(id, 0);
  ZRX_Connection* c = b.tm.connections().acquire(id);
  ASSERT_NE(c, nullptr);
  char byte;
  EXPECT_EQ(ZRX_Connection::recv(c, &byte, 1, 10000), -12) << "alice closed it";
  b.tm.connections().release(id);
  EXPECT_EQ(a.announced.seen.size(), 0u);
}

TEST(TransportManager, NoticesForAnotherPeerStartNothing) {
  Switchboard board;
  Peer a(board, u"alice");
  auto btcp = std::make_unique<ZRX_Message_KVR_PROXY_BTCP_Nty>();
  btcp->target_peer_id = u"mallory";
  btcp->listen_ip = u"127.0.0.1";
  btcp->listen_port = 1;
  auto turn = std::make_unique<ZRX_Message_KVR_PROXY_TURN_Nty>();
  turn->target_peer_id = u"mallory";
  auto udp = std::make_unique<ZRX_Message_KVR_PROXY_UDP_Req>();
  udp->target_peer_id = u"mallory";
  std::vector<std::unique_ptr<ZRX_Message>> notices;
  notices.push_back(std::move(btcp));
  notices.push_back(std::move(turn));
  notices.push_back(std::move(udp));
  for (auto& m : notices) {
    a.tm.handle_notify_message(m);
    EXPECT_NE(m, nullptr) << "left with the caller";
    EXPECT_EQ(a.tm.workers(), 0);
  }
}

// Notices that would send us to an address the presence server never saw for their peer, or
// that come from a peer it does not list, start nothing; a refused UDP request is answered.
TEST(TransportManager, ForgedNoticesStartNothing) {
  Switchboard board;
  Peer a(board, u"alice"), b(board, u"bob");
  auto btcp = std::make_unique<ZRX_Message_KVR_PROXY_BTCP_Nty>();
  btcp->peer_id = u"bob";
  btcp->target_peer_id = u"alice";
  btcp->listen_ip = u"127.0.0.9";
  btcp->listen_port = 1;
  auto udp = std::make_unique<ZRX_Message_KVR_PROXY_UDP_Req>();
  udp->peer_id = std::u16string(36, u'b');  // the answer goes through the link's length checks
  udp->target_peer_id = u"alice";
  udp->mapped_ip = u"127.0.0.9";
  udp->mapped_port = 9;
  udp->initiator = 77;
  auto turn = std::make_unique<ZRX_Message_KVR_PROXY_TURN_Nty>();
  turn->peer_id = u"mallory";
  turn->target_peer_id = u"alice";
  turn->turn_server_addr = u"127.0.0.9";
  turn->turn_server_port = 9;
  std::vector<std::unique_ptr<ZRX_Message>> notices;
  notices.push_back(std::move(btcp));
  notices.push_back(std::move(udp));
  notices.push_back(std::move(turn));
  board.add(std::u16string(36, u'b'), &b.tm);  // a listed peer, seen at 127.0.0.1 only
  for (auto& m : notices) {
    const uint16_t id = m->msg_id();
    a.tm.handle_notify_message(m);
    EXPECT_EQ(a.tm.workers(), 0) << "message " << id;
  }
  std::lock_guard<std::mutex> g(board.lock);
  ASSERT_EQ(board.udp_answers.count(77), 1u);
  EXPECT_LT(static_cast<int32_t>(board.udp_answers[77].result), 0);
}

TEST(TransportManager, APeerOfAForeignGroupIsNotAnnounced) {
  Switchboard board;
  Peer a(board, u"alice"), b(board, u"bob", 0, false);
  int32_t id = 0;
  ASSERT_GT(a.tm.connect(b.record(), &id, nullptr, u"app", u"target"), 0);
  ZRX_Connection* c = a.tm.connections().acquire(id);
  ASSERT_NE(c, nullptr);
  char byte;
  EXPECT_EQ(ZRX_Connection::recv(c, &byte, 1, 10000), -12) << "bob refused it";
  a.tm.connections().release(id);
  EXPECT_EQ(b.announced.seen.size(), 0u);
}

// terminate with a connection open and a peer that connected but never says a word: the
// handshake waiting on that peer is cut short, so terminate ends well before that wait's 3 s.
TEST(TransportManager, TerminateEndsWithASilentPeerOnTheAcceptor) {
  Switchboard board;
  Peer a(board, u"alice"), b(board, u"bob");
  int32_t id = 0;
  ASSERT_GT(a.tm.connect(b.record(), &id, nullptr, u"app", u"target"), 0);
  ASSERT_TRUE(b.announced.WaitFor(1));
  // The worker that answered alice gives its count back just after announcing her.
  const auto workersBecome = [&](int n) {
    for (int i = 0; i < 10000 && b.tm.workers() != n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return b.tm.workers() == n;
  };
  ASSERT_TRUE(workersBecome(0));
  const int silent = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(b.local.service_port);
  ASSERT_EQ(::connect(silent, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_TRUE(workersBecome(1)) << "the silent peer's handshake is under way";
  b.tm.setTerminateBound(20000);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(b.tm.terminate(), 0);
  // Well under the bound: terminate ends the handshake instead of waiting for it.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(10000));
  EXPECT_EQ(b.tm.workers(), 0);
  EXPECT_EQ(b.tm.state(), ZRX_Transport_Manager::NOT_INITIALISED);
  EXPECT_EQ(b.tm.connections().count(), 0);
  ::close(silent);
}

// Strangers that connect and say nothing: only so many handshakes run at once, in all and from
// one address; the rest are closed at once, without a thread. A connection whose handshake
// began hears the manager's half of it first.
TEST(TransportManager, HandshakesOfAcceptedConnectionsAreBounded) {
  Switchboard board;
  Peer b(board, u"bob");
  constexpr int kAddresses = 5, kEach = 10;
  std::vector<int> fds;
  for (int a = 0; a < kAddresses; ++a) {
    for (int i = 0; i < kEach; ++i) {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in from{};
      from.sin_family = AF_INET;
      from.sin_addr.s_addr = htonl(INADDR_LOOPBACK + 1 + a);
      ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from), 0);
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      to.sin_port = htons(b.local.service_port);
      ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
      fds.push_back(fd);
    }
  }
  int begun[kAddresses] = {}, total = 0;
  for (size_t i = 0; i < fds.size(); ++i) {
    pollfd p{fds[i], POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 20000), 1) << "neither a handshake nor a close for connection " << i;
    char byte;
    if (::recv(fds[i], &byte, 1, 0) == 1) {
      ++begun[i / kEach];
      ++total;
    }
  }
  for (int a = 0; a < kAddresses; ++a) EXPECT_LE(begun[a], 8) << "address " << a;
  EXPECT_EQ(total, 32);
  for (int fd : fds) ::close(fd);
}

// A reader waits without a time limit on a peer that sends nothing: releasing its connection
// wakes it with the closed code, and so does terminate for a second one.
TEST(TransportManager, ReleaseAndTerminateWakeAReaderOfASilentPeer) {
  Switchboard board;
  Peer a(board, u"alice"), b(board, u"bob");
  const auto readerOn = [&](int32_t id) {
    ZRX_Connection* c = a.tm.connections().acquire(id);
    EXPECT_NE(c, nullptr);
    return std::async(std::launch::async, [&a, c, id] {
      uint8_t buf[64];
      const int rc = ZRX_Connection::recv(c, buf, sizeof buf, 0);
      a.tm.connections().release(id);
      return rc;
    });
  };
  int32_t first = 0, second = 0;
  ASSERT_GT(a.tm.connect(b.record(), &first, nullptr, u"app", u"target"), 0);
  ASSERT_GT(a.tm.connect(b.record(), &second, nullptr, u"app", u"target"), 0);
  auto r1 = readerOn(first);
  auto released = std::async(std::launch::async, [&] { return a.tm.release_connection(first, 0); });
  ASSERT_EQ(released.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "release waits for ever";
  EXPECT_EQ(released.get(), 0);
  EXPECT_EQ(r1.get(), -6);
  auto r2 = readerOn(second);
  auto terminated = std::async(std::launch::async, [&] { return a.tm.terminate(); });
  ASSERT_EQ(terminated.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "terminate waits for ever";
  EXPECT_EQ(r2.get(), -6);
  EXPECT_EQ(a.tm.connections().count(), 0);
}

// A connection whose handshake fails leads to one more try over the relay when the mask
// allows it; the relay refusing too, the attempt fails with its code.
TEST(TransportManager, AFailedHandshakeTriesTheRelayOnce) {
  Switchboard board;
  Peer a(board, u"alice");
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  std::thread closer([fd] { ::close(::accept(fd, nullptr, nullptr)); });
  ZRX_Peer_Info bob = Record(u"bob");
  bob.mapped_ip = u"127.0.0.1";
  bob.is_fw = 0;
  bob.service_port = ntohs(addr.sin_port);
  EXPECT_EQ(a.tm.connect_ex(bob, nullptr, nullptr, u"app", u"target", ZRX_CONN_TCP | ZRX_CONN_TURN), -1 - 2000);
  closer.join();
  ::close(fd);
  EXPECT_EQ(board.turn_requests.load(), 1);
  EXPECT_EQ(a.tm.connections().count(), 0);
  EXPECT_EQ(a.tm.pendingInitiators().size(), 0u);
}

// The report's byte count is the whole 64-bit sum; a connection that moved more than 4 GiB
// is not reported as a wrapped small number.
TEST(TransportManager, TheReportCarriesSixtyFourBitCounts) {
  struct Counted : ZRX_Connection {
    Counted() : ZRX_Connection(ZRX_CONN_TCP) { state_ = ZRX_CONN_ESTABLISHED; }
    void Add(int sent, int received) {
      count_sent(sent);
      count_received(received);
    }
  };
  Switchboard board;
  Peer a(board, u"alice");
  auto* c = new Counted;
  for (int i = 0; i < 3; ++i) c->Add(0x7FFFFFFF, 0x7FFFFFFF);
  ZRX_Connection_Info r = Record(u"bob");
  c->set_record(r);
  const int32_t id = a.tm.connections().insert(c, &r);
  ASSERT_GT(id, 0);
  c->bestway = 5;
  ::gettimeofday(&c->established, nullptr);
  EXPECT_EQ(a.tm.release_connection(id, 0), 0);
  std::lock_guard<std::mutex> g(board.lock);
  ASSERT_EQ(board.reports.size(), 1u);
  EXPECT_EQ(board.reports[0].bytes, 6ull * 0x7FFFFFFF);
  EXPECT_EQ(board.reports[0].bytes_per_second, 0u) << "under a second";
}

// Reliable UDP (forced) and plain UDP between two cone NATs' worth of records on loopback: the
// request reaches the target, its answer names the address to punch towards.
TEST(TransportManager, ReliableAndPlainUdpThroughTheLink) {
  MappingAnswerer stun;
  Switchboard board;
  Peer a(board, u"alice", 1), b(board, u"bob", 1);
  ZRX_Stub_Settings config;
  config.stun_domain = u"127.0.0.1";
  config.stun_port = stun.address().port;
  ASSERT_TRUE(a.tm.setStunServer(config));
  b.tm.setStunServer(stun.address());
  struct {
    uint16_t mask;
    int32_t type;
  } cases[] = {{ZRX_CONN_UDP, ZRX_CONN_UDP}, {ZRX_CONN_RUDP, ZRX_CONN_RUDP}};
  size_t announced = 0;
  for (const auto& c : cases) {
    int32_t id = 0, type = 0;
    ASSERT_GT(a.tm.connect_ex(b.record(), &id, &type, u"app", u"target", c.mask), 0) << c.mask;
    EXPECT_EQ(type, c.type);
    ASSERT_TRUE(b.announced.WaitFor(++announced));
    const int32_t bid = b.announced.seen.back().first;
    EXPECT_TRUE(Carry(a, id, b, bid, "over udp"));
    EXPECT_TRUE(Carry(b, bid, a, id, "and back"));
    EXPECT_EQ(a.tm.release_connection(id, 0), 0);
    EXPECT_EQ(b.tm.release_connection(bid, 0), 0);
  }
}

// Eight threads each acquire and release two connections to each of two peers at once.
TEST(TransportManager, ConcurrentAcquireAndRelease) {
  Switchboard board;
  Peer a(board, u"alice"), b(board, u"bob"), c(board, u"carol");
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      Peer& to = t % 2 ? b : c;
      int32_t ids[2] = {};
      for (int32_t& id : ids)
        if (a.tm.connect(to.record(), &id, nullptr, u"app", u"target") > 0) ++good;
      for (int32_t id : ids) EXPECT_EQ(a.tm.release_connection(id, 0), 0);
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(good.load(), 16);
  EXPECT_EQ(a.tm.connections().count(), 0);
  std::lock_guard<std::mutex> g(board.lock);
  EXPECT_EQ(board.reports.size(), 16u);
}

}  // namespace
