#include <arpa/inet.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <system_error>
#include <thread>

#include "ConnSupport.h"
#include "zrx/ConnectionUdp.h"

using zrx_conn::address_text;
using zrx_conn::logger;
using zrx_conn::steady_ms;

namespace {

constexpr size_t kQueueLimit = 128;
// How long a writer waits for the queue to drain below kQueueLimit before it queues anyway.
constexpr int kQueueWaitMs = 10000;
// The servicing thread's longest wait between passes: short while data is queued or in flight
// (retransmission timers), longer on an idle link (keep-alives every 500 ms). A datagram ends
// the wait at once.
constexpr int kBusySliceMs = 5;
constexpr int kIdleSliceMs = 50;
// Events taken in one pass before the lock is given to readers and writers.
constexpr int kEventsPerPass = 256;

}  // namespace

ZRX_Connection_UDP::ZRX_Connection_UDP(RudpClock clock) : ZRX_Connection(ZRX_CONN_RUDP), clock_(std::move(clock)) {}

ZRX_Connection_UDP::~ZRX_Connection_UDP() {
  if (state_ != ZRX_CONN_CLOSED) close(0);
  stop_servicing();
  if (wake_fd_ >= 0) ::close(wake_fd_);
  if (host_) {
    rudp_host_destroy(host_);  // closes the socket it took over
    host_ = nullptr;
  } else if (socket_ >= 0) {
    ::close(socket_);
  }
}

int ZRX_Connection_UDP::hole_punching(int budget_ms) {
  static const char kRoundBytes[3] = {'A', 'B', 'C'};
  const int64_t start = steady_ms();
  std::mutex target_lock;  // open is the only user here
  ZRX_Punch_State state;
  for (int r = 0; r < 3; ++r) {
    zrx_punch_round(socket_, kRoundBytes[r], 100, "ZRX_Connection_UDP", &target_, &target_lock, &state);
    if (steady_ms() - start >= budget_ms) break;
  }
  return state.sent && state.received ? 0 : -1;
}

int ZRX_Connection_UDP::open(int socket, const sockaddr_in& target, int timeout_secs, bool answering) {
  const int64_t start = steady_ms();
  if (target.sin_addr.s_addr == 0 || target.sin_port == 0) {
    logger().error("ZRX_Connection_UDP::open() - Failed to create socket (target addr is null or negative port)");
    if (socket >= 0) ::close(socket);
    return -11;
  }
  if (socket < 0) {
    logger().error("ZRX_Connection_UDP::open() - socket is invalid");
    return -7;
  }
  socket_ = socket;
  target_ = target;
  const int budget = timeout_secs * 1000;
  const int punched = hole_punching(budget - static_cast<int>(steady_ms() - start));
  if (punched < 0) logger().info("ZRX_Connection_UDP::open() - udp hole punching fail, res( %d )", punched);

  host_ = rudp_host_create(nullptr, socket_, clock_);
  if (!host_) {
    logger().error("ZRX_Connection_UDP::open() - Failed to create udp client");
    return -11;
  }
  if (rudp_host_connect_socket(host_, target_) != 0) {
    logger().error("ZRX_Connection_UDP::open() - udp connect failed. err=%d", errno);
    rudp_host_destroy(host_);
    host_ = nullptr;
    socket_ = -1;
    return -11;
  }
  if (!answering) {
    peer_ = rudp_host_connect(host_, target_);
    if (!peer_) {
      logger().error("ZRX_Connection_UDP::open() - No available peer for initiating and udp connection.");
      return -11;
    }
  }
  RudpEvent event;
  int r = 0;
  for (;;) {
    const int64_t left = budget - (steady_ms() - start);
    if (left <= 0) break;
    r = rudp_host_service(host_, &event, static_cast<uint32_t>(left));
    if (r != 1 || event.type == RUDP_EVENT_CONNECT || event.type == RUDP_EVENT_DISCONNECT) break;
    // A packet before the connect event (it cannot be, but keep it for the reader).
    if (event.type == RUDP_EVENT_RECEIVE) packets_.push_back(event.packet);
  }
  if (r <= 0 || event.type == RUDP_EVENT_NONE) {
    logger().error("ZRX_Connection_UDP::open() - no data arrived within %d sec", timeout_secs);
    return -11;
  }
  if (event.type != RUDP_EVENT_CONNECT) {
    logger().error("ZRX_Connection_UDP::open() - connect event did not arrive");
    rudp_host_destroy(host_);
    host_ = nullptr;
    socket_ = -1;
    peer_ = nullptr;
    return r == 2 ? -13 : -11;
  }
  peer_ = event.peer;
  target_ = peer_->address;
  logger().info("ZRX_Connection_UDP::open() - UDP connected.");
  wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_fd_ < 0) return -5;
  state_ = ZRX_CONN_ESTABLISHED;
  try {
    servicer_ = std::thread(&ZRX_Connection_UDP::service_work, this);
  } catch (const std::system_error&) {
    state_ = ZRX_CONN_CLOSED;
    return -5;
  }
  return 0;
}

bool ZRX_Connection_UDP::service_pass() {
  for (int n = 0; n < kEventsPerPass; ++n) {
    if (!host_ || !peer_ || link_end_ != 0) return false;
    RudpEvent event;
    const int r = rudp_host_service(host_, &event, 0);
    if (r < 0 || (r > 0 && event.type == RUDP_EVENT_DISCONNECT)) {
      logger().error("ZRX_Connection_UDP::service() - got DISCONNECT EVENT");
      link_end_ = r == 1 ? -12 : -13;
      peer_ = nullptr;
      return false;
    }
    if (r == 0 || event.type == RUDP_EVENT_NONE) return false;
    if (event.type == RUDP_EVENT_RECEIVE) packets_.push_back(std::move(event.packet));
  }
  return true;
}

void ZRX_Connection_UDP::service_work() {
  int socket = -1;
  {
    std::lock_guard<std::recursive_mutex> g(lock_);
    if (host_) socket = host_->socket;
  }
  while (!stop_) {
    bool more, busy;
    {
      std::lock_guard<std::recursive_mutex> g(lock_);
      more = service_pass();
      busy = peer_ && (!peer_->outgoing_reliable.empty() || !peer_->sent_reliable.empty() ||
                       !peer_->outgoing_unreliable.empty());
      if (link_end_ != 0) socket = -1;  // nothing more to service; wait for close
    }
    serviced_.notify_all();
    if (more) continue;
    // The socket is only polled here; the engine reads it under the lock. Close stops this
    // thread before the host (and its socket) goes.
    pollfd p[2] = {{wake_fd_, POLLIN, 0}, {socket, POLLIN, 0}};
    const int slice = socket < 0 ? -1 : busy ? kBusySliceMs : kIdleSliceMs;
    if (::poll(p, socket < 0 ? 1 : 2, slice) < 0 && errno != EINTR) break;
  }
}

void ZRX_Connection_UDP::stop_servicing() {
  if (!servicer_.joinable()) return;
  stop_ = true;
  const uint64_t one = 1;
  (void)!::write(wake_fd_, &one, sizeof one);
  servicer_.join();
}

uint32_t ZRX_Connection_UDP::heard_at() {
  std::lock_guard<std::recursive_mutex> g(lock_);
  return peer_ ? peer_->last_receive_time : 0;
}

int ZRX_Connection_UDP::enet_ready() {
  if (state_ == ZRX_CONN_CLOSED || !host_) return -6;
  pollfd p{host_->socket, POLLOUT, 0};
  int r = ::poll(&p, 1, 1);
  if (r < 0) {
    if (errno == EINPROGRESS) {
      logger().error("ZRX_Connection_UDP::enet_ready() - socket is INPROGRESS #2 (%d)", errno);
      return 0;
    }
    logger().error("ZRX_Connection_UDP::enet_ready() - select error #2 (%d)", errno);
    return -13;
  }
  if (r == 0) return 0;
  if (p.revents & (POLLERR | POLLNVAL)) return -13;
  p.events = POLLIN;
  if (::poll(&p, 1, 0) < 0 && errno != EINPROGRESS) {
    logger().error("ZRX_Connection_UDP::enet_ready() - select error #1 (%d)", errno);
    return 1;
  }
  return 1;
}

int ZRX_Connection_UDP::available(int timeout_ms) {
  std::unique_lock<std::recursive_mutex> g(lock_);
  return available_locked(g, timeout_ms);
}

// What the servicing thread has delivered, waiting up to timeout_ms for it.
int ZRX_Connection_UDP::available_locked(std::unique_lock<std::recursive_mutex>& g, int timeout_ms) {
  if (state_ == ZRX_CONN_CLOSED || !host_) {
    logger().error("ZRX_Connection_UDP::available() - Already closed");
    return -6;
  }
  if (offset_ < length_ || !packets_.empty()) return 1;
  if (timeout_ms < 0) return -4;
  const auto ready = [this] { return !packets_.empty() || link_end_ != 0 || state_ == ZRX_CONN_CLOSED; };
  serviced_.wait_for(g, std::chrono::milliseconds(timeout_ms), ready);
  if (state_ == ZRX_CONN_CLOSED) return -6;
  if (!packets_.empty()) return 1;
  if (link_end_ != 0) {
    logger().error("ZRX_Connection_UDP::available() - got DISCONNECT EVENT");
    return link_end_;
  }
  return 0;
}

int ZRX_Connection_UDP::read(void* buf, int len, int timeout_ms) {
  const int64_t start = steady_ms();
  std::unique_lock<std::recursive_mutex> g(lock_);
  for (;;) {
    if (state_ == ZRX_CONN_CLOSED) {
      logger().error("ZRX_Connection_UDP::read() - closed.");
      return -6;
    }
    if (offset_ >= length_) {
      int slice = 100;
      if (timeout_ms > 0) {
        const int64_t left = timeout_ms - (steady_ms() - start);
        if (left <= 0) {
          logger().debug("ZRX_Connection_UDP::read() - timeout_msec : %d", timeout_ms);
          return -4;
        }
        slice = static_cast<int>(std::min<int64_t>(left, 100));
      }
      // The wait gives the lock up, so a writer gets in between.
      const int a = available_locked(g, slice);
      if (a < 0 && a != -4) return a;
      if (packets_.empty()) continue;
      RudpPacketPtr packet = std::move(packets_.front());
      packets_.pop_front();
      const size_t size = packet->data.size();
      // The sender adds one byte after each frame.
      if (size == 0 || size - 1 > static_cast<size_t>(kReceiveBuffer)) {
        logger().error("ZRX_Connection_UDP::read() - len(%d) is invalid", static_cast<int>(size) - 1);
        return -13;
      }
      // Read from the packet itself: it is ours alone once handed out.
      current_ = std::move(packet);
      offset_ = 0;
      length_ = static_cast<int>(size - 1);
      if (length_ == 0) continue;
    }
    const int n = std::min(len, length_ - offset_);
    std::memcpy(buf, current_->data.data() + offset_, static_cast<size_t>(n));
    offset_ += n;
    count_received(n);
    return n;
  }
}

int ZRX_Connection_UDP::write(const void* data, int len, int) {
  if (state_ == ZRX_CONN_CLOSED) {
    logger().error("ZRX_Connection_UDP::write() - closed.");
    return -6;
  }
  if (!data) {
    logger().error("ZRX_Connection_UDP::write() - There are no data to be sent.");
    return -2;
  }
  if (len <= 0) return 0;
  // Copied before the lock is taken: the servicing thread waits for nothing else.
  auto packet = std::make_shared<RudpPacket>();
  packet->flags = RUDP_PACKET_FLAG_RELIABLE;
  packet->data.resize(static_cast<size_t>(len) + 1);  // uninitialised: every byte is written next
  std::memcpy(packet->data.data(), data, static_cast<size_t>(len));
  packet->data[static_cast<size_t>(len)] = 0;

  std::unique_lock<std::recursive_mutex> g(lock_);
  if (state_ == ZRX_CONN_CLOSED || !host_) {
    logger().error("ZRX_Connection_UDP::write() - closed.");
    return -6;
  }
  for (int tries = 0;; ++tries) {
    const int ready = enet_ready();
    if (ready < 0) {
      logger().error("ZRX_Connection_UDP::write() - send socket error(%d)", ready);
      return -13;
    }
    if (ready > 0) break;
    if (tries >= 1000) {
      logger().error("ZRX_Connection_UDP::write() - 1000 retry but failed to send(%d)", len);
      return -13;
    }
    g.unlock();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    g.lock();
    if (state_ == ZRX_CONN_CLOSED || !host_) return -6;
  }
  // Hold back while the engine has plenty queued, so a fast writer cannot grow it without bound;
  // the servicing thread drains it.
  serviced_.wait_for(g, std::chrono::milliseconds(kQueueWaitMs),
                     [this] { return !peer_ || peer_->outgoing_reliable.size() < kQueueLimit || state_ < 2; });
  if (state_ == ZRX_CONN_CLOSED || !host_) return -6;
  if (link_end_ != 0) {
    logger().error("ZRX_Connection_UDP::write() - got DISCONNECT EVENT");
    return -13;
  }
  if (!peer_ || rudp_peer_send(peer_, packet) != 0) {
    logger().error("ZRX_Connection_UDP::write() - send() error(%d)", -1);
    return -13;
  }
  // Out now rather than at the servicing thread's next pass.
  if (rudp_host_flush(host_) != 0) {
    logger().error("ZRX_Connection_UDP::write() - send socket error(%d)", -1);
    return -13;
  }
  count_sent(len);
  return len;
}

int ZRX_Connection_UDP::close(int wait_secs) {
  std::unique_lock<std::recursive_mutex> g(lock_);
  if (state_.exchange(ZRX_CONN_CLOSED) == ZRX_CONN_CLOSED) {
    logger().info("ZRX_Connection_UDP::close() - already closed??");
    return 0;
  }
  serviced_.notify_all();  // readers and writers waiting leave with -6
  if (host_ && peer_ && servicer_.joinable()) {
    // The servicing thread sends what is queued; wait for the queues to empty, the link to end,
    // or wait_secs (none for a negative value).
    const auto drained = [this] {
      return !peer_ || link_end_ != 0 ||
             (peer_->outgoing_reliable.empty() && peer_->sent_reliable.empty() && peer_->outgoing_unreliable.empty() &&
              peer_->sent_unreliable.empty());
    };
    if (wait_secs < 0) {
      serviced_.wait(g, drained);
    } else if (!serviced_.wait_for(g, std::chrono::milliseconds(std::max(wait_secs * 1000, 10)), drained)) {
      logger().info("ZRX_Connection_UDP::close() - close wait timed out (%d sec)", wait_secs);
    }
    if (link_end_ != 0) logger().info("ZRX_Connection_UDP::close() - got DISCONNECT EVENT");
  }
  g.unlock();
  stop_servicing();
  g.lock();
  if (host_ && peer_) rudp_peer_reset(peer_);
  if (host_) {
    rudp_host_destroy(host_);
    host_ = nullptr;
    socket_ = -1;
  }
  peer_ = nullptr;
  packets_.clear();
  current_.reset();
  offset_ = length_ = 0;
  return 0;
}
