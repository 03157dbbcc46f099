/*
 * Compares two address records to work out which ways the peers may use and where one can dial the
 * other. Networks are compared by key, the address text before its last dot. zrx_bestway_flags
 * computes the keys of both records itself, while zrx_select_address only reads the stored ones
 * and so has to come after.
 */
#include "TransportDecision.h"

std::u16string zrx_network_key(const std::u16string& ip) {
  const size_t dot = ip.rfind(u'.');
  return dot == std::u16string::npos ? ip : ip.substr(0, dot);
}

uint8_t zrx_reachable(const ZRX_Connection_Info& r) {
  if (r.is_fw != 0) return 0;
  if (r.local_ip == r.mapped_ip) return 1;
  return !r.nat_ip.empty() && r.nat_ip == r.mapped_ip ? 1 : 0;
}

void zrx_compute_keys(ZRX_Connection_Info& r) {
  r.network_key = zrx_network_key(r.mapped_ip);
  r.local_network_key = zrx_network_key(r.local_ip);
  // With an empty nat_ip the old nat_network_key stays, so that key means something only while
  // nat_ip is filled in.
  if (!r.nat_ip.empty()) r.nat_network_key = zrx_network_key(r.nat_ip);
  r.reachable = zrx_reachable(r);
}

namespace {

bool cone_or_symmetric(uint8_t nat_type) { return nat_type >= 4 && nat_type <= 7; }

}  // namespace

uint32_t zrx_bestway_flags(ZRX_Connection_Info& local, ZRX_Connection_Info& remote) {
  zrx_compute_keys(local);
  zrx_compute_keys(remote);
  uint32_t flags = local.reachable || remote.reachable ? 5 : 4;
  if (local.mapped_ip == remote.mapped_ip) flags |= 1;
  if (local.is_fw == 0 || remote.is_fw == 0) flags |= 1;
  if (local.network_key == remote.network_key) flags |= 1;
  if (cone_or_symmetric(local.nat_type) && cone_or_symmetric(remote.nat_type) && local.mapped_ip != remote.mapped_ip) {
    // Symmetric against port-restricted or symmetric: no mapping both ends can predict.
    const bool one_symmetric = local.nat_type == 7 || remote.nat_type == 7;
    // Types 7 and 6 leave bit 2 out, while 7 and 5, or 6 and 6, set it.
    if (!(one_symmetric && local.nat_type >= 6 && remote.nat_type >= 6)) flags |= 2;
  }
  if (local.is_fw < 2 && remote.is_fw < 2) flags |= 4;
  return flags;
}

ZRX_Tcp_Address zrx_select_address(const ZRX_Connection_Info& t, const ZRX_Connection_Info& s) {
  const ZRX_Tcp_Address local{t.local_ip, t.service_port};
  const ZRX_Tcp_Address upnp{t.nat_ip, t.nat_port};
  if (t.mapped_ip == s.mapped_ip) {
    if (t.local_network_key == s.local_network_key) {
      // Same LAN: the other's own address, unless both records name the same end.
      if (t.local_ip != s.local_ip || t.service_port != s.service_port) return local;
      return {};
    }
    // The local address also serves when the source's UPnP address lies in the target's local
    // network: the source then sits behind a router inside that network and can dial outwards to
    // it.
    if ((!t.nat_ip.empty() && t.nat_ip == t.mapped_ip) ||
        (!s.nat_ip.empty() && zrx_network_key(s.nat_ip) == t.local_network_key))
      return local;
    return t.nat_ip.empty() ? local : upnp;
  }
  if (t.network_key == s.network_key) {
    if (t.is_fw != 1) return t.nat_ip.empty() ? local : upnp;
    if (t.mapped_ip == t.local_ip) return local;
    if (t.nat_ip.empty() && !s.nat_ip.empty() && s.nat_ip != s.mapped_ip && s.nat_network_key == t.local_network_key)
      return local;
    if (t.nat_ip == t.mapped_ip &&
        (s.nat_ip.empty() || (s.nat_ip == s.mapped_ip && s.nat_network_key == t.nat_network_key)))
      return upnp;
    return local;
  }
  // From another network, a target that holds its mapped address itself is dialled directly, and
  // only without a firewall. Any other needs a UPnP mapping, or there is no address at all.
  if (t.mapped_ip == t.local_ip) return t.is_fw == 0 ? local : ZRX_Tcp_Address{};
  return t.nat_ip.empty() ? ZRX_Tcp_Address{} : upnp;
}
