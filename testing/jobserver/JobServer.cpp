/*
 * Runs a loopback server on a thread of its own that records requests and gives scripted answers,
 * and builds and sends seek requests as a client. Serve accepts one connection at a time; Handle
 * reads it, records it under m_lock, wakes WaitFor and then replies by verb. The server's polls
 * also watch the eventfd m_wake, which is written once and not read back, so it stays readable and
 * ends whichever wait the thread is in when the destructor runs.
 */
#include "jobserver/JobServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>

namespace vxl::testing {

namespace {

int64_t NowMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// Loops because send may take part of the bytes. MSG_NOSIGNAL turns a closed peer into an error
// return instead of SIGPIPE, and the rest is then dropped silently.
void SendAll(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

// Reads one request: the head up to the empty line, then ContentLength bytes of body. The
// verb is the first word; a head that never completes leaves it empty.
bool ReadRequest(int fd, int wake, ZpfRequest& request) {
  // One deadline covers the whole request, so a client that trickles bytes cannot extend it.
  const int64_t deadline = NowMs() + 30000;
  size_t head_end = std::string::npos;
  size_t need = 0;
  for (;;) {
    if (head_end == std::string::npos) {
      head_end = request.raw.find("\r\n\r\n");
      if (head_end != std::string::npos) {
        const std::string head = request.raw.substr(0, head_end);
        request.verb = head.substr(0, head.find(' '));
        const size_t cl = head.find("ContentLength: ");
        // 15 is the length of "ContentLength: ", so parsing starts at the digits. Without that
        // line the body is taken as empty.
        need = cl == std::string::npos ? 0 : std::strtoul(head.c_str() + cl + 15, nullptr, 10);
        // The verb is already set here, so a request refused for its length is still recorded
        // under it, with an empty body.
        if (need > (1u << 24)) return false;
      }
    }
    // With head_end 20 and need 5, the request is complete at 29 bytes and the body starts at 24.
    // Bytes beyond that stay in raw but not in body.
    if (head_end != std::string::npos && request.raw.size() >= head_end + 4 + need) {
      request.body = request.raw.substr(head_end + 4, need);
      return true;
    }
    const int64_t left = deadline - NowMs();
    if (left <= 0) return false;
    pollfd p[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
    if (::poll(p, 2, static_cast<int>(left)) <= 0 || p[1].revents) return false;
    char chunk[4096];
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    request.raw.append(chunk, static_cast<size_t>(n));
  }
}

// Holds a connection without answering until the client closes it or the server stops.
void HoldUntilClosed(int fd, int wake) {
  for (;;) {
    pollfd p[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
    if (::poll(p, 2, -1) <= 0 || p[1].revents) return;
    char chunk[256];
    // Data arriving during the hold is discarded and does not reach the recorded request.
    if (::recv(fd, chunk, sizeof chunk, 0) <= 0) return;
  }
}

}  // namespace

JobServer::JobServer(Script script) : m_script(std::move(script)) {
  m_wake = ::eventfd(0, EFD_CLOEXEC);
  m_listen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  // The port stays 0, so the system picks a free one, and getsockname reads it back.
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (m_wake < 0 || m_listen < 0 || ::bind(m_listen, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
      ::listen(m_listen, 16) != 0) {
    throw std::runtime_error("job server cannot listen");
  }
  socklen_t len = sizeof sa;
  ::getsockname(m_listen, reinterpret_cast<sockaddr*>(&sa), &len);
  m_port = ntohs(sa.sin_port);
  // Started last, because Serve uses both descriptors at once.
  m_thread = std::thread([this] { Serve(); });
}

JobServer::~JobServer() {
  const uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = ::write(m_wake, &one, sizeof one);
  // The join comes before the closes, so the thread cannot poll a descriptor that is already
  // closed.
  m_thread.join();
  ::close(m_listen);
  ::close(m_wake);
}

std::vector<ZpfRequest> JobServer::Requests() const {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_requests;
}

std::vector<std::string> JobServer::Verbs() const {
  std::vector<std::string> verbs;
  // Requests takes the lock and returns a copy. Locking here as well would deadlock, since
  // std::mutex is not recursive.
  for (const auto& r : Requests()) verbs.push_back(r.verb);
  return verbs;
}

bool JobServer::WaitFor(const std::string& verb, size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock<std::mutex> guard(m_lock);
  // The condition is tested before the first sleep, so requests that arrived before the call count
  // too.
  return m_changed.wait_for(guard, limit, [&] {
    size_t seen = 0;
    for (const auto& r : m_requests) seen += r.verb == verb;
    return seen >= count;
  });
}

void JobServer::Serve() {
  for (;;) {
    pollfd p[2] = {{m_listen, POLLIN, 0}, {m_wake, POLLIN, 0}};
    if (::poll(p, 2, -1) < 0 && errno != EINTR) return;
    // Tested before the listener, so stopping wins over a client that is waiting to be accepted.
    if (p[1].revents) return;
    if (!p[0].revents) continue;
    const int fd = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    Handle(fd);
    ::close(fd);
  }
}

void JobServer::Handle(int fd) {
  ZpfRequest request;
  // The result is not needed: an incomplete request is recorded as well, with the bytes that did
  // arrive. An empty verb matches no branch below and gets no reply.
  ReadRequest(fd, m_wake, request);
  // TRXBYE has no reply: the client closes after sending, so read what remains.
  if (request.verb == "TRXBYE") {
    char chunk[256];
    // MSG_DONTWAIT stops once nothing is queued, so a client that stays open cannot block the
    // thread here.
    while (::recv(fd, chunk, sizeof chunk, MSG_DONTWAIT) > 0) {
    }
  }
  int status_number = 0;
  {
    std::lock_guard<std::mutex> guard(m_lock);
    // Recorded before any reply is sent, so a client that has its answer can count on finding the
    // request in Requests().
    m_requests.push_back(request);
    if (request.verb == "JOBSTATUS") status_number = ++m_status_count;
  }
  m_changed.notify_all();

  const std::string ok = "ZPF/1.0 200 OK\r\n\r\n";
  if (request.verb == "JOBQUERY") {
    const std::string& p = m_script.profile;
    switch (m_script.query) {
      case QueryReply::kProfile:
        SendAll(fd, "ZPF/1.0 200 OK\r\nContentLength: " + std::to_string(p.size()) + "\r\n\r\n" + p);
        break;
      case QueryReply::kRefuse:
        SendAll(fd, "ZPF/1.0 " + std::to_string(m_script.refuse_code) + " Refused\r\n\r\n");
        break;
      case QueryReply::kJunk:
        SendAll(fd, "HELLO THERE\r\n\r\n");
        break;
      // The full size is announced but half is sent: a profile of 101 bytes promises 101 and
      // delivers 50 before the close.
      case QueryReply::kCloseMidBody:
        SendAll(fd, "ZPF/1.0 200 OK\r\nContentLength: " + std::to_string(p.size()) + "\r\n\r\n" +
                        p.substr(0, p.size() / 2));
        break;
      case QueryReply::kStallMidBody:
        SendAll(fd, "ZPF/1.0 200 OK\r\nContentLength: " + std::to_string(p.size()) + "\r\n\r\n" +
                        p.substr(0, p.size() / 2));
        HoldUntilClosed(fd, m_wake);
        break;
      case QueryReply::kFlood:
        SendAll(fd, std::string(32 * 1024 * 1024, 'x'));
        HoldUntilClosed(fd, m_wake);
        break;
      case QueryReply::kSilent:
        HoldUntilClosed(fd, m_wake);
        break;
      case QueryReply::kHugeLength:
        SendAll(fd, "ZPF/1.0 200 OK\r\nContentLength: 2000000000\r\n\r\n<profile/>");
        break;
    }
  } else if (request.verb == "JOBSTATUS") {
    // With silent_status_from 3, the first two JOBSTATUS requests get 200 and the third onwards
    // are held. Other connections wait during a hold, as one thread serves them all.
    if (m_script.silent_status_from > 0 && status_number >= m_script.silent_status_from) {
      HoldUntilClosed(fd, m_wake);
    } else {
      SendAll(fd, ok);
    }
  } else if (request.verb == "JOBREPORT") {
    if (m_script.answer_reports) SendAll(fd, ok);
  }
}

std::string BuildSeekRequest(int64_t position_ms, int output_port) {
  std::string body = "<?xml version=\"1.0\"?><seek_param><pos>" + std::to_string(position_ms) + "</pos>";
  // Port 0 is still written; a negative one leaves the element out.
  if (output_port >= 0) body += "<output_port>" + std::to_string(output_port) + "</output_port>";
  body += "</seek_param>";
  return "TRXSEEK ZPF/1.0\r\nContentLength: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string SendToSeekListener(uint16_t port, const std::string& request, std::chrono::milliseconds limit) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(port);
  std::string received;
  if (fd < 0) return received;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return received;
  }
  SendAll(fd, request);
  const int64_t deadline = NowMs() + limit.count();
  for (;;) {
    const int64_t left = deadline - NowMs();
    pollfd p{fd, POLLIN, 0};
    // The limit covers the whole answer, counted from the end of sending. When it passes, whatever
    // has arrived so far is returned.
    if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) break;
    char chunk[1024];
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) break;
    received.append(chunk, static_cast<size_t>(n));
  }
  ::close(fd);
  return received;
}

}  // namespace vxl::testing
