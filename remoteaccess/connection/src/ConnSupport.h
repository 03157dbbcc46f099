// What the connection sources share: the log, wide text made printable, the monotonic
// millisecond clock of their time limits, and an address as log text.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>

#include <chrono>
#include <cstdint>
#include <string>

#include "zrx/Log.h"

namespace zrx_conn {

inline ZRX_Log& logger() { return ZRX_Log::instance(); }
inline std::string t(const std::u16string& s) { return zrx_log_text(s); }

inline int64_t steady_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// "ip(port)"
inline std::string address_text(const sockaddr_in& a) {
  char ip[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &a.sin_addr, ip, sizeof ip);
  return std::string(ip) + "(" + std::to_string(ntohs(a.sin_port)) + ")";
}

}  // namespace zrx_conn
