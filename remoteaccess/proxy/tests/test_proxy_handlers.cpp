// The application link's request table, the port choice and the lock order under load, with
// frames written by hand in this process.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "AppHandler.h"
#include "AppHandlerManager.h"
#include "LiveHandlers.h"
#include "ProxyTestSupport.h"
#include "Wrapper.h"
#include "vxl/testing/wait.h"
#include "zrxtest/PresenceServer.h"

namespace zrxtest {
namespace {

class ProxyHandlers : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = start_proxy(keys_.dir());
    ASSERT_NE(port_, 0);
  }
  void TearDown() override { ZRX_KVR_Proxy_Main::instance().stop(); }
  KeyFolder keys_;
  uint16_t port_ = 0;
};

TEST_F(ProxyHandlers, RequestTable) {
  PresenceServer server;
  RawApp app(port_);
  ASSERT_TRUE(app.connected());

  ZRX_Message_KVR_PROXY_Version_Req version;
  version.seq = 1001;
  auto v = app.request(version);
  ASSERT_TRUE(v);
  EXPECT_EQ(static_cast<ZRX_Message_KVR_PROXY_Version_Res&>(*v).seq, 1001u);
  EXPECT_EQ(static_cast<ZRX_Message_KVR_PROXY_Version_Res&>(*v).version, u"0.2.2.2");

  // Before a log-in nothing acts for anyone.
  auto peers = app_request<ZRX_Message_KVR_PROXY_Get_Group_Peers_Req>("app.a", "g1");
  EXPECT_EQ(result_of(app.request(peers)), -1);

  auto mismatched = login_request("app.a", "g1", server.port());
  mismatched.peer.appid = u"app.b";  // the record would log in another application
  EXPECT_EQ(result_of(app.request(mismatched)), -1);

  auto login = login_request("app.a", "g1", server.port());
  EXPECT_EQ(result_of(app.request(login)), 0);
  EXPECT_EQ(result_of(app.request(login)), -121);  // once per connection

  struct Case {
    const char* what;
    std::unique_ptr<ZRX_Message> request;
    int32_t result;
  };
  std::vector<Case> cases;
  cases.push_back({"own group peers", std::make_unique<ZRX_Message_KVR_PROXY_Get_Group_Peers_Req>(peers), 0});
  auto other = app_request<ZRX_Message_KVR_PROXY_Get_Group_Peers_Req>("app.b", "g1");
  cases.push_back({"another AppID", std::make_unique<ZRX_Message_KVR_PROXY_Get_Group_Peers_Req>(other), -1});
  auto other_peer = app_request<ZRX_Message_KVR_PROXY_Get_Group_Peers_Req>("app.a", "g1", kRemotePeer);
  cases.push_back({"another peer id", std::make_unique<ZRX_Message_KVR_PROXY_Get_Group_Peers_Req>(other_peer), -1});
  auto unjoined = app_request<ZRX_Message_KVR_PROXY_Get_Group_Peers_Req>("app.a", "g9");
  cases.push_back({"group not joined", std::make_unique<ZRX_Message_KVR_PROXY_Get_Group_Peers_Req>(unjoined), -111});
  auto info = app_request<ZRX_Message_KVR_PROXY_Get_Peer_Info_Req>("app.a", "g1");
  info.target_peer_id = std::u16string(kPeer.begin(), kPeer.end());
  cases.push_back({"own peer info", std::make_unique<ZRX_Message_KVR_PROXY_Get_Peer_Info_Req>(info), 0});
  auto v2 = app_request<ZRX_Message_KVR_PROXY_Add_Group_Req_V2>("app.a", "g2");
  cases.push_back({"add group v2", std::make_unique<ZRX_Message_KVR_PROXY_Add_Group_Req_V2>(v2), -1});
  auto update = app_request<ZRX_Message_KVR_PROXY_Update_Info_Req>("app.a", "g1");
  update.peer.peer_id = update.peer_id;
  update.peer.group_id = u"g1";
  update.peer.appid = u"app.b";
  cases.push_back({"update for another AppID", std::make_unique<ZRX_Message_KVR_PROXY_Update_Info_Req>(update), -1});
  auto add = app_request<ZRX_Message_KVR_PROXY_Add_Group_Req>("app.a", "g2");
  cases.push_back({"add group", std::make_unique<ZRX_Message_KVR_PROXY_Add_Group_Req>(add), 0});
  cases.push_back({"add group twice", std::make_unique<ZRX_Message_KVR_PROXY_Add_Group_Req>(add), -2});
  auto remove = app_request<ZRX_Message_KVR_PROXY_Remove_Group_Req>("app.a", "g2");
  cases.push_back({"remove group", std::make_unique<ZRX_Message_KVR_PROXY_Remove_Group_Req>(remove), 0});
  cases.push_back({"remove group twice", std::make_unique<ZRX_Message_KVR_PROXY_Remove_Group_Req>(remove), -2});
  auto sms = app_request<ZRX_Message_KVR_PROXY_Send_SMS_Req>("app.a", "g1");
  sms.target_peer_id = std::u16string(kRemotePeer.begin(), kRemotePeer.end());
  cases.push_back({"short message", std::make_unique<ZRX_Message_KVR_PROXY_Send_SMS_Req>(sms), 0});
  for (auto& c : cases) EXPECT_EQ(result_of(app.request(*c.request)), c.result) << c.what;
  EXPECT_EQ(server.countOf(51), 1u);

  // A UDP answer gets no response; the link stays up for the next request.
  ZRX_Message_KVR_PROXY_UDP_Res answer;
  answer.peer_id = std::u16string(kPeer.begin(), kPeer.end());
  ASSERT_GT(app.write(answer), 0);
  EXPECT_EQ(result_of(app.request(peers)), 0);

  // A log-out keeps the handler: logging in again on this connection is refused.
  auto logout = app_request<ZRX_Message_KVR_PROXY_Logout_Req>("app.a", "g1");
  EXPECT_EQ(result_of(app.request(logout)), 0);
  EXPECT_EQ(result_of(app.request(login)), -121);

  // A message that does not belong on the link ends the connection.
  ZRX_Message_KVR_PROXY_Status_Nty stray;
  ASSERT_GT(app.write(stray), 0);
  EXPECT_TRUE(app.closedByPeer());
}

TEST_F(ProxyHandlers, ConnectionBrokering) {
  PresenceServer server;
  RawApp app(port_);
  auto login = login_request("app.a", "g1", server.port());
  ASSERT_EQ(result_of(app.request(login)), 0);
  const std::u16string own(kPeer.begin(), kPeer.end()), remote(kRemotePeer.begin(), kRemotePeer.end());

  auto btcp = app_request<ZRX_Message_KVR_PROXY_BTCP_Req>("app.a", "g1");
  btcp.target_peer_id = remote;
  btcp.listen_ip = u"10.0.0.1";
  btcp.listen_port = 5000;
  btcp.initiator = 42;
  auto b = app.request(btcp);
  ASSERT_EQ(result_of(b), 0);
  EXPECT_EQ(static_cast<ZRX_Message_KVR_PROXY_BTCP_Res&>(*b).initiator, PresenceServer::kBrokerInitiator);
  auto sent = server.received().back();
  ASSERT_EQ(sent.id, 14);
  EXPECT_EQ(static_cast<ZRX_Message_PR_TCP_Back_Connect_Req&>(*sent.message).initiator, 42u);
  EXPECT_EQ(static_cast<ZRX_Message_PR_TCP_Back_Connect_Req&>(*sent.message).peer_id, own);

  auto turn = app_request<ZRX_Message_KVR_PROXY_TURN_Req>("app.a", "g1");
  turn.target_peer_id = remote;
  auto t = app.request(turn);
  ASSERT_EQ(result_of(t), 0);
  EXPECT_EQ(static_cast<ZRX_Message_KVR_PROXY_TURN_Res&>(*t).turn_token, u"turn-token");
  EXPECT_EQ(static_cast<ZRX_Message_KVR_PROXY_TURN_Res&>(*t).turn_server_port, 3478);

  auto udp = app_request<ZRX_Message_KVR_PROXY_UDP_Req>("app.a", "g1");
  udp.target_peer_id = remote;
  udp.mapped_ip = u"192.0.2.1";
  auto u = app.request(udp);
  ASSERT_EQ(result_of(u), 0);
  EXPECT_EQ(static_cast<ZRX_Message_KVR_PROXY_UDP_Res&>(*u).mapped_ip, u"203.0.113.5");

  // From the server: a back-connect for another PC is dropped, one for this PC reaches app.a.
  ZRX_Message_PR_TCP_Back_Connect_Nty elsewhere;
  elsewhere.peer_id = remote;
  elsewhere.target_peer_id = remote;
  elsewhere.target_appid = u"app.a";
  ASSERT_GT(server.send(0, elsewhere), 0);
  ZRX_Message_PR_TCP_Back_Connect_Nty here = elsewhere;
  here.target_peer_id = own;
  here.listen_ip = u"10.9.9.9";
  ASSERT_GT(server.send(0, here), 0);
  auto n = app.read();
  ASSERT_TRUE(n);
  ASSERT_EQ(n->msg_id(), 82);
  EXPECT_EQ(static_cast<ZRX_Message_KVR_PROXY_BTCP_Nty&>(*n).listen_ip, u"10.9.9.9");

  // A UDP request relayed by the server, and the application's answer going back.
  ZRX_Message_PR_UDP_Connect_Req ask;
  ask.seq = 555;
  ask.peer_id = remote;
  ask.target_peer_id = own;
  ask.target_appid = u"app.a";
  ASSERT_GT(server.send(0, ask), 0);
  auto q = app.read();
  ASSERT_TRUE(q);
  ASSERT_EQ(q->msg_id(), 83);
  ASSERT_EQ(q->kind(), ZRX_KIND_REQ);
  EXPECT_EQ(static_cast<ZRX_Message_KVR_PROXY_UDP_Req&>(*q).seq, 555u);
  ZRX_Message_KVR_PROXY_UDP_Res reply;
  reply.seq = 555;
  reply.peer_id = own;
  reply.target_peer_id = remote;
  reply.group_id = u"g1";
  ASSERT_GT(app.write(reply), 0);
  ASSERT_TRUE(server.waitFor([](const std::vector<PresenceServer::Received>& all) {
    for (auto& r : all)
      if (r.id == 13 && r.kind == ZRX_KIND_RES)
        return static_cast<ZRX_Message_PR_UDP_Connect_Res&>(*r.message).seq == 555;
    return false;
  }));
}

TEST(ProxyPorts, FirstFreePortOfFive) {
  KeyFolder keys;
  uint16_t base = free_port_run();
  std::vector<int> taken;
  for (int k = 0; k < 4; ++k) taken.push_back(bind_loopback(static_cast<uint16_t>(base + k)));
  EXPECT_EQ(start_proxy(keys.dir(), base), base + 4);
  ZRX_KVR_Proxy_Main::instance().stop();
  taken.push_back(bind_loopback(static_cast<uint16_t>(base + 4)));
  EXPECT_EQ(start_proxy(keys.dir(), base), 0);
  EXPECT_EQ(ZRX_KVR_Proxy_Main::instance().status(), 0);
  for (int fd : taken) ::close(fd);
  EXPECT_EQ(start_proxy(keys.dir(), base), base);
  ZRX_KVR_Proxy_Main::instance().stop();
}

// Leaves a connection of port in TIME_WAIT on the listening side, as a process that ends with
// an application connected does (its end of the link closes first). false when it could not.
// A listener on port that takes the port despite TIME_WAIT (as the proxy does); -1 on failure.
int ReusingListener(uint16_t port) {
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  const int one = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listener, 1) != 0) {
    ::close(listener);
    return -1;
  }
  return listener;
}

bool LeaveTimeWait(uint16_t port) {
  const int listener = ReusingListener(port);
  if (listener < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const int client = ::socket(AF_INET, SOCK_STREAM, 0);
  const bool connected = ::connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  const int accepted = connected ? ::accept(listener, nullptr, nullptr) : -1;
  ::close(listener);
  if (accepted >= 0) ::close(accepted);  // the listening side's end goes first
  // The client sees the end, then closes: the accepted end moves to TIME_WAIT.
  char byte;
  const bool ended = connected && ::recv(client, &byte, 1, 0) == 0;
  ::close(client);
  return accepted >= 0 && ended;
}

// A proxy started again right after its predecessor ended with applications connected gets its
// configured port each time (its old connections wait out TIME_WAIT on that port), while a port
// with a live listener is still passed over.
TEST(ProxyPorts, RestartsKeepTheirPortDespiteTimeWait) {
  KeyFolder keys;
  const uint16_t base = free_port_run();
  for (int run = 0; run < 10; ++run) {
    ASSERT_TRUE(LeaveTimeWait(base)) << "run " << run;
    EXPECT_EQ(start_proxy(keys.dir(), base), base) << "run " << run;
    ZRX_KVR_Proxy_Main::instance().stop();
    if (HasFailure()) break;
  }
  const int live = ReusingListener(base);
  ASSERT_GE(live, 0);
  // The next free port of the five is where it goes; which one depends on what the tests running
  // beside this one hold by then, so only the live listener's port is ruled out.
  EXPECT_NE(start_proxy(keys.dir(), base), base) << "two live listeners on one port";
  ZRX_KVR_Proxy_Main::instance().stop();
  ::close(live);
}

// The owner of a loopback peer's socket is found by its exact address pair, among many other
// connections that come and go; a pair nobody holds gives -1.
TEST(PeerUid, FindsTheOwnerOfTheConnectingSocket) {
  int server = bind_loopback(0);
  ASSERT_GE(server, 0);
  ASSERT_EQ(::listen(server, SOMAXCONN), 0);
  ::fcntl(server, F_SETFL, O_NONBLOCK);
  sockaddr_in at{};
  socklen_t len = sizeof at;
  ::getsockname(server, reinterpret_cast<sockaddr*>(&at), &len);
  std::atomic<bool> churn{true};
  std::thread other([&] {  // short-lived connections, so that the kernel's table keeps changing
    while (churn) {
      int c = ::socket(AF_INET, SOCK_STREAM, 0);
      ::connect(c, reinterpret_cast<sockaddr*>(&at), sizeof at);
      ::close(c);
      int a;
      while ((a = ::accept(server, nullptr, nullptr)) >= 0) ::close(a);
    }
  });
  const uint32_t lo = htonl(INADDR_LOOPBACK);
  for (int i = 0; i < 200; ++i) {
    int c = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_EQ(::connect(c, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
    sockaddr_in mine{};
    len = sizeof mine;
    ::getsockname(c, reinterpret_cast<sockaddr*>(&mine), &len);
    EXPECT_EQ(zrx_peer_uid(lo, ntohs(at.sin_port), lo, ntohs(mine.sin_port)), static_cast<long>(::getuid()));
    ::close(c);
    if (HasFailure()) break;
  }
  EXPECT_EQ(zrx_peer_uid(lo, ntohs(at.sin_port), lo, 1), -1);
  churn = false;
  other.join();
  ::close(server);
}

// Log-ins, group changes, notifications from the server and network changes all at once: the
// lock order of wrapper, handler manager, group lists and send locks holds (run under tsan).
// A connection that never logged in logs nobody out when it ends: a session that the wrapper
// holds with no application group yet (as in the middle of a log-in) stays.
TEST_F(ProxyHandlers, ConnectionThatNeverLoggedInLogsNobodyOut) {
  PresenceServer server;
  PROXY_MGR& mgr = ZRX_KVR_Wrapper::instance().sessions();
  mgr.listener = &ZRX_KVR_Wrapper::instance();
  mgr.set_server(u"127.0.0.1", server.port());
  auto login = login_request("app.a", "g1", server.port());
  ZRX_Peer_Info peer(login.peer);
  ZRX_Login_Credentials cred;
  cred.appid = login.appid;
  cred.token = u"t";
  ASSERT_EQ(mgr.login(peer, cred), 0);
  ASSERT_EQ(mgr.sessionCount(), 1u);
  {
    RawApp app(port_);
    ZRX_Message_KVR_PROXY_Version_Req version;
    version.seq = 1;
    ASSERT_TRUE(app.request(version));  // its handler runs
  }
  EXPECT_TRUE(ZRX_Live_Handlers::instance().waitEmpty(60000));
  EXPECT_EQ(mgr.sessionCount(), 1u);
  mgr.reset();
}

// An application that stops reading is dropped once a write to it runs past the bound; the
// others keep their link and their notifications.
TEST_F(ProxyHandlers, ApplicationThatStopsReadingIsDropped) {
  ZRX_App_Handler::setWriteTimeoutMs(100);
  PresenceServer server;
  RawApp stalled(port_), reader(port_);
  auto ls = login_request("app.s", "g1", server.port());
  ASSERT_EQ(result_of(stalled.request(ls)), 0);
  auto lr = login_request("app.r", "g1", server.port());
  ASSERT_EQ(result_of(reader.request(lr)), 0);
  ZRX_AppHandler_Manager& apm = ZRX_AppHandler_Manager::instance();
  ASSERT_EQ(apm.handlerCount(), 2u);

  // Short messages to the stalled application until its buffers are full and its handler goes;
  // the clock only turns a handler that never goes into a failure.
  const std::u16string own(kPeer.begin(), kPeer.end()), remote(kRemotePeer.begin(), kRemotePeer.end());
  const std::u16string text(2000, u'x');
  const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (apm.handlerCount() == 2 && std::chrono::steady_clock::now() < guard)
    apm.onNotifySMS(u"g1", remote, u"g1", own, text, u"app.s");
  ASSERT_EQ(apm.handlerCount(), 1u);
  EXPECT_EQ(apm.findHandler(u"app.s"), nullptr);

  // What was written before the drop is there to read, then the end of the link.
  std::vector<char> buffer(65536);
  int rc;
  while ((rc = stalled.recv(buffer.data(), static_cast<int>(buffer.size()), 20000)) > 0) {
  }
  EXPECT_EQ(rc, -12);

  // The other application still asks and hears.
  auto peers = app_request<ZRX_Message_KVR_PROXY_Get_Group_Peers_Req>("app.r", "g1");
  EXPECT_EQ(result_of(reader.request(peers)), 0);
  apm.onNotifySMS(u"g1", remote, u"g1", own, u"hello", u"app.r");
  auto note = reader.read();
  ASSERT_TRUE(note);
  EXPECT_EQ(note->kind(), ZRX_KIND_NTY);
}

// Until it logs in, an application gets no room for more than a log-in: a larger frame ends
// its connection at the length word. Once logged in, a larger request is taken.
TEST_F(ProxyHandlers, BeforeLogInNoFrameLargerThanALogInIsTaken) {
  PresenceServer server;
  RawApp stranger(port_);
  // 16 MiB announced and a part of it sent: the rest would be waited for.
  std::vector<uint8_t> bytes(4 + 65536, 0x5a);
  for (int i = 0; i < 4; ++i) bytes[i] = static_cast<uint8_t>(ZRX_FRAME_MAX >> (24 - 8 * i));
  ASSERT_EQ(stranger.writeBytes(bytes), static_cast<int>(bytes.size()));
  int rc = 0;
  EXPECT_FALSE(stranger.read(&rc));
  EXPECT_EQ(rc, -12) << "the proxy closed the link";

  RawApp app(port_);
  auto login = login_request("app.a", "g1", server.port());
  ASSERT_EQ(result_of(app.request(login)), 0);
  auto sms = app_request<ZRX_Message_KVR_PROXY_Send_SMS_Req>("app.a", "g1");
  sms.target_peer_id = std::u16string(kRemotePeer.begin(), kRemotePeer.end());
  sms.target_group_id = u"g1";
  sms.sms_text = std::u16string(ZRX_FRAME_MAX_UNIDENTIFIED, u'x');
  EXPECT_TRUE(app.request(sms)) << "answered, not cut off";
}

// Connections that have not logged in are bounded, and they shut nobody out: while 100 of them
// are held open (some having asked something), an application still logs in at once, and no
// more than the bound keep a thread.
TEST_F(ProxyHandlers, HeldConnectionsNotLoggedInShutNoApplicationOut) {
  PresenceServer server;
  constexpr int kConnections = 100;
  std::vector<std::unique_ptr<RawApp>> strangers;
  for (int i = 0; i < kConnections; ++i) {
    strangers.push_back(std::make_unique<RawApp>(port_));
    ASSERT_TRUE(strangers.back()->connected());
    if (i % 10 == 0) {
      ZRX_Message_KVR_PROXY_Version_Req version;
      version.seq = 1001;
      strangers.back()->request(version);
    }
  }
  const auto started = std::chrono::steady_clock::now();
  RawApp app(port_);
  auto login = login_request("app.a", "g1", server.port());
  EXPECT_EQ(result_of(app.request(login)), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  // The threads of the strangers that gave way end; the bound and the application remain.
  const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (ZRX_Live_Handlers::instance().count() > 33 && std::chrono::steady_clock::now() < guard)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_LE(ZRX_Live_Handlers::instance().count(), 33u);
}

// A connection that does not log in within the deadline is closed.
TEST_F(ProxyHandlers, ConnectionNotLoggedInInTimeIsClosed) {
  ZRX_App_Handler::setLoginDeadlineMs(300);
  RawApp idle(port_);
  ASSERT_TRUE(idle.connected());
  const auto started = std::chrono::steady_clock::now();
  int rc = 0;
  EXPECT_FALSE(idle.read(&rc));
  EXPECT_EQ(rc, -12) << "the proxy closed the link";
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  ZRX_App_Handler::setLoginDeadlineMs(ZRX_App_Handler::kLoginDeadlineMs);
}

// While stop() waits for a connection that is in the middle of a log-in, status() answers 5.
TEST_F(ProxyHandlers, StatusIsFiveWhileStopRuns) {
  PresenceServer server;
  server.setSilent(true);
  RawApp app(port_);
  auto login = login_request("app.a", "g1", server.port());
  ASSERT_GT(app.write(login), 0);
  ASSERT_TRUE(server.waitForCount(3, 1));  // the log-in waits for the server's answer
  std::thread stopper([] { ZRX_KVR_Proxy_Main::instance().stop(); });
  int seen;
  do {
    seen = ZRX_KVR_Proxy_Main::instance().status();
    std::this_thread::yield();
  } while (seen != 5 && seen != 0);
  EXPECT_EQ(seen, 5);
  server.closeAll();  // the log-in fails, its connection ends, and so does the stop
  stopper.join();
  EXPECT_EQ(ZRX_KVR_Proxy_Main::instance().status(), 0);
}

TEST_F(ProxyHandlers, ConcurrentLoginsGroupChangesAndNotifications) {
  PresenceServer server;
  constexpr int kApps = 6;
  constexpr int kRounds = 8;
  std::atomic<int> failures{0};
  std::atomic<bool> done{false};
  // The session lasts while one application stays logged in: none leaves before every one has
  // logged in, or a late starter would find the session gone and bring up another.
  std::mutex lock;
  std::condition_variable all_in;
  int logged_in = 0;
  std::vector<std::thread> apps;
  for (int i = 0; i < kApps; ++i) {
    apps.emplace_back([&, i] {
      RawApp app(port_);
      const std::string appid = "app." + std::to_string(i);
      const std::string home = i % 2 ? "g1" : "g2";
      auto check = [&](const char* what, ZRX_Message& m) {
        int32_t rc = result_of(app.request(m));
        if (rc != 0) {
          ++failures;
          ADD_FAILURE() << appid << " " << what << " " << rc;
        }
      };
      auto login = login_request(appid, home, server.port());
      check("login", login);
      {
        std::lock_guard<std::mutex> g(lock);
        ++logged_in;
      }
      all_in.notify_all();
      for (int r = 0; r < kRounds; ++r) {
        const std::string extra = "x" + std::to_string((i + r) % 3);
        auto add = app_request<ZRX_Message_KVR_PROXY_Add_Group_Req>(appid, extra);
        check("add", add);
        auto peers = app_request<ZRX_Message_KVR_PROXY_Get_Group_Peers_Req>(appid, extra);
        check("peers", peers);
        auto remove = app_request<ZRX_Message_KVR_PROXY_Remove_Group_Req>(appid, extra);
        check("remove", remove);
      }
      std::unique_lock<std::mutex> g(lock);
      if (!all_in.wait_for(g, vxl::testing::kWaitBound, [&] { return logged_in == kApps; }))
        ADD_FAILURE() << "only " << logged_in << " applications logged in";
    });
  }
  std::thread notifier([&] {
    ZRX_Message_PR_Status_Nty_V2 status;
    status.peer_id = std::u16string(kRemotePeer.begin(), kRemotePeer.end());
    status.peer.peer_id = status.peer_id;
    status.peer.appid = u"app.r";
    status.peer_status = 1;
    uint16_t type = 1;
    for (int n = 0; !done; ++n) {
      status.group_id = n % 2 ? u"g1" : u"x1";
      status.peer.group_id = status.group_id;
      status.peer_status = static_cast<uint8_t>(n % 2);
      server.sendToAll(status);
      ZRX_KVR_Wrapper::instance().network_changed(type);
      type = static_cast<uint16_t>(type % 3 + 1);
      // Paced by the server's own traffic: one notification per request it has seen.
      server.waitForCount(18, static_cast<size_t>(n / 4), 2000);
    }
  });
  for (auto& t : apps) t.join();
  done = true;
  notifier.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(server.connectionCount(), 1u);  // one session served every application
  ZRX_KVR_Proxy_Main::instance().stop();
  EXPECT_EQ(ZRX_AppHandler_Manager::instance().handlerCount(), 0u);
  EXPECT_EQ(ZRX_KVR_Wrapper::instance().sessions().sessionCount(), 0u);
}

}  // namespace
}  // namespace zrxtest
