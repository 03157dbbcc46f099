// A burst of loopback TCP connects made at once, and how many of them the kernel completed: a
// listener whose queue is too short leaves the rest waiting for their SYN to be sent again.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <vector>

namespace vxl::testing {

class ConnectBurst {
 public:
  // Starts `count` non-blocking connects to 127.0.0.1:`port`.
  ConnectBurst(int port, int count) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (int i = 0; i < count; ++i) {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      if (fd < 0) continue;
      (void)::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a);
      clients_.push_back(pollfd{fd, POLLOUT, 0});
    }
  }
  ~ConnectBurst() { Close(); }
  ConnectBurst(const ConnectBurst&) = delete;
  ConnectBurst& operator=(const ConnectBurst&) = delete;

  // How many handshakes have completed, waiting until all of them have or `bound` has passed
  // (the bound only stops a hang).
  int Completed(std::chrono::seconds bound) {
    int connected = 0;
    const auto until = std::chrono::steady_clock::now() + bound;
    while (connected < static_cast<int>(clients_.size()) && std::chrono::steady_clock::now() < until) {
      for (pollfd& p : clients_) p.revents = 0;
      if (::poll(clients_.data(), clients_.size(), 1000) < 0) break;
      connected = 0;
      for (const pollfd& p : clients_) connected += (p.revents & POLLOUT) && !(p.revents & (POLLERR | POLLHUP));
    }
    return connected;
  }

  const std::vector<pollfd>& Clients() const { return clients_; }

  void Close() {
    for (const pollfd& p : clients_) ::close(p.fd);
    clients_.clear();
  }

 private:
  std::vector<pollfd> clients_;
};

}  // namespace vxl::testing
