// The bestway decision, the TCP address selection and the pending-attempt numbers, by tables.
#include <gtest/gtest.h>

#include <vector>

#include "zrx/PeerInitiators.h"
#include "TransportDecision.h"

namespace {

// Rows are filled by position, and neither the two ports nor fw and nat differ in type, so a
// swapped pair still compiles. In a tail of 5000, 6000, 0, 6 the service port is 5000, the mapped
// port 6000, fw 0 and nat 6.
struct Side {
  const char16_t* local;
  const char16_t* mapped;
  const char16_t* upnp;
  uint16_t sport, uport;
  uint8_t fw, nat;
};

// Leaves the derived fields (reachable and the two network keys) unfilled; a test gets them from
// zrx_compute_keys or from the call it checks.
ZRX_Connection_Info Rec(const Side& s) {
  ZRX_Connection_Info r;
  r.local_ip = s.local;
  r.mapped_ip = s.mapped;
  r.nat_ip = s.upnp;
  r.service_port = s.sport;
  r.nat_port = s.uport;
  r.is_fw = s.fw;
  r.nat_type = s.nat;
  return r;
}

const Side kPublic{u"10.250.0.9", u"10.250.0.9", u"", 5000, 0, 0, 2};
const Side kPublicFw{u"10.250.0.9", u"10.250.0.9", u"", 5000, 0, 1, 8};
// This end and the next share a mapped IP and the local network 192.168.1 but differ in host and
// port, which makes them two peers behind one NAT. The B ends differ from both in local network
// and mapped IP.
const Side kPortRestrictedA{u"192.168.1.10", u"11.200.1.2", u"", 5000, 0, 1, 6};
const Side kPortRestrictedA2{u"192.168.1.11", u"11.200.1.2", u"", 5001, 0, 1, 6};
const Side kPortRestrictedB{u"192.168.2.10", u"11.200.2.2", u"", 5000, 0, 1, 6};
const Side kSymmetricB{u"192.168.2.10", u"11.200.2.2", u"", 5000, 0, 1, 7};
const Side kAddressRestrictedB{u"192.168.2.10", u"11.200.2.2", u"", 5000, 0, 1, 5};
// Same addresses as kPortRestrictedA, plus a mapping at port 6000 on the mapped IP itself and fw
// 0. The tables expect this one to be reachable and kPortRestrictedA not.
const Side kMappedA{u"192.168.1.10", u"11.200.1.2", u"11.200.1.2", 5000, 6000, 0, 6};
const Side kBlockedFw{u"192.168.3.10", u"11.200.3.2", u"", 5000, 0, 2, 3};

TEST(TransportDecision, NetworkKeysAndReachability) {
  // The key is the text before the last dot; without a dot the whole text stands.
  EXPECT_EQ(zrx_network_key(u"192.168.1.10"), u"192.168.1");
  EXPECT_EQ(zrx_network_key(u"nodots"), u"nodots");
  EXPECT_EQ(zrx_network_key(u""), u"");
  struct {
    Side side;
    uint8_t reachable;
  } cases[] = {{kPublic, 1}, {kPublicFw, 0}, {kPortRestrictedA, 0}, {kMappedA, 1}};
  for (const auto& c : cases) {
    ZRX_Connection_Info r = Rec(c.side);
    zrx_compute_keys(r);
    // The message narrows the address one character at a time, which loses nothing because the
    // addresses are plain ASCII.
    EXPECT_EQ(r.reachable, c.reachable) << std::string(r.local_ip.begin(), r.local_ip.end());
    EXPECT_EQ(r.local_network_key, zrx_network_key(r.local_ip));
    EXPECT_EQ(r.network_key, zrx_network_key(r.mapped_ip));
  }
}

TEST(TransportDecision, BestwayFlags) {
  struct {
    const char* what;
    Side local, remote;
    // A sum of bits: 1 is TCP, 2 reliable UDP, 4 the relay. So 5 is TCP with the relay, 6 reliable
    // UDP with the relay, and 7 all three.
    uint32_t flags;
  } cases[] = {
      {"public to port-restricted: reachable, TCP and relay", kPublic, kPortRestrictedB, 5},
      {"port-restricted to public", kPortRestrictedB, kPublic, 5},
      {"two firewalled port-restricted NATs: UDP and relay, no TCP", kPortRestrictedA, kPortRestrictedB, 6},
      {"symmetric and port-restricted: no reliable UDP", kPortRestrictedA, kSymmetricB, 4},
      {"address-restricted and symmetric: reliable UDP",
       {u"192.168.1.10", u"11.200.1.2", u"", 5000, 0, 1, 7},
       kAddressRestrictedB,
       6},
      {"behind one NAT: same mapped IP gives TCP", kPortRestrictedA, kPortRestrictedA2, 5},
      {"a mapped port makes the remote reachable", kPortRestrictedB, kMappedA, 7},
      {"the relay is always allowed", kPortRestrictedA, kBlockedFw, 4},
      {"both public and firewalled", kPublicFw, {u"10.250.0.8", u"10.250.0.8", u"", 1, 0, 1, 8}, 5},
  };
  for (const auto& c : cases) {
    // The records go in without keys on purpose: zrx_bestway_flags has to fill them itself, and
    // the check on the remote record below depends on that.
    ZRX_Connection_Info l = Rec(c.local), r = Rec(c.remote);
    EXPECT_EQ(zrx_bestway_flags(l, r), c.flags) << c.what;
    EXPECT_EQ(r.network_key, zrx_network_key(r.mapped_ip)) << "keys stored in the remote record";
  }
  // A second argument of 0 means no restriction, not nothing allowed. Otherwise only the common
  // bits stay: 5 and 12 share just 4, and bit 8 is not added to the result.
  EXPECT_EQ(zrx_bestway_apply(7, 0), 7u);
  EXPECT_EQ(zrx_bestway_apply(6, 7), 6u);
  EXPECT_EQ(zrx_bestway_apply(5, 12), 4u) << "plain UDP is only ever the caller's";
}

TEST(TransportDecision, SelectAddress) {
  struct {
    const char* what;
    // The target is the end to be dialled and the source the end that dials; the result is an
    // address of the target.
    Side target, source;
    // An empty ip with port 0 is the answer for no usable address.
    const char16_t* ip;
    uint16_t port;
  } cases[] = {
      {"one LAN: the peer's own address", kPortRestrictedA, kPortRestrictedA2, u"192.168.1.10", 5000},
      {"the same end twice: none", kPortRestrictedA, kPortRestrictedA, u"", 0},
      {"one NAT, other LAN, no mapping: local",
       kPortRestrictedA,
       {u"10.0.0.5", u"11.200.1.2", u"", 5000, 0, 1, 6},
       u"192.168.1.10",
       5000},
      {"one NAT, other LAN, mapping on the mapped IP: local",
       kMappedA,
       {u"10.0.0.5", u"11.200.1.2", u"", 5000, 0, 1, 6},
       u"192.168.1.10",
       5000},
      {"one NAT, other LAN, mapping elsewhere: the mapping",
       {u"192.168.1.10", u"11.200.1.2", u"172.16.0.2", 5000, 7000, 0, 6},
       {u"10.0.0.5", u"11.200.1.2", u"", 5000, 0, 1, 6},
       u"172.16.0.2",
       7000},
      {"public target from afar", kPublic, kPortRestrictedB, u"10.250.0.9", 5000},
      {"firewalled public target: none", kPublicFw, kPortRestrictedB, u"", 0},
      {"NATed target with a mapping", kMappedA, kPortRestrictedB, u"11.200.1.2", 6000},
      {"NATed target without a mapping: none", kPortRestrictedA, kPortRestrictedB, u"", 0},
      {"neighbouring public IPs, unfirewalled target",
       {u"11.200.1.7", u"11.200.1.7", u"", 5000, 0, 0, 2},
       kMappedA,
       u"11.200.1.7",
       5000},
      {"neighbouring IPs, firewalled target on its public IP",
       {u"11.200.1.7", u"11.200.1.7", u"", 5000, 0, 1, 8},
       kMappedA,
       u"11.200.1.7",
       5000},
      {"neighbouring IPs, firewalled target with a mapping, source without",
       {u"192.168.5.10", u"11.200.1.9", u"11.200.1.9", 5000, 6100, 1, 6},
       kPortRestrictedA,
       u"11.200.1.9",
       6100},
      {"neighbouring IPs, firewalled target otherwise: local",
       {u"192.168.5.10", u"11.200.1.9", u"", 5000, 0, 1, 6},
       kPortRestrictedA,
       u"192.168.5.10",
       5000},
  };
  for (const auto& c : cases) {
    ZRX_Connection_Info t = Rec(c.target), s = Rec(c.source);
    zrx_compute_keys(t);
    zrx_compute_keys(s);
    const ZRX_Tcp_Address a = zrx_select_address(t, s);
    EXPECT_EQ(a.ip, c.ip) << c.what;
    EXPECT_EQ(a.port, c.port) << c.what;
  }
}

TEST(PeerInitiators, NumbersAreNeverReservedAndNeverRepeatForAPeer) {
  // The first call uses up 0, 4294967295 and 7; the second draws 7 twice, still held, and then
  // takes 9.
  std::vector<uint32_t> script{0, 0xFFFFFFFFu, 7, 7, 7, 9};
  size_t next = 0;
  // Past the end of the script the source yields 0 for good, so generate has to give up after a
  // bounded number of draws or the test would hang.
  ZRX_Peer_Initiators set([&] { return next < script.size() ? script[next++] : 0u; });
  EXPECT_EQ(set.generate(u"p"), 7u) << "0 and 4294967295 are skipped";
  EXPECT_EQ(set.generate(u"p"), 9u) << "a held number is drawn again";
  EXPECT_TRUE(set.contains(u"p", 7));
  // Numbers are held per peer: 7 is taken for p and still free for q.
  EXPECT_FALSE(set.contains(u"q", 7));
  set.remove(u"p", 7);
  EXPECT_FALSE(set.contains(u"p", 7));
  EXPECT_EQ(set.generate(u"p"), 0u) << "a source that gives nothing fails the attempt";
  // What is left is the 9 of p: 7 was removed, and the failed attempt must leave no entry behind.
  EXPECT_EQ(set.size(), 1u);

  // The real source: no counter a peer could guess from the last number it saw.
  ZRX_Peer_Initiators real;
  // The declarators run left to right, so b is drawn after a; the check against a + 1 relies on
  // that order.
  const uint32_t a = real.generate(u"p"), b = real.generate(u"p");
  EXPECT_NE(a, 0u);
  EXPECT_NE(b, 0u);
  EXPECT_NE(b, a + 1);
}

}  // namespace
