#include "zrx/Socket.h"

#include <ace/SOCK_Connector.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>

#include "zrx/Log.h"
#include "zrx/Text.h"

namespace {

int64_t now_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// An expired wait (ACE reports ETIME, the kernel ETIMEDOUT).
bool is_timeout(int e) { return e == ETIME || e == ETIMEDOUT; }
bool is_retry(int e) { return e == EWOULDBLOCK || e == EAGAIN || e == EINPROGRESS; }

bool resolve(const std::u16string& host, uint16_t port, ACE_INET_Addr& out) {
  std::string name = zrx_to_ansi(host);
  if (name.empty()) return out.set(port, static_cast<ACE_UINT32>(INADDR_ANY)) == 0;
  return out.set(port, name.c_str(), 1, AF_INET) == 0;
}

}  // namespace

ZRX_Socket::ZRX_Socket() = default;

ZRX_Socket::~ZRX_Socket() {
  do_close(0);
  acceptor_.close();
}

int ZRX_Socket::read_addresses() {
  if (stream_.get_local_addr(local_) != 0) return -1;
  if (stream_.get_remote_addr(remote_) != 0) return -1;
  return 0;
}

int ZRX_Socket::do_connect(const std::u16string& remote_host, uint16_t remote_port, int timeout_sec,
                           const std::u16string* local_host) {
  if (connected_) do_close(0);
  if (remote_port == 0) return -11;
  ACE_INET_Addr remote;
  if (!resolve(remote_host, remote_port, remote)) return -11;
  // A local address the caller names is resolved (a name that does not resolve is ignored,
  // as callers expect), but the socket is not bound to it: the system picks the local end.
  ACE_INET_Addr local_unused;
  if (local_host) resolve(*local_host, 0, local_unused);

  ACE_Time_Value wait(0, 0);
  // The connect rule of the socket wrapper: a time-out of T seconds waits at most T x 500 ms
  // (half of T); 0 or less waits without limit.
  if (timeout_sec >= 1) wait.msec(static_cast<long>(timeout_sec) * 500);
  ACE_SOCK_Connector connector;
  errno = 0;
  if (connector.connect(stream_, remote, timeout_sec >= 1 ? &wait : nullptr) != 0) {
    int e = errno;
    stream_.close();
    return is_timeout(e) ? -4 : -11;
  }
  connected_ = true;
  return read_addresses();
}

#ifdef ZRX_PROXY_BUILD
int ZRX_Socket::connect(const std::u16string& remote_host, uint16_t remote_port) {
  return do_connect(remote_host, remote_port, 4, nullptr);
}

int ZRX_Socket::close_writer() { return do_close(0); }
#else
int ZRX_Socket::connect(const std::u16string& remote_host, uint16_t remote_port, int timeout_sec,
                        const std::u16string* local_host, uint16_t local_port) {
  (void)local_port;
  return do_connect(remote_host, remote_port, timeout_sec, local_host);
}

int ZRX_Socket::open_listener(const std::u16string& host, uint16_t port) {
  ACE_INET_Addr addr;
  if (!resolve(host, port, addr)) return -14;
  // Address reuse: a listener opened again right after its predecessor (a restarted process,
  // or a restarted acceptor) gets its port though old links wait out TIME_WAIT on it; a live
  // listener still keeps it.
  if (acceptor_.open(addr, 1, PF_UNSPEC, SOMAXCONN) != 0) return -14;
  return 0;
}

uint16_t ZRX_Socket::listen_port() const {
  ACE_INET_Addr addr;
  if (acceptor_.get_local_addr(addr) != 0) return 0;
  return addr.get_port_number();
}

int ZRX_Socket::accept(ZRX_Socket& listener, int timeout_sec) {
  if (connected_) do_close(0);
  ACE_Time_Value wait(timeout_sec > 0 ? timeout_sec : 0, 0);
  if (listener.acceptor_.accept(stream_, nullptr, timeout_sec > 0 ? &wait : nullptr, true, false) != 0) return -10;
  listener.connected_ = true;
  set_so_debug();
  connected_ = true;
  return read_addresses();
}

int ZRX_Socket::close_writer(int linger) { return do_close(linger); }
#endif

int ZRX_Socket::set_so_debug() {
  // Diagnostic only; unprivileged processes may not set it.
  int one = 1;
  ::setsockopt(stream_.get_handle(), SOL_SOCKET, SO_DEBUG, &one, sizeof one);
  return 0;
}

int ZRX_Socket::shutdown_both() {
  const ACE_HANDLE h = stream_.get_handle();
  if (h == ACE_INVALID_HANDLE) return -1;
  ::shutdown(h, SHUT_RDWR);
  return 0;
}

int ZRX_Socket::pending() {
  if (!connected_) return -6;
  pollfd p{stream_.get_handle(), POLLIN, 0};
  int rc = ::poll(&p, 1, 1);
  if (rc < 0) {
    int e = errno;
    ZRX_Log::instance().error("ZRX_Socket::select error - Res( %d )", rc);
    return is_retry(e) || e == EINTR ? 0 : -13;
  }
  if (rc == 0) return 0;
  int n = 0;
  if (::ioctl(stream_.get_handle(), FIONREAD, &n) != 0) {
    ZRX_Log::instance().error("ZRX_Socket::ioctl error - Res( %d )", -1);
    return -13;
  }
  return n;
}

int ZRX_Socket::timed_io(bool sending, void* bytes, int count, int timeout_ms) {
  const char* what = sending ? "send" : "recv";
  if (!connected_) return -6;
  if (timeout_ms > 0) {
    // Wait with poll and move the bytes with MSG_DONTWAIT: the descriptor stays blocking, so
    // an untimed call on another thread (a writer beside a timed reader) keeps blocking.
    const int fd = stream_.get_handle();
    const int64_t start = now_ms();
    int64_t left = timeout_ms;
    for (;;) {
      pollfd p{fd, static_cast<short>(sending ? POLLOUT : POLLIN), 0};
      const int ready = ::poll(&p, 1, static_cast<int>(left));
      if (ready < 0 && errno != EINTR) {
        ZRX_Log::instance().error("ZRX_Socket::select error - Res( %d )", ready);
        return -13;
      }
      if (ready > 0) {
        errno = 0;
        const ssize_t n = sending ? ::send(fd, bytes, static_cast<size_t>(count), MSG_NOSIGNAL | MSG_DONTWAIT)
                                  : ::recv(fd, bytes, static_cast<size_t>(count), MSG_DONTWAIT);
        if (n > 0) return static_cast<int>(n);
        if (n == 0) return -12;
        const int e = errno;
        if (!is_retry(e) && e != EINTR) {
          ZRX_Log::instance().error("ZRX_Socket::%s() - %s failed.. errno %d, last error %d", what, what,
                                    static_cast<int>(n), e);
          return -13;
        }
      }
      left = timeout_ms - (now_ms() - start);
      if (left <= 0) return -4;
    }
  }
  for (;;) {
    errno = 0;
    ssize_t n = sending ? stream_.send(bytes, count, MSG_NOSIGNAL) : stream_.recv(bytes, count, 0);
    if (n > 0) return static_cast<int>(n);
    if (n == 0) return -12;
    int e = errno;
    if (e == EINTR) continue;  // an interrupted call is simply repeated
    if (sending) {
      ZRX_Log::instance().error("ZRX_Socket::send() - send failed.. errno %d, last error %d, size=%d, timeout_msec=%d",
                                static_cast<int>(n), e, count, 0);
      return e == ECONNRESET || e == EPIPE ? -12 : -13;
    }
    ZRX_Log::instance().error("ZRX_Socket::recv() - recv failed.. errno %d, last error %d", static_cast<int>(n), e);
    return -13;
  }
}

int ZRX_Socket::send(const void* bytes, int count, int timeout_ms) {
  return timed_io(true, const_cast<void*>(bytes), count, timeout_ms);
}

int ZRX_Socket::recv(void* buffer, int size, int timeout_ms) { return timed_io(false, buffer, size, timeout_ms); }

int ZRX_Socket::do_close(int linger) {
  ACE_HANDLE h = stream_.get_handle();
  int result = 0;
  if (h != ACE_INVALID_HANDLE) {
    ::shutdown(h, SHUT_WR);
    if (connected_ && pending() < 0 && pending() < 0) {
      // The stream is broken: no linger to honour, but the handle is still released.
      stream_.close();
    } else {
      struct linger l {};
      l.l_onoff = linger == 0 ? 0 : 1;
      l.l_linger = linger == -1 ? 5 : linger;
      ::setsockopt(h, SOL_SOCKET, SO_LINGER, &l, sizeof l);
      if (stream_.close() != 0) {
        result = -1;
        ZRX_Log::instance().debug("ZRX_Socket::close_writer() error_code(%d)", errno);
      }
    }
  }
  stream_.set_handle(ACE_INVALID_HANDLE);
  connected_ = false;
  return result;
}
