// One segmentation-offload send (UDP_SEGMENT, Linux 4.18): the kernel cuts the buffer into
// datagrams of one length, the last possibly shorter, each its own datagram on the wire. Test
// peers use it to hand over a run the way a batching sender does.
#pragma once

#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace vxl::testing {

// Sends `length` bytes on a connected UDP socket as datagrams of `segment` bytes, the last one
// possibly shorter. What sendmsg returns.
inline long SendSegmented(int fd, const void* data, size_t length, uint16_t segment) {
  iovec iov{const_cast<void*>(data), length};
  union {
    cmsghdr align;
    char bytes[CMSG_SPACE(sizeof(uint16_t))];
  } control{};
  msghdr m{};
  m.msg_iov = &iov;
  m.msg_iovlen = 1;
  m.msg_control = control.bytes;
  m.msg_controllen = sizeof control.bytes;
  cmsghdr* c = CMSG_FIRSTHDR(&m);
  c->cmsg_level = SOL_UDP;
  c->cmsg_type = UDP_SEGMENT;
  c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
  std::memcpy(CMSG_DATA(c), &segment, sizeof segment);
  return static_cast<long>(::sendmsg(fd, &m, 0));
}

}  // namespace vxl::testing
