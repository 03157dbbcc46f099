// The lab's plumbing: hosts behind a NAT reach the servers' addresses under the NAT's WAN
// address, the blocked profile passes TCP, a public host is seen as itself.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "vxl/testing/natlab.h"

namespace {

using vxl::testing::NatLab;
using vxl::testing::NatProfile;

struct Lab {
  vxl::testing::TempNatLab lab;
};

// Inside inet: a socket of the given type on the primary server address, bound before the
// client runs (the parent holds it open across the fork of Start).
int Listener(int type, int port) {
  int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a = vxl::testing::LabAddress(NatLab::kStunPrimary, static_cast<uint16_t>(port));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return -1;
  if (type == SOCK_STREAM) ::listen(fd, 4);
  return fd;
}

// The address a datagram or a connection from `client` shows inet, as text; "" when nothing came.
std::string SeenFrom(NatLab& lab, const vxl::testing::Netns& client, int type, const std::string& target) {
  const int port = 4000;
  std::string seen;
  // The server side runs in a child of inet and writes what it saw to a file of the lab.
  const std::string out = lab.tempDir() + "/seen-" + std::to_string(type);
  auto& server = lab.inet().Start([&] {
    const int fd = Listener(type, port);
    if (fd < 0) return 1;
    FILE* f = std::fopen((out + ".ready").c_str(), "w");
    std::fclose(f);
    pollfd pf{fd, POLLIN, 0};
    if (::poll(&pf, 1, 10000) != 1) return 2;
    sockaddr_in from{};
    socklen_t len = sizeof from;
    char buf[16];
    if (type == SOCK_STREAM) {
      int c = ::accept(fd, reinterpret_cast<sockaddr*>(&from), &len);
      if (c < 0) return 3;
      ::close(c);
    } else {
      ::recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
    }
    f = std::fopen(out.c_str(), "w");
    std::fprintf(f, "%s", inet_ntoa(from.sin_addr));
    std::fclose(f);
    return 0;
  });
  // Readiness, not time: the listener is bound once the file exists (10 s only as a guard).
  for (int i = 0; i < 2000 && !std::filesystem::exists(out + ".ready"); ++i) ::usleep(5000);
  client.Run([&] {
    int c = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    sockaddr_in a = vxl::testing::LabAddress(target, static_cast<uint16_t>(port));
    if (type == SOCK_STREAM) return ::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 ? 0 : 1;
    for (int i = 0; i < 3; ++i) ::sendto(c, "x", 1, 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
    return 0;
  });
  if (server.Wait(std::chrono::seconds(15)) == 0) {
    FILE* f = std::fopen(out.c_str(), "r");
    char buf[32] = {};
    if (f && std::fgets(buf, sizeof buf, f)) seen = buf;
    if (f) std::fclose(f);
  }
  server.Kill();
  return seen;
}

TEST(NatLab, HostsLeaveUnderTheWanAddress) {
  Lab lab;
  auto& nat = lab.lab.AddNat(NatProfile::PortRestricted, 2);
  ASSERT_EQ(nat.hosts.size(), 2u);
  EXPECT_EQ(SeenFrom(lab.lab, *nat.hosts[0].ns, SOCK_STREAM, NatLab::kStunPrimary), nat.wanIp);
  EXPECT_EQ(SeenFrom(lab.lab, *nat.hosts[1].ns, SOCK_DGRAM, NatLab::kStunPrimary), nat.wanIp);
}

// (That the blocked profile drops UDP is shown by the detection's tests in the lab.)
TEST(NatLab, BlockedProfileStillPassesTcp) {
  Lab lab;
  auto& nat = lab.lab.AddNat(NatProfile::UdpBlocked);
  EXPECT_EQ(SeenFrom(lab.lab, *nat.hosts[0].ns, SOCK_STREAM, NatLab::kStunPrimary), nat.wanIp);
}

// An unsolicited datagram to the router's WAN address is dropped, not taken by the router's own
// socket on that port. The drop rule's counter says the datagram was judged; only then does the
// router's socket look.
TEST(NatLab, PortRestrictedRouterDropsUnsolicitedInbound) {
  Lab lab;
  auto& nat = lab.lab.AddNat(NatProfile::PortRestricted);
  int ready[2], judged[2];
  ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(judged, O_CLOEXEC), 0);
  auto& router = nat.router->Start([&] {
    ::close(ready[0]);
    ::close(judged[1]);
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const sockaddr_in a = vxl::testing::LabAddress(nat.wanIp.c_str(), 4002);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) return 1;
    (void)!::write(ready[1], "r", 1);
    char c;
    if (::read(judged[0], &c, 1) != 1) return 2;
    char buf[8];
    return ::recv(fd, buf, sizeof buf, MSG_DONTWAIT) < 0 && errno == EAGAIN ? 0 : 3;
  });
  ::close(ready[1]);
  ::close(judged[0]);
  char c;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ::close(ready[0]);
  ASSERT_EQ(lab.lab.inet().Run([&] {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const sockaddr_in a = vxl::testing::LabAddress(nat.wanIp.c_str(), 4002);
    return ::sendto(fd, "x", 1, 0, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 1 ? 0 : 1;
  }),
            0);
  bool counted = false;
  for (int i = 0; i < 2000 && !counted; ++i) {
    std::string out;
    ASSERT_EQ(nat.router->Exec({"nft", "list", "chain", "ip", "vxlnat", "filter_in"}, &out), 0);
    counted = out.find("packets 1 ") != std::string::npos;
    if (!counted) ::usleep(5000);
  }
  ASSERT_TRUE(counted);
  ASSERT_EQ(::write(judged[1], "j", 1), 1);
  ::close(judged[1]);
  EXPECT_EQ(router.Wait(std::chrono::seconds(30)), 0);
}

TEST(NatLab, PublicHostIsSeenUnderItsOwnAddress) {
  Lab lab;
  auto& host = lab.lab.AddPublicHost(true);
  EXPECT_EQ(SeenFrom(lab.lab, *host.ns, SOCK_DGRAM, NatLab::kStunPrimary), host.ip);
}

TEST(NatLab, StunServerBindsBothAddressesAndPorts) {
  Lab lab;
  lab.lab.StartStunServer();
  for (const char* ip : {NatLab::kStunPrimary, NatLab::kStunSecondary})
    EXPECT_TRUE(NatLab::WaitListening(lab.lab.inet(), "udp", ip, NatLab::kStunAltPort, std::chrono::seconds(1)));
}

TEST(NatLab, ARouterDuplicatesWhatItForwards) {
  Lab lab;
  auto& nat = lab.lab.AddNat(NatProfile::FullCone);
  lab.lab.Impair(*nat.router, 0, 100);
  int ready[2];
  ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
  // inet counts the copies of one datagram: two arrive (20 s only as a failure guard).
  auto& counter = lab.lab.inet().Start([&] {
    ::close(ready[0]);
    const int fd = Listener(SOCK_DGRAM, 4001);
    (void)!::write(ready[1], "r", 1);
    char buf[8];
    for (int copies = 0; copies < 2; ++copies) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 20000) != 1 || ::recv(fd, buf, sizeof buf, 0) != 1) return 1;
    }
    return 0;
  });
  ::close(ready[1]);
  char c;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ::close(ready[0]);
  nat.hosts[0].ns->Run([] {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const sockaddr_in a = vxl::testing::LabAddress(NatLab::kStunPrimary, 4001);
    return ::sendto(fd, "x", 1, 0, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 1 ? 0 : 1;
  });
  EXPECT_EQ(counter.Wait(std::chrono::seconds(30)), 0);
}

}  // namespace
