// What the transport manager's sources share: wall-clock marks and dotted addresses.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/time.h>

#include <cstdint>
#include <string>

namespace zrx_transport {

inline timeval now_tv() {
  timeval tv{};
  ::gettimeofday(&tv, nullptr);
  return tv;
}

inline int64_t age_ms(const timeval& since) {
  const timeval now = now_tv();
  return (int64_t(now.tv_sec) - since.tv_sec) * 1000 + (int64_t(now.tv_usec) - since.tv_usec) / 1000;
}

// An address in host order as dotted text.
inline std::u16string dotted(uint32_t host_order) {
  in_addr in{htonl(host_order)};
  char buf[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &in, buf, sizeof buf);
  return std::u16string(buf, buf + std::char_traits<char>::length(buf));
}

// Dotted text and a port as a socket address; false for anything but an IPv4 literal.
inline bool parse_ip(const std::u16string& ip, uint16_t port, sockaddr_in* out) {
  for (char16_t c : ip)
    if (c > 0x7F) return false;
  const std::string narrow(ip.begin(), ip.end());
  *out = sockaddr_in{};
  out->sin_family = AF_INET;
  out->sin_port = htons(port);
  return ::inet_pton(AF_INET, narrow.c_str(), &out->sin_addr) == 1;
}

}  // namespace zrx_transport
