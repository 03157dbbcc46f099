// The client's proxy link: address test, sequence numbers, port attempts, and a scripted
// proxy on loopback that answers the handshake, the log-in and one request and then
// sends notifications for both listeners.
#include <gtest/gtest.h>

#include <ace/SOCK_Acceptor.h>
#include <ace/SOCK_Stream.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <future>
#include <thread>

#include "vxl/testing/wait.h"
#include "zrx/Crypto.h"
#include "zrx/ProxyClient.h"

namespace {

TEST(IsValidIPv4, Table) {
  struct Case {
    const char* text;
    bool ok;
  } cases[] = {{"127.0.0.1", true},       {"010.001.000.255", true}, {"1.2.3.4", true},  {"256.1.1.1", false},
               {"1.2.3", false},          {"1.2.3.4.", false},       {"1.2.3.a", false}, {"1.2.3. 4", false},
               {"1.2.3.4.5", false},      {"1..2.3", false},         {"", false},        {"1234.1.1.1", false},
               {"255.255.255.255", true}, {"1.2.3.4 ", false}};
  for (const Case& c : cases) EXPECT_EQ(isValidIPv4(c.text), c.ok) << c.text;
  EXPECT_FALSE(isValidIPv4(nullptr));
}

TEST(ProxyClient, SequenceWrapsTo1000) {
  ZRX_PR_Proxy_S link;
  EXPECT_EQ(link.nextSeq(), 1001u);
  // From 0xFFFFFFFD the link hands out 0xFFFFFFFE, then goes back to 1000 instead of 0xFFFFFFFF or
  // 0. A new link starts at 1001, as if 1000 had just been used.
  link.setSeqForTest(0xFFFFFFFDu);
  EXPECT_EQ(link.nextSeq(), 0xFFFFFFFEu);
  EXPECT_EQ(link.nextSeq(), 1000u);
  EXPECT_EQ(link.nextSeq(), 1001u);
}

TEST(ProxyClient, AttemptPortsWrap) {
  EXPECT_EQ(ZRX_PR_Proxy_S::attemptPort(65535, 0), 65535);
  EXPECT_EQ(ZRX_PR_Proxy_S::attemptPort(65535, 1), 0);
  // The attempt number is added modulo 65536: 65535 + 4 = 65539, which leaves 3.
  EXPECT_EQ(ZRX_PR_Proxy_S::attemptPort(65535, 4), 3);
}

// Records what reaches a listener.
class Recorder : public ZRX_Proxy_Listener {
 public:
  void handle_closed(int) override {
    std::lock_guard<std::mutex> g(m);
    closed = true;
    cv.notify_all();
  }
  // Only the id is noted. The pointer comes by reference and is not moved from, so the message
  // stays with the caller.
  void handle_notify_message(std::unique_ptr<ZRX_Message>& message) override {
    std::lock_guard<std::mutex> g(m);
    ids.push_back(message->msg_id());
    cv.notify_all();
  }
  // Counts messages of every kind and returns false after 20 seconds, so a lost notification fails
  // the test instead of hanging it.
  bool wait(size_t n) {
    std::unique_lock<std::mutex> g(m);
    return cv.wait_for(g, std::chrono::seconds(20), [&] { return ids.size() >= n; });
  }
  // The flag stays set, so a close that came before this call is seen as well.
  bool waitClosed() {
    std::unique_lock<std::mutex> g(m);
    return cv.wait_for(g, std::chrono::seconds(20), [&] { return closed; });
  }
  // Guards ids and closed, which are written on the thread the link calls back on and read by the
  // waiting test.
  std::mutex m;
  std::condition_variable cv;
  std::vector<uint16_t> ids;
  bool closed = false;
};

class Channel : public ZRX_Channel {
 public:
  // Keeps a reference only, so the stream must outlive the channel.
  explicit Channel(ACE_SOCK_Stream& s) : s_(s) {}
  int send(const void* b, int n, int) override {
    ssize_t r = s_.send_n(b, n);
    return r > 0 ? static_cast<int>(r) : -12;
  }
  int recv(void* b, int n, int timeout_ms) override {
    // ACE carries surplus microseconds over into seconds, so 5000 ms becomes 5 s. A timeout of
    // zero or less passes no limit, and the read blocks.
    ACE_Time_Value t(0, timeout_ms * 1000);
    ssize_t r = s_.recv(b, n, timeout_ms > 0 ? &t : nullptr);
    if (r < 0 && errno == ETIME) return -4;
    // A peer that closed (0) and a socket error both become -12; only a timeout is told apart, as
    // -4.
    return r > 0 ? static_cast<int>(r) : -12;
  }
  ACE_SOCK_Stream& s_;
};

// Both ends of the link are in this process and share one key.
void use_test_key() {
  ZRX_Key_Settings key{};
  for (int i = 0; i < 16; ++i) key.key[i] = key.iv[i] = static_cast<uint8_t>(i * 7 + 1);
  ZRX_Crypto::configure(key);
}

TEST(ProxyClient, HandshakeLoginRequestAndNotifications) {
  use_test_key();

  ACE_SOCK_Acceptor acceptor;
  // Port 0 lets the system choose a free port, which get_local_addr then reveals. The socket
  // listens before the client starts, so a connection waits in the queue even if the proxy thread
  // has not reached accept yet.
  ACE_INET_Addr any(static_cast<u_short>(0), "127.0.0.1");
  ASSERT_EQ(acceptor.open(any), 0);
  ACE_INET_Addr bound;
  acceptor.get_local_addr(bound);

  // Written by the proxy thread without a lock; the test may read it only after join.
  uint32_t seen_request_seq = 0;
  std::thread proxy([&] {
    ACE_SOCK_Stream s;
    ASSERT_EQ(acceptor.accept(s), 0);
    Channel ch(s);
    ZRX_Archive_Msg reader, writer;
    std::unique_ptr<ZRX_Message> m;
    ASSERT_GT(reader.recv_frame(&ch, m, 5000), 0);
    ASSERT_EQ(m->msg_id(), 1);
    // A notification during the handshake is skipped.
    ZRX_Message_KVR_PROXY_Terminate_Nty early;
    writer.write_to_socket(early, &ch, 1000);
    ZRX_Message_KVR_PROXY_Version_Res v;
    v.version = u"0.2.2.2";
    writer.write_to_socket(v, &ch, 1000);
    ASSERT_GT(reader.recv_frame(&ch, m, 5000), 0);
    ASSERT_EQ(m->msg_id(), 3);
    EXPECT_EQ(static_cast<ZRX_Message_KVR_PROXY_Login_Req&>(*m).appid, u"app.a");
    ZRX_Message_KVR_PROXY_Login_Res l;
    writer.write_to_socket(l, &ch, 1000);
    ASSERT_GT(reader.recv_frame(&ch, m, 5000), 0);
    auto& req = static_cast<ZRX_Message_KVR_PROXY_Get_Group_Peers_Req&>(*m);
    seen_request_seq = req.seq;
    ZRX_Message_KVR_PROXY_Get_Group_Peers_Res late;  // no request waits for this one
    // The link's numbers start at 1001, so 7 matches no request. The answer with two peers, sent
    // next, is the one the caller must get, and the peer count checked below tells them apart.
    late.seq = 7;
    writer.write_to_socket(late, &ch, 1000);
    ZRX_Message_KVR_PROXY_Get_Group_Peers_Res res;
    res.seq = req.seq;
    res.peers.resize(2);
    writer.write_to_socket(res, &ch, 1000);
    ZRX_Message_KVR_PROXY_BTCP_Nty btcp;
    writer.write_to_socket(btcp, &ch, 1000);
    ZRX_Message_KVR_PROXY_Status_Nty status;
    writer.write_to_socket(status, &ch, 1000);
    // Wait for the client to close its side.
    char b;
    // Closing earlier could look to the link like a lost proxy while the test is still waiting for
    // its notifications.
    while (s.recv(&b, 1) > 0) {
    }
    s.close();
  });

  ZRX_Stub_Settings st;
  st.proxyport_app = bound.get_port_number();
  st.appid = u"app.a";
  st.peer_id = std::u16string(36, u'p');
  st.group_id = u"g1";
  ZRX_Stub_Config config;
  config.set(st);
  ZRX_Peer_Info own;
  own.peer_id = st.peer_id;
  own.group_id = u"g1";
  own.appid = u"app.a";
  own.local_ip = u"127.0.0.1";
  own.service_port = 9;

  ZRX_PR_Proxy_S link;
  Recorder core, transport;
  ASSERT_EQ(link.start(config, own, u"1.0"), 0);
  ZRX_PR_Proxy_S::Response out;
  // start has succeeded, but requests are refused until the status is set. The refusal uses up no
  // sequence number, or the request below would not arrive as 1003.
  EXPECT_EQ(link.getGroupPeers(u"", out), -1);  // not logged in yet
  link.setStatus(ZRX_PR_Proxy_S::STATUS_LOGGED_IN);
  // Both listeners are in place before the request, because the proxy sends its notifications
  // right behind the answer.
  link.setCoreListener(&core);
  link.setTransportListener(&transport);
  ASSERT_EQ(link.getGroupPeers(u"", out), 0);
  ASSERT_TRUE(out);
  EXPECT_EQ(static_cast<ZRX_Message_KVR_PROXY_Get_Group_Peers_Res&>(*out).peers.size(), 2u);
  ASSERT_TRUE(transport.wait(1));
  ASSERT_TRUE(core.wait(1));
  EXPECT_EQ(transport.ids, std::vector<uint16_t>{82});
  EXPECT_EQ(core.ids, std::vector<uint16_t>{64});
  // The stop has to come before the join: the proxy thread reads until the client closes its side,
  // so the other order would wait forever.
  link.stop();
  proxy.join();
  // Version and log-in took 1001 and 1002.
  EXPECT_EQ(seen_request_seq, 1003u);
  acceptor.close();
}

// A proxy on loopback run by a script over one accepted connection.
class FakeProxy {
 public:
  using Script = std::function<void(Channel&, ZRX_Archive_Msg& reader, ZRX_Archive_Msg& writer)>;
  // The port is bound before the constructor returns, so port() is valid at once. The thread holds
  // a pointer to this object and a copy of the script; whatever the script captured by reference
  // must outlive the proxy.
  explicit FakeProxy(Script script) {
    ACE_INET_Addr any(static_cast<u_short>(0), "127.0.0.1");
    acceptor_.open(any);
    ACE_INET_Addr bound;
    acceptor_.get_local_addr(bound);
    port_ = bound.get_port_number();
    thread_ = std::thread([this, script] {
      ACE_SOCK_Stream s;
      if (acceptor_.accept(s) != 0) return;
      Channel ch(s);
      ZRX_Archive_Msg reader, writer;
      script(ch, reader, writer);
      char b;
      while (s.recv(&b, 1) > 0) {
      }
      s.close();
    });
  }
  // Joins a thread that ends only after a client has connected and closed again. Tests therefore
  // declare the link after the proxy and stop it before leaving the scope.
  ~FakeProxy() {
    thread_.join();
    acceptor_.close();
  }
  uint16_t port() const { return port_; }

 private:
  ACE_SOCK_Acceptor acceptor_;
  uint16_t port_ = 0;
  std::thread thread_;
};

ZRX_Stub_Config config_for(uint16_t port) {
  ZRX_Stub_Settings st;
  st.proxyport_app = port;
  st.appid = u"app.a";
  st.peer_id = std::u16string(36, u'p');
  st.group_id = u"g1";
  ZRX_Stub_Config config;
  config.set(st);
  return config;
}

// The peer, group and app ids repeat those of config_for; change them together.
ZRX_Peer_Info own_record() {
  ZRX_Peer_Info own;
  own.peer_id = std::u16string(36, u'p');
  own.group_id = u"g1";
  own.appid = u"app.a";
  own.local_ip = u"127.0.0.1";
  own.service_port = 9;
  return own;
}

// Answers the version, then the log-in with the given code.
void answer_login(Channel& ch, ZRX_Archive_Msg& reader, ZRX_Archive_Msg& writer, int32_t login_code) {
  std::unique_ptr<ZRX_Message> m;
  if (reader.recv_frame(&ch, m, 5000) <= 0) return;
  ZRX_Message_KVR_PROXY_Version_Res v;
  writer.write_to_socket(v, &ch, 1000);
  if (reader.recv_frame(&ch, m, 5000) <= 0) return;
  ZRX_Message_KVR_PROXY_Login_Res l;
  // The field is unsigned, so a negative code travels as its bit pattern: -64 is sent as
  // 4294967232.
  l.result = static_cast<uint32_t>(login_code);
  writer.write_to_socket(l, &ch, 1000);
}

TEST(ProxyClient, RefusedLogInIsMinusSix) {
  use_test_key();
  FakeProxy proxy([](Channel& ch, ZRX_Archive_Msg& r, ZRX_Archive_Msg& w) { answer_login(ch, r, w, -64); });
  ZRX_PR_Proxy_S link;
  // The caller sees the link's own code for a refused log-in, not the proxy's -64.
  EXPECT_EQ(link.start(config_for(proxy.port()), own_record(), u"1.0"), -6);
  link.stop();
}

TEST(ProxyClient, RefusedVersionTriesTheNextPorts) {
  use_test_key();
  // The only port that answers refuses the version; the four after it do not answer at all.
  FakeProxy proxy([](Channel& ch, ZRX_Archive_Msg& reader, ZRX_Archive_Msg& writer) {
    std::unique_ptr<ZRX_Message> m;
    if (reader.recv_frame(&ch, m, 5000) <= 0) return;
    ZRX_Message_KVR_PROXY_Version_Res v;
    v.result = static_cast<uint32_t>(-3);
    writer.write_to_socket(v, &ch, 1000);
  });
  ZRX_PR_Proxy_S link;
  // -100 says that every port was tried in vain, unlike the -6 of a refused log-in. The test
  // relies on nothing listening on the four ports after the proxy's.
  EXPECT_EQ(link.start(config_for(proxy.port()), own_record(), u"1.0"), -100);
  link.stop();
}

TEST(ProxyClient, UnansweredRequestIsolatesTheLink) {
  use_test_key();
  // The link's clock, in seconds, moved by hand so that the timeout needs no real waiting. It is
  // declared before the proxy and the link and so outlives both.
  std::atomic<int64_t> now{5000};
  std::promise<void> requested;
  FakeProxy proxy([&](Channel& ch, ZRX_Archive_Msg& r, ZRX_Archive_Msg& w) {
    answer_login(ch, r, w, 0);
    std::unique_ptr<ZRX_Message> m;
    if (r.recv_frame(&ch, m, 5000) > 0) requested.set_value();  // and never answered
  });
  ZRX_PR_Proxy_S link([&] { return now.load(); });
  Recorder core;
  ASSERT_EQ(link.start(config_for(proxy.port()), own_record(), u"1.0"), 0);
  link.setStatus(ZRX_PR_Proxy_S::STATUS_LOGGED_IN);
  link.setCoreListener(&core);
  now += 1;  // the request comes a second after the last frame
  // The request blocks until the link gives up, so it runs on a thread of its own while this one
  // moves the clock.
  std::thread waiting([&] {
    ZRX_PR_Proxy_S::Response out;
    EXPECT_EQ(link.getSubnetPeers(out), -4);
  });
  // The clock may jump only once the request is on its way; a jump before that would count as idle
  // time ahead of the request, not as waiting for its answer.
  EXPECT_EQ(requested.get_future().wait_for(vxl::testing::kWaitBound), std::future_status::ready)
      << "the request never reached the proxy";
  // The clock goes from 5001 to 5032: 31 seconds after the request and 32 after the last frame.
  // The core must then hear of the close, and the blocked caller must get -4.
  now += 31;
  EXPECT_TRUE(core.waitClosed());
  waiting.join();
  link.stop();
}

// The core rewrites the link's own record (a group list showing it, a network change) while
// other threads build requests from it: the builders must read it as a copy under its lock.
TEST(ProxyClient, RequestsReadTheOwnRecordWhileItIsRewritten) {
  use_test_key();
  // The script answers exactly as many requests as the loop below sends; with fewer answers the
  // last callers would be left waiting.
  constexpr int kRequests = 40;
  FakeProxy proxy([&](Channel& ch, ZRX_Archive_Msg& r, ZRX_Archive_Msg& w) {
    answer_login(ch, r, w, 0);
    for (int i = 0; i < kRequests; ++i) {
      std::unique_ptr<ZRX_Message> m;
      if (r.recv_frame(&ch, m, 5000) <= 0) return;
      ZRX_Message_KVR_PROXY_Get_Subnet_Peers_Res res;
      res.seq = static_cast<ZRX_Message_KVR_Proxy_Req&>(*m).seq;
      w.write_to_socket(res, &ch, 1000);
    }
  });
  ZRX_PR_Proxy_S link;
  ASSERT_EQ(link.start(config_for(proxy.port()), own_record(), u"1.0"), 0);
  link.setStatus(ZRX_PR_Proxy_S::STATUS_LOGGED_IN);
  std::atomic<bool> done{false};
  std::thread rewriter([&] {
    ZRX_Peer_Info own = own_record();
    for (uint16_t n = 0; !done; ++n) {
      // Switching between a long and a short name makes the string's storage change again and
      // again, so a builder reading without the lock could meet a half-written or freed text. The
      // counter may wrap, since only its parity and its changing value matter.
      own.group_id = n % 2 ? u"a group whose name is long enough to live on the heap" : u"g1";
      own.network_type = n;
      link.setOwnPeerInfo(own);
    }
  });
  for (int i = 0; i < kRequests; ++i) {
    ZRX_PR_Proxy_S::Response out;
    EXPECT_EQ(link.getSubnetPeers(out), 0);
  }
  // The rewriter loops until this flag is set, so it must come before the join.
  done = true;
  rewriter.join();
  link.stop();
}

}  // namespace

TEST(ProxyClient, GetHostByNameKeepsLiteralsAndResolvesNames) {
  // An address in dotted form comes back unchanged and an empty name gives an empty result; the
  // middle case expects the IPv4 loopback address for localhost.
  EXPECT_EQ(ZRX_PR_Proxy_S::getHostByName(u"10.1.2.3", 5), u"10.1.2.3");
  EXPECT_EQ(ZRX_PR_Proxy_S::getHostByName(u"localhost", 1), u"127.0.0.1");
  EXPECT_EQ(ZRX_PR_Proxy_S::getHostByName(u"", 1), u"");
}
