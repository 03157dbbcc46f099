// One request to the job server on a TCP connection of its own, under one deadline that covers
// connect, send and the whole answer, so that a server that stops mid-answer cannot hold the job.
#pragma once

#include <netinet/in.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace qvt::zpf {

struct Endpoint {
  in_addr address{};
  uint16_t port = 0;
};

enum class ReadResult { kData, kEnd, kTimeout, kError };

class Connection {
 public:
  // Starts the deadline and connects. Check Connected(); ErrorText() says why it failed.
  Connection(const Endpoint& endpoint, int32_t timeout_ms);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  bool Connected() const { return m_fd >= 0; }
  const std::string& ErrorText() const { return m_error; }

  // Sends everything before the deadline; false on failure or time-out.
  bool Send(std::string_view bytes);
  // Appends what arrives next to `buffer`, waiting at most until the deadline.
  ReadResult Read(std::string& buffer);
  void Close();

 private:
  bool WaitFor(short events);

  int m_fd = -1;
  std::chrono::steady_clock::time_point m_deadline;
  std::string m_error;
};

}  // namespace qvt::zpf
