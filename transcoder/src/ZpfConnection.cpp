/*
 * Runs one TCP exchange on a non-blocking socket against a single deadline fixed in the
 * constructor. Connecting, sending and reading try the system call first and, when it would block,
 * wait in a shared poll helper that uses up the remaining time. The object owns the descriptor,
 * and a negative m_fd means there is no connection.
 */
#include "ZpfConnection.h"

#include <fcntl.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace qvt::zpf {

// A negative timeout counts as zero. On failure m_fd is left at -1 and m_error holds the reason.
Connection::Connection(const Endpoint& endpoint, int32_t timeout_ms)
    : m_deadline(std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms > 0 ? timeout_ms : 0)) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    m_error = std::strerror(errno);
    return;
  }
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr = endpoint.address;
  sa.sin_port = htons(endpoint.port);
  int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
  if (rc != 0 && errno == EINPROGRESS) {
    // WaitFor polls m_fd, so the descriptor is lent to it until the connection attempt is decided.
    m_fd = fd;
    if (!WaitFor(POLLOUT)) {
      m_fd = -1;
      ::close(fd);
      return;  // WaitFor set the text
    }
    // Writability only says that the attempt has ended; SO_ERROR tells whether it succeeded.
    int err = 0;
    socklen_t len = sizeof err;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
    rc = err == 0 ? 0 : -1;
    // Stored in errno so that the failure branch below reports both kinds of connect error alike.
    errno = err;
    m_fd = -1;
  }
  if (rc != 0) {
    m_error = std::strerror(errno);
    ::close(fd);
    return;
  }
  m_fd = fd;
}

Connection::~Connection() { Close(); }

// May be called repeatedly: the reset to -1 keeps the destructor from closing the descriptor
// twice.
void Connection::Close() {
  if (m_fd >= 0) ::close(m_fd);
  m_fd = -1;
}

bool Connection::WaitFor(short events) {
  for (;;) {
    // The remainder is worked out afresh on each pass, so interrupted polls cannot stretch the
    // deadline.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(m_deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      m_error = std::strerror(ETIMEDOUT);
      return false;
    }
    pollfd p{m_fd, events, 0};
    const int rc = ::poll(&p, 1, static_cast<int>(left.count() > 0x7FFFFFFF ? 0x7FFFFFFF : left.count()));
    if (rc > 0) return true;
    if (rc < 0 && errno != EINTR) {
      m_error = std::strerror(errno);
      return false;
    }
  }
}

bool Connection::Send(std::string_view bytes) {
  while (!bytes.empty() && m_fd >= 0) {
    // MSG_NOSIGNAL makes a closed peer show up as an error instead of a SIGPIPE that would end the
    // process.
    const ssize_t n = ::send(m_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n > 0) {
      // send may take only part of the data; the rest goes out on the next pass.
      bytes.remove_prefix(static_cast<size_t>(n));
    } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
      if (!WaitFor(POLLOUT)) return false;
    } else {
      m_error = std::strerror(errno);
      return false;
    }
  }
  // Without a connection the loop does not run, so unsent bytes give false.
  return bytes.empty();
}

ReadResult Connection::Read(std::string& buffer) {
  if (m_fd < 0) return ReadResult::kError;
  char chunk[16384];
  for (;;) {
    const ssize_t n = ::recv(m_fd, chunk, sizeof chunk, 0);
    if (n > 0) {
      buffer.append(chunk, static_cast<size_t>(n));
      return ReadResult::kData;
    }
    if (n == 0) return ReadResult::kEnd;
    if (errno == EINTR) continue;
    if (errno != EAGAIN) {
      m_error = std::strerror(errno);
      return ReadResult::kError;
    }
    if (!WaitFor(POLLIN)) return ReadResult::kTimeout;
  }
}

}  // namespace qvt::zpf
