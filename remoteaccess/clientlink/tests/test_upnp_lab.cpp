// Port mapping in the NAT lab: miniupnpd on the NAT router, the mapping made from one LAN host
// and seen by upnpc on another, reused on a second run, tested by the check server, removed.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "vxl/testing/natlab.h"
#include "zrx/Crypto.h"
#include "zrx/PortMapping.h"
#include "zrx/ProxyClient.h"
#include "zrx/Text.h"
#include "zrxtest/CheckServer.h"

namespace {

using vxl::testing::LabNat;
using vxl::testing::NatLab;
using vxl::testing::NatProfile;
using vxl::testing::Netns;

constexpr uint16_t kServicePort = 5000;

struct Lab {
  Lab() {
    ZRX_Key_Settings key{};
    for (int i = 0; i < 16; ++i) key.key[i] = key.iv[i] = static_cast<uint8_t>(i * 3 + 11);
    ZRX_Crypto::configure(key);
  }
  vxl::testing::TempNatLab lab{"zrx-upnplab"};
};

struct Mapping {
  int rc = -100;
  char ext[40] = {};
  uint16_t port = 0;
};

// addUpnpPortMapping run in a host.
Mapping MapFrom(const Netns& host, const std::string& localIp, uint16_t servicePort = kServicePort) {
  Mapping result;
  const auto run = [&] {
    Mapping m;
    std::string ext;
    m.rc = addUpnpPortMapping(&ext, localIp, servicePort, zrx_upnp_description(localIp, servicePort), &m.port);
    std::snprintf(m.ext, sizeof m.ext, "%s", ext.c_str());
    return m;
  };
  if (!vxl::testing::RunForRecord<Mapping>(host, run, &result)) result.rc = -100;
  return result;
}

std::string UpnpcList(const Netns& host) {
  std::string out;
  host.Exec({"upnpc", "-l"}, &out);
  return out;
}

TEST(UpnpLab, AMappingIsSeenByAnotherHostReusedAndRemoved) {
  Lab lab;
  LabNat& nat = lab.lab.AddNat(NatProfile::PortRestricted, 2);
  lab.lab.StartUpnpGateway(nat);
  const std::string ip = nat.hosts[0].ip;
  const std::string description = zrx_upnp_description(ip, kServicePort);
  EXPECT_EQ(description, "XAL_NATT_" + ip + ":5000");

  const Mapping first = MapFrom(*nat.hosts[0].ns, ip);
  ASSERT_EQ(first.rc, 0);
  EXPECT_EQ(first.ext, nat.wanIp);
  EXPECT_EQ(first.port, kServicePort);
  const std::string listed = UpnpcList(*nat.hosts[1].ns);
  EXPECT_NE(listed.find(description), std::string::npos) << listed;

  const Mapping again = MapFrom(*nat.hosts[0].ns, ip);
  EXPECT_EQ(again.rc, 0);
  EXPECT_EQ(again.port, first.port);

  // Another description cannot remove it; its own can.
  const int wrong = nat.hosts[0].ns->Run([&] { return -deleteUpnpPortMapping(first.port, "XAL_NATT_other:1"); });
  EXPECT_EQ(wrong, 1);
  const int removed = nat.hosts[0].ns->Run([&] { return -deleteUpnpPortMapping(first.port, description); });
  EXPECT_EQ(removed, 0);
  EXPECT_EQ(UpnpcList(*nat.hosts[1].ns).find(description), std::string::npos);
}

TEST(UpnpLab, APortHeldByAnotherDescriptionMovesUp) {
  Lab lab;
  LabNat& nat = lab.lab.AddNat(NatProfile::PortRestricted, 2);
  lab.lab.StartUpnpGateway(nat);
  std::string out;
  ASSERT_EQ(nat.hosts[1].ns->Exec({"upnpc", "-e", "someone else", "-a", nat.hosts[1].ip, "5000", "5000", "TCP"}, &out),
            0)
      << out;
  const Mapping m = MapFrom(*nat.hosts[0].ns, nat.hosts[0].ip);
  EXPECT_EQ(m.rc, 0);
  EXPECT_EQ(m.port, kServicePort + 1);
}

TEST(UpnpLab, NoGatewayIsAFailure) {
  Lab lab;
  LabNat& nat = lab.lab.AddNat(NatProfile::PortRestricted);
  const Mapping m = MapFrom(*nat.hosts[0].ns, nat.hosts[0].ip);
  EXPECT_EQ(m.rc, -1);
  EXPECT_STREQ(m.ext, "");
}

TEST(UpnpLab, TheCheckServerReachesTheMappedPort) {
  Lab lab;
  LabNat& nat = lab.lab.AddNat(NatProfile::PortRestricted);
  lab.lab.StartUpnpGateway(nat);
  zrxtest::CheckServerScript script;
  script.ip = NatLab::kStunPrimary;
  ASSERT_TRUE(zrxtest::StartCheckServer(lab.lab.inet(), script));

  const std::string ip = nat.hosts[0].ip;
  const int rc = nat.hosts[0].ns->Run([&] {
    if (vxl::testing::ListenTcpOnEveryAddress(kServicePort) < 0) return 9;
    ZRX_Peer_Info own;
    own.peer_id = u"peer-1";
    own.local_ip = zrx_from_ansi(ip);
    own.service_port = kServicePort;
    std::u16string tested;
    uint16_t testedPort = 0;
    // Without the mapping the service is firewalled ...
    if (ZRX_PR_Proxy_S::instance().checkFW(own, u"10.250.0.1", NatLab::kStunPort, tested, testedPort) != 0) return 1;
    if (own.is_fw != 1) return 2;
    std::string ext;
    uint16_t port = 0;
    if (addUpnpPortMapping(&ext, ip, kServicePort, zrx_upnp_description(ip, kServicePort), &port) != 0) return 3;
    // ... with it, the check server reaches it through the router.
    own.nat_ip = zrx_from_ansi(ext);
    own.nat_port = port;
    if (ZRX_PR_Proxy_S::instance().checkFW(own, u"10.250.0.1", NatLab::kStunPort, tested, testedPort) != 0) return 4;
    return own.is_fw == 0 ? 0 : 5;
  });
  EXPECT_EQ(rc, 0);
}

}  // namespace
