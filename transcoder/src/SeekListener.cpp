/*
 * Accepts seek requests on a loopback TCP port and applies them to a running transcoder from a
 * thread of its own. The thread serves one connection at a time: it reads the request under a
 * deadline, checks it, drives the engine through pause, seek and resume, and sends back a status
 * line. Each blocking socket wait also polls an eventfd, so closing the acceptor from another
 * thread breaks the wait with an ECANCELED exception that ends the loop. Shutdown therefore closes
 * first and joins second. The stop flag does not end the thread; it only keeps the final exception
 * out of the log.
 */
#include "SeekListener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <system_error>

#include "ZpfProtocol.h"
#include "StatusCode.h"
#include "Text.h"

namespace qvt {

namespace {

constexpr const char* kSeekListenerFn = "ListenThread";
constexpr int32_t kWaitSeekMs = 60000;

// A steady clock, so that setting the system time neither shortens nor stretches a read deadline.
int64_t NowMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// Reads errno on entry, so call it directly after the failed call, before anything that could
// change errno.
[[noreturn]] void ThrowErrno(const char* what) { throw std::system_error(errno, std::system_category(), what); }

// "ZPF/1.0 200 OK" for success, else the status and its name.
std::string Reply(int32_t status) {
  if (status == Ok) return "ZPF/1.0 200 OK\r\n\r\n";
  return "ZPF/1.0 " + std::to_string(status) + " " + WideToUtf8(GetStatusName(status)) + "\r\n\r\n";
}

// Owns one descriptor and closes it at the end of the scope, also when an exception passes. It
// must not be copied, since both copies would close the same descriptor.
class Socket {
 public:
  explicit Socket(int fd) : m_fd(fd) {}
  ~Socket() { ::close(m_fd); }
  int fd() const { return m_fd; }

 private:
  int m_fd;
};

}  // namespace

SeekAcceptor::SeekAcceptor(uint16_t port) {
  // Becomes readable when Close writes to it. Nothing here reads it back, so once signalled it
  // stays so and ends every later wait too.
  m_wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (m_wake < 0) ThrowErrno("eventfd");
  // The listening socket does not block: a client can vanish between poll and accept4, and a
  // blocking accept would then hang where the wake event cannot reach it.
  m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (m_fd < 0) {
    // Saves errno because close may change it. The destructor does not run when a constructor
    // throws, so each failure path closes by hand what is already open.
    const int err = errno;
    ::close(m_wake);
    throw std::system_error(err, std::system_category(), "socket");
  }
  const int one = 1;
  ::setsockopt(m_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(port);
  if (::bind(m_fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(m_fd, SOMAXCONN) != 0) {
    const int err = errno;
    ::close(m_fd);
    ::close(m_wake);
    throw std::system_error(err, std::system_category(), "listen");
  }
  // For port 0 the kernel picks a free port at bind; reading the address back stores the real one
  // in m_port.
  socklen_t len = sizeof sa;
  ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&sa), &len);
  m_port = ntohs(sa.sin_port);
}

SeekAcceptor::~SeekAcceptor() {
  ::close(m_fd);
  ::close(m_wake);
}

void SeekAcceptor::Close() {
  const uint64_t one = 1;
  // Only signals. The descriptors stay open until the destructor, so a thread still polling them
  // cannot meet a reused descriptor number.
  [[maybe_unused]] const ssize_t n = ::write(m_wake, &one, sizeof one);
}

int SeekAcceptor::Accept(std::string& peer) {
  for (;;) {
    pollfd p[2] = {{m_fd, POLLIN, 0}, {m_wake, POLLIN, 0}};
    // Waits without a time limit; a connection or the wake event ends it.
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      ThrowErrno("accept");
    }
    // Tested before the listening socket, so closing wins even when a client is already queued.
    if (p[1].revents) throw std::system_error(ECANCELED, std::system_category(), "accept");
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    const int fd = ::accept4(m_fd, reinterpret_cast<sockaddr*>(&sa), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      // These mean that this one connection is gone or the call was interrupted, not that the
      // listener is broken, so it goes back to waiting.
      if (errno == EAGAIN || errno == EINTR || errno == ECONNABORTED) continue;
      ThrowErrno("accept");
    }
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &sa.sin_addr, text, sizeof text);
    peer = std::string(text) + ":" + std::to_string(ntohs(sa.sin_port));
    return fd;
  }
}

bool SeekAcceptor::WaitReadable(int fd, int64_t deadline_ms) {
  for (;;) {
    // Recomputed on each round, so an interrupted poll resumes with the time that is left instead
    // of the full wait.
    const int64_t left = deadline_ms - NowMs();
    if (left <= 0) return false;
    pollfd p[2] = {{fd, POLLIN, 0}, {m_wake, POLLIN, 0}};
    // poll takes an int, so longer waits are cut to its maximum and the loop covers the rest.
    const int rc = ::poll(p, 2, static_cast<int>(left > 0x7FFFFFFF ? 0x7FFFFFFF : left));
    if (rc < 0 && errno != EINTR) ThrowErrno("read");
    if (rc > 0 && p[1].revents) throw std::system_error(ECANCELED, std::system_category(), "read");
    // A hang-up or socket error also counts as readable; the following recv tells which it was.
    if (rc > 0) return true;
  }
}

// The thread starts inside the initialiser list, so every member it uses must be declared before
// m_thread in the class. The transcoder and the stop flag are held by reference and must outlive
// the listener. A read timeout of 0 or less becomes 20000 ms.
SeekListener::SeekListener(uint16_t port, ITranscoder& transcoder, const std::atomic<bool>& stop, LoggerPtr logger,
                           int32_t read_timeout_ms)
    : m_acceptor(port),
      m_transcoder(transcoder),
      m_stop(stop),
      m_logger(std::move(logger)),
      m_read_timeout_ms(read_timeout_ms > 0 ? read_timeout_ms : 20000),
      m_thread([this] { ListenThread(); }) {}

SeekListener::~SeekListener() { CloseAndJoin(); }

void SeekListener::CloseAndJoin() {
  // The wake must come before the join, or the join would wait for a thread blocked in Accept. A
  // second call, such as the destructor's after an explicit one, finds nothing to join.
  m_acceptor.Close();
  if (m_thread.joinable()) m_thread.join();
}

bool SeekListener::WaitEnded(std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> guard(m_lock);
  // The predicate covers spurious wake-ups and a thread that ended before this call; false means
  // the limit passed first.
  return m_ended_cv.wait_for(guard, limit, [this] { return m_ended; });
}

void SeekListener::ListenThread() {
  RunConnections();
  // The flag changes under the lock, so a waiter cannot miss the notification between testing it
  // and going to sleep.
  std::lock_guard<std::mutex> guard(m_lock);
  m_ended = true;
  m_ended_cv.notify_all();
}

void SeekListener::RunConnections() {
  CScopeTrace trace(m_logger, kSeekListenerFn);
  try {
    for (;;) {
      QVT_LOG(m_logger, kDebug, kSeekListenerFn) << "waiting for connection";
      std::string peer;
      // Scoped to one round of the loop, so the connection closes before the next accept.
      Socket socket(m_acceptor.Accept(peer));
      QVT_LOG(m_logger, kDebug, kSeekListenerFn) << "accepted from " << peer;
      if (!Serve(socket.fd())) return;
    }
  } catch (const std::system_error& e) {
    // During a stop the cancelled wait is the expected way out and is not logged.
    if (!m_stop) {
      QVT_LOG(m_logger, kFatal, kSeekListenerFn)
          << e.what() << " (" << e.code().category().name() << ":" << e.code().value() << ")";
    }
  } catch (const std::exception& e) {
    if (!m_stop) QVT_LOG(m_logger, kFatal, kSeekListenerFn) << e.what();
  }
}

// True keeps the listener running and false ends its thread. Of the outcomes below only a
// truncated body returns false; other rejected requests just close the connection.
bool SeekListener::Serve(int fd) {
  // The request, read under one deadline; a closed acceptor ends the wait with an exception.
  const int64_t deadline = NowMs() + m_read_timeout_ms;
  std::string data;
  bool ended = false;
  // Parsing the empty buffer first gives the loop its starting state.
  zpf::SeekRequest request = zpf::ParseSeekRequest(data, ended);
  while (request.state == zpf::ParseState::kNeedMore) {
    if (!m_acceptor.WaitReadable(fd, deadline)) {
      ended = true;  // an idle client is treated as one that stopped sending
    } else {
      char chunk[4096];
      const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n > 0) {
        // Chunks gather in one buffer that is passed to the parser again after each read, so a
        // request may arrive split at any byte.
        data.append(chunk, static_cast<size_t>(n));
      } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
        // A return of 0 means the client has closed its sending side. EAGAIN and EINTR are no end,
        // and the loop waits again under the same deadline.
        ended = true;
      }
    }
    request = zpf::ParseSeekRequest(data, ended);
  }
  // Up to the check for `pos`, a bad request is only logged and the client gets no reply; from
  // there on failures are answered with a status.
  if (request.state == zpf::ParseState::kFailed || request.bad_version) {
    QVT_LOG(m_logger, kError, kSeekListenerFn) << "invalid protocol version= " << request.version;
    return true;
  }
  if (request.state == zpf::ParseState::kBadLength) {
    QVT_LOG(m_logger, kError, kSeekListenerFn) << "invalid body length= " << request.length;
    return true;
  }
  QVT_LOG(m_logger, kInfo, kSeekListenerFn) << " read XML " << request.length << " bytes";
  if (request.state == zpf::ParseState::kTruncatedBody) {
    QVT_LOG(m_logger, kError, kSeekListenerFn) << "XML load error\n";
    return false;
  }
  QVT_LOG(m_logger, kInfo, kSeekListenerFn) << request.body;
  if (request.method != "TRXSEEK") return true;

  QVT_LOG(m_logger, kDebug, kSeekListenerFn) << "start to read body XML";
  const zpf::SeekBody seek = zpf::ReadSeekBody(request.body);
  using R = zpf::SeekBody::Result;
  if (seek.result == R::kNotXml) {
    QVT_LOG(m_logger, kError, kSeekListenerFn) << "error while parsing body XML= " << seek.detail;
    return true;
  }
  QVT_LOG(m_logger, kDebug, kSeekListenerFn) << "read pos";
  if (seek.result == R::kMissingPos) {
    QVT_LOG(m_logger, kError, kSeekListenerFn) << "missing 'pos' node";
    return true;
  }
  // A position or port that is not a number is answered, and the listener goes on.
  int32_t status = Ok;
  if (seek.result == R::kBadPos) {
    QVT_LOG(m_logger, kError, kSeekListenerFn) << "invalid pos= " << seek.detail;
    status = InvalidArgument;
  } else {
    QVT_LOG(m_logger, kDebug, kSeekListenerFn) << "pos= " << seek.position << "ms";
    QVT_LOG(m_logger, kDebug, kSeekListenerFn) << "read port";
    if (seek.result == R::kBadPort) {
      QVT_LOG(m_logger, kError, kSeekListenerFn) << "invalid port= " << seek.detail;
      status = InvalidArgument;
    } else if (seek.has_port) {
      QVT_LOG(m_logger, kDebug, kSeekListenerFn) << "port= " << seek.port;
    }
  }
  // A bad position or port skips the engine altogether, so playback is not disturbed.
  if (status == Ok) status = Seek(seek.position, seek.port);
  QVT_LOG(m_logger, kDebug, kSeekListenerFn) << "seek complete";
  QVT_LOG(m_logger, kDebug, kSeekListenerFn) << "send response";
  const std::string reply = Reply(status);
  // MSG_NOSIGNAL keeps a client that has already left from killing the process with SIGPIPE, and
  // MSG_DONTWAIT keeps a slow one from holding the thread. The result is ignored because the seek
  // is already done.
  [[maybe_unused]] const ssize_t n = ::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  return true;
}

// Pause, seek, point the segment sink at the port, resume and wait for the first segment.
// The answer is the first step that failed, so the client learns what really happened. An
// output without segments (a file, RTP) has no sink to reset and no segment to wait for: the
// seek alone is the outcome.
int32_t SeekListener::Seek(int32_t position, uint16_t port) {
  int32_t status = m_transcoder.Pause();
  // Returns without Resume, because the pause did not take effect.
  if (IsFailure(status)) return status;
  status = m_transcoder.Seek(position);
  // Null after a failed seek as well as for an output without segments; the status tells the two
  // apart.
  IHlsInfo* hls = IsFailure(status) ? nullptr : m_transcoder.GetHlsInfo();
  if (!IsFailure(status)) {
    if (port != 0) {
      QVT_LOG(m_logger, kInfo, kSeekListenerFn) << "reset to " << port << " port";
    } else {
      QVT_LOG(m_logger, kInfo, kSeekListenerFn) << "reset to seek";
    }
    if (hls) {
      status = hls->ResetSink(port);
    } else if (port != 0) {
      // The seek happened; only an output of segments can move to another port.
      QVT_LOG(m_logger, kError, kSeekListenerFn) << "no segment output to move to port " << port;
      status = OperationNotAllowed;
    }
  }
  QVT_LOG(m_logger, kDebug, kSeekListenerFn) << "resume";
  // Runs even when the seek or the sink reset failed, otherwise the engine would stay paused.
  const int32_t resumed = m_transcoder.Resume();
  // An earlier failure is kept: if both the seek and the resume fail, the client gets the seek's
  // status.
  if (!IsFailure(status)) status = IsFailure(resumed) ? resumed : Ok;
  if (IsFailure(status) || !hls) return status;
  QVT_LOG(m_logger, kDebug, kSeekListenerFn) << "wait the first segment for " << kWaitSeekMs / 1000.0 << "sec";
  // Comes after Resume, since a paused engine would not deliver the segment being waited for.
  status = hls->WaitSeek(kWaitSeekMs);
  if (IsFailure(status)) QVT_LOG(m_logger, kError, kSeekListenerFn) << "failed to WaitSeek= " << GetStatusName(status);
  // Any result that is not a failure becomes Ok, because Reply sends "200 OK" only for exactly
  // that value.
  return IsFailure(status) ? status : Ok;
}

}  // namespace qvt
