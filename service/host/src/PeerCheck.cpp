#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "ServerCore.h"

namespace wystemar {

namespace {

// /proc/net/tcp writes an address as the 32-bit value in host order as hex, then ":" and the
// port in hex; on x86-64 that is the network-order word read as little-endian.
std::string procEndpoint(uint32_t addrNetOrder, uint16_t port) {
  char text[32];
  std::snprintf(text, sizeof text, "%08X:%04X", addrNetOrder, port);
  return text;
}

}  // namespace

long peerUid(uint32_t localAddr, uint16_t localPort, uint32_t peerAddr, uint16_t peerPort) {
  // The peer's socket is the line whose local end is the peer's and whose remote end is ours.
  const std::string wantLocal = procEndpoint(peerAddr, peerPort);
  const std::string wantRemote = procEndpoint(localAddr, localPort);
  std::ifstream in("/proc/net/tcp");
  std::string line;
  std::getline(in, line);  // column titles
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retrans;
    long uid = -1;
    if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retrans >> uid)) continue;
    if (local == wantLocal && remote == wantRemote) return uid;
  }
  return -1;
}

}  // namespace wystemar
