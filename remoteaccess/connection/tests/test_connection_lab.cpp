// Peer connections across the NAT lab: direct TCP and the relay carry 4 MiB each way intact,
// reliable UDP does through a lossy, reordering, duplicating relay and sees a killed peer gone
// by the 20 s rule, and plain UDP punches through two port-restricted NATs with the addresses
// that stun_open found. Every peer runs in a child inside its namespace.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "ConnTestSupport.h"
#include "vxl/testing/natlab.h"
#include "vxl/testing/udp_impair.h"
#include "zrx/ConnectionUdp.h"
#include "zrx/StunProxy.h"
#include "zrx/Text.h"
#include "zrxtest/RelayServer.h"

namespace {

using namespace conntest;
using vxl::testing::LabAddress;
using vxl::testing::NatLab;
using vxl::testing::NatProfile;
using vxl::testing::Netns;

constexpr size_t kBytes = 4u << 20;
constexpr auto kChildLimit = std::chrono::seconds(240);  // a failure guard only

// A pipe that one side signals once.
struct Signal {
  int fd[2] = {-1, -1};
  Signal() { (void)!::pipe2(fd, O_CLOEXEC); }
  ~Signal() {
    for (int f : fd)
      if (f >= 0) ::close(f);
  }
  void Raise() { (void)!::write(fd[1], "s", 1); }
  bool Await(int ms = 60000) {
    pollfd p{fd[0], POLLIN, 0};
    char c;
    return ::poll(&p, 1, ms) == 1 && ::read(fd[0], &c, 1) == 1;
  }
};

// 4 MiB each way at once; 0 when what arrived has the digest of what the other side sent.
int Exchange(ZRX_Connection* c, uint32_t sendSeed, uint32_t recvSeed) {
  const auto out = Pattern(kBytes, sendSeed);
  const std::string want = Sha256(Pattern(kBytes, recvSeed));
  std::atomic<bool> sent{false};
  std::atomic<int> sendError{0};
  std::thread writer([&] {
    sent = SendAll(c, out);
    sendError = g_lastError;
  });
  const auto got = RecvAll(c, kBytes, 60000);
  writer.join();
  // The failing code in the status: 100 + -code for a send, 150 + -code for a receive.
  if (!sent) return 100 - sendError;
  if (got.size() != kBytes) return 150 - g_lastError;
  return Sha256(got) == want ? 0 : 22;
}

int Shake(ZRX_Connection* c, const std::u16string& me, const std::u16string& expect) {
  if (!expect.empty()) c->set_record(Record(expect));
  uint32_t init = 0;
  return ZRX_Connection::handshake(c, Record(me), &init, u"app", u"app", u"grp");
}

TEST(ConnectionLab, DirectTcpCarries4MiBEachWay) {
  vxl::testing::TempNatLab lab("zrx-connlab");
  auto& pub = lab.AddPublicHost(false);
  auto& host = lab.AddNat(NatProfile::PortRestricted).hosts.front();
  Signal listening;
  auto& server = pub.ns->Start([&] {
    ZRX_Acceptor_TCP acc;
    if (acc.open(23456, u"0.0.0.0") != 0) return 10;
    listening.Raise();
    auto conn = acc.accept(60);
    if (!conn) return 11;
    if (Shake(conn.get(), u"pub", u"") != 0) return 12;
    const int r = Exchange(conn.get(), 1, 2);
    conn->close(0);
    return r;
  });
  ASSERT_TRUE(listening.Await());
  const std::u16string target = zrx_from_ansi(pub.ip);
  const int dialler = host.ns->Run(
      [&] {
        ZRX_Connection_TCP conn;
        if (conn.open(10, target, 23456) < 0) return 10;
        if (Shake(&conn, u"nat", u"pub") != 0) return 12;
        const int r = Exchange(&conn, 2, 1);
        conn.close(0);
        return r;
      },
      kChildLimit);
  EXPECT_EQ(dialler, 0);
  EXPECT_EQ(server.Wait(kChildLimit), 0);
}

// Both ends behind NATs meet at the relay stand-in in inet.
int RelayPeer(const std::u16string& me, const std::u16string& other, uint32_t sendSeed, uint32_t recvSeed,
              int* openResult = nullptr) {
  ZRX_Turn_Args a;
  a.local_group_id = a.remote_group_id = u"grp";
  a.local_peer_id = me;
  a.remote_peer_id = other;
  a.token = u"once";
  a.relay_address = zrx_from_ansi(NatLab::kSpareServer);
  a.timeout_secs = 30;
  ZRX_Connection_TURN turn;
  const int r = turn.open(3480, a);
  if (openResult) *openResult = r;
  if (r != 0) return 10;
  if (Shake(&turn, me, other) != 0) return 12;
  const int x = Exchange(&turn, sendSeed, recvSeed);
  turn.close(0);
  return x;
}

TEST(ConnectionLab, TheRelayCarries4MiBEachWay) {
  vxl::testing::TempNatLab lab("zrx-connlab");
  auto& a = lab.AddNat(NatProfile::Symmetric).hosts.front();
  auto& b = lab.AddNat(NatProfile::PortRestricted).hosts.front();
  zrxtest::RelayScript script;
  script.ip = NatLab::kSpareServer;
  ASSERT_TRUE(zrxtest::StartRelayServer(lab.inet(), script));
  auto& first = a.ns->Start([] { return RelayPeer(u"ann", u"ben", 5, 6); });
  EXPECT_EQ(b.ns->Run([] { return RelayPeer(u"ben", u"ann", 6, 5); }, kChildLimit), 0);
  EXPECT_EQ(first.Wait(kChildLimit), 0);
}

TEST(ConnectionLab, ARelayRefusalFailsTheOpen) {
  vxl::testing::TempNatLab lab("zrx-connlab");
  auto& a = lab.AddNat(NatProfile::PortRestricted).hosts.front();
  zrxtest::RelayScript script;
  script.ip = NatLab::kSpareServer;
  script.refuseCode = 403;
  ASSERT_TRUE(zrxtest::StartRelayServer(lab.inet(), script));
  EXPECT_EQ(a.ns->Run([] {
    int open = 0;
    RelayPeer(u"ann", u"ben", 1, 2, &open);
    return open == -11 ? 0 : 1;
  }),
            0);
}

// Reliable UDP between a host behind a NAT and a public host, through the impairment relay in
// inet (10.250.0.3:9000) when impair is set, else directly.
struct RudpLab {
  vxl::testing::TempNatLab lab{"zrx-rudplab"};
  vxl::testing::LabHost& pub = lab.AddPublicHost(false);
  vxl::testing::LabNat& nat = lab.AddNat(NatProfile::PortRestricted);
  vxl::testing::LabHost& host = nat.hosts.front();
  static constexpr uint16_t kPubPort = 7000, kHostPort = 7001, kRelayPort = 9000;

  bool StartImpairRelay(const vxl::testing::ImpairSpec& spec) {
    Signal ready;
    const std::string target = pub.ip;
    lab.inet().Start([&] {
      return vxl::testing::RunUdpImpairRelay(spec, NatLab::kSpareServer, kRelayPort, target, kPubPort, ready.fd[1]);
    });
    return ready.Await();
  }
};

int BoundUdp(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  const sockaddr_in a = LabAddress("0.0.0.0", port);
  return ::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0 ? fd : -1;
}

TEST(ConnectionLab, ReliableUdpCarries4MiBThroughLossReorderingAndDuplicates) {
  RudpLab l;
  vxl::testing::ImpairSpec spec;
  spec.seed = 51;
  spec.lossPercent = 10;
  spec.duplicatePercent = 5;
  spec.reorderPercent = 5;
  ASSERT_TRUE(l.StartImpairRelay(spec));
  const sockaddr_in relay = LabAddress(NatLab::kSpareServer, RudpLab::kRelayPort);
  auto& answering = l.pub.ns->Start([&] {
    ZRX_Connection_UDP c;
    if (c.open(BoundUdp(RudpLab::kPubPort), relay, 60, true) != 0) return 10;
    if (Shake(&c, u"pub", u"") != 0) return 12;
    const int r = Exchange(&c, 7, 8);
    c.close(30);
    return r;
  });
  const int dialling = l.host.ns->Run(
      [&] {
        ZRX_Connection_UDP c;
        if (c.open(BoundUdp(RudpLab::kHostPort), relay, 60, false) != 0) return 10;
        if (Shake(&c, u"nat", u"pub") != 0) return 12;
        const int r = Exchange(&c, 8, 7);
        c.close(30);
        return r;
      },
      kChildLimit);
  EXPECT_EQ(dialling, 0);
  EXPECT_EQ(answering.Wait(kChildLimit), 0);
}

TEST(ConnectionLab, ReliableUdpSeesAKilledPeerGoneByTheSilenceRule) {
  RudpLab l;
  Signal alive, killed;
  // The public host's engine runs on a clock the test moves in 500 ms steps; between steps it
  // services for up to 50 ms, so a living peer's acknowledgements arrive in time. The host's
  // NAT keeps the inner port, so the public host answers the NAT's WAN address at that port.
  const sockaddr_in hostWan = LabAddress(l.nat.wanIp, RudpLab::kHostPort);
  auto& watcher = l.pub.ns->Start([&] {
    std::atomic<uint32_t> offset{0};
    ZRX_Connection_UDP c([&] { return rudp_time_now() + offset.load(); });
    if (c.open(BoundUdp(RudpLab::kPubPort), hostWan, 30, true) != 0) return 10;
    // While the peer lives, 25 s of engine time pass without a drop.
    for (int step = 0; step < 50; ++step) {
      offset += 500;
      const int r = c.available(50);
      if (r == -13 || r == -12) return 11;
    }
    alive.Raise();
    if (!killed.Await()) return 12;
    // Dropped within 20 s of engine time (40 steps; one more for the step in flight).
    for (int step = 0; step <= 41; ++step) {
      offset += 500;
      if (c.available(50) == -13) return 0;
    }
    return 13;
  });
  const sockaddr_in pubAddress = LabAddress(l.pub.ip, RudpLab::kPubPort);
  auto& peer = l.host.ns->Start([&] {
    ZRX_Connection_UDP c;
    if (c.open(BoundUdp(RudpLab::kHostPort), pubAddress, 30, false) != 0) return 10;
    uint8_t b[64];
    for (;;) c.read(b, sizeof b, 0);  // services until killed
  });
  ASSERT_TRUE(alive.Await(120000));
  peer.Kill();
  peer.Wait(std::chrono::seconds(10));
  killed.Raise();
  EXPECT_EQ(watcher.Wait(kChildLimit), 0);
}

// Plain UDP between two port-restricted NATs: each end learns its public address with
// stun_open, the test hands each the other's, and both punch at once.
TEST(ConnectionLab, PlainUdpPunchesThroughTwoPortRestrictedNats) {
  vxl::testing::TempNatLab lab("zrx-punchlab");
  auto& natA = lab.AddNat(NatProfile::PortRestricted);
  auto& natB = lab.AddNat(NatProfile::PortRestricted);
  auto& a = natA.hosts.front();
  auto& b = natB.hosts.front();
  lab.StartStunServer();
  struct Pipes {
    int mine[2], theirs[2];
  } pa{}, pb{};
  for (Pipes* p : {&pa, &pb}) {
    ASSERT_EQ(::pipe2(p->mine, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(p->theirs, O_CLOEXEC), 0);
  }
  // Each child: stun_open, tell the parent its public address, read the other's, punch,
  // handshake and exchange a little data.
  auto peer = [](Pipes& p, char mode, const std::u16string& me, const std::u16string& other, uint32_t s, uint32_t r) {
    in_addr server{};
    ::inet_pton(AF_INET, NatLab::kStunPrimary, &server);
    const ZRX_StunAddress4 stun{NatLab::kStunPort, ntohl(server.s_addr)};
    int sock = -1;
    ZRX_StunAddress4 mapped;
    if (ZRX_StunProxy::instance().stun_open(u"", stun, &sock, &mapped) != 0) return 10;
    if (::write(p.mine[1], &mapped, sizeof mapped) != sizeof mapped) return 11;
    ZRX_StunAddress4 peerAddr;
    if (::read(p.theirs[0], &peerAddr, sizeof peerAddr) != sizeof peerAddr) return 12;
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_addr.s_addr = htonl(peerAddr.addr);
    target.sin_port = htons(peerAddr.port);
    ZRX_Connection_UDP_ex c;
    if (c.open(sock, target, 10, mode) != 0) return 13;
    if (Shake(&c, me, other) != 0) return 14;
    if (!SendAll(&c, Pattern(20000, s))) return 15;
    // Plain UDP may lose datagrams; inside the lab nothing is lost, so all of it arrives.
    const auto got = RecvAll(&c, 20000, 10000);
    c.close(0);
    return got == Pattern(20000, r) ? 0 : 16;
  };
  auto& ca = a.ns->Start([&] { return peer(pa, ZRX_PUNCH_NORMAL, u"ann", u"ben", 1, 2); });
  auto& cb = b.ns->Start([&] { return peer(pb, ZRX_PUNCH_NORMAL, u"ben", u"ann", 2, 1); });
  ZRX_StunAddress4 ma{}, mb{};
  ASSERT_EQ(::read(pa.mine[0], &ma, sizeof ma), static_cast<ssize_t>(sizeof ma));
  ASSERT_EQ(::read(pb.mine[0], &mb, sizeof mb), static_cast<ssize_t>(sizeof mb));
  ASSERT_EQ(::write(pa.theirs[1], &mb, sizeof mb), static_cast<ssize_t>(sizeof mb));
  ASSERT_EQ(::write(pb.theirs[1], &ma, sizeof ma), static_cast<ssize_t>(sizeof ma));
  EXPECT_EQ(ca.Wait(kChildLimit), 0);
  EXPECT_EQ(cb.Wait(kChildLimit), 0);
  for (Pipes* p : {&pa, &pb}) {
    for (int f : {p->mine[0], p->mine[1], p->theirs[0], p->theirs[1]}) ::close(f);
  }
}

}  // namespace
