// Feeds the reliable-UDP engine one datagram as it arrives from the socket. The first input byte
// picks the peer's state (even: no peer yet, so only a CONNECT is taken; odd: a connected peer
// whose challenge is 0x01020304); the rest is the datagram. After it the host is serviced once,
// so whatever was queued is handed out and answered.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

#include "zrx/Rudp.h"

namespace {

RudpHost* g_host = nullptr;
int g_drain = -1;

sockaddr_in Loopback(int fd) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd >= 0) {
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  }
  return a;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The host's far end is a socket of ours that only swallows what the host sends.
  g_drain = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_in a = Loopback(-1);
  ::bind(g_drain, reinterpret_cast<sockaddr*>(&a), sizeof a);
  g_host = rudp_host_create(&a, -1, [] { return 1000000u; });
  if (!g_host || rudp_host_connect_socket(g_host, Loopback(g_drain)) != 0) __builtin_trap();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > RUDP_RECEIVE_BUFFER + 1) return 0;
  RudpPeer& peer = g_host->peer;
  rudp_peer_reset(&peer);
  if (data[0] & 1) {
    peer.state = RUDP_PEER_CONNECTED;
    peer.challenge = 0x01020304;
    peer.address = g_host->remote;
    peer.outgoing_peer_id = 0;
    peer.channels.assign(2, RudpChannel{});
  }
  RudpEvent ev;
  rudp_host_handle_datagram(g_host, data + 1, size - 1, &ev);
  if (peer.incoming_bytes > RUDP_MAX_INCOMING_BYTES) __builtin_trap();
  for (const RudpChannel& ch : peer.channels) {
    for (const RudpIncomingCommand& in : ch.incoming_reliable) {
      if (in.packet->data.size() > RUDP_MAX_PACKET) __builtin_trap();
      if (in.reliable_seq > ch.incoming_reliable_seq + RUDP_SEQUENCE_WINDOW) __builtin_trap();
    }
  }
  for (int i = 0; i < 4 && rudp_host_service(g_host, &ev, 0) == 1; ++i) {
  }
  uint8_t sink[8192];
  while (::recv(g_drain, sink, sizeof sink, 0) > 0) {
  }
  return 0;
}
