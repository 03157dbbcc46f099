// The detection against a small STUN answerer on loopback: honest, spoofing, silent.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "zrx/StunMessage.h"
#include "zrx/StunProxy.h"
#include "zrx/Text.h"

namespace {

enum class Mode { Honest, WrongId, WrongSender, Silent };

int BoundUdp() {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  return fd;
}

uint16_t PortOf(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

// Two ports of one address; answers a change-port request from the second. Spoofing modes
// answer with a changed id or from a third socket.
class LoopbackStun {
 public:
  explicit LoopbackStun(Mode mode) : mode_(mode) {
    primary_ = BoundUdp();
    secondary_ = BoundUdp();
    stranger_ = BoundUdp();
    // Serve polls without a time limit, so it needs this second descriptor to wake it when the
    // object is destroyed.
    stop_ = ::eventfd(0, EFD_CLOEXEC);
    // Started last, because Serve uses all the descriptors set above.
    thread_ = std::thread([this] { Serve(); });
  }
  ~LoopbackStun() {
    uint64_t one = 1;
    (void)!::write(stop_, &one, sizeof one);
    // Joined before the closes, or Serve could still poll or send on a descriptor number that is
    // closed or already reused.
    thread_.join();
    for (int fd : {primary_, secondary_, stranger_, stop_}) ::close(fd);
  }
  ZRX_StunAddress4 address() const { return {PortOf(primary_), 0x7F000001}; }
  int requests() const { return requests_.load(); }

 private:
  void Serve() {
    for (;;) {
      pollfd pf[2] = {{primary_, POLLIN, 0}, {stop_, POLLIN, 0}};
      if (::poll(pf, 2, -1) < 0) continue;
      if (pf[1].revents) return;
      uint8_t buf[2048];
      sockaddr_in from{};
      socklen_t len = sizeof from;
      const ssize_t n = ::recvfrom(primary_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
      ZRX_StunMessage req;
      if (n <= 0 || !zrx_stun::parse(buf, static_cast<size_t>(n), req)) continue;
      // Counted before the mode is looked at, so a withheld answer counts as a request too;
      // datagrams that do not parse are left out.
      ++requests_;
      if (mode_ == Mode::Silent) continue;
      ZRX_StunMessage res;
      res.msgType = ZRX_STUN_BINDING_RESPONSE;
      std::memcpy(res.id, req.id, 16);
      // One flipped bit in the tenth byte leaves type and sender right, so only a comparison
      // reaching that far into the id refuses the answer.
      if (mode_ == Mode::WrongId) res.id[9] ^= 1;
      // The address the request came from; loopback translates nothing, so it equals the client's
      // own address and the detection sees no NAT.
      res.mappedAddress = {true, 1, {ntohs(from.sin_port), ntohl(from.sin_addr.s_addr)}};
      res.changedAddress = {true, 1, {PortOf(secondary_), 0x7F000001}};
      const auto bytes = zrx_stun::encode(res);
      int out = (req.changeRequest & ZRX_STUN_CHANGE_PORT) ? secondary_ : primary_;
      if (mode_ == Mode::WrongSender) out = stranger_;
      ::sendto(out, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
    }
  }

  Mode mode_;
  int primary_, secondary_, stranger_, stop_;
  std::atomic<int> requests_{0};
  std::thread thread_;
};

// Short silent rounds: the cases that end by silence need no real wait.
ZRX_StunProxy& FastProxy() {
  static ZRX_StunProxy proxy;
  ZRX_StunProxy::Timing t;
  t.roundMs = 30;
  t.pauseMs = 0;
  t.openAnswerMs = 200;
  proxy.setTiming(t);
  return proxy;
}

TEST(StunLoopback, HonestServerOnLocalAddressIsFirewall) {
  LoopbackStun server(Mode::Honest);
  ZRX_StunProxy proxy;  // the library's own waits: the answers must arrive within them
  ZRX_StunAddress4 source;
  // No NAT is seen, and nothing here answers from another address, which is what separates a
  // filtered host from an open one.
  EXPECT_EQ(proxy.stunNatType(server.address(), &source), ZRX_NAT_FIREWALL);
  EXPECT_EQ(source.addr, 0x7F000001u);
  EXPECT_NE(source.port, 0);
}

TEST(StunLoopback, SpoofedAnswersAreIgnored) {
  for (Mode mode : {Mode::WrongId, Mode::WrongSender, Mode::Silent}) {
    LoopbackStun server(mode);
    ZRX_StunAddress4 source;
    EXPECT_EQ(FastProxy().stunNatType(server.address(), &source), ZRX_NAT_BLOCKED) << static_cast<int>(mode);
    EXPECT_EQ(source.port, 0);
    // The spoofer answered (so its answers were seen and refused).
    if (mode != Mode::Silent) {
      // Without this check, BLOCKED could also mean that no request had reached the server.
      EXPECT_GE(server.requests(), 1);
    }
  }
}

TEST(StunLoopback, DetectStoresTypeAndMappedPort) {
  LoopbackStun server(Mode::Honest);
  ZRX_Peer_Info peer;
  peer.local_ip = u"127.0.0.1";
  ZRX_StunProxy& proxy = ZRX_StunProxy::instance();
  ASSERT_EQ(proxy.detect_nat_type(peer, zrx_from_ansi("127.0.0.1"), server.address().port), 0);
  EXPECT_EQ(peer.nat_type, ZRX_NAT_FIREWALL);
  EXPECT_NE(peer.mapped_port, 0);

  ZRX_Peer_Info kept;
  // The preset 6 must survive both refusals, a port above 65535 and an empty name: a failed
  // detection leaves the stored type alone.
  kept.nat_type = 6;
  EXPECT_EQ(proxy.detect_nat_type(kept, u"127.0.0.1:70000", 3478), -1);
  EXPECT_EQ(proxy.detect_nat_type(kept, u"", 3478), -1);
  EXPECT_EQ(kept.nat_type, 6);
}

TEST(StunLoopback, StunOpenGivesTheSocketAndItsAddress) {
  LoopbackStun server(Mode::Honest);
  int sock = -1;
  ZRX_StunAddress4 mapped;
  ASSERT_EQ(FastProxy().stun_open(u"127.0.0.1", server.address(), &sock, &mapped), 0);
  EXPECT_EQ(mapped.addr, 0x7F000001u);
  // With no translation, the port the server saw is the one the returned socket is bound to. The
  // socket now belongs to the caller, who closes it.
  EXPECT_EQ(mapped.port, PortOf(sock));
  ::close(sock);

  LoopbackStun spoofer(Mode::WrongId);
  sock = -1;
  EXPECT_EQ(FastProxy().stun_open(u"127.0.0.1", spoofer.address(), &sock, &mapped), -1);
  // On failure no descriptor is handed out, so the caller has nothing to close.
  EXPECT_EQ(sock, -1);
}

}  // namespace
