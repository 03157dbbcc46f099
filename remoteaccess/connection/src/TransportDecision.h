// How the transport manager decides which ways may reach a peer (the bestway mask) and at
// which address one side can reach the other over TCP. Pure functions on connection records.
#pragma once

#include <cstdint>
#include <string>

#include "zrx/Records.h"

// The text of ip before its last "." (a text without "." is its own key).
std::u16string zrx_network_key(const std::u16string& ip);
// Sets the network, local network and NAT network keys of r and its reachable flag.
void zrx_compute_keys(ZRX_Connection_Info& r);
// 1 when r can be reached from outside: local IP equal to the mapped IP, or the UPnP external
// IP equal to the mapped IP, in both cases without firewall.
uint8_t zrx_reachable(const ZRX_Connection_Info& r);
// The strategy flags for a remote record: computes and stores both records' keys and flags.
uint32_t zrx_bestway_flags(ZRX_Connection_Info& local, ZRX_Connection_Info& remote);
// The flags restricted to mask (all of them for mask 0).
inline uint32_t zrx_bestway_apply(uint32_t flags, uint32_t mask) { return mask != 0 ? (mask & flags) : flags; }

struct ZRX_Tcp_Address {
  std::u16string ip;
  uint16_t port = 0;
  bool usable() const { return !ip.empty() && port != 0; }
};
// The address and port at which target can be reached from source (keys computed); empty
// when there is none.
ZRX_Tcp_Address zrx_select_address(const ZRX_Connection_Info& target, const ZRX_Connection_Info& source);
