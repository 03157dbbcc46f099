#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "AppHandler.h"

namespace {

// /proc/net/tcp writes an address as the 32-bit value in host order as hex, then ":" and the
// port in hex; on x86-64 that is the network-order word read as little-endian.
std::string proc_endpoint(uint32_t addr_net_order, uint16_t port) {
  char text[32];
  std::snprintf(text, sizeof text, "%08X:%04X", addr_net_order, port);
  return text;
}

}  // namespace

long zrx_peer_uid(uint32_t local_addr, uint16_t local_port, uint32_t peer_addr, uint16_t peer_port) {
  // The peer's socket is the line whose local end is the peer's and whose remote end is ours.
  const std::string want_local = proc_endpoint(peer_addr, peer_port);
  const std::string want_remote = proc_endpoint(local_addr, local_port);
  std::ifstream in("/proc/net/tcp");
  std::string line;
  std::getline(in, line);  // column titles
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retrans;
    long uid = -1;
    if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retrans >> uid)) continue;
    if (local == want_local && remote == want_remote) return uid;
  }
  return -1;
}
