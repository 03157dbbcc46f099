/*
 * Carries length-prefixed frames over a bare UDP socket, one frame to a datagram. Opening punches
 * a path to the peer with single bytes, then starts a thread that sorts datagrams into data, close
 * packets and noise and queues the data in a bounded list, from which reads are served. Writes go
 * straight to the socket from the caller's thread. The state and two flags, for a close packet
 * received and for the thread running, tell readers and writers when the link has ended. Closing
 * is a handshake finished by the receive thread, so the socket must outlive that thread.
 */
#include <arpa/inet.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include "ConnSupport.h"
#include "zrx/ConnectionUdp.h"

using zrx_conn::address_text;
using zrx_conn::logger;
using zrx_conn::steady_ms;

namespace {

// Larger than the 1499 bytes classify accepts, so an oversized datagram still shows as too long
// instead of being cut to a valid size.
constexpr int kRecvSize = 2500;

}  // namespace

// ---- the buffer list ---------------------------------------------------------------------------

UDPBufferList::~UDPBufferList() {
  logger().debug("UDPBufferList::~UDPBufferList() - called");
  removeAllData();
}

int UDPBufferList::addData(int len, const void* data) {
  if (len > kMaxDatagram || len < 0) return -2;
  std::lock_guard<std::mutex> g(lock_);
  // A full list refuses the new datagram and keeps the older ones; udp_recv_work avoids this by
  // testing isFull before it reads the socket.
  if (queue_.size() >= static_cast<size_t>(kCapacity)) {
    logger().debug("UDPBufferList::isFull() - res(1), node_count(%d)", static_cast<int>(queue_.size()));
    return -6;
  }
  const uint8_t* b = static_cast<const uint8_t*>(data);
  queue_.emplace_back(b, b + len);
  arrived_.notify_one();
  return 0;
}

// A limit of 0 skips the wait, which makes this a look that does not block on an empty list.
int UDPBufferList::getData(void* buf) { return waitData(buf, 0); }

// Returns the datagram's length, or 0 when the time ran out or wake was called. No buffer size is
// passed, so buf must have room for the largest datagram the list accepts.
int UDPBufferList::waitData(void* buf, int timeout_ms) {
  std::unique_lock<std::mutex> g(lock_);
  if (queue_.empty() && timeout_ms > 0 && !woken_)
    arrived_.wait_for(g, std::chrono::milliseconds(timeout_ms), [this] { return !queue_.empty() || woken_; });
  // The queue decides, not woken_: what arrived before the wake-up is still handed out.
  if (queue_.empty()) return 0;
  std::vector<uint8_t> d = std::move(queue_.front());
  queue_.pop_front();
  std::copy(d.begin(), d.end(), static_cast<uint8_t*>(buf));
  return static_cast<int>(d.size());
}

bool UDPBufferList::isFull() {
  std::lock_guard<std::mutex> g(lock_);
  return queue_.size() >= static_cast<size_t>(kCapacity);
}

int UDPBufferList::count() {
  std::lock_guard<std::mutex> g(lock_);
  return static_cast<int>(queue_.size());
}

void UDPBufferList::removeAllData() {
  std::lock_guard<std::mutex> g(lock_);
  queue_.clear();
}

void UDPBufferList::wake() {
  std::lock_guard<std::mutex> g(lock_);
  // Stays set, so later waits return at once too. Setting it under the lock keeps a reader from
  // missing the signal between its test and its sleep.
  woken_ = true;
  arrived_.notify_all();
}

// ---- hole punching ---------------------------------------------------------------------------------

int zrx_punch_receive(int socket, int timeout_ms, uint8_t* byte, sockaddr_in* from) {
  // Returns -1 when poll fails, 0 for nothing usable, 1 for a punching byte taken from the socket,
  // and 2 for a longer datagram left in it.
  pollfd p{socket, POLLIN, 0};
  const int r = ::poll(&p, 1, std::max(timeout_ms, 0));
  if (r < 0) return -1;
  if (r == 0) return 0;
  uint8_t peek[2];
  socklen_t len = sizeof *from;
  // Peeking leaves the datagram queued, and MSG_TRUNC reports its real length although only two
  // bytes fit: a 100-byte frame gives n = 100 and remains for the receive thread.
  const ssize_t n = ::recvfrom(socket, peek, sizeof peek, MSG_PEEK | MSG_TRUNC | MSG_DONTWAIT,
                               reinterpret_cast<sockaddr*>(from), &len);
  if (n < 0) return 0;
  // The peer's link has begun: its datagram belongs to the link, not to the punching.
  if (n > 1) return 2;
  len = sizeof *from;
  // An empty datagram also gets here; it is consumed and reported as 0.
  if (::recvfrom(socket, byte, 1, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(from), &len) != 1) return 0;
  return 1;
}

// ---- plain UDP -------------------------------------------------------------------------------------

ZRX_Connection_UDP_ex::ZRX_Connection_UDP_ex()
    : ZRX_Connection(ZRX_CONN_UDP), buffers_(std::make_unique<UDPBufferList>()), frame_(kFrameBuffer) {}

ZRX_Connection_UDP_ex::~ZRX_Connection_UDP_ex() {
  if (state_ != ZRX_CONN_CLOSED) close(0);
  // A close that ran its course has set socket_ to -1, so this and the release below serve a link
  // marked closed with its descriptor still held, as when open could not start the thread.
  if (socket_ >= 0 && flag_recv_close_ == 0) send_closed_packet(2);
  if (recv_thread_.joinable()) recv_thread_.join();
  if (socket_ >= 0) ::close(socket_);
  // Released after the join because the receive thread polls it.
  if (wake_fd_ >= 0) ::close(wake_fd_);
  logger().debug("ZRX_Connection_UDP_ex::~ZRX_Connection_UDP_ex() - destroy end");
}

sockaddr_in ZRX_Connection_UDP_ex::target() const {
  // Punching may move the target to another port, so callers work on a copy taken under the lock.
  std::lock_guard<std::mutex> g(target_lock_);
  return target_;
}

bool ZRX_Connection_UDP_ex::from_target(const sockaddr_in& from) const {
  const sockaddr_in t = target();
  return from.sin_addr.s_addr == t.sin_addr.s_addr && from.sin_port == t.sin_port;
}

void ZRX_Connection_UDP_ex::close_packet(uint8_t* out) {
  // Both ends build the same bytes, and classify compares the whole packet. The text fills bytes 4
  // to 83; whatever follows must stay zero.
  std::memset(out, 0, kClosePacketSize);
  out[0] = 0x00;
  out[1] = 0x00;
  out[2] = 0x02;
  out[3] = 0x2B;
  static const char kText[] = "1q2w3e4r5t6y7u8i9o0p";
  for (int i = 0; i < 4; ++i) std::memcpy(out + 4 + 20 * i, kText, 20);
}

// The first four bytes hold, high byte first, the number of bytes after them: 00 00 00 06 is valid
// only in a datagram of 10 bytes. The sum is made in 64 bits so that a huge prefix cannot wrap.
bool ZRX_Connection_UDP_ex::is_data_frame(const uint8_t* b, size_t length) {
  if (length < 4) return false;
  const uint32_t first =
      static_cast<uint32_t>(b[0]) << 24 | static_cast<uint32_t>(b[1]) << 16 | static_cast<uint32_t>(b[2]) << 8 | b[3];
  return static_cast<uint64_t>(first) + 4 == length;
}

int ZRX_Connection_UDP_ex::open(int socket, const sockaddr_in& target, int timeout_secs, char mode) {
  const int64_t start = steady_ms();
  if (target.sin_addr.s_addr == 0 || target.sin_port == 0) {
    logger().error("ZRX_Connection_UDP_ex::open() - Failed to create socket (target addr is null or negative port)");
    // The descriptor belongs to this object from the call on, so it is closed even when the target
    // is refused.
    if (socket >= 0) ::close(socket);
    return -11;
  }
  if (socket < 0) {
    logger().error("ZRX_Connection_UDP_ex::open() - socket is invalid");
    return -7;
  }
  socket_ = socket;
  {
    std::lock_guard<std::mutex> g(target_lock_);
    target_ = target;
  }
  wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  // Time already spent here is taken off the limit that the punching gets.
  const int budget = static_cast<int>(timeout_secs * 1000 - (steady_ms() - start));
  const int res = hole_punching(budget, mode);
  if (res < 0) {
    logger().error("ZRX_Connection_UDP_ex::open() - udp hole punching fail, res( %d )", res);
    return -11;
  }
  logger().info("ZRX_Connection_UDP_ex::open() - UDP connected.");
  state_ = ZRX_CONN_ESTABLISHED;
  // Set before the thread exists, since a read or write made right after open would otherwise find
  // 0 and fail with -12.
  flag_recv_work_ = 1;
  try {
    recv_thread_ = std::thread([this] { udp_recv_work(); });
  } catch (...) {
    state_ = ZRX_CONN_CLOSED;
    return -5;
  }
  return 0;
}

void zrx_punch_round(int socket, char byte, int wait_ms, const char* who, sockaddr_in* target, std::mutex* target_lock,
                     ZRX_Punch_State* state) {
  sockaddr_in to;
  {
    std::lock_guard<std::mutex> g(*target_lock);
    to = *target;
  }
  // A byte of 0 means a round that only listens.
  if (byte != 0) {
    const ssize_t n = ::sendto(socket, &byte, 1, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    state->sent = state->sent || n == 1;
    logger().info("%s::hole_punching() - send to %s : %s", who, address_text(to).c_str(), n == 1 ? "OK" : "FAIL");
  }
  // Once the peer is known to be finished, later rounds still send their byte but no longer wait
  // for an answer.
  if (state->peer_done || wait_ms <= 0) return;
  uint8_t got = 0;
  sockaddr_in from{};
  const int r = zrx_punch_receive(socket, wait_ms, &got, &from);
  if (r == 2) {
    // A datagram of the link proves that the peer has finished punching. It stays in the socket
    // for the receive thread.
    state->received = state->peer_done = true;
  } else if (r == 1) {
    logger().info("%s::hole_punching() - recv from %s : OK", who, address_text(from).c_str());
    state->received = true;
    // 'C' is the last byte of a peer's sequence, so nothing more is to be expected from it.
    if (got == 'C') state->peer_done = true;
  } else {
    logger().info("%s::hole_punching() - recv : FAIL", who);
    return;
  }
  // A peer behind a symmetric NAT answers from another port than the one announced. Its link's
  // first datagram tells that as well as a punching byte: its bytes may all have been lost (sent
  // before our own punching opened our router), and a socket connected to the announced port
  // would never hear the link.
  std::lock_guard<std::mutex> g(*target_lock);
  // Only the port may move; a datagram from another address leaves the target alone.
  if (from.sin_addr.s_addr == target->sin_addr.s_addr && from.sin_port != target->sin_port) {
    logger().info("%s::hole_punching() - target moves to %s", who, address_text(from).c_str());
    *target = from;
  }
}

// Runs up to five rounds of 200 ms each, about one second in all. Listening first adds up to 500
// ms; waiting longer makes the last round a 200 ms pause and a wait of up to 1000 ms, so about two
// seconds in all.
int ZRX_Connection_UDP_ex::hole_punching(int budget_ms, char mode) {
  static const char kRoundBytes[5] = {'A', 'A', 'A', 'B', 'C'};
  static const char kWho[] = "ZRX_Connection_UDP_ex";
  const int64_t start = steady_ms();
  ZRX_Punch_State state;
  for (int r = 0; r < 5; ++r) {
    // The answering side of a symmetric attempt listens first.
    if (r == 0 && mode == ZRX_PUNCH_LISTEN_FIRST)
      zrx_punch_round(socket_, 0, 500, kWho, &target_, &target_lock_, &state);
    const bool longer = r == 4 && mode == ZRX_PUNCH_WAIT_LONGER;
    if (longer) std::this_thread::sleep_for(std::chrono::milliseconds(200));
    zrx_punch_round(socket_, kRoundBytes[r], longer ? 1000 : 200, kWho, &target_, &target_lock_, &state);
    // Tested after a round, so at least one runs however small the budget, and the last may
    // overrun it.
    if (steady_ms() - start >= budget_ms) break;
  }
  // Both directions are needed: a byte that left opens our router, and one that came in shows that
  // the peer reaches us.
  return state.sent && state.received ? 0 : -1;
}

int ZRX_Connection_UDP_ex::receive_from(uint8_t* buf, size_t size, int timeout_ms, sockaddr_in* from) {
  pollfd p[2] = {{socket_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
  // Without a wake-up descriptor only the socket is polled, and a close is noticed when the limit
  // expires.
  const int r = ::poll(p, wake_fd_ >= 0 ? 2 : 1, timeout_ms);
  if (r < 0) return errno == EINTR ? 0 : -1;
  // A wake-up alone also gives 0, which sends the caller back to its test of the state.
  if (r == 0 || !(p[0].revents & POLLIN)) return 0;
  socklen_t len = sizeof *from;
  const ssize_t n = ::recvfrom(socket_, buf, size, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(from), &len);
  // ECONNREFUSED reports an earlier datagram that found no open port; it does not end the link, as
  // the peer may not be listening yet.
  if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == ECONNREFUSED ? 0 : -1;
  return static_cast<int>(n);
}

ZRX_Connection_UDP_ex::Datagram ZRX_Connection_UDP_ex::classify(const uint8_t* bytes, int n,
                                                                const sockaddr_in& from) const {
  // The source is tested first, so a close packet from elsewhere cannot end the link.
  if (!from_target(from)) {
    logger().error("ZRX_Connection_UDP_ex::udp_recv_work() - invalid source ip/port(%s, %d) ",
                   address_text(from).c_str(), n);
    return Datagram::ignored;
  }
  // Five bytes are the prefix and at least one byte of body.
  if (n < 5 || n > 1499) return Datagram::ignored;
  if (is_data_frame(bytes, static_cast<size_t>(n))) return Datagram::data;
  // Only the close packet itself ends the link; anything else malformed is dropped.
  uint8_t expected[kClosePacketSize];
  close_packet(expected);
  if (static_cast<size_t>(n) != kClosePacketSize || std::memcmp(expected, bytes, kClosePacketSize) != 0)
    return Datagram::ignored;
  return Datagram::close;
}

void ZRX_Connection_UDP_ex::udp_recv_work() {
  std::vector<uint8_t> buf(kRecvSize);
  flag_recv_work_ = 1;
  while (state_ != ZRX_CONN_CLOSED) {
    if (buffers_->isFull()) {
      // The readers are behind: the socket buffer holds the rest meanwhile.
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    sockaddr_in from{};
    const int n = receive_from(buf.data(), buf.size(), 3000, &from);
    // Nothing arrived, or close woke the poll: the loop condition decides whether to go on.
    if (n == 0) continue;
    if (n < 0) {
      logger().error("ZRX_Connection_UDP_ex::udp_recv_work() - recv error(%d), ecode(%d), timeout value(%d), errno(%d)",
                     n, -13, 3000, errno);
      break;
    }
    const Datagram kind = classify(buf.data(), n, from);
    if (kind == Datagram::data) buffers_->addData(n, buf.data());
    if (kind != Datagram::close) continue;
    logger().info(
        "ZRX_Connection_UDP_ex::udp_recv_work() - received close packet from peer, call send_closed_packet(), "
        "recv(%d), body(%d)",
        n, n - 4);
    // The flag is raised before the reply, so the destructor does not send yet another close
    // packet. The reply goes twice because either datagram may be lost.
    if (flag_recv_close_.exchange(1) == 0) {
      send_closed_packet(1);
      send_closed_packet(1);
    }
    break;
  }
  // The peer closed first and has its reply. Otherwise this side is ending the link, by close or
  // after a socket error, and must announce it and wait for the answer.
  if (flag_recv_close_ == 1) {
    logger().info("ZRX_Connection_UDP_ex::udp_recv_work() - already received close pakcet");
  } else {
    await_close_reply();
  }
  // Cleared before the wake-up: a reader that is woken looks again, finds 0 and returns -12
  // instead of waiting on.
  flag_recv_work_ = 0;
  buffers_->wake();
  logger().info("ZRX_Connection_UDP_ex::udp_recv_work() - thread end**");
}

// Sends a close packet and reads until the peer's own arrives. Data still coming in is discarded,
// and every datagram starts a new wait of one second, so the limit is on silence, not on the total
// time.
void ZRX_Connection_UDP_ex::await_close_reply() {
  send_closed_packet(1);
  std::vector<uint8_t> buf(kRecvSize);
  for (;;) {
    sockaddr_in from{};
    // The wake-up of close must not cut this wait short: poll the socket alone.
    pollfd p{socket_, POLLIN, 0};
    const int r = ::poll(&p, 1, 1000);
    int n = 0;
    if (r > 0) {
      socklen_t len = sizeof from;
      n = static_cast<int>(
          ::recvfrom(socket_, buf.data(), buf.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &len));
    }
    if (n <= 0) {
      logger().error("ZRX_Connection_UDP::close() - udp_recv_work() error : %d, timeout:%d, last error %d, errno(%d)",
                     n, 1000, 0, errno);
      // After a silent second, or a failed receive, one last packet goes out in case the first was
      // lost; flag_recv_close_ stays as it was.
      send_closed_packet(1);
      return;
    }
    const Datagram kind = classify(buf.data(), n, from);
    if (kind == Datagram::data)
      logger().debug("ZRX_Connection_UDP_ex::udp_recv_work().2 - msg_body_length_(%d), res(%d)", n - 4, n);
    if (kind != Datagram::close) continue;
    logger().info("ZRX_Connection_UDP_ex::udp_recv_work() - recv close pakcet successed. ");
    flag_recv_close_ = 1;
    return;
  }
}

int ZRX_Connection_UDP_ex::send_closed_packet(int count) {
  uint8_t packet[kClosePacketSize];
  close_packet(packet);
  int res = 0;
  for (int i = 0; i < count; ++i) {
    // The pause spaces the copies, so two take about 100 ms. It comes before the lock so that
    // writers are not held up meanwhile.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::lock_guard<std::recursive_mutex> g(send_lock_);
    const sockaddr_in to = target();
    res = static_cast<int>(
        ::sendto(socket_, packet, sizeof packet, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&to), sizeof to));
  }
  logger().info("ZRX_Connection_UDP_ex::send_closed_packet() - send closed packet (x%d)", count);
  return res;
}

// Returns the frame's length, -4 when the time ran out, -12 when the link has ended, or -6 once
// closed here. A timeout of 0 or less sets no limit and waits in slices of 100 ms.
int ZRX_Connection_UDP_ex::get_buffer(void* buf, int timeout_ms) {
  const int64_t start = steady_ms();
  while (state_ != ZRX_CONN_CLOSED) {
    const int64_t spent = steady_ms() - start;
    if (timeout_ms > 0 && spent >= timeout_ms) {
      logger().debug("ZRX_Connection_UDP::get_buffer() - timeout_msec : %d", timeout_ms);
      return -4;
    }
    if (!buffers_) return -12;
    // Waits on the list's own signal rather than in sleeps.
    const int slice = timeout_ms > 0 ? static_cast<int>(timeout_ms - spent) : 100;
    // The list is looked at before the flags, so frames that came ahead of the peer's close packet
    // can still be read.
    const int n = buffers_->getData(buf);
    if (n > 0) return n;
    if (flag_recv_close_ == 1 || flag_recv_work_ == 0) {
      logger().error("ZRX_Connection_UDP_ex::get_buffer() - error flag_recv_close_(%d), flag_recv_work_(%d)",
                     static_cast<int>(flag_recv_close_), static_cast<int>(flag_recv_work_));
      return -12;
    }
    const int m = buffers_->waitData(buf, slice);
    if (m > 0) return m;
  }
  logger().error("ZRX_Connection_UDP_ex::get_buffer() - socket already closed.");
  return -6;
}

// Serves a stream from whole frames, four-byte prefix included. With a 10-byte frame, a read of 4
// returns 4 and leaves the rest in frame_; the next read of 10 returns the remaining 6 without
// touching the list.
int ZRX_Connection_UDP_ex::read_i(void* buf, int len, int timeout_ms) {
  std::lock_guard<std::recursive_mutex> g(read_lock_);
  if (state_ != ZRX_CONN_ESTABLISHED) {
    if (state_ == ZRX_CONN_CLOSED) logger().error("ZRX_Connection_UDP_ex::read_i() - closed.");
    return -6;
  }
  if (frame_offset_ >= frame_length_) {
    frame_offset_ = frame_length_ = 0;
    int n;
    if (timeout_ms == 0) {
      // A timeout of 0 means no limit here: each -4 after 100 ms only starts another look, until a
      // frame, a close or the end of the link.
      do {
        n = get_buffer(frame_.data(), 100);
      } while (n == -4);
      if (n < 0) {
        logger().error(
            "ZRX_Connection_UDP_ex::read_i() - get_buffer().2 error : %d, timeout:%d, last error %d, errno(%d)", n,
            timeout_ms, 0, 0);
        return n;
      }
    } else {
      // A negative limit is spent already: one look, no wait.
      n = get_buffer(frame_.data(), timeout_ms > 0 ? timeout_ms : 1);
      if (n == -4) {
        logger().debug("ZRX_Connection_UDP_ex::read_i() - timeout_msec : %d", timeout_ms);
        return -4;
      }
      if (n < 0) {
        logger().error(
            "ZRX_Connection_UDP_ex::read_i() - get_buffer().1 error : %d, timeout:%d, last error %d, errno(%d)", n,
            timeout_ms, 0, 0);
        return n;
      }
    }
    if (!is_data_frame(frame_.data(), static_cast<size_t>(n))) {
      logger().error("ZRX_Connection_UDP_ex::read_i().1 - msg_body_length_(%d), res(%d)", n - 4, n);
      return -13;
    }
    if (n > kFrameBuffer) {
      logger().error("ZRX_Connection_UDP_ex::read() - len(%d) is invalid", n);
      return -13;
    }
    frame_length_ = n;
  }
  // A read never crosses into the next frame, so it may return less than len even when more is
  // queued.
  const int n = std::min(len, frame_length_ - frame_offset_);
  std::memcpy(buf, frame_.data() + frame_offset_, static_cast<size_t>(n));
  frame_offset_ += n;
  count_received(n);
  return n;
}

int ZRX_Connection_UDP_ex::write(const void* data, int len, int) {
  if (state_ == ZRX_CONN_CLOSED) {
    logger().error("ZRX_Connection_UDP_ex::write() - closed.");
    return -6;
  }
  if (!data || len <= 0) {
    logger().error("ZRX_Connection_UDP_ex::write() - There are no data to be sent.");
    return -2;
  }
  // The state may still be established when the peer has closed or the thread has ended, so the
  // flags are tested as well.
  if (flag_recv_close_ == 1 || flag_recv_work_ == 0) {
    logger().error("ZRX_Connection_UDP_ex::write() - error flag_recv_close_(%d), flag_recv_work_(%d)",
                   static_cast<int>(flag_recv_close_), static_cast<int>(flag_recv_work_));
    return -12;
  }
  std::lock_guard<std::recursive_mutex> g(send_lock_);
  const sockaddr_in to = target();
  // One call makes one datagram, without splitting or adding a prefix. The receiving side drops
  // anything over 1499 bytes or with a prefix that does not match, so the caller must pass one
  // complete frame.
  const ssize_t n = ::sendto(socket_, data, static_cast<size_t>(len), MSG_NOSIGNAL,
                             reinterpret_cast<const sockaddr*>(&to), sizeof to);
  if (n > 0) {
    count_sent(static_cast<int>(n));
    return static_cast<int>(n);
  }
  logger().error("ZRX_Connection_UDP_ex::write_un() - send (%d) : FAIL", static_cast<int>(n));
  return -13;
}

// The order matters: the state changes first so that the thread's loop ends, then the wake-up cuts
// its poll short, and the socket is closed only after the join, because the thread still uses it
// for the closing handshake.
int ZRX_Connection_UDP_ex::close(int) {
  logger().info("ZRX_Connection_UDP_ex::close() - start. state_(%d) ", static_cast<int>(state_));
  if (state_.exchange(ZRX_CONN_CLOSED) != ZRX_CONN_CLOSED) {
    if (flag_recv_close_ == 0) send_closed_packet(1);
    if (wake_fd_ >= 0) {
      const uint64_t one = 1;
      (void)!::write(wake_fd_, &one, sizeof one);
    }
    // With a silent peer this can take a little over a second, the time of await_close_reply.
    if (recv_thread_.joinable()) recv_thread_.join();
    // Frames not read by now are lost.
    buffers_->removeAllData();
    ::close(socket_);
    socket_ = -1;
  } else {
    logger().info("ZRX_Connection_UDP_ex::close() - already closed??");
  }
  logger().info("ZRX_Connection_UDP_ex::close() return");
  return 0;
}
