// The client core against the proxy service and the test presence server (a child process):
// log-in and stop, the operations' checks, re-login with its back-off and the application's
// refusal, network changes, and no thread left behind.
#include <gtest/gtest.h>

#include "CoreTestSupport.h"
#include "zrx/TransportManager.h"

namespace {

using namespace zrxcoretest;

struct Seen {
  std::mutex lock;
  std::vector<int> pauses;
  std::vector<std::pair<int, int>> ranges;
};

class Core : public ::testing::Test {
 protected:
  void SetUp() override { core().setSeams(seams()); }
  // No network check, no router, waits that return at once on the test's clock.
  ZRX_Core_Seams seams() {
    ZRX_Core_Seams seams;
    seams.check_network = [](ZRX_PR_Proxy_S&, const ZRX_Stub_Config&, ZRX_Peer_Info& own) {
      own.is_fw = 1;
      return 0;
    };
    seams.add_mapping = [](std::string*, const std::string&, uint16_t, const std::string&, uint16_t*) { return -1; };
    seams.check_fw = [](ZRX_PR_Proxy_S&, ZRX_Peer_Info&, const std::u16string&, uint16_t) { return -1; };
    seams.pause = [this](int s) {
      std::lock_guard<std::mutex> g(seen_.lock);
      seen_.pauses.push_back(s);
    };
    seams.now = [this] { return now_.load(); };
    seams.random = [this](int lo, int hi) {
      std::lock_guard<std::mutex> g(seen_.lock);
      seen_.ranges.emplace_back(lo, hi);
      return lo;
    };
    return seams;
  }
  void TearDown() override {
    core().terminate();
    EXPECT_EQ(core().state(), ZRX_KVR_Stub_Main::IDLE);
  }
  static ZRX_KVR_Stub_Main& core() { return ZRX_KVR_Stub_Main::instance(); }
  int login(ProxyHost& host) {
    return core().init(core_config(folder_.dir(), host.presence_port, host.proxy_port), &recorder_);
  }

  TempFolder folder_;
  Recorder recorder_;
  Seen seen_;
  std::atomic<int64_t> now_{1000};
};

TEST_F(Core, LogsInAnswersAndLeavesNoThreadBehind) {
  ProxyHost host(folder_.dir(), 1, "127.0.0.1");
  ASSERT_NE(host.proxy_port, 0);
  const int before = thread_count();
  ASSERT_EQ(login(host), 0);
  EXPECT_EQ(core().state(), ZRX_KVR_Stub_Main::RUNNING);
  EXPECT_EQ(login(host), -99);  // a second init while running

  std::deque<ZRX_Peer_Info> peers;
  ASSERT_EQ(core().getGroupPeerList(kGroup, peers), 0);
  ASSERT_EQ(peers.size(), 1u);
  EXPECT_EQ(peers[0].peer_id, kPeerA);
  EXPECT_EQ(core().getGroupPeerList(u"unknown-group", peers), -112);

  // The own peer id answers from the transport manager's record, with the ids asked for.
  ZRX_Peer_Info own;
  ASSERT_EQ(core().getPeerInfo(kPeerA, own, kGroup, u"other.app"), 0);
  EXPECT_EQ(own.appid, u"other.app");
  EXPECT_EQ(own.group_id, kGroup);
  EXPECT_EQ(own.local_ip, u"127.0.0.1");  // the interface towards the presence server

  int32_t id = 0, type = 0;
  EXPECT_EQ(core().connect(kPeerA, kGroup, u"app.core.test", &id, &type), -2);
  EXPECT_EQ(core().connect(u"", kGroup, u"app.core.test", &id, &type), -2);
  EXPECT_EQ(core().connect(kPeerB, kGroup, u"app.core.test", &id, &type), -8);
  EXPECT_EQ(core().connect(kPeerB, u"nogroup", u"app.core.test", &id, &type), -112);
  EXPECT_EQ(core().sendSMS(kPeerA, u"hi", kGroup), -2);
  EXPECT_EQ(core().sendSMS(kPeerB, u"hi", kGroup), -1);
  EXPECT_EQ(core().removeGroup(kGroup), -114);  // the initial group cannot be left

  ZRX_Group_Auth second(kGroup2, 2, u"t", u"s", u"e", u"", kGroup2);
  ASSERT_EQ(core().addGroup(second), 0);
  ASSERT_EQ(core().getGroupPeerList(kGroup2, peers = {}), 0);
  EXPECT_EQ(peers.size(), 1u);
  EXPECT_EQ(core().removeGroup(kGroup2), 0);
  EXPECT_EQ(core().getGroupPeerList(kGroup2, peers), -112);

  std::vector<ZRX_Conn_Info> conns;
  int count = -1;
  EXPECT_EQ(core().getConnList(conns, count), 0);
  EXPECT_EQ(count, 0);

  core().terminate();
  EXPECT_EQ(core().state(), ZRX_KVR_Stub_Main::IDLE);
  EXPECT_EQ(core().getGroupPeerList(kGroup, peers), -99);
  EXPECT_EQ(core().addGroup(second), -99);
  EXPECT_EQ(thread_count(), before);
}

TEST_F(Core, ADroppedSessionLogsInAgainAndRejoinsEveryGroup) {
  ProxyHost host(folder_.dir(), 1, "127.0.0.1");
  ASSERT_EQ(login(host), 0);
  ASSERT_EQ(core().addGroup(ZRX_Group_Auth(kGroup2, 2, u"t", u"s", u"e", u"", kGroup2)), 0);

  host.command("closeall");
  recorder_.waitFor("conn-up");
  // Told once per set of credentials; the first attempt within a minute waits 0 to 4 s.
  EXPECT_EQ(recorder_.count("disconn 0"), 2u);
  {
    std::lock_guard<std::mutex> g(seen_.lock);
    ASSERT_FALSE(seen_.ranges.empty());
    EXPECT_EQ(seen_.ranges[0], std::make_pair(0, 4));
    ASSERT_FALSE(seen_.pauses.empty());
    EXPECT_EQ(seen_.pauses[0], 3);
  }
  EXPECT_EQ(core().state(), ZRX_KVR_Stub_Main::RUNNING);
  std::deque<ZRX_Peer_Info> peers;
  EXPECT_EQ(core().getGroupPeerList(kGroup2, peers), 0);  // joined again
}

TEST_F(Core, AnApplicationThatDeclinesStopsTheRetries) {
  ProxyHost host(folder_.dir(), 1, "127.0.0.1");
  ASSERT_EQ(login(host), 0);
  recorder_.decline = 1;
  host.command("closeall");
  recorder_.waitFor("disconn");
  core().terminate();  // waits for the re-login thread to end
  EXPECT_EQ(recorder_.count("conn-up"), 0u);
  EXPECT_EQ(recorder_.count("disconn"), 1u);
  EXPECT_EQ(core().init(core_config(folder_.dir(), host.presence_port, host.proxy_port), &recorder_), 0);
}

TEST_F(Core, AfterAMinuteTheBackOffIsLong) {
  ProxyHost host(folder_.dir(), 1, "127.0.0.1");
  // The clock moves past a minute during the first pause of the re-login thread.
  ZRX_Core_Seams s = seams();
  s.pause = [this](int seconds) { now_ += seconds > 0 ? 61 : 0; };
  core().setSeams(s);
  ASSERT_EQ(login(host), 0);
  host.command("closeall");
  recorder_.waitFor("conn-up");
  std::lock_guard<std::mutex> g(seen_.lock);
  ASSERT_FALSE(seen_.ranges.empty());
  EXPECT_EQ(seen_.ranges[0], std::make_pair(60, 299));
}

TEST_F(Core, ANetworkChangeKeepsOrDropsTheLink) {
  ProxyHost host(folder_.dir(), 1, "127.0.0.1");
  ASSERT_EQ(login(host), 0);
  // 1 to 2: the link stays, the own record carries the new type.
  host.command("netchange 2");
  // The application hears of a change before the core updates its records; a second
  // notice on the same receive thread comes after the first one's work is done.
  host.command("netchange 2");
  recorder_.waitFor("net 2", 2);
  ZRX_Connection_Info local;
  ZRX_Transport_Manager::instance().getLocalInfo(local);
  EXPECT_EQ(local.network_type, 2);
  EXPECT_EQ(ZRX_PR_Proxy_S::instance().getOwnPeerInfo().network_type, 2);
  EXPECT_EQ(recorder_.count("disconn"), 0u);
  // 2 to 0: the link is dropped and the core logs in again.
  host.command("netchange 0");
  recorder_.waitFor("conn-up");
  EXPECT_EQ(recorder_.count("net 0"), 1u);
  EXPECT_GE(recorder_.count("disconn"), 1u);
}

TEST_F(Core, APeerOnlyTheServiceKnowsIsAnsweredThroughIt) {
  ProxyHost host(folder_.dir(), 1, "127.0.0.1");
  ASSERT_EQ(login(host), 0);
  const std::string presence = std::to_string(host.presence_port);
  // B logs in on another PC after the core's synchronisation ...
  ProxyHost pc_b(folder_.dir(), 1, "-");
  Child b({ZRX_LINK_CLIENT_PATH, std::to_string(pc_b.proxy_port), "app.core.test", zrx_to_ansi(kPeerB),
           zrx_to_ansi(kGroup), "127.0.0.1", presence});
  ASSERT_EQ(b.expect("START"), "START 0");
  // ... and a second application of this PC makes the service fetch the group's members again.
  Child other({ZRX_LINK_CLIENT_PATH, std::to_string(host.proxy_port), "other.app", zrx_to_ansi(kPeerA),
               zrx_to_ansi(kGroup), "127.0.0.1", presence});
  ASSERT_EQ(other.expect("START"), "START 0");
  std::deque<ZRX_Peer_Info> peers;
  ASSERT_EQ(core().getGroupPeerList(kGroup, peers), 0);
  for (const auto& p : peers) ASSERT_NE(p.peer_id, kPeerB);
  // The service's answer fills the record and counts as success.
  ZRX_Peer_Info info;
  ASSERT_EQ(core().getPeerInfo(kPeerB, info, kGroup, u"app.core.test"), 0);
  EXPECT_EQ(info.peer_id, kPeerB);
  EXPECT_EQ(info.appid, u"app.core.test");
  EXPECT_EQ(core().getPeerInfo(kPeerB, info, kGroup, u"no.such.app"), -4);
}

TEST(CoreVersions, DottedComparison) {
  struct Case {
    const char16_t* a;
    const char16_t* b;
    int sign;
  } cases[] = {
      {u"0.1.9.9", u"0.2.0.0", -1}, {u"", u"0.2.0.0", -1}, {u"0.2.0.0", u"0.2.0.0", 0},
      {u"0.2.2.2", u"0.2.0.0", 1},  {u"", u"", 0},         {u"1.0", u"0.2.0.0", -1},
      {u"0.10.0.0", u"0.2.0.0", 1},
  };
  for (const auto& c : cases) {
    const int r = ZRX_KVR_Stub_Main::compareVersion(c.a, c.b);
    EXPECT_EQ((r > 0) - (r < 0), c.sign) << zrx_to_ansi(c.a) << " vs " << zrx_to_ansi(c.b);
  }
}

}  // namespace
