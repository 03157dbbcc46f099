// Peer, group, configuration and connection records.
#include <gtest/gtest.h>

#include "zrx/Records.h"

namespace {

// Status 1 means on-line, which a group requires before it takes a peer.
ZRX_Peer_Info peer(const std::u16string& id, const std::u16string& app, uint8_t status = 1) {
  ZRX_Peer_Info p;
  p.peer_id = id;
  p.appid = app;
  p.peer_status = status;
  return p;
}

std::vector<std::u16string> ids(const ZRX_Group_List& list) {
  std::vector<std::u16string> out;
  list.getGroupIds(out);
  return out;
}

// Lists peer and application together, since that pair identifies a member.
std::vector<std::u16string> members(const ZRX_Group_List& list, const std::u16string& group) {
  std::deque<ZRX_Peer_Info> q;
  list.getGroupPeers(group, q);
  std::vector<std::u16string> out;
  for (auto& p : q) out.push_back(p.peer_id + u"/" + p.appid);
  return out;
}

}  // namespace

TEST(GroupInfo, OnlyOnlinePeersAndOneEntryPerMember) {
  ZRX_Group_Info g(u"G");
  EXPECT_EQ(g.updatePeer(peer(u"p", u"a", 0)), -1);
  EXPECT_EQ(g.size(), 0u);
  EXPECT_EQ(g.updatePeer(peer(u"p", u"a")), 0);
  auto changed = peer(u"p", u"a");
  changed.service_port = 77;
  // -1 does not mean that nothing happened: updatePeer returns 0 only when it adds a member. Here
  // the existing record is replaced, as port 77 shows below, whereas the off-line peer above was
  // turned away.
  EXPECT_EQ(g.updatePeer(changed), -1);
  EXPECT_EQ(g.size(), 1u);
  ZRX_Peer_Info out;
  ASSERT_EQ(g.getPeer(u"p", u"a", out), 0);
  EXPECT_EQ(out.service_port, 77);

  // Same peer id, another application: a second member.
  EXPECT_EQ(g.updatePeer(peer(u"p", u"b")), 0);
  // An empty application id is no wildcard for getPeer, but it is one for removePeer below, which
  // removes both of p's entries.
  EXPECT_EQ(g.getPeer(u"p", u"", out), -1);
  // The network type is set by peer id alone, so it reaches the entries of both applications.
  g.setNetworkType(u"p", 3);
  ASSERT_EQ(g.getPeer(u"p", u"b", out), 0);
  EXPECT_EQ(out.network_type, 3);
  ASSERT_EQ(g.getPeer(u"p", u"a", out), 0);
  EXPECT_EQ(out.network_type, 3);
  g.removePeer(u"p", u"");
  EXPECT_EQ(g.size(), 0u);
}

TEST(GroupList, Ordering) {
  ZRX_Group_List list;
  for (auto id : {u"A", u"B", u"C"}) list.updatePeerInfo(id, peer(u"p", u"a"));
  EXPECT_EQ(list.removeGroup(u"B"), 0);
  // Removal can rotate the list. The result is that of a walk that moves each group it passes to
  // the back and stops at the match: A goes behind C, B is dropped, leaving C, A. An unknown id
  // takes the walk all the way round, which restores the order.
  EXPECT_EQ(ids(list), (std::vector<std::u16string>{u"C", u"A"}));
  EXPECT_EQ(list.removeGroup(u"X"), -1);
  EXPECT_EQ(ids(list), (std::vector<std::u16string>{u"C", u"A"}));

  // A new group with an off-line peer stays, empty, at the end.
  EXPECT_EQ(list.updatePeerInfo(u"D", peer(u"q", u"a", 0)), -1);
  // The group is created before the peer is refused, so -1 can still leave a new, empty group.
  EXPECT_EQ(ids(list), (std::vector<std::u16string>{u"C", u"A", u"D"}));
  // A walk with an unknown group id returns -1 and still drops the empty groups.
  EXPECT_EQ(list.removePeer(u"X", u"p", u"a"), -1);
  EXPECT_EQ(ids(list), (std::vector<std::u16string>{u"C", u"A"}));

  // With an empty group id every group is visited; survivors keep their order.
  list.updatePeerInfo(u"A", peer(u"r", u"a"));
  list.updatePeerInfo(u"A", peer(u"s", u"a"));
  EXPECT_EQ(list.removePeer(u"", u"p", u"a"), 0);
  // C held only p/a, so it became empty and was dropped. A loses p/a but keeps r and s.
  EXPECT_EQ(ids(list), (std::vector<std::u16string>{u"A"}));
  EXPECT_EQ(members(list, u"A"), (std::vector<std::u16string>{u"r/a", u"s/a"}));
  ZRX_Peer_Info out;
  EXPECT_EQ(list.getPeerInfo(u"A", u"s", u"a", out), 0);
  EXPECT_EQ(list.getPeerInfo(u"Z", u"s", u"a", out), -1);
  list.removeAllGroups();
  EXPECT_TRUE(ids(list).empty());
}

TEST(GroupInfo, AssignmentOffersPeersThroughUpdate) {
  ZRX_Group_Info a(u"A"), b(u"B");
  a.updatePeer(peer(u"x", u"1"));
  b.updatePeer(peer(u"x", u"1"));
  b.updatePeer(peer(u"y", u"1"));
  a = b;
  EXPECT_EQ(a.getGroupId(), u"B");
  // Both groups held x/1, so a size of 2 means that y was added and x was not doubled.
  EXPECT_EQ(a.size(), 2u);
}

TEST(StubConfig, GroupCredentials) {
  ZRX_Stub_Config c;
  ZRX_Stub_Settings v;
  v.group_id = u"G";
  v.appid = u"app";
  v.token = u"t";
  c.set(v);
  c.set(v);  // set always appends the initial group's credentials
  EXPECT_EQ(c.group_auths.size(), 2u);
  c.addGroupAuth(ZRX_Group_Auth(u"G", 2, u"", u"", u"", u"app", u""));
  // Unlike set(), addGroupAuth skips a credential whose group and application are already present,
  // so the count stays at 2.
  EXPECT_EQ(c.group_auths.size(), 2u);
  c.addGroupAuth(ZRX_Group_Auth(u"G", 2, u"", u"", u"", u"other", u""));
  c.addGroupAuth(ZRX_Group_Auth(u"H", 2, u"", u"", u"", u"app", u""));
  // An entry is a duplicate only if both group and application match: G/other and H/app are each
  // new.
  EXPECT_EQ(c.group_auths.size(), 4u);
  ZRX_Group_Auth found;
  ASSERT_TRUE(c.findGroupAuth(u"G", u"app", found));
  // The token is the one given through set(); the later G/app credential with an empty token did
  // not replace it.
  EXPECT_EQ(found.token, u"t");
  c.removeGroupAuth(u"G", u"other");
  EXPECT_FALSE(c.hasGroupAuth(u"G", u"other"));
  EXPECT_TRUE(c.hasGroupAuth(u"G", u"app"));
  // An empty application id removes every credential of the group, including the two equal G/app
  // entries, so of four only H is left.
  c.removeGroupAuth(u"G", u"");
  std::vector<ZRX_Group_Auth> all;
  c.getGroupAuthList(all);
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].group_id, u"H");
  ZRX_Stub_Config copy;
  // Declared first and assigned afterwards, so that operator= is exercised and not the copy
  // constructor.
  copy = c;
  EXPECT_EQ(copy.group_auths.size(), 1u);
  // The settings above name no time-outs, so these are the values used when none are given.
  EXPECT_EQ(c.ctimeout_sec_tcp, 2u);
  EXPECT_EQ(c.ctimeout_sec_turn, 10u);
}

TEST(PeerRecord, ConversionsToAndFromTheWireRecord) {
  ZRX_Source_Peer_Info_V2 r;
  r.peer_id = u"p";
  r.group_id = u"g";
  r.mapped_ip = u"1.2.3.4";
  r.mapped_port = 5;
  r.is_fw = 2;
  r.upload_speed = 999;
  r.network_type = 7;
  r.appid = u"app";
  r.version = u"0.2.2.2";

  // This constructor is strict: it turns the flag 2 into 0, leaves the upload speed out and marks
  // the peer on-line.
  ZRX_Peer_Info from_proxy(r);
  EXPECT_EQ(from_proxy.is_fw, 0) << "only 1 counts as a firewall in a record from the proxy";
  EXPECT_EQ(from_proxy.upload_speed, 0u);
  EXPECT_EQ(from_proxy.peer_status, 1);
  EXPECT_EQ(from_proxy.version, u"0.2.2.2");

  ZRX_Peer_Info from_peer;
  from_peer.peer_status = 0;
  // The same record read this way turns the flag 2 into 1 and keeps the upload speed. The status
  // goes from 0 to 1, because a received record counts as on-line.
  from_peer.assignFromSourceV2(r);
  EXPECT_EQ(from_peer.is_fw, 1);
  EXPECT_EQ(from_peer.upload_speed, 999u);
  EXPECT_EQ(from_peer.peer_status, 1);
  EXPECT_EQ(from_peer.network_type, 7);

  ZRX_Peer_Info p = from_peer;
  p.network_type = 0x1234;
  p.is_fw = 9;
  auto back = ZRX_Source_Peer_Info_V2::fromPeerInfo(p);
  // The wire field holds one byte, so 0x1234 keeps only its low part, 0x34. The flag 9 is reduced
  // to 1, and the upload speed of 999 is not passed on.
  EXPECT_EQ(back.network_type, 0x34);
  EXPECT_EQ(back.is_fw, 1);
  EXPECT_EQ(back.upload_speed, 0u);
  EXPECT_EQ(back.mapped_ip, u"1.2.3.4");
  EXPECT_EQ(back.appid, u"app");
}

TEST(ConnectionInfo, CopyConstructionDropsTheSocketAndSomePeerFields) {
  ZRX_Connection_Info a;
  a.udp_socket = 12;
  a.peer_status = 0;
  a.upload_speed = 5;
  a.appid = u"app";
  a.version = u"1";
  a.peer_id = u"p";
  a.turn_token = u"tok";
  a.initiator = 9;
  a.reachable = 1;
  ZRX_Connection_Info b(a);
  // A copy-constructed record starts without a socket, so passing one by value loses the
  // descriptor. The status returns to 1 even though the source had 0.
  EXPECT_EQ(b.udp_socket, -1);
  EXPECT_EQ(b.peer_status, 1);
  EXPECT_EQ(b.upload_speed, 0u);
  EXPECT_TRUE(b.appid.empty() && b.version.empty());
  EXPECT_EQ(b.peer_id, u"p");
  EXPECT_EQ(b.turn_token, u"tok");
  EXPECT_EQ(b.initiator, 9u);
  EXPECT_EQ(b.reachable, 1);
  ZRX_Connection_Info c;
  // Assignment copies what construction leaves out. Both records now name descriptor 12, so
  // closing it through one affects the other.
  c = a;
  EXPECT_EQ(c.udp_socket, 12);
  EXPECT_EQ(c.appid, u"app");
}
