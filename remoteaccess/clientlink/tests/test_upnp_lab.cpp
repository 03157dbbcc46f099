// Port mapping in the NAT lab: miniupnpd on the NAT router, the mapping made from one LAN host
// and seen by upnpc on another, reused on a second run, tested by the check server, removed.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>

#include "vxl/testing/natlab.h"
#include "zrx/Crypto.h"
#include "zrx/MessagesProxy.h"
#include "zrx/PortMapping.h"
#include "zrx/PortMappingThread.h"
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
  uint32_t granted = 0xFFFFFFFF;
};

// addUpnpPortMapping run in a host.
Mapping MapFrom(const Netns& host, const std::string& localIp, uint16_t servicePort = kServicePort) {
  Mapping result;
  const auto run = [&] {
    Mapping m;
    std::string ext;
    m.rc =
        addUpnpPortMapping(&ext, localIp, servicePort, zrx_upnp_description(localIp, servicePort), &m.port, &m.granted);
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

// The lease that "upnpc -l" lists for the mapping of a description; -1 when it lists none.
long ListedLease(const Netns& host, const std::string& description) {
  const std::string listed = UpnpcList(host);
  const size_t at = listed.find("'" + description + "'");
  if (at == std::string::npos) return -1;
  const size_t end = listed.find('\n', at);
  const std::string line = listed.substr(at, end == std::string::npos ? std::string::npos : end - at);
  return std::strtol(line.substr(line.find_last_of(' ') + 1).c_str(), nullptr, 10);
}

// The mapping lasts while the client runs: it is asked for without expiry, and a mapping an
// earlier run left with a lease running out is renewed when found again by its description.
TEST(UpnpLab, AMappingHasNoExpiryAndOneFoundAgainIsRenewed) {
  Lab lab;
  LabNat& nat = lab.lab.AddNat(NatProfile::PortRestricted, 2);
  lab.lab.StartUpnpGateway(nat);
  const std::string ip = nat.hosts[0].ip;
  const std::string description = zrx_upnp_description(ip, kServicePort);
  std::string out;
  ASSERT_EQ(nat.hosts[0].ns->Exec({"upnpc", "-e", description, "-a", ip, "5000", "5000", "TCP", "30"}, &out), 0) << out;
  const long before = ListedLease(*nat.hosts[1].ns, description);
  ASSERT_GT(before, 0);
  ASSERT_LE(before, 30);

  const Mapping m = MapFrom(*nat.hosts[0].ns, ip);
  ASSERT_EQ(m.rc, 0);
  EXPECT_EQ(m.port, kServicePort) << "the mapping found again";
  // Asked for without expiry: the router keeps it so, or (IGDv2) gives its longest lease.
  const long after = ListedLease(*nat.hosts[1].ns, description);
  EXPECT_TRUE(after == 0 || after > 86400) << UpnpcList(*nat.hosts[1].ns);
  EXPECT_NEAR(static_cast<double>(m.granted), static_cast<double>(after), 60) << "the lease reported is the router's";
}

// The port-mapping thread against the router, with the core's parts it needs; each mapping
// asks for a short lease, as a router that gives one would.
class LabCore : public ZRX_Upnp_Core {
 public:
  static constexpr uint32_t kLease = 10;
  explicit LabCore(const std::string& ip) {
    local_.peer_id = u"peer-1";
    local_.local_ip = zrx_from_ansi(ip);
    local_.service_port = kServicePort;
  }
  int32_t state() const override { return stopped_ ? 5 : 4; }
  void setUpnpRunning(bool) override {}
  void upnpThreadEnded() override {}
  ZRX_Stub_Config config() const override { return ZRX_Stub_Config(); }
  ZRX_Connection_Info getLocalInfo() override { return local_; }
  void setLocalInfo(const ZRX_Connection_Info& r) override { local_ = r; }
  ZRX_Group_List& groups() override { return groups_; }
  int addMapping(std::string* ext, const std::string& ip, uint16_t port, const std::string& description,
                 uint16_t* ext_port, uint32_t* granted) override {
    const int rc = addUpnpPortMapping(ext, ip, port, description, ext_port, granted, kLease);
    std::lock_guard<std::mutex> g(lock_);
    if (rc == 0) granted_.push_back(*granted);
    changed_.notify_all();
    return rc;
  }
  int deleteMapping(uint16_t ext_port, const std::string& description) override {
    return deleteUpnpPortMapping(ext_port, description);
  }
  ZRX_Upnp_Mapping& lastMapping() override { return last_; }
  int checkFW(ZRX_Peer_Info&, const std::u16string&, uint16_t) override { return 0; }
  int updatePeerInfo(const ZRX_Peer_Info&, ZRX_PR_Proxy_S::Response& out) override {
    out = std::make_unique<ZRX_Message_KVR_PROXY_Update_Info_Res>();
    return 0;
  }
  void pause(int ms) override {
    std::unique_lock<std::mutex> g(lock_);
    changed_.wait_for(g, std::chrono::milliseconds(ms), [&] { return stopped_.load(); });
  }
  // The leases of the mappings made, once there are n of them (fewer after 60 s).
  std::vector<uint32_t> AwaitMappings(size_t n) {
    std::unique_lock<std::mutex> g(lock_);
    changed_.wait_for(g, std::chrono::seconds(60), [&] { return granted_.size() >= n; });
    return granted_;
  }
  void Stop() {
    std::lock_guard<std::mutex> g(lock_);
    stopped_ = true;
    changed_.notify_all();
  }

 private:
  ZRX_Connection_Info local_;
  ZRX_Group_List groups_;
  ZRX_Upnp_Mapping last_;
  std::mutex lock_;
  std::condition_variable changed_;
  std::atomic<bool> stopped_{false};
  std::vector<uint32_t> granted_;
};

// A router that gives the mapping a lease gets it renewed before the lease runs out, for as
// long as the core runs: the renewal finds the mapping still there and the lease full again.
TEST(UpnpLab, TheThreadRenewsAMappingBeforeItsLeaseRunsOut) {
  Lab lab;
  LabNat& nat = lab.lab.AddNat(NatProfile::PortRestricted);
  lab.lab.StartUpnpGateway(nat);
  const std::string ip = nat.hosts[0].ip;
  const int rc = nat.hosts[0].ns->Run(
      [&] {
        LabCore core(ip);
        std::thread thread([&] { zrx_upnp_proc(core); });
        const std::vector<uint32_t> leases = core.AwaitMappings(2);
        core.Stop();
        thread.join();
        if (leases.size() < 2) return 1;  // never renewed
        if (leases[0] == 0 || leases[0] > LabCore::kLease) return 2;
        // Renewed halfway through: the lease is full again (read back within a second or two).
        return leases[1] + 2 >= LabCore::kLease ? 0 : 3;
      },
      std::chrono::seconds(90));
  EXPECT_EQ(rc, 0);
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
