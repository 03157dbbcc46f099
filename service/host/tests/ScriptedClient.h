#pragma once
// Test-only IPC client: speaks the frame over blocking loopback sockets, one call per step.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <optional>
#include <string>

#include "vxlipc/Catalogue.h"
#include "vxlipc/Frame.h"
#include "vxlipc/Payload.h"

namespace wystemar_test {

inline int connectLoopback(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // A missing answer fails the step instead of hanging the test.
  timeval limit{15, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

inline bool sendAll(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// A connection's frame reader and the bytes read past the last whole frame.
struct FrameSource {
  vxlipc::FrameReader reader;
  std::string pending;
};

// One whole frame, or nothing when the connection ended. Reads in large pieces and keeps what
// follows the frame for the next call (event frames carry names of tens of kilobytes).
inline std::optional<vxlipc::Message> readFrame(int fd, FrameSource& source) {
  char c[65536];
  for (;;) {
    while (!source.pending.empty()) {
      vxlipc::FrameReader::Status st;
      const std::size_t used = source.reader.feed(source.pending.data(), source.pending.size(), st);
      source.pending.erase(0, used);
      if (st == vxlipc::FrameReader::Status::Message) {
        vxlipc::Message m = source.reader.message();
        source.reader.reset();
        return m;
      }
      if (st != vxlipc::FrameReader::Status::NeedMore) return std::nullopt;
    }
    const ssize_t n = ::recv(fd, c, sizeof c, 0);
    if (n <= 0) return std::nullopt;
    source.pending.assign(c, static_cast<std::size_t>(n));
  }
}

// True when the host closed the connection (end of stream or reset).
inline bool closedByPeer(int fd) {
  char c;
  const ssize_t n = ::recv(fd, &c, 1, 0);
  return n <= 0;
}

class App {
 public:
  App(int32_t pid, uint16_t dataPort, uint16_t eventPort) : pid_(pid) {
    event_ = connectLoopback(eventPort);
    data_ = connectLoopback(dataPort);
    ok_ = event_ >= 0 && data_ >= 0 && sendAll(event_, vxlipc::composeFrame(pid, 501, 0, "")) &&
          sendAll(data_, vxlipc::composeFrame(pid, 501, 1, ""));
  }
  ~App() { close(); }
  void close() {
    if (event_ >= 0) ::close(event_);
    if (data_ >= 0) ::close(data_);
    event_ = data_ = -1;
  }
  bool ok() const { return ok_; }
  int dataFd() const { return data_; }
  int eventFd() const { return event_; }

  template <class Req, class Rep>
  bool request(int32_t action, const Req& req, Rep& rep) {
    auto payload = vxlipc::writeRecord(req);
    if (!payload || !sendAll(data_, vxlipc::composeFrame(pid_, action, 0, *payload))) return false;
    auto m = readFrame(data_, dataReader_);
    return m && m->header.actionId == action && m->header.appId == pid_ && vxlipc::readRecord(m->payload, rep);
  }
  // A request without argument answered by one int.
  std::optional<int32_t> call(int32_t action) {
    vxlipc::stDMS_Response rep;
    if (!request(action, vxlipc::stDMS_Response{0}, rep)) return std::nullopt;
    return rep.value;
  }
  std::optional<vxlipc::Message> nextEvent() { return readFrame(event_, eventReader_); }

 private:
  int32_t pid_;
  int event_ = -1;
  int data_ = -1;
  bool ok_ = false;
  FrameSource dataReader_, eventReader_;
};

}  // namespace wystemar_test
