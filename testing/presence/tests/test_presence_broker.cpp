// The test presence server brokering between two sessions on loopback: the observed source
// as mapped address, a UDP request and its answer routed through, back-connect and relay
// notices for the target.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>

#include "zrx/ArchiveMsg.h"
#include "zrx/Crypto.h"
#include "zrxtest/FdChannel.h"
#include "zrxtest/PresenceServer.h"

namespace {

// The key bytes run 1, 8, 15 up to 106 and the iv bytes 200 down to 185, so every run works with
// the same settings.
bool Keyed() {
  ZRX_Key_Settings k;
  for (int i = 0; i < 16; ++i) k.key[i] = uint8_t(i * 7 + 1), k.iv[i] = uint8_t(200 - i);
  ZRX_Crypto::configure(k);
  return true;
}
// Initialising this constant runs Keyed before a test body can open a Session, so the settings are
// in place for the first frame.
const bool kKeyed = Keyed();

// One peer's session with the server: frames out and in.
struct Session {
  int fd;
  // Members are initialised in the order they are declared, so fd has to stay above channel, whose
  // constructor reads it.
  zrxtest::FdChannel channel;
  ZRX_Archive_Msg writer, reader;
  explicit Session(uint16_t port) : fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)), channel(fd) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // ASSERT_ macros return from the function and cannot stand in a constructor, so a failed
    // connect is only recorded here and the test goes on.
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  }
  ~Session() { ::close(fd); }
  // A failing ASSERT_GT leaves Send alone, not the test that called it.
  void Send(ZRX_Message& m) { ASSERT_GT(writer.write_to_socket(m, &channel, 5000), 0); }
  template <class M>
  std::unique_ptr<M> Next() {
    std::unique_ptr<ZRX_Message> m;
    // Each call consumes one frame. A frame of another type is dropped and gives null, so a test
    // must call Next in the order in which the server writes to that session.
    if (reader.recv_frame(&channel, m, 10000) <= 0) return nullptr;
    auto* typed = dynamic_cast<M*>(m.get());
    if (!typed) return nullptr;
    // m keeps ownership until the cast has succeeded, so a message of the wrong type is still
    // freed. Without the release two owners would delete the same object.
    m.release();
    return std::unique_ptr<M>(typed);
  }
  void Login(const std::u16string& peer) {
    ZRX_Message_PR_Login_V2_Req req;
    req.seq = 1;
    req.peer_id = peer;
    req.group_id = u"grp";
    req.peer.peer_id = peer;
    req.peer.mapped_ip = u"0.0.0.0";
    Send(req);
    auto res = Next<ZRX_Message_PR_Login_V2_Res>();
    ASSERT_NE(res, nullptr);
    EXPECT_EQ(res->mapped_ip, u"127.0.0.1") << "the observed source";
  }
};

TEST(PresenceBroker, RoutesRequestsBetweenSessions) {
  // Port 0 asks for a free port; both sessions then connect to the one that port() reports.
  zrxtest::PresenceServer server("127.0.0.1", 0);
  server.enableBrokering(u"10.250.0.3", 3480);
  Session a(server.port()), b(server.port());
  // The order of the logins matters: alice has to be present before bob for the status notice to
  // reach her.
  a.Login(u"alice");
  b.Login(u"bob");
  // Alice, already there, hears that bob came.
  auto joined = a.Next<ZRX_Message_PR_Status_Nty_V2>();
  ASSERT_NE(joined, nullptr);
  EXPECT_EQ(joined->peer_id, u"bob");
  EXPECT_EQ(joined->peer.mapped_ip, u"127.0.0.1");
  EXPECT_EQ(joined->peer_status, 1);
  EXPECT_EQ(joined->group_id, u"grp");
  // The size is asserted first because the next line indexes the list.
  ASSERT_EQ(server.members(u"grp").size(), 2u);
  EXPECT_EQ(server.members(u"grp")[0].mapped_ip, u"127.0.0.1");

  ZRX_Message_PR_TCP_Back_Connect_Req back;
  back.seq = 7;
  back.peer_id = u"alice";
  back.group_id = u"grp";
  back.listen_ip = u"127.0.0.1";
  back.listen_port = 4100;
  back.target_peer_id = u"bob";
  // The number differs from seq 7, so mixing up the two fields would show, and it has the top bit
  // set, so it does not fit a signed 32-bit integer.
  back.initiator = 0xA1B2C3D4;
  a.Send(back);
  auto notice = b.Next<ZRX_Message_PR_TCP_Back_Connect_Nty>();
  ASSERT_NE(notice, nullptr);
  EXPECT_EQ(notice->initiator, 0xA1B2C3D4u) << "the requester's own number";
  EXPECT_EQ(notice->peer_id, u"alice");
  EXPECT_EQ(notice->listen_port, 4100);
  auto backRes = a.Next<ZRX_Message_PR_TCP_Back_Connect_Res>();
  ASSERT_NE(backRes, nullptr);
  EXPECT_EQ(backRes->seq, 7u);

  ZRX_Message_PR_UDP_Connect_Req udp;
  udp.seq = 8;
  udp.peer_id = u"alice";
  udp.target_peer_id = u"bob";
  udp.udp_mode = u"m";
  udp.mapped_ip = u"11.200.1.2";
  udp.mapped_port = 5000;
  udp.initiator = 9;
  a.Send(udp);
  auto forwarded = b.Next<ZRX_Message_PR_UDP_Connect_Req>();
  ASSERT_NE(forwarded, nullptr);
  EXPECT_EQ(forwarded->mapped_ip, u"11.200.1.2");
  ZRX_Message_PR_UDP_Connect_Res answer;
  // Bob answers under the seq he received, not a literal 8, so the server may renumber what it
  // forwards as long as alice gets her own 8 back.
  answer.seq = forwarded->seq;
  answer.peer_id = u"bob";
  answer.target_peer_id = u"alice";
  answer.mapped_ip = u"11.200.2.2";
  answer.mapped_port = 6000;
  b.Send(answer);
  auto routed = a.Next<ZRX_Message_PR_UDP_Connect_Res>();
  ASSERT_NE(routed, nullptr);
  EXPECT_EQ(routed->seq, 8u) << "under the requester's number";
  EXPECT_EQ(routed->mapped_ip, u"11.200.2.2");
  EXPECT_EQ(routed->mapped_port, 6000);

  ZRX_Message_PR_Turn_Connect_Req turn;
  turn.seq = 9;
  turn.peer_id = u"alice";
  turn.target_peer_id = u"bob";
  turn.initiator = 11;
  a.Send(turn);
  auto turnNotice = b.Next<ZRX_Message_PR_Turn_Connect_Nty>();
  auto turnRes = a.Next<ZRX_Message_PR_Turn_Connect_Res>();
  ASSERT_NE(turnNotice, nullptr);
  ASSERT_NE(turnRes, nullptr);
  EXPECT_EQ(turnRes->seq, 9u);
  EXPECT_FALSE(turnRes->turn_token.empty());
  // The relay pairs two binds only when their tokens agree, so both peers have to be given the
  // same one.
  EXPECT_EQ(turnNotice->turn_token, turnRes->turn_token);
  EXPECT_EQ(turnNotice->turn_server_addr, u"10.250.0.3");
  EXPECT_EQ(turnNotice->turn_server_port, 3480);
  EXPECT_EQ(turnNotice->initiator, 11u);

  // A target without a session keeps the fixed answer.
  back.target_peer_id = u"nobody";
  // The reused message still carries initiator 0xA1B2C3D4, yet the reply is expected to hold the
  // server's constant.
  back.seq = 10;
  a.Send(back);
  auto fixed = a.Next<ZRX_Message_PR_TCP_Back_Connect_Res>();
  ASSERT_NE(fixed, nullptr);
  EXPECT_EQ(fixed->initiator, zrxtest::PresenceServer::kBrokerInitiator);
}

}  // namespace
