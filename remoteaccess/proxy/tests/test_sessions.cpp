// Presence sessions and the session manager against the test presence server, in-process.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>

#include "ProxyTestSupport.h"
#include "SessionManager.h"
#include "Wrapper.h"
#include "zrx/Text.h"
#include "zrxtest/PresenceServer.h"

namespace zrxtest {
namespace {

std::u16string w(const std::string& s) { return zrx_from_ansi(s); }

ZRX_Peer_Info record(const std::string& appid, const std::string& group) {
  ZRX_Peer_Info p;
  p.peer_id = w(kPeer);
  p.group_id = w(group);
  p.appid = w(appid);
  p.local_ip = u"127.0.0.1";
  p.service_port = 7000;
  p.version = u"1.0";
  return p;
}

ZRX_Login_Credentials creds(const std::string& appid) {
  ZRX_Login_Credentials c;
  c.appid = w(appid);
  c.token = u"t";
  return c;
}

class Closed : public ZRX_Proxy_Listener {
 public:
  void handle_closed(int reason) override {
    std::lock_guard<std::mutex> g(m_);
    ++closed_;
    reason_ = reason;
    cv_.notify_all();
  }
  void handle_notify_message(std::unique_ptr<ZRX_Message>&) override {}
  bool wait() {
    std::unique_lock<std::mutex> g(m_);
    return cv_.wait_for(g, std::chrono::seconds(20), [&] { return closed_ > 0; });
  }
  int count() {
    std::lock_guard<std::mutex> g(m_);
    return closed_;
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  int closed_ = 0;
  int reason_ = -1;
};

class Sessions : public ::testing::Test {
 protected:
  KeyFolder keys_;
};

TEST_F(Sessions, BringUpWritesAddressesAndStartsAt1001) {
  PresenceServer server;
  ZRX_PR_Proxy_P session;
  ZRX_Peer_Info peer = record("app.a", "g1");
  peer.local_ip = u"10.1.2.3";
  ASSERT_EQ(session.init(u"127.0.0.1", server.port(), peer, creds("app.a")), 0);
  EXPECT_EQ(session.status(), ZRX_PR_Proxy_P::STATUS_LOGGED_IN);
  EXPECT_EQ(peer.local_ip, u"127.0.0.1");  // the connection's own address
  EXPECT_EQ(peer.mapped_ip, u"198.51.100.7");
  EXPECT_EQ(session.sessionKey(), u"127.0.0.1:" + w(std::to_string(server.port())));
  auto got = server.received();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(static_cast<ZRX_Message_PR_Login_V2_Req&>(*got[0].message).seq, 1001u);
  EXPECT_TRUE(session.applications().has(u"g1", u"app.a"));
  session.terminate();
  EXPECT_EQ(session.status(), ZRX_PR_Proxy_P::STATUS_IDLE);
}

TEST_F(Sessions, RedirectionsAreFollowedTwice) {
  for (int redirects : {2, 3}) {
    PresenceServer s4, s3, s2, s1;
    PresenceServer* chain[] = {&s1, &s2, &s3, &s4};
    for (int i = 0; i < redirects; ++i) chain[i]->redirectTo(u"127.0.0.1", chain[i + 1]->port());
    ZRX_PR_Proxy_P session;
    ZRX_Peer_Info peer = record("app.a", "g1");
    int rc = session.init(u"127.0.0.1", s1.port(), peer, creds("app.a"));
    EXPECT_EQ(rc, redirects == 2 ? 0 : -63) << redirects;
    for (int i = 0; i < 3; ++i) EXPECT_EQ(chain[i]->countOf(3), 1u) << redirects << " server " << i;
    EXPECT_EQ(s4.countOf(3), 0u);
    if (rc == 0) {
      EXPECT_EQ(session.serverPort(), s3.port());
    }
  }
}

TEST_F(Sessions, RefusedLogIns) {
  struct Case {
    int32_t server;
    const char* peer_id;
    int expected;
    size_t sent;
  } cases[] = {
      {-64, nullptr, -64, 1},                               // unknown peer or group
      {-7, nullptr, -5, 1},                                 // any other refusal
      {0, "0b5e9a3c-1d2f-4a6b-8c7d-9e0f1a2b3c4", -4, 0},    // 35 characters: nothing sent
      {0, "0b5e9a3c-1d2f-4a6b-8c7d-9e0f1a2b3c4dd", -4, 0},  // 37 characters
  };
  for (const Case& c : cases) {
    PresenceServer server;
    server.setLoginResult(c.server);
    ZRX_PR_Proxy_P session;
    ZRX_Peer_Info peer = record("app.a", "g1");
    if (c.peer_id) peer.peer_id = w(c.peer_id);
    EXPECT_EQ(session.init(u"127.0.0.1", server.port(), peer, creds("app.a")), c.expected) << c.server;
    if (c.sent) {
      EXPECT_TRUE(server.waitForCount(3, c.sent));
    }
    EXPECT_EQ(server.countOf(3), c.sent);
  }
}

TEST_F(Sessions, LineCheckAndIsolationFollowTheClock) {
  PresenceServer server;
  std::atomic<int64_t> now{1000000};
  Closed listener;
  ZRX_PR_Proxy_P session([&] { return now.load(); });
  session.setListener(&listener);
  ZRX_Peer_Info peer = record("app.a", "g1");
  ASSERT_EQ(session.init(u"127.0.0.1", server.port(), peer, creds("app.a")), 0);
  // From here the server answers nothing: the log-in's answer is the last frame that arrives.
  server.setSilent(true);
  now += 61;  // a minute without sending: one line check, which waits for no answer
  ASSERT_TRUE(server.waitForCount(252, 1));
  EXPECT_EQ(listener.count(), 0);

  std::deque<ZRX_Peer_Info> peers;
  std::thread waiting([&] { EXPECT_EQ(session.getGroupPeers(u"g1", peers), -4); });
  ASSERT_TRUE(server.waitForCount(49, 1));
  now += 31;  // the request has gone unanswered past the limit
  EXPECT_TRUE(listener.wait());
  waiting.join();
  EXPECT_EQ(listener.count(), 1);
  EXPECT_EQ(session.status(), ZRX_PR_Proxy_P::STATUS_CLOSED);
  std::deque<ZRX_Peer_Info> none;
  EXPECT_EQ(session.getGroupPeers(u"g1", none), -99);
}

TEST_F(Sessions, ManagerSharesOneSessionAndClosesItWithTheLastApplication) {
  PresenceServer server;
  PROXY_MGR mgr;
  mgr.set_server(u"127.0.0.1", server.port());
  ZRX_Peer_Info a = record("app.a", "g1"), b = record("app.b", "g1"), c = record("app.c", "g2");
  ASSERT_EQ(mgr.login(a, creds("app.a")), 0);
  ASSERT_EQ(mgr.login(b, creds("app.b")), 0);
  ASSERT_EQ(mgr.login(c, creds("app.c")), 0);  // another group joins the first session too
  EXPECT_EQ(server.countOf(3), 1u);
  EXPECT_EQ(server.countOf(4), 2u);
  EXPECT_EQ(mgr.sessionCount(), 1u);
  EXPECT_EQ(mgr.login(a, creds("app.a")), -1);  // already joined

  EXPECT_EQ(mgr.remove_group(u"g1", u"app.z"), 0);  // not there: nothing sent
  EXPECT_EQ(server.countOf(19), 0u);
  EXPECT_EQ(mgr.remove_group(u"g1", u"app.a"), 0);
  EXPECT_EQ(mgr.remove_group(u"g1", u"app.b"), 0);
  EXPECT_EQ(server.countOf(19), 2u);
  EXPECT_EQ(mgr.remove_group(u"g2", u"app.c"), 0);  // the last one closes the session instead
  EXPECT_EQ(server.countOf(19), 2u);
  EXPECT_EQ(mgr.sessionCount(), 0u);
  std::deque<ZRX_Peer_Info> peers;
  EXPECT_EQ(mgr.group_peers(u"g2", peers), -1);  // no session serves the group
}

TEST_F(Sessions, RedirectToAnUnknownServerBringsUpASecondSession) {
  PresenceServer second, first;
  PROXY_MGR mgr;
  mgr.set_server(u"127.0.0.1", first.port());
  ZRX_Peer_Info a = record("app.a", "g1"), b = record("app.b", "g2");
  ASSERT_EQ(mgr.login(a, creds("app.a")), 0);
  first.redirectTo(u"127.0.0.1", second.port());
  ASSERT_EQ(mgr.login(b, creds("app.b")), 0);
  EXPECT_EQ(mgr.sessionCount(), 2u);
  EXPECT_EQ(second.countOf(3), 1u);
  std::deque<ZRX_Peer_Info> peers;
  EXPECT_EQ(mgr.group_peers(u"g2", peers), 0);  // served by the second session
  EXPECT_EQ(second.countOf(49), 1u);
  EXPECT_EQ(first.countOf(49), 0u);
}

TEST(SmartPtr, LastCopyDestroys) {
  struct Counted {
    explicit Counted(int& n) : n_(n) { ++n_; }
    ~Counted() { --n_; }
    int& n_;
  };
  int alive = 0;
  {
    ZRX_Smart_Ptr<Counted> p(new Counted(alive));
    ZRX_Smart_Ptr<Counted> q = p;
    EXPECT_EQ(p.use_count(), 2);
    p.release();
    EXPECT_EQ(alive, 1);
    EXPECT_EQ(q.use_count(), 1);
    ZRX_Smart_Ptr<Counted>& same = q;
    q = same;  // assigning a pointer to itself keeps it
    EXPECT_EQ(alive, 1);
  }
  EXPECT_EQ(alive, 0);
}

TEST(AppLists, SessionAndWrapperLists) {
  AIDsByGrpID_List apps;
  apps.add(u"g1", u"a");
  apps.add(u"g1", u"a");
  apps.add(u"g2", u"b");
  EXPECT_EQ(apps.count(), 2u);
  EXPECT_TRUE(apps.has(u"", u"b"));
  EXPECT_FALSE(apps.has(u"g1", u"b"));
  EXPECT_EQ(apps.firstGroup(), u"g1");
  apps.remove(u"g1", u"a");
  EXPECT_FALSE(apps.hasGroup(u"g1"));
  EXPECT_EQ(apps.firstGroup(), u"g2");

  GrpIDsByAID_List groups;
  groups.add(u"a", u"g1");
  groups.add(u"a", u"g2");
  groups.add(u"b", u"g2");
  EXPECT_TRUE(groups.joined(u"a", u"g2"));
  EXPECT_TRUE(groups.groupInUse(u"g2"));
  groups.remove(u"a", u"g2");
  EXPECT_TRUE(groups.groupInUse(u"g2"));
  groups.remove(u"b", u"g2");
  EXPECT_FALSE(groups.groupInUse(u"g2"));
  EXPECT_FALSE(groups.hasEntry(u"b"));
  groups.remove(u"a", u"");
  EXPECT_TRUE(groups.empty());
}

}  // namespace
}  // namespace zrxtest
