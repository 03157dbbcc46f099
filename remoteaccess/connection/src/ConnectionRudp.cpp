#include <arpa/inet.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "ConnSupport.h"
#include "zrx/ConnectionUdp.h"

using zrx_conn::address_text;
using zrx_conn::logger;
using zrx_conn::steady_ms;

namespace {

constexpr size_t kQueueLimit = 128;
// A reader or a writer that serviced the engine within this time is still doing so: the
// servicing thread stays out of its way (no hand-over of every datagram between two threads).
constexpr int64_t kCallerActiveMs = 20;
// The servicing thread's longest wait between passes once it is in charge: short while data is
// queued or in flight (retransmission timers), longer on an idle link (keep-alives every
// 500 ms). A datagram ends the wait at once.
constexpr int kBusySliceMs = 1;
constexpr int kIdleSliceMs = 50;
// Events taken in one pass before the lock is given to readers and writers.
constexpr int kEventsPerPass = 256;
// How long a close waits for the far end to acknowledge its disconnect (repeated meanwhile).
constexpr int64_t kGoodbyeMs = 250;

// The links of this process that a far end is connected to, each with its socket and the bytes
// of a disconnect datagram: at exit, while other threads may still use the engines, each far end
// is told without touching an engine. Never destroyed, so it outlives every static.
struct FarewellList {
  std::mutex lock;
  std::unordered_map<const void*, std::pair<int, std::array<uint8_t, kRudpFarewellSize>>> links;
};

FarewellList& farewells() {
  static FarewellList& list = *new FarewellList;
  return list;
}

void send_farewells() {
  FarewellList& list = farewells();
  std::lock_guard<std::mutex> g(list.lock);
  for (const auto& entry : list.links) {
    // Twice: one lost datagram must not leave the far end waiting for the silence limit.
    for (int copy = 0; copy < 2; ++copy)
      (void)!::send(entry.second.first, entry.second.second.data(), kRudpFarewellSize, MSG_DONTWAIT | MSG_NOSIGNAL);
  }
  list.links.clear();
}

void remember_farewell(const void* link, int socket, const RudpPeer* peer) {
  std::array<uint8_t, kRudpFarewellSize> bytes{};
  if (rudp_peer_farewell(peer, bytes.data(), bytes.size()) != kRudpFarewellSize) return;
  static std::once_flag registered;
  std::call_once(registered, [] { std::atexit(send_farewells); });
  FarewellList& list = farewells();
  std::lock_guard<std::mutex> g(list.lock);
  list.links[link] = {socket, bytes};
}

void forget_farewell(const void* link) {
  FarewellList& list = farewells();
  std::lock_guard<std::mutex> g(list.lock);
  list.links.erase(link);
}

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
  if (wake_fd_ < 0) {
    logger().error("ZRX_Connection_UDP::open() - no event descriptor (%d)", errno);
    abandon_open();
    return -5;
  }
  state_ = ZRX_CONN_ESTABLISHED;
  // Before the servicing thread: from then on the engine is used only under the lock.
  remember_farewell(this, host_->socket, peer_);
  try {
    servicer_ = std::thread(&ZRX_Connection_UDP::service_work, this);
  } catch (const std::system_error&) {
    logger().error("ZRX_Connection_UDP::open() - the servicing thread could not start");
    forget_farewell(this);
    abandon_open();
    return -5;
  }
  return 0;
}

void ZRX_Connection_UDP::abandon_open() {
  // The peer is connected already: it is told, or it would wait on a link nobody serves.
  std::lock_guard<std::recursive_mutex> g(lock_);
  state_ = ZRX_CONN_CLOSED;
  if (peer_) say_goodbye();
  rudp_host_destroy(host_);
  host_ = nullptr;
  socket_ = -1;
  peer_ = nullptr;
  packets_.clear();
}

int ZRX_Connection_UDP::service(uint32_t timeout_ms, RudpEvent* event) {
  if (link_end_ != 0 || !peer_) {
    set_none(event);
    return 0;
  }
  const int r = rudp_host_service(host_, event, timeout_ms);
  if (r < 0 || (r > 0 && event->type == RUDP_EVENT_DISCONNECT)) {
    // The link is over; whoever serviced, every later call hears the same.
    link_end_ = r == 1 ? -12 : -13;
    peer_ = nullptr;
    event->type = RUDP_EVENT_DISCONNECT;
    return r < 0 ? 2 : r;
  }
  if (r == 1 && event->type == RUDP_EVENT_RECEIVE) packets_.push_back(std::move(event->packet));
  return r;
}

void ZRX_Connection_UDP::set_none(RudpEvent* event) {
  event->type = RUDP_EVENT_NONE;
  event->peer = nullptr;
  event->packet.reset();
}

bool ZRX_Connection_UDP::service_pass() {
  for (int n = 0; n < kEventsPerPass; ++n) {
    RudpEvent event;
    const int r = service(0, &event);
    if (r <= 0 || event.type == RUDP_EVENT_NONE || event.type == RUDP_EVENT_DISCONNECT) return false;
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
    // While a reader or writer services the engine itself (or holds the lock to), only look
    // again later: the socket is theirs to read.
    const int64_t caller_left = caller_until_ms_.load() - steady_ms();
    std::unique_lock<std::recursive_mutex> g(lock_, std::defer_lock);
    if (caller_left > 0 || !g.try_lock()) {
      pollfd p{wake_fd_, POLLIN, 0};
      ::poll(&p, 1, static_cast<int>(std::clamp<int64_t>(caller_left, 1, kCallerActiveMs)));
      continue;
    }
    const bool more = service_pass();
    const bool busy = peer_ && (!peer_->outgoing_reliable.empty() || !peer_->sent_reliable.empty() ||
                                !peer_->outgoing_unreliable.empty());
    const bool ended = link_end_ != 0 || !peer_;
    g.unlock();
    if (more) continue;
    // The socket is only polled here; the engine reads it under the lock. Close stops this
    // thread before the host (and its socket) goes. After the link's end, only the stop is
    // waited for.
    pollfd p[2] = {{wake_fd_, POLLIN, 0}, {socket, POLLIN, 0}};
    const int slice = ended ? -1 : busy ? kBusySliceMs : kIdleSliceMs;
    ::poll(p, ended ? 1 : 2, slice);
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
  std::lock_guard<std::recursive_mutex> g(lock_);
  if (state_ == ZRX_CONN_CLOSED || !host_) {
    logger().error("ZRX_Connection_UDP::available() - Already closed");
    return -6;
  }
  if (offset_ < length_ || !packets_.empty()) return 1;
  if (link_end_ != 0) return link_end_;
  if (timeout_ms < 0) return -4;
  caller_until_ms_ = steady_ms() + timeout_ms + kCallerActiveMs;
  RudpEvent event;
  const int r = service(static_cast<uint32_t>(timeout_ms), &event);
  caller_until_ms_ = steady_ms() + kCallerActiveMs;
  if (r <= 0 || event.type == RUDP_EVENT_NONE) return r;
  if (event.type == RUDP_EVENT_DISCONNECT) {
    logger().error("ZRX_Connection_UDP::available() - got DISCONNECT EVENT");
    return link_end_;
  }
  return event.type == RUDP_EVENT_RECEIVE ? 1 : 0;
}

int ZRX_Connection_UDP::read(void* buf, int len, int timeout_ms) {
  const int64_t start = steady_ms();
  for (;;) {
    // The lock is taken per slice, so a writer gets in between the waits of a reader.
    std::lock_guard<std::recursive_mutex> g(lock_);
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
      const int a = available(slice);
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
  std::lock_guard<std::recursive_mutex> g(lock_);
  if (state_ == ZRX_CONN_CLOSED || !host_) {
    logger().error("ZRX_Connection_UDP::write() - closed.");
    return -6;
  }
  if (!data) {
    logger().error("ZRX_Connection_UDP::write() - There are no data to be sent.");
    return -2;
  }
  if (len <= 0) return 0;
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
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  auto packet = std::make_shared<RudpPacket>();
  packet->flags = RUDP_PACKET_FLAG_RELIABLE;
  packet->data.resize(static_cast<size_t>(len) + 1);  // uninitialised: every byte is written next
  std::memcpy(packet->data.data(), data, static_cast<size_t>(len));
  packet->data[static_cast<size_t>(len)] = 0;
  // Hold back while the engine has plenty queued, so a fast writer cannot grow it without bound.
  for (int round = 0; peer_ && peer_->outgoing_reliable.size() >= kQueueLimit && state_ >= 2 && round < 10000;
       ++round) {
    caller_until_ms_ = steady_ms() + 1 + kCallerActiveMs;
    RudpEvent event;
    const int r = service(1, &event);
    if (r < 0 || (r > 0 && event.type == RUDP_EVENT_DISCONNECT)) {
      logger().error("ZRX_Connection_UDP::write() - got DISCONNECT EVENT");
      return -13;
    }
  }
  if (link_end_ != 0 || !peer_ || rudp_peer_send(peer_, packet) != 0) {
    logger().error("ZRX_Connection_UDP::write() - send() error(%d)", -1);
    return -13;
  }
  // Out now: a reader that finds data already waiting takes it without servicing the engine,
  // so a handshake answer could otherwise sit in the queue while its peer waits for it.
  if (rudp_host_flush(host_) != 0) {
    logger().error("ZRX_Connection_UDP::write() - send socket error(%d)", -1);
    return -13;
  }
  count_sent(len);
  return len;
}

void ZRX_Connection_UDP::say_goodbye() {
  // The far end's waiting calls end as soon as the disconnect arrives; its acknowledgement is
  // awaited only briefly (a far end that is gone must not hold up the close), and one last
  // unacknowledged copy goes when it does not come in time.
  rudp_peer_disconnect(peer_);
  const int64_t until = steady_ms() + kGoodbyeMs;
  while (peer_ && peer_->state == RUDP_PEER_DISCONNECTING) {
    const int64_t left = until - steady_ms();
    if (left <= 0) break;
    RudpEvent event;
    if (service(static_cast<uint32_t>(std::min<int64_t>(left, 10)), &event) < 0) break;
  }
  if (peer_) {
    if (peer_->state == RUDP_PEER_DISCONNECTING) peer_->state = RUDP_PEER_CONNECTED;
    rudp_peer_disconnect_now(peer_);
  }
}

int ZRX_Connection_UDP::close(int wait_secs) {
  if (state_.exchange(ZRX_CONN_CLOSED) == ZRX_CONN_CLOSED) {
    logger().info("ZRX_Connection_UDP::close() - already closed??");
    return 0;
  }
  forget_farewell(this);
  // From here the closing thread services the engine itself.
  stop_servicing();
  std::lock_guard<std::recursive_mutex> g(lock_);
  if (host_ && peer_) {
    for (int round = 0;; ++round) {
      if (peer_->outgoing_reliable.empty() && peer_->sent_reliable.empty() && peer_->outgoing_unreliable.empty() &&
          peer_->sent_unreliable.empty())
        break;
      RudpEvent event;
      const int r = service(10, &event);
      if (r < 0 || (r > 0 && event.type == RUDP_EVENT_DISCONNECT) || !peer_) {
        logger().info("ZRX_Connection_UDP::close() - got DISCONNECT EVENT");
        break;
      }
      if (wait_secs >= 0 && round >= wait_secs * 100) {
        logger().info("ZRX_Connection_UDP::close() - close wait timed out (%d sec)", wait_secs);
        break;
      }
    }
    if (peer_) say_goodbye();
  }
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
