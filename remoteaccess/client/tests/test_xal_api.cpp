// The internal flat interface: its checks and codes with the core stopped and running, the
// text fields' cut, the group list's bound, and the notification bridge.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "CoreTestSupport.h"
#include "XalApi.h"

namespace {

using namespace zrxcoretest;

// Calls the flat interface as an embedding program would, first with the core stopped and then
// with it running against a local proxy host. Settings go in through fixed-size char fields,
// results come back as codes, caller-provided slots or allocated blocks that the caller frees, and
// notifications arrive through a table of functions. The table and the core are shared by the
// whole process, so a test that registers callbacks puts an empty table back, and the running-core
// test gives up its holds at the end.
std::string a(const std::u16string& s) { return zrx_to_ansi(s); }

Xal_i_config xal_config(const ZRX_Stub_Config& c) {
  Xal_i_config x{};
  xal_copy_text(x.group_id, sizeof x.group_id, a(c.group_id));
  xal_copy_text(x.peer_id, sizeof x.peer_id, a(c.peer_id));
  xal_copy_text(x.presence_domain, sizeof x.presence_domain, a(c.presence_domain));
  xal_copy_text(x.stun_domain, sizeof x.stun_domain, a(c.stun_domain));
  x.presence_port = c.presence_port;
  x.stun_port = c.stun_port;
  x.log_level = c.log_level;
  // The three connect waits are fixed here instead of being taken from the core's configuration.
  x.ctimeout_sec_tcp = 2;
  x.ctimeout_sec_udp = 3;
  x.ctimeout_sec_turn = 10;
  xal_copy_text(x.log_path, sizeof x.log_path, a(c.log_path));
  x.proxyport_app = c.proxyport_app;
  x.auth_type = c.auth_type;
  xal_copy_text(x.token, sizeof x.token, a(c.token));
  xal_copy_text(x.appid, sizeof x.appid, a(c.appid));
  xal_copy_text(x.guid, sizeof x.guid, a(c.guid));
  return x;
}

// The token stays empty; a caller that needs one writes it into the returned struct afterwards.
Xal_i_group_info group_info(const std::string& id, const std::string& guid) {
  Xal_i_group_info g{};
  xal_copy_text(g.group_id, sizeof g.group_id, id);
  xal_copy_text(g.guid, sizeof g.guid, guid);
  g.auth_type = 2;
  return g;
}

void use_test_seams() {
  ZRX_Core_Seams seams;
  seams.check_network = [](ZRX_PR_Proxy_S&, const ZRX_Stub_Config&, ZRX_Peer_Info&) { return 0; };
  seams.add_mapping = [](std::string*, const std::string&, uint16_t, const std::string&, uint16_t*) { return -1; };
  seams.check_fw = [](ZRX_PR_Proxy_S&, ZRX_Peer_Info&, const std::u16string&, uint16_t) { return -1; };
  seams.pause = [](int) {};
  ZRX_KVR_Stub_Main::instance().setSeams(seams);
}

TEST(XalApi, TextsAreCutOnACharacterBoundary) {
  // The capacity includes the terminating zero, so 4 leaves room for three bytes of text. A
  // character that does not fit whole is dropped whole, and the result may be shorter than the
  // room.
  struct Case {
    std::string in;
    size_t cap;
    std::string out;
  } cases[] = {
      {"abc", 4, "abc"},
      {"abcd", 4, "abc"},
      {"ab\xC3\xA9", 4, "ab"},  // é would need bytes 2 and 3 of 3 left
      {"a\xE2\x82\xAC"
       "b",
       5, "a\xE2\x82\xAC"},  // € fits whole
      {"a\xE2\x82\xAC", 4, "a"},
      {"", 1, ""},
  };
  for (const auto& c : cases) {
    char field[8];
    // With the field full of x, the text can end only where xal_copy_text wrote its zero.
    std::memset(field, 'x', sizeof field);
    xal_copy_text(field, c.cap, c.in);
    EXPECT_EQ(std::string(field), c.out) << c.in;
  }
}

TEST(XalApi, StoppedCoreCodes) {
  char group[] = "g";
  // Preset to 5 so that the 0 found after the refused connect shows that the call clears its
  // output even when it fails.
  int32_t id = 5;
  uint16_t type = 5;
  Xal_i_config config{};
  char* groups[XAL_MAX_GROUPS] = {};
  int count = -1;
  Xal_i_peer_info* peers = nullptr;
  EXPECT_EQ(Xal_i_sendSMS("", "p", "hi", 2), -112);  // the group wins even while stopped
  EXPECT_EQ(Xal_i_sendSMS(group, "p", "hi", 2), -99);
  EXPECT_EQ(Xal_i_removeGroup(nullptr), -112);
  EXPECT_EQ(Xal_i_removeGroup(group), -99);
  // Argument checks come before the check for a running core: a null output gives -1 here, and the
  // same call with a valid one gives -99.
  EXPECT_EQ(Xal_i_getConfig(nullptr, group), -1);
  EXPECT_EQ(Xal_i_getConfig(&config, group), -99);
  EXPECT_EQ(Xal_i_connect(group, "app", "peer", &id, &type), -99);
  EXPECT_EQ(id, 0);
  EXPECT_EQ(Xal_i_getGroupPeerList(group, &peers, &count), -99);
  EXPECT_EQ(Xal_i_getGroupList(groups, XAL_MAX_GROUPS, &count), -99);
  EXPECT_EQ(Xal_i_addGroup(group_info("g", "g")), -99);
  uint8_t byte = 0;
  EXPECT_EQ(Xal_i_send(1, &byte, 1, 0), -99);
  EXPECT_EQ(Xal_i_recv(1, &byte, 1, 0), -99);
  EXPECT_EQ(Xal_i_close(1, 0), -99);
}

// A notification that calls terminate would wait for its own thread: it is refused.
int32_t terminate_result = 0;
// The callback returns nothing, so the code of the refused call is kept in a global for the test
// to read.
void terminate_from_callback(int32_t) { terminate_result = Xal_i_terminateCore(); }

TEST(XalApi, TerminateInsideANotificationIsRefused) {
  Xal_i_callback_struct table{};
  table.netChangedNotify = terminate_from_callback;
  ZRX_Notify_Callback_Ext::instance().registCallback(&table);
  // The callback has run by the time this returns, so its result can be read at once.
  ZRX_Notify_Callback_Ext::instance().netChangedNotify(2);
  EXPECT_EQ(terminate_result, XAL_REFUSED_IN_NOTIFICATION);
  EXPECT_FALSE(ZRX_Notify_Callback_Ext::inNotification());
  ZRX_Notify_Callback_Ext::instance().registCallback(nullptr);  // keeps the table
  // As null leaves the old table in place, the callback can only be taken out by registering a
  // table of empty entries.
  table = Xal_i_callback_struct{};
  ZRX_Notify_Callback_Ext::instance().registCallback(&table);
}

struct Received {
  std::mutex lock;
  std::vector<std::string> sms;
};
Received received;
// The text is taken by its length, not up to a zero, so the size checked later is the length
// reported to the callback.
void on_sms(const char* peer, const char* group, const char* text, int32_t length) {
  std::lock_guard<std::mutex> g(received.lock);
  received.sms.push_back(std::string(peer) + "|" + group + "|" + std::string(text, static_cast<size_t>(length)));
}

TEST(XalApi, MessageTextsAreBoundedByTheirBuffers) {
  Xal_i_callback_struct table{};
  table.smsNotify = on_sms;
  ZRX_Notify_Callback_Ext::instance().registCallback(&table);
  const std::u16string long_text(3000, u'\u00e9');  // 6000 bytes in UTF-8
  ZRX_Notify_Callback_Ext::instance().smsNotify(u"group", u"peer", u"", u"", long_text, u"");
  std::lock_guard<std::mutex> g(received.lock);
  ASSERT_EQ(received.sms.size(), 1u);
  // Each é takes two bytes, so 511 of them make 1022 and the cut leaves no half character. The
  // prefix adds 11, which gives 1033.
  EXPECT_EQ(received.sms[0].size(), std::string("peer|group|").size() + 1022);  // 511 whole characters
  table = Xal_i_callback_struct{};
  ZRX_Notify_Callback_Ext::instance().registCallback(&table);
}

TEST(XalApi, RunningCoreChecksAndGroups) {
  TempFolder folder;
  ProxyHost host(folder.dir(), 1, "127.0.0.1");
  ASSERT_NE(host.proxy_port, 0);
  use_test_seams();
  const ZRX_Stub_Config c = core_config(folder.dir(), host.presence_port, host.proxy_port);
  const Xal_i_config x = xal_config(c);
  ASSERT_EQ(Xal_i_initializeCore(x, Xal_i_callback_struct{}), 0);
  // The code says that the core already runs, yet the call takes another hold, which is why two
  // terminate calls are needed at the end.
  EXPECT_EQ(Xal_i_initializeCore(x, Xal_i_callback_struct{}), -98);

  const std::string group = a(kGroup), group2 = a(kGroup2);
  int32_t id = 7;
  uint16_t type = 7;
  const std::string long_peer(37, 'p');
  EXPECT_EQ(Xal_i_connect("", "app", long_peer.c_str(), &id, &type), -2);  // before the group is looked at
  EXPECT_EQ(Xal_i_connect("", "app", "peer", &id, &type), -112);
  EXPECT_EQ(Xal_i_connect(group.c_str(), "", "peer", &id, &type), -2);

  // A pointer that is not null and is not followed; finding nullptr afterwards proves that the
  // call wrote the output for an empty list.
  Xal_i_conn_info* conns = reinterpret_cast<Xal_i_conn_info*>(&id);
  int count = -1;
  EXPECT_EQ(Xal_i_getConnList(group.c_str(), &conns, &count), 0);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(conns, nullptr);

  EXPECT_EQ(Xal_i_sendSMS(group.c_str(), "peer", "hi", 0), -1);
  uint8_t byte = 0;
  // Only one byte stands behind the pointer, so the size, one above 0x40000000, must be refused
  // before the buffer is touched. Send and receive report it with different codes.
  EXPECT_EQ(Xal_i_send(1, &byte, 0x40000001u, 0), -2);
  EXPECT_EQ(Xal_i_recv(1, &byte, 0x40000001u, 0), -7);
  EXPECT_EQ(Xal_i_send(0, &byte, 1, 0), -1);
  EXPECT_EQ(Xal_i_send(99, &byte, 1, 0), -1);  // no such connection

  // Id and guid differ here; the same id is accepted below once its guid carries the same text.
  EXPECT_EQ(Xal_i_addGroup(group_info(group2, group)), -113);
  EXPECT_EQ(Xal_i_addGroup(group_info("", "")), -114);
  Xal_i_group_info g2 = group_info(group2, group2);
  xal_copy_text(g2.token, sizeof g2.token, "token2");
  ASSERT_EQ(Xal_i_addGroup(g2), 0);

  Xal_i_config out{};
  ASSERT_EQ(Xal_i_getConfig(&out, group.c_str()), 0);
  EXPECT_STREQ(out.token, "token");
  EXPECT_STREQ(out.appid, a(c.appid).c_str());
  // The token is kept for each group, while the application's proxy port is still the one given at
  // start-up.
  ASSERT_EQ(Xal_i_getConfig(&out, group2.c_str()), 0);
  EXPECT_STREQ(out.group_id, group2.c_str());
  EXPECT_STREQ(out.token, "token2");
  EXPECT_EQ(out.proxyport_app, host.proxy_port);
  EXPECT_EQ(Xal_i_getConfig(&out, "unknown"), -112);

  // Only the caller's slots are filled; the count is the real one.
  char* slots[1] = {};
  ASSERT_EQ(Xal_i_getGroupList(slots, 1, &count), 0);
  EXPECT_EQ(count, 2);
  ASSERT_NE(slots[0], nullptr);
  EXPECT_STREQ(slots[0], group.c_str());
  // Each filled slot is a separate block that the caller frees; the peer list further down is one
  // block, released with a single free.
  std::free(slots[0]);

  Xal_i_peer_info* peers = nullptr;
  ASSERT_EQ(Xal_i_getGroupPeerList(group2.c_str(), &peers, &count), 0);
  ASSERT_EQ(count, 1);
  EXPECT_STREQ(peers[0].peer_id, a(kPeerA).c_str());
  EXPECT_EQ(peers[0].is_fw, 1);
  std::free(peers);
  Xal_i_peer_info own{};
  ASSERT_EQ(Xal_i_getPeerInfo(group.c_str(), a(kPeerA).c_str(), "other", &own), 0);
  // The application id passed in the call comes back in the record.
  EXPECT_STREQ(own.appid, "other");

  EXPECT_EQ(Xal_i_removeGroup(group2.c_str()), 0);
  EXPECT_EQ(Xal_i_terminateCore(), 1);  // two holds were taken, one is left
  EXPECT_EQ(Xal_i_terminateCore(), 0);
}

}  // namespace
