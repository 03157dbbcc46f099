// Linux specifics of the multicast sockets. A socket bound to the any-address hears every
// interface's traffic for the groups that any socket joined; the servers of one interface
// must see only the datagrams that arrived on it, and a send must leave on the chosen one.
#pragma once

#include <cstdint>

#include <vxl/http/Platform.h>

namespace vxl_http {

// Limits the socket to groups it joined itself and remembers the interface that owns
// `interfaceAddress` (network order) so that ReceiveDatagram can tell whose datagram it is.
bool RestrictToInterface(int socket, std::uint32_t interfaceAddress);
void ForgetInterface(int socket);

// Receives one datagram like VXLSocketRecvFrom. For a restricted socket, *ours tells whether
// it arrived on the remembered interface; otherwise it is always true.
int ReceiveDatagram(int socket, char* buffer, int size, VXLSocketAddress* from, bool* ours);

// Makes multicast sends of the socket leave through the interface with this address.
bool SetMulticastInterface(int socket, std::uint32_t interfaceAddress);

// Connects a send-only multicast socket to its group. Such a socket shares the unicast
// server's port and is bound to the interface's own address, so without this the kernel would
// prefer it over the server's any-address socket for a unicast answer (an M-SEARCH reply) that
// arrives while it is still open, and the answer would be lost when it closes. A connected
// socket takes datagrams only from its group, which never sends any.
bool ConnectToGroup(int socket, std::uint32_t group, int port);

// Index of the interface holding this IPv4 address (network order), 0 when none.
unsigned InterfaceIndexOf(std::uint32_t interfaceAddress);

}  // namespace vxl_http
