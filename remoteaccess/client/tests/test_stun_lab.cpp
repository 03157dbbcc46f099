// NAT-type detection in the NAT lab: a host behind each kind of NAT and on public addresses,
// against Debian's stund, with stund's own client as the second opinion.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "vxl/testing/natlab.h"
#include "zrx/StunMessage.h"
#include "zrx/StunProxy.h"
#include "zrx/Text.h"

namespace {

using vxl::testing::LabHost;
using vxl::testing::NatLab;
using vxl::testing::NatProfile;
using vxl::testing::Netns;

uint32_t Ipv4(const std::string& text) {
  in_addr a{};
  inet_pton(AF_INET, text.c_str(), &a);
  return ntohl(a.s_addr);
}

// A lab and its folder, both gone when the test ends.
struct Lab {
  vxl::testing::TempNatLab lab{"zrx-stunlab"};
};

const ZRX_StunAddress4 kServer{NatLab::kStunPort, Ipv4(NatLab::kStunPrimary)};

// The detection's type, run inside the host's namespace.
int DetectIn(const Netns& host) {
  return host.Run([] {
    ZRX_StunAddress4 source;
    return ZRX_StunProxy::instance().stunNatType(kServer, &source);
  });
}

// stund's client: the line that names the NAT.
std::string StunClientSays(const Netns& host) {
  std::string out;
  host.Exec({"stun", NatLab::kStunPrimary}, &out);
  return out;
}

struct ProfileCase {
  const char* name;
  NatProfile profile;
  bool isPublic;
  bool filtered;
  int type;
  const char* stunClient;  // what stund's client prints for it
};

// Each kind as stund's own client names it: a full cone is told from an address-restricted NAT
// (and an open public address from a filtered one) by the answer from the server's other address.
const ProfileCase kProfiles[] = {
    {"PortRestricted", NatProfile::PortRestricted, false, false, ZRX_NAT_PORT_RESTRICTED, "Port Dependent Filter"},
    {"Symmetric", NatProfile::Symmetric, false, false, ZRX_NAT_SYMMETRIC, "Dependent Mapping"},
    {"AddressRestricted", NatProfile::AddressRestricted, false, false, ZRX_NAT_ADDRESS_RESTRICTED,
     "Address Dependent Filter"},
    {"FullCone", NatProfile::FullCone, false, false, ZRX_NAT_FULL_CONE, "Independent Filter"},
    {"UdpBlocked", NatProfile::UdpBlocked, false, false, ZRX_NAT_BLOCKED, "Blocked"},
    {"PublicOpen", NatProfile::PortRestricted, true, false, ZRX_NAT_OPEN, "Open"},
    {"PublicFiltered", NatProfile::PortRestricted, true, true, ZRX_NAT_FIREWALL, "Firewall"},
};

class StunLab : public ::testing::TestWithParam<ProfileCase> {};

TEST_P(StunLab, DetectionAndStundsClientAgreeWithTheTable) {
  const ProfileCase& c = GetParam();
  Lab lab;
  const LabHost host = c.isPublic ? lab.lab.AddPublicHost(c.filtered) : lab.lab.AddNat(c.profile).hosts.front();
  lab.lab.StartStunServer();
  EXPECT_EQ(DetectIn(*host.ns), c.type);
  const std::string said = StunClientSays(*host.ns);
  EXPECT_NE(said.find(c.stunClient), std::string::npos) << said;
}

INSTANTIATE_TEST_SUITE_P(Profiles, StunLab, ::testing::ValuesIn(kProfiles),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(StunLabOpen, StunOpenGivesTheRoutersWanAddressAndPort) {
  Lab lab;
  const auto& nat = lab.lab.AddNat(NatProfile::PortRestricted);
  lab.lab.StartStunServer();
  const std::string wan = nat.wanIp;
  const int rc = nat.hosts.front().ns->Run([&] {
    int sock = -1;
    ZRX_StunAddress4 mapped;
    if (ZRX_StunProxy::instance().stun_open(u"", kServer, &sock, &mapped) != 0) return 1;
    sockaddr_in local{};
    socklen_t len = sizeof local;
    ::getsockname(sock, reinterpret_cast<sockaddr*>(&local), &len);
    ::close(sock);
    if (mapped.addr != Ipv4(wan)) return 2;
    // The NAT keeps the inner port when it is free, as it is here.
    return mapped.port == ntohs(local.sin_port) ? 0 : 3;
  });
  EXPECT_EQ(rc, 0);
}

TEST(StunLabDetect, DetectFillsTheRecordBehindANat) {
  Lab lab;
  const auto& nat = lab.lab.AddNat(NatProfile::Symmetric);
  lab.lab.StartStunServer();
  const int rc = nat.hosts.front().ns->Run([] {
    ZRX_Peer_Info peer;
    if (ZRX_StunProxy::instance().detect_nat_type(peer, u"10.250.0.1", 3478) != 0) return 1;
    return peer.nat_type == ZRX_NAT_SYMMETRIC && peer.mapped_port != 0 ? 0 : 2;
  });
  EXPECT_EQ(rc, 0);
}

TEST(StunLabDetect, UnresolvableNameFailsWithoutANetwork) {
  Lab lab;
  const auto& host = lab.lab.AddPublicHost(false);
  const int rc = host.ns->Run([] {
    ZRX_Peer_Info peer;
    peer.nat_type = 6;
    const int r = ZRX_StunProxy::instance().detect_nat_type(peer, u"stun.vesk.", 3478);
    return r == -1 && peer.nat_type == 6 ? 0 : 1;
  });
  EXPECT_EQ(rc, 0);
}

}  // namespace
