// Peer connections on loopback: the TCP form with its acceptor and handshake, data frames, the
// connection set, and the relay bind against a scripted relay.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "ConnTestSupport.h"
#include "vxl/testing/loopback_listener.h"
#include "vxl/testing/wait.h"
#include "zrx/Connection.h"
#include "zrxtest/FdChannel.h"

namespace {

using namespace conntest;

// A dialled and an accepted TCP connection on loopback, not yet handshaked.
struct TcpPair {
  ZRX_Acceptor_TCP acceptor;
  std::unique_ptr<ZRX_Connection_TCP> dialled, accepted;
  TcpPair() {
    EXPECT_EQ(acceptor.open(0, u"127.0.0.1"), 0);
    auto a = std::async(std::launch::async, [this] { return acceptor.accept(10); });
    dialled = std::make_unique<ZRX_Connection_TCP>();
    EXPECT_GE(dialled->open(10, u"127.0.0.1", acceptor.listen_port()), 0);
    accepted = a.get();
    EXPECT_TRUE(accepted);
  }
};

// Both ends' handshakes; the dialled side expects `expected` (empty: anyone).
std::pair<int, int> Handshake(TcpPair& p, const std::u16string& expected, const ZRX_Connection_Info& answerer,
                              uint32_t dial_initiator = 77) {
  if (!expected.empty()) p.dialled->set_record(Record(expected));
  auto other = std::async(std::launch::async, [&] {
    uint32_t init = 0;
    return ZRX_Connection::handshake(p.accepted.get(), answerer, &init, u"", u"", u"grp");
  });
  uint32_t init = dial_initiator;
  const int mine = ZRX_Connection::handshake(p.dialled.get(), Record(u"alice"), &init, u"app", u"target", u"grp");
  return {mine, other.get()};
}

TEST(Connection, HandshakeSwapsRecordsAndTheInitiator) {
  TcpPair p;
  const auto r = Handshake(p, u"bob", Record(u"bob"));
  EXPECT_EQ(r.first, 0);
  EXPECT_EQ(r.second, 0);
  ZRX_Connection_Info a, b;
  p.dialled->get_record(&a);
  p.accepted->get_record(&b);
  EXPECT_EQ(a.peer_id, u"bob");
  EXPECT_EQ(b.peer_id, u"alice");
  EXPECT_EQ(b.initiator, 77u);
  EXPECT_EQ(p.accepted->remote_app_id(), u"app");
  EXPECT_EQ(p.accepted->target_app_id(), u"target");
  EXPECT_TRUE(p.accepted->accepted());
}

TEST(Connection, AnotherPeerThanTheOneDialledFails) {
  {
    TcpPair p;
    EXPECT_EQ(Handshake(p, u"bob", Record(u"mallory")).first, -44);
  }
  {
    // The sender claims the right id, but the record it sends (the one kept) is another's.
    TcpPair p;
    p.dialled->set_record(Record(u"bob"));
    auto other = std::async(std::launch::async, [&] {
      ZRX_Message_P2P_Connect_Notify n;
      n.peer_id = u"bob";
      n.peer_info = ZRX_Source_Peer_Info_V2::fromPeerInfo(Record(u"mallory"));
      ZRX_Archive_Msg w;
      return w.write_to_connection(n, p.accepted.get(), 3000, 1);
    });
    uint32_t init = 0;
    EXPECT_EQ(ZRX_Connection::handshake(p.dialled.get(), Record(u"alice"), &init, u"", u"", u"grp"), -44);
    EXPECT_GT(other.get(), 0);
    ZRX_Connection_Info kept;
    p.dialled->get_record(&kept);
    EXPECT_EQ(kept.peer_id, u"bob") << "the record must be left as it was";
  }
  {
    // The answering side that waits for a given peer checks it too.
    TcpPair p;
    p.accepted->set_record(Record(u"carol"));
    EXPECT_EQ(Handshake(p, u"", Record(u"bob")).second, -44);
  }
}

// Before a peer has said who it is, a frame announced larger than a handshake is refused at its
// length word: nothing after the word is read, nothing is held for it.
TEST(Connection, AHandshakeTakesNoFrameLargerThanAHandshake) {
  for (uint32_t announced : {ZRX_FRAME_MAX_UNIDENTIFIED + 1, ZRX_FRAME_MAX}) {
    TcpPair p;
    std::vector<uint8_t> bytes(4 + 65536, 0x5a);
    for (int i = 0; i < 4; ++i) bytes[i] = static_cast<uint8_t>(announced >> (24 - 8 * i));
    ASSERT_EQ(ZRX_Archive_Msg::send_all(bytes.data(), static_cast<uint32_t>(bytes.size()), *p.dialled, 3000),
              static_cast<int>(bytes.size()));
    ::shutdown(p.dialled->get_socket()->handle(), SHUT_WR);
    uint32_t init = 0;
    EXPECT_EQ(ZRX_Connection::handshake(p.accepted.get(), Record(u"bob"), &init, u"", u"", u"grp"), -1);
    size_t unread = 0;
    char chunk[4096];
    for (ssize_t n; (n = ::recv(p.accepted->get_socket()->handle(), chunk, sizeof chunk, 0)) > 0;)
      unread += static_cast<size_t>(n);
    EXPECT_EQ(unread, 65536u) << announced;
  }
}

TEST(Connection, DataGoesInFramesOf32768AndReadsResumeAtTheOffset) {
  TcpPair p;
  ASSERT_EQ(Handshake(p, u"", Record(u"bob")).first, 0);
  const auto data = Pattern(70000, 1);
  EXPECT_EQ(ZRX_Connection::send(p.dialled.get(), data.data(), 70000, 1), 70000);
  EXPECT_EQ(ZRX_Connection::send(p.dialled.get(), data.data(), 0, 1), 0);
  std::vector<uint8_t> got(70000);
  // One frame's payload per call: 32768, then 10 of the next and the rest of it, then 4464.
  EXPECT_EQ(ZRX_Connection::recv(p.accepted.get(), got.data(), 70000, 5000), 32768);
  EXPECT_EQ(ZRX_Connection::recv(p.accepted.get(), got.data() + 32768, 10, 5000), 10);
  EXPECT_EQ(ZRX_Connection::recv(p.accepted.get(), got.data() + 32778, 70000, 5000), 32758);
  EXPECT_EQ(ZRX_Connection::recv(p.accepted.get(), got.data() + 65536, 70000, 5000), 4464);
  EXPECT_EQ(got, data);
  EXPECT_EQ(ZRX_Connection::recv(p.accepted.get(), got.data(), 0, 5000), -1);
  // Plain data frames (no cipher) are taken too.
  EXPECT_EQ(ZRX_Connection::send(p.accepted.get(), data.data(), 100, 0), 100);
  EXPECT_EQ(ZRX_Connection::recv(p.dialled.get(), got.data(), 100, 5000), 100);
}

TEST(Connection, ADisconnectNotifyEndsTheDataSession) {
  TcpPair p;
  ZRX_Message_P2P_Disconnect_Notify bye;
  ZRX_Archive_Msg w;
  ASSERT_GT(w.write_to_connection(bye, p.accepted.get(), 3000, 1), 0);
  uint8_t buf[16];
  EXPECT_EQ(ZRX_Connection::recv(p.dialled.get(), buf, sizeof buf, 5000), -12);
  p.accepted->close(0);
  EXPECT_EQ(p.accepted->read(buf, 1, 0), -6);
  EXPECT_EQ(p.accepted->close(0), 0);
}

TEST(ConnectionSet, IdsUsersAndRemoval) {
  ZRX_Connection_Set set;
  ZRX_Connection_Set::reset_counter(2147483646);
  auto* a = new ZRX_Connection_TCP();
  auto* b = new ZRX_Connection_TCP();
  auto* c = new ZRX_Connection_TCP();
  EXPECT_EQ(set.insert(a), 2147483647);
  EXPECT_EQ(set.insert(a), -9);
  EXPECT_EQ(set.insert(nullptr), 0);
  EXPECT_EQ(set.insert(b), 1) << "after 2147483647 the ids begin again at 1";
  // Once more around: ids still held are passed over.
  ZRX_Connection_Set::reset_counter(2147483646);
  ZRX_Connection_Info rec;
  EXPECT_EQ(set.insert(c, &rec), 2);
  EXPECT_EQ(rec.connection_id, 2u);
  EXPECT_EQ(set.count(), 3);
  EXPECT_EQ(set.get_type(1), ZRX_CONN_TCP);
  EXPECT_EQ(set.get_type(99), -8);
  EXPECT_EQ(set.acquire(1), nullptr) << "not established";
  EXPECT_EQ(set.release(99), -8);
  std::vector<ZRX_Conn_Info> list;
  set.list(&list);
  EXPECT_EQ(list.size(), 3u);
  EXPECT_NE(set.remove(1), nullptr);
  EXPECT_EQ(set.remove(1), nullptr);
  EXPECT_EQ(set.count(), 2);
}

TEST(ConnectionSet, RemoveWaitsForTheLastUser) {
  TcpPair p;
  ZRX_Connection_Set set;
  ZRX_Connection_Info r = Record(u"bob");
  r.initiator = 5;
  p.dialled->set_record(r);
  const int32_t id = set.insert(p.dialled.release());
  ZRX_Connection_Info found;
  EXPECT_EQ(set.find_by_peer(u"bob", 5, &found, 0), 0);
  EXPECT_EQ(set.find_by_peer(u"bob", 5, &found, id), -8);
  ZRX_Connection* user = set.acquire(id);
  ASSERT_NE(user, nullptr);
  std::atomic<bool> removed{false};
  std::thread remover([&] {
    auto gone = set.remove(id);
    removed = true;
  });
  // The remover has marked it closing once acquire refuses it.
  EXPECT_TRUE(vxl::testing::WaitUntil([user] { return user->get_state() == ZRX_CONN_CLOSING; }))
      << "the remover never marked the connection closing";
  EXPECT_EQ(set.acquire(id), nullptr);
  EXPECT_FALSE(removed.load());
  EXPECT_EQ(set.release(id), 1);
  remover.join();
  EXPECT_TRUE(removed.load());
}

// A wait for an insert ends when one comes, at once when one came after the count was read,
// and on its stop; never by its deadline here (an hour: only a guard).
TEST(ConnectionSet, AnInsertOrAStopEndsTheWaitForOne) {
  ZRX_Connection_Set set;
  const auto hour = std::chrono::steady_clock::now() + std::chrono::hours(1);
  const auto never = [] { return false; };
  const uint64_t before = set.inserts();
  auto waiter = std::async(std::launch::async, [&] { return set.await_insert(before, hour, never); });
  set.insert(new ZRX_Connection_TCP());
  EXPECT_TRUE(waiter.get());
  EXPECT_TRUE(set.await_insert(before, hour, never)) << "an insert after the count was read";
  std::atomic<bool> stop{false};
  const uint64_t now = set.inserts();
  auto stopped =
      std::async(std::launch::async, [&] { return set.await_insert(now, hour, [&] { return stop.load(); }); });
  stop = true;
  set.wake_waiters();
  EXPECT_FALSE(stopped.get());
  EXPECT_FALSE(set.await_insert(now, std::chrono::steady_clock::now(), never)) << "a deadline already passed";
}

// ---- the relay bind -----------------------------------------------------------------------------

// A relay of one connection on loopback: checks the request, then answers as told.
struct ScriptedRelay {
  int listener = -1;
  uint16_t port = 0;
  std::thread thread;
  std::u16string seen_token, seen_target;
  ScriptedRelay(std::function<void(ZRX_Channel&, ZRX_Archive_Msg&)> answer) {
    listener = vxl::testing::LoopbackListener(&port);
    thread = std::thread([this, answer] {
      const int fd = ::accept(listener, nullptr, nullptr);
      zrxtest::FdChannel ch(fd);
      ZRX_Archive_Msg ar;
      std::unique_ptr<ZRX_Message> in;
      if (ar.recv_frame(&ch, in, 5000) >= 0) {
        if (auto* req = dynamic_cast<ZRX_Message_TN_Bind_Req*>(in.get())) {
          seen_token = req->turn_token;
          seen_target = req->target_peer_id;
        }
        answer(ch, ar);
      }
      ::close(fd);
    });
  }
  ~ScriptedRelay() {
    thread.join();
    ::close(listener);
  }
};

ZRX_Turn_Args Args() {
  ZRX_Turn_Args a;
  a.local_group_id = u"g";
  a.local_peer_id = u"alice";
  a.remote_group_id = u"g";
  a.remote_peer_id = u"bob";
  a.token = u"t0ken";
  a.relay_address = u"127.0.0.1";
  a.timeout_secs = 5;
  return a;
}

void AnswerCode(uint32_t code, ZRX_Channel& ch, ZRX_Archive_Msg& ar) {
  ZRX_Message_TN_Bind_Res res;
  res.result = code;
  ar.write_to_socket(res, &ch, 3000);
}

TEST(RelayBind, BoundRefusedAndWrongAnswers) {
  {
    ScriptedRelay relay([](ZRX_Channel& ch, ZRX_Archive_Msg& ar) { AnswerCode(0, ch, ar); });
    ZRX_Connection_TURN turn;
    EXPECT_EQ(turn.open(relay.port, Args()), 0);
    EXPECT_EQ(turn.get_state(), ZRX_CONN_ESTABLISHED);
    EXPECT_NE(turn.get_socket(), nullptr);
    turn.close(0);
    relay.thread.join();
    relay.thread = std::thread([] {});
    EXPECT_EQ(relay.seen_token, u"t0ken");
    EXPECT_EQ(relay.seen_target, u"bob");
  }
  {
    ScriptedRelay relay([](ZRX_Channel& ch, ZRX_Archive_Msg& ar) { AnswerCode(7, ch, ar); });
    ZRX_Connection_TURN turn;
    EXPECT_EQ(turn.open(relay.port, Args()), -11) << "a refusal is no binding";
    EXPECT_EQ(turn.get_state(), ZRX_CONN_CLOSED);
    EXPECT_EQ(turn.get_socket(), nullptr);
  }
  {
    ScriptedRelay relay([](ZRX_Channel& ch, ZRX_Archive_Msg& ar) {
      ZRX_Message_P2P_Disconnect_Notify n;
      ar.write_to_socket(n, &ch, 3000);
    });
    ZRX_Connection_TURN turn;
    EXPECT_EQ(turn.open(relay.port, Args()), -227);
  }
}

TEST(RelayBind, TheAnswerReader) {
  ZRX_Message_TN_Bind_Res ok, refused;
  refused.result = 3;
  ZRX_Message_TN_Bind_Req req;
  EXPECT_EQ(ZRX_TNProxy::readBindAnswer(&ok), 0);
  EXPECT_EQ(ZRX_TNProxy::readBindAnswer(&refused), 3);
  EXPECT_EQ(ZRX_TNProxy::readBindAnswer(&req), -27);
  EXPECT_EQ(ZRX_TNProxy::readBindAnswer(nullptr), -27);
}

TEST(Acceptor, StatesAndRefusals) {
  ZRX_Acceptor_TCP acc;
  EXPECT_EQ(acc.accept(1), nullptr);
  ASSERT_EQ(acc.open(0, u"127.0.0.1"), 0);
  EXPECT_EQ(acc.get_state(), 1);
  EXPECT_EQ(acc.open(), -6);
  ZRX_Acceptor_TCP other;
  EXPECT_EQ(other.open(acc.listen_port(), u"127.0.0.1"), -14);
  EXPECT_EQ(acc.close(), 0);
  EXPECT_EQ(acc.get_state(), 0);
}

// An acceptor opened again on its port right after links it accepted ended (their ends wait
// out TIME_WAIT on that port) gets the port, as a restarted process must.
TEST(Acceptor, ReopensItsPortDespiteTimeWait) {
  uint16_t port = 0;
  {
    TcpPair p;
    port = p.acceptor.listen_port();
    p.accepted->close(0);  // the accepting side's end goes first
    uint8_t byte;
    EXPECT_LT(p.dialled->read(&byte, 1, 5000), 0);
    p.dialled->close(0);
    p.acceptor.close();
  }
  ZRX_Acceptor_TCP again;
  EXPECT_EQ(again.open(port, u"127.0.0.1"), 0);
}

}  // namespace
