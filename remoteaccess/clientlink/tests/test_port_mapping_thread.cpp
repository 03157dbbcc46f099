// The port-mapping thread's pass against a scripted core: what it maps, checks and announces,
// and where it stops.
#include <gtest/gtest.h>

#include <vector>

#include "zrx/MessagesProxy.h"
#include "zrx/PortMappingThread.h"

namespace {

class FakeCore : public ZRX_Upnp_Core {
 public:
  FakeCore() {
    local.peer_id = u"me";
    local.appid = u"app";
    local.local_ip = u"192.168.1.10";
    local.service_port = 5000;
    ZRX_Peer_Info other;
    other.peer_id = u"other";
    groups_.updatePeerInfo(u"g1", other);
    groups_.updatePeerInfo(u"g2", other);
  }

  // State seen at each of the pass's checks, in order; 4 after the list ends.
  std::vector<int32_t> states;
  int mapRc = 0;
  int checkRc = 0;
  int updateRc = 0;
  int32_t updateResult = 0;
  uint32_t lease = 0;                 // what the router gives each mapping
  std::vector<uint16_t> ports{5001};  // the external port of each mapping, the last one after
  int maps = 0;

  ZRX_Connection_Info local;
  std::vector<bool> runningFlags;
  int ended = 0;
  int checks = 0;
  int updates = 0;
  int setLocal = 0;
  std::vector<int> pauses;
  ZRX_Connection_Info stored;
  std::u16string checkedNatIp;

  int32_t state() const override {
    const size_t i = reads_++;
    return i < states.size() ? states[i] : 4;
  }
  void setUpnpRunning(bool r) override { runningFlags.push_back(r); }
  void upnpThreadEnded() override { ++ended; }
  ZRX_Stub_Config config() const override {
    ZRX_Stub_Config c;
    c.stun_domain = u"10.250.0.1";
    c.stun_port = 3478;
    return c;
  }
  ZRX_Connection_Info getLocalInfo() override { return local; }
  void setLocalInfo(const ZRX_Connection_Info& r) override {
    ++setLocal;
    stored = r;
  }
  ZRX_Group_List& groups() override { return groups_; }
  int addMapping(std::string* ext, const std::string& ip, uint16_t port, const std::string& description,
                 uint16_t* ext_port, uint32_t* granted) override {
    EXPECT_EQ(ip, "192.168.1.10");
    EXPECT_EQ(port, local.service_port);
    EXPECT_EQ(description, "XAL_NATT_192.168.1.10:" + std::to_string(local.service_port));
    ++maps;
    if (mapRc != 0) return mapRc;
    *ext = "11.200.1.2";
    *ext_port = maps <= static_cast<int>(ports.size()) ? ports[maps - 1] : ports.back();
    *granted = lease;
    return 0;
  }
  int checkFW(ZRX_Peer_Info& own, const std::u16string& host, uint16_t port) override {
    ++checks;
    EXPECT_EQ(host, u"10.250.0.1");
    EXPECT_EQ(port, 3478);
    checkedNatIp = own.nat_ip;
    own.is_fw = 0;
    return checkRc;
  }
  int updatePeerInfo(const ZRX_Peer_Info&, ZRX_PR_Proxy_S::Response& out) override {
    ++updates;
    if (updateRc < 0) return updateRc;
    auto res = std::make_unique<ZRX_Message_KVR_PROXY_Update_Info_Res>();
    res->result = static_cast<uint32_t>(updateResult);
    out = std::move(res);
    return 0;
  }
  void pause(int ms) override { pauses.push_back(ms); }
  int deleteMapping(uint16_t ext_port, const std::string& description) override {
    deleted.emplace_back(ext_port, description);
    return 0;
  }
  ZRX_Upnp_Mapping& lastMapping() override { return last; }
  std::vector<std::pair<uint16_t, std::string>> deleted;
  ZRX_Upnp_Mapping last;

  bool GroupHoldsMapping(const std::u16string& group) const {
    ZRX_Peer_Info p;
    // The thread works on a copy of the local record, which keeps no app id.
    return groups_.getPeerInfo(group, u"me", u"", p) == 0 && p.nat_port == 5001 && p.nat_ip == u"11.200.1.2";
  }

 private:
  mutable size_t reads_ = 0;
  ZRX_Group_List groups_;
};

void ExpectEndedOnce(const FakeCore& core) {
  EXPECT_EQ(core.runningFlags, (std::vector<bool>{true, false}));
  EXPECT_EQ(core.ended, 1);
}

TEST(PortMappingThread, MapsChecksAndAnnounces) {
  FakeCore core;
  zrx_upnp_proc(core);
  EXPECT_EQ(core.checkedNatIp, u"11.200.1.2");
  EXPECT_EQ(core.updates, 1);
  ASSERT_EQ(core.setLocal, 1);
  EXPECT_EQ(core.stored.nat_port, 5001);
  EXPECT_EQ(core.stored.is_fw, 0);
  EXPECT_TRUE(core.GroupHoldsMapping(u"g1"));
  EXPECT_TRUE(core.GroupHoldsMapping(u"g2"));
  EXPECT_TRUE(core.pauses.empty());
  ExpectEndedOnce(core);
}

// A mapping with a lease is made again halfway through each lease while the core runs; the
// record is announced again only when the router moved it.
TEST(PortMappingThread, AMappingWithALeaseIsRenewedWhileTheCoreRuns) {
  FakeCore core;
  core.lease = 600;
  core.ports = {5001, 5001, 5002};
  // The pass checks twice, each renewal once, an announcement once more.
  core.states = {4, 4, 4, 4, 4, 5};
  zrx_upnp_proc(core);
  EXPECT_EQ(core.maps, 3);
  EXPECT_EQ(core.pauses, (std::vector<int>{300000, 300000, 300000}));
  EXPECT_EQ(core.checks, 1);
  EXPECT_EQ(core.updates, 2) << "announced after the pass and after the move";
  EXPECT_EQ(core.stored.nat_port, 5002);
  ExpectEndedOnce(core);
}

TEST(PortMappingThread, AFailedMappingPausesChecksAndAnnouncesNothing) {
  FakeCore core;
  core.mapRc = -1;
  zrx_upnp_proc(core);
  EXPECT_EQ(core.pauses, std::vector<int>{1000});
  EXPECT_EQ(core.checks, 1);
  EXPECT_EQ(core.updates, 0);
  EXPECT_EQ(core.setLocal, 0);
  ExpectEndedOnce(core);
}

TEST(PortMappingThread, AStoppedCoreEndsThePassAtEachCheck) {
  struct Case {
    std::vector<int32_t> states;
    int checks;
  };
  for (const Case& c : {Case{{5}, 0}, Case{{4, 5}, 1}}) {
    FakeCore core;
    core.states = c.states;
    zrx_upnp_proc(core);
    EXPECT_EQ(core.checks, c.checks);
    EXPECT_EQ(core.updates, 0);
    EXPECT_EQ(core.setLocal, 0);
    ExpectEndedOnce(core);
  }
}

TEST(PortMappingThread, ARefusedUpdateChangesNoRecord) {
  struct Case {
    int rc;
    int32_t result;
  };
  for (const Case& c : {Case{-6, 0}, Case{0, -64}}) {
    FakeCore core;
    core.updateRc = c.rc;
    core.updateResult = c.result;
    zrx_upnp_proc(core);
    EXPECT_EQ(core.updates, 1);
    EXPECT_EQ(core.setLocal, 0);
    EXPECT_FALSE(core.GroupHoldsMapping(u"g1"));
    ExpectEndedOnce(core);
  }
}

TEST(PortMappingThread, AFailedCheckStillAnnouncesTheMapping) {
  FakeCore core;
  core.checkRc = -11;
  zrx_upnp_proc(core);
  EXPECT_EQ(core.setLocal, 1);
  ExpectEndedOnce(core);
}

// After a log-in again the service port moved (the old one was taken meanwhile): the next pass
// maps the new port and removes the mapping of the old one, which forwards to nothing. A pass
// that maps the same port again, or a renewal, removes nothing.
TEST(PortMappingThread, TheMappingOfAPortNoLongerUsedIsRemoved) {
  FakeCore core;
  core.ports = {5001, 5001, 5002};
  zrx_upnp_proc(core);
  zrx_upnp_proc(core);  // the same port: nothing to remove
  EXPECT_TRUE(core.deleted.empty());
  core.local.service_port = 5001;
  zrx_upnp_proc(core);
  ASSERT_EQ(core.deleted.size(), 1u);
  EXPECT_EQ(core.deleted[0].first, 5001);
  EXPECT_EQ(core.deleted[0].second, "XAL_NATT_192.168.1.10:5000");
  EXPECT_EQ(core.last.ext_port, 5002);
  EXPECT_EQ(core.last.description, "XAL_NATT_192.168.1.10:5001");
}

}  // namespace
