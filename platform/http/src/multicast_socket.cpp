/*
 * Ties multicast sockets to one interface through socket options and a process-wide map from
 * socket number to interface index. RestrictToInterface fills the map, ReceiveDatagram consults it
 * for each datagram, and ForgetInterface removes the entry. Socket numbers are reused, so an entry
 * left behind after a close would apply to the next socket given that number.
 */
#include "multicast_socket.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>
#include <map>
#include <mutex>

namespace vxl_http {

namespace {

std::mutex g_lock;
std::map<int, unsigned> g_restricted;  // socket -> interface index

}  // namespace

unsigned InterfaceIndexOf(std::uint32_t address) {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return 0;
  unsigned index = 0;
  for (ifaddrs* a = list; a != nullptr && index == 0; a = a->ifa_next) {
    // An interface without an address is listed with a null ifa_addr.
    if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_INET) continue;
    if (reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr.s_addr == address) index = if_nametoindex(a->ifa_name);
  }
  freeifaddrs(list);
  return index;
}

bool RestrictToInterface(int socket, std::uint32_t address) {
  const unsigned index = InterfaceIndexOf(address);
  if (index == 0) return false;
  const int off = 0;
  const int on = 1;
  if (VXLSocketSetOpt(socket, IPPROTO_IP, IP_MULTICAST_ALL, &off, sizeof off) != 1) return false;
  // Makes the kernel attach the arrival interface to each datagram, which ReceiveDatagram reads.
  if (VXLSocketSetOpt(socket, IPPROTO_IP, IP_PKTINFO, &on, sizeof on) != 1) return false;
  std::lock_guard<std::mutex> guard(g_lock);
  // Stored only after both options took effect, so a failed call adds no entry.
  g_restricted[socket] = index;
  return true;
}

void ForgetInterface(int socket) {
  std::lock_guard<std::mutex> guard(g_lock);
  g_restricted.erase(socket);
}

int ReceiveDatagram(int socket, char* buffer, int size, VXLSocketAddress* from, bool* ours) {
  *ours = true;
  unsigned wanted = 0;
  {
    // Held for the lookup only, so a receive never blocks the other sockets' calls.
    std::lock_guard<std::mutex> guard(g_lock);
    auto it = g_restricted.find(socket);
    if (it != g_restricted.end()) wanted = it->second;
  }
  if (wanted != 0) {
    // Peek at the arrival interface; the receive below consumes the datagram through the
    // socket layer, which keeps its read events coming.
    char probe;
    // One byte is enough: the peek cuts its own copy short and leaves the whole datagram queued.
    iovec iov{&probe, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))];
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    // If nothing can be peeked, *ours stays true.
    if (recvmsg(socket, &msg, MSG_PEEK | MSG_DONTWAIT) >= 0) {
      for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
          in_pktinfo info;
          std::memcpy(&info, CMSG_DATA(c), sizeof info);
          *ours = static_cast<unsigned>(info.ipi_ifindex) == wanted;
        }
      }
    }
  }
  // A datagram from another interface is consumed and returned as well, so the caller must check
  // *ours before using it.
  return VXLSocketRecvFrom(socket, buffer, size, 0, from);
}

bool ConnectToGroup(int socket, std::uint32_t group, int port) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  // Only the port is converted; the group is already in network order.
  to.sin_port = htons(static_cast<std::uint16_t>(port));
  to.sin_addr.s_addr = group;
  return ::connect(socket, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0;
}

bool SetMulticastInterface(int socket, std::uint32_t address) {
  in_addr outgoing{};
  outgoing.s_addr = address;
  return VXLSocketSetOpt(socket, IPPROTO_IP, IP_MULTICAST_IF, &outgoing, sizeof outgoing) == 1;
}

}  // namespace vxl_http
