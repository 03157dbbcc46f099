// Blocking loopback client for the engine tests.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <string_view>
#include <thread>

namespace testclient {

inline int Connect(int port, const std::string& ip = "127.0.0.1") {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  ::inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

inline bool SendAll(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    s.remove_prefix(size_t(n));
  }
  return true;
}

// Reads until the peer closes (or |timeoutMs| passes without a byte).
inline std::string ReadAll(int fd, int timeoutMs = 10000) {
  std::string out;
  char buf[65536];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, timeoutMs) <= 0) break;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, size_t(n));
  }
  return out;
}

// Reads one response whose body has a Content-Length: to the end of that body, however slow the
// sender (a reader that stops on silence cuts a download short on a loaded machine). Stops at
// the peer's close, or after |gapMs| without a byte as the bound of a broken run.
inline std::string ReadResponse(int fd, int gapMs = 120000) {
  std::string out;
  size_t want = std::string::npos;
  char buf[65536];
  while (out.size() < want) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, gapMs) <= 0) break;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, size_t(n));
    const size_t end = out.find("\r\n\r\n");
    if (want == std::string::npos && end != std::string::npos) {
      const size_t at = out.find("Content-Length:");
      if (at == std::string::npos || at > end) break;  // no length: not this reader's kind
      want = end + 4 + std::stoull(out.substr(at + 15, end - at - 15));
    }
  }
  return out;
}

// True when the peer has closed the connection within |timeoutMs|.
inline bool PeerClosed(int fd, int timeoutMs) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, timeoutMs) <= 0) return false;
  char c;
  return ::recv(fd, &c, 1, MSG_PEEK) <= 0;
}

inline std::string Exchange(int port, std::string_view request, const std::string& ip = "127.0.0.1") {
  int fd = Connect(port, ip);
  if (fd < 0) return "<connect failed>";
  SendAll(fd, request);
  std::string r = ReadAll(fd);
  ::close(fd);
  return r;
}

}  // namespace testclient
