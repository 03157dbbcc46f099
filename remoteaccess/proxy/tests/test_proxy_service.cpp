// The proxy service end to end on loopback: applications as separate processes through one
// proxy to the test presence server.
#include <gtest/gtest.h>

#include "AppHandlerManager.h"
#include "ProxyTestSupport.h"
#include "LiveHandlers.h"
#include "Wrapper.h"
#include "zrx/Text.h"
#include "zrxtest/PresenceServer.h"

namespace zrxtest {
namespace {

std::u16string w(const std::string& s) { return zrx_from_ansi(s); }

class ProxyService : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = start_proxy(keys_.dir());
    ASSERT_NE(port_, 0);
  }
  void TearDown() override { ZRX_KVR_Proxy_Main::instance().stop(); }

  std::unique_ptr<App> login(const std::string& appid, const std::string& group, uint16_t presence_port) {
    auto app = std::make_unique<App>(port_, appid, kPeer, group, presence_port);
    EXPECT_EQ(app->expect("START"), "START 0") << appid;
    return app;
  }

  KeyFolder keys_;
  uint16_t port_ = 0;
};

ZRX_Source_Peer_Info_V2 remote_record(const std::string& appid, const std::string& group) {
  ZRX_Source_Peer_Info_V2 r;
  r.peer_id = w(kRemotePeer);
  r.group_id = w(group);
  r.appid = w(appid);
  r.local_ip = u"10.0.0.9";
  r.service_port = 4000;
  return r;
}

TEST_F(ProxyService, TwoApplicationsShareOneSessionAndGetTheirOwnNotifications) {
  PresenceServer server;
  auto a = login("app.a", "g1", server.port());
  ASSERT_TRUE(server.waitForCount(3, 1));  // the first application brings the session up
  auto b = login("app.b", "g1", server.port());
  ASSERT_TRUE(server.waitForCount(4, 1));  // the second joins it
  EXPECT_EQ(server.connectionCount(), 1u);
  EXPECT_EQ(server.countOf(3), 1u);
  EXPECT_EQ(ZRX_KVR_Proxy_Main::instance().status(), 3);

  // A hears of B's arrival; nobody hears of their own.
  EXPECT_EQ(a->expect("NOTIFY 64"), "NOTIFY 64 " + kPeer + " app.b g1 1 0");

  a->cmd("peers g1");
  std::string peers = a->expect("PEERS");
  EXPECT_EQ(peers.rfind("PEERS 0 0 2 ", 0), 0u) << peers;
  EXPECT_NE(peers.find(kPeer + "/app.a"), std::string::npos);
  EXPECT_NE(peers.find(kPeer + "/app.b"), std::string::npos);

  b->cmd("addgroup g2");
  EXPECT_EQ(b->expect("ADDGROUP"), "ADDGROUP 0");
  EXPECT_EQ(server.countOf(18), 1u);

  // A remote peer's update in g2 reaches B only; a message for app.a reaches A only.
  ZRX_Message_PR_Status_Nty_V2 status;
  status.peer_id = w(kRemotePeer);
  status.peer = remote_record("app.r", "g2");
  status.peer_status = 1;
  status.update_only = 1;
  status.group_id = u"g2";
  ASSERT_GT(server.send(0, status), 0);
  ZRX_Message_PR_Send_SMS_Nty sms;
  sms.source_peer_id = w(kRemotePeer);
  sms.source_group_id = u"g1";
  sms.target_peer_id = w(kPeer);
  sms.target_group_id = u"g1";
  sms.sms_text = u"hello";
  sms.appid = u"app.a";
  ASSERT_GT(server.send(0, sms), 0);
  // Both are in g1: its termination reaches both and marks the end of what went before.
  ZRX_Message_PR_Terminate_Nty end;
  end.group_id = u"g1";
  ASSERT_GT(server.send(0, end), 0);
  EXPECT_EQ(a->expect("NOTIFY 65"), "NOTIFY 65 g1");
  EXPECT_EQ(b->expect("NOTIFY 65"), "NOTIFY 65 g1");
  EXPECT_EQ(b->expect("NOTIFY 64 " + kRemotePeer, 1), "NOTIFY 64 " + kRemotePeer + " app.r g2 1 1");
  EXPECT_FALSE(a->saw("NOTIFY 64 " + kRemotePeer));
  EXPECT_EQ(a->expect("NOTIFY 51", 1), "NOTIFY 51 " + kRemotePeer + " hello app.a");
  EXPECT_FALSE(b->saw("NOTIFY 51"));

  // A's own record update goes to the server.
  a->cmd("update 2");
  EXPECT_EQ(a->expect("UPDATE"), "UPDATE 0 0");
  EXPECT_EQ(server.countOf(30), 1u);

  // The server ending the session reaches both applications as a closed link.
  server.closeAll();
  EXPECT_EQ(a->expect("CLOSED"), "CLOSED 0");
  EXPECT_EQ(b->expect("CLOSED"), "CLOSED 0");
}

TEST_F(ProxyService, AfterTheLastApplicationANewPeerIdStartsAfresh) {
  PresenceServer server;
  {
    auto a = login("app.a", "g1", server.port());
    a->quit();
  }
  ASSERT_TRUE(server.waitClosed(0));  // the last application gone ends the session
  App b(port_, "app.b", kRemotePeer, "g2", server.port());
  ASSERT_EQ(b.expect("START"), "START 0");
  EXPECT_EQ(server.connectionCount(), 2u);
  EXPECT_EQ(ZRX_KVR_Wrapper::instance().ownPeerId(), w(kRemotePeer));
  // The new session still delivers to the applications.
  ZRX_Message_PR_Terminate_Nty end;
  end.group_id = u"g2";
  ASSERT_GT(server.send(1, end), 0);
  EXPECT_EQ(b.expect("NOTIFY 65"), "NOTIFY 65 g2");
}

TEST_F(ProxyService, ApplicationLeavesEvenWhenTheServerDroppedItsRecord) {
  PresenceServer server;
  {
    auto a = login("app.a", "g1", server.port());
    // The server reports this application off line: the proxy drops its record from g1.
    ZRX_Message_PR_Status_Nty_V2 off;
    off.peer_id = w(kPeer);
    off.peer.peer_id = w(kPeer);
    off.peer.group_id = u"g1";
    off.peer.appid = u"app.a";
    off.peer_status = 0;
    off.group_id = u"g1";
    ASSERT_GT(server.send(0, off), 0);
    ZRX_Message_PR_Terminate_Nty mark;  // reaches A after the status has been handled
    mark.group_id = u"g1";
    ASSERT_GT(server.send(0, mark), 0);
    EXPECT_EQ(a->expect("NOTIFY 65"), "NOTIFY 65 g1");
    a->quit();
  }
  // Its connection gone, it is logged out all the same: the session ends with it. The handler's
  // thread closes the session before it drops the record, so the record is looked at once that
  // thread has ended.
  EXPECT_TRUE(server.waitClosed(0));
  EXPECT_TRUE(ZRX_Live_Handlers::instance().waitEmpty(60000));
  EXPECT_TRUE(ZRX_KVR_Wrapper::instance().appGroups().empty());
}

TEST_F(ProxyService, RedirectMovesTheSessionToTheOtherServer) {
  PresenceServer second;
  PresenceServer first;
  first.redirectTo(u"127.0.0.1", second.port());
  auto a = login("app.a", "g1", first.port());
  EXPECT_EQ(first.countOf(3), 1u);
  EXPECT_EQ(second.countOf(3), 1u);
  auto keys = ZRX_KVR_Wrapper::instance().sessions().sessionKeys();
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_EQ(keys[0], u"127.0.0.1:" + w(std::to_string(second.port())));
  a->cmd("peers g1");
  EXPECT_EQ(a->expect("PEERS").rfind("PEERS 0 0 1 ", 0), 0u);
  EXPECT_EQ(second.countOf(49), 1u);  // the log-in fetched the peers; the proxy answers from them
}

TEST_F(ProxyService, RequestForAnotherApplicationIsRefused) {
  PresenceServer server;
  auto a = login("app.a", "g1", server.port());
  auto b = login("app.b", "g1", server.port());
  a->cmd("removegroup g1 app.b");
  EXPECT_EQ(a->expect("REMOVEGROUP"), "REMOVEGROUP -1");
  a->cmd("peers g1");  // a later request of A is served: the refusal reached the proxy before it
  EXPECT_EQ(a->expect("PEERS").rfind("PEERS 0 0 2 ", 0), 0u);
  EXPECT_EQ(server.countOf(19), 0u);
  b->cmd("peers g1");
  EXPECT_EQ(b->expect("PEERS").rfind("PEERS 0 0 2 ", 0), 0u);
}

TEST_F(ProxyService, ConnectionOfAnotherUserIsRefused) {
  if (::getuid() != 0) GTEST_SKIP() << "needs root to run a client as nobody";
  PresenceServer server;
  // nobody needs a key file of its own that it may read.
  std::string dir = keys_.dir() + "/nobody";
  ::mkdir(dir.c_str(), 0755);
  ::chmod(keys_.dir().c_str(), 0755);
  std::string key = dir + "/key";
  ASSERT_EQ(std::system(("cp '" + keys_.path() + "' '" + key + "' && chown 65534:65534 '" + key + "'").c_str()), 0);
  std::string env = std::string(ZRX_Crypto::KEY_FILE_ENV) + "=" + key;
  App stranger(port_, "app.x", kPeer, "g1", server.port(),
               {"setpriv", "--reuid", "65534", "--regid", "65534", "--clear-groups", "env", env});
  std::string start = stranger.expect("START");
  EXPECT_NE(start, "START 0");
  EXPECT_FALSE(start.empty());
  EXPECT_EQ(server.countOf(3), 0u);
  auto a = login("app.a", "g1", server.port());  // the owner's applications are served
}

TEST_F(ProxyService, MalformedFrameClosesOnlyThatConnection) {
  PresenceServer server;
  auto a = login("app.a", "g1", server.port());
  RawApp raw(port_);
  ASSERT_TRUE(raw.connected());
  std::vector<uint8_t> junk(64, 0xA5);
  junk[0] = 0;
  junk[1] = 0;
  junk[2] = 0;
  junk[3] = 60;  // the length word counts what follows it
  raw.writeBytes(junk);
  EXPECT_TRUE(raw.closedByPeer());
  a->cmd("peers g1");
  EXPECT_EQ(a->expect("PEERS").rfind("PEERS 0 0 1 ", 0), 0u);
}

TEST_F(ProxyService, StopWithSessionsOpenEndsEveryConnection) {
  PresenceServer server;
  auto a = login("app.a", "g1", server.port());
  auto b = login("app.b", "g2", server.port());
  RawApp idle(port_);  // never logs in
  ASSERT_TRUE(idle.connected());
  ZRX_KVR_Proxy_Main::instance().stop();
  EXPECT_EQ(ZRX_KVR_Proxy_Main::instance().status(), 0);
  EXPECT_EQ(a->expect("LINKCLOSED"), "LINKCLOSED 0");
  EXPECT_EQ(b->expect("LINKCLOSED"), "LINKCLOSED 0");
  EXPECT_TRUE(idle.closedByPeer());
  EXPECT_EQ(ZRX_AppHandler_Manager::instance().handlerCount(), 0u);
  // The last application gone ends the presence session as well.
  EXPECT_EQ(ZRX_KVR_Wrapper::instance().sessions().sessionCount(), 0u);
  EXPECT_TRUE(ZRX_KVR_Wrapper::instance().ownPeerId().empty());
}

}  // namespace
}  // namespace zrxtest
