// The two peer connections over a hole-punched UDP socket: plain UDP (one frame per datagram, a
// receive thread and a close packet of its own) and reliable UDP over the engine of zrx/Rudp.h.
//
// Plain UDP carries no sequence number: a lost datagram reaches recv as missing bytes of the
// stream. It is for callers that tolerate loss; reliable UDP is the one that does not lose.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "zrx/Connection.h"
#include "zrx/Rudp.h"

// The bounded queue between the plain-UDP receive thread and its readers (one adder, any
// number of takers; every operation under the list's own lock).
class UDPBufferList {
 public:
  static constexpr int kCapacity = 2000;
  static constexpr int kMaxDatagram = 1500;
  virtual ~UDPBufferList();
  // 0; -2 for len over 1500; -6 when 2000 are queued.
  int addData(int len, const void* data);
  // The oldest datagram's length after copying it into buf (at least 1500 bytes), or 0.
  int getData(void* buf);
  // As getData, waiting up to timeout_ms for one (0 or less: no wait).
  int waitData(void* buf, int timeout_ms);
  bool isFull();
  void removeAllData();
  int count();
  // Wakes every waiter (the connection is ending).
  void wake();

 private:
  std::mutex lock_;
  std::condition_variable arrived_;
  std::deque<std::vector<uint8_t>> queue_;
  bool woken_ = false;
};

// Hole punching modes of plain UDP.
enum : char { ZRX_PUNCH_NORMAL = '2', ZRX_PUNCH_LISTEN_FIRST = '3', ZRX_PUNCH_WAIT_LONGER = '4' };

class ZRX_Connection_UDP_ex : public ZRX_Connection {
 public:
  static constexpr int kFrameBuffer = 10000;
  static constexpr size_t kClosePacketSize = 1024;

  ZRX_Connection_UDP_ex();
  ~ZRX_Connection_UDP_ex() override;

  // socket: a bound UDP socket (taken over); target: the peer's address. 0 or a negative code.
  int open(int socket, const sockaddr_in& target, int timeout_secs, char mode);
  int close(int arg) override;
  int read(void* buf, int len, int timeout_ms) override { return read_i(buf, len, timeout_ms); }
  int read_i(void* buf, int len, int timeout_ms);
  int write(const void* data, int len, int timeout) override;

  int send_closed_packet(int count);
  int hole_punching(int budget_ms, char mode);
  // The next datagram of the list into buf: its length, -4, -6 or -12.
  int get_buffer(void* buf, int timeout_ms);
  sockaddr_in target() const;

  // The 1024-byte close packet.
  static void close_packet(uint8_t* out);
  // A datagram is a data frame when its length is its first big-endian u32 plus 4.
  static bool is_data_frame(const uint8_t* bytes, size_t length);

 private:
  enum class Datagram { ignored, data, close };
  // What a received datagram is: from elsewhere or malformed (logged, ignored), a data frame,
  // or the exact close packet.
  Datagram classify(const uint8_t* bytes, int n, const sockaddr_in& from) const;
  void udp_recv_work();
  void await_close_reply();
  // One datagram from the socket within timeout_ms (or the close wake-up): its length, 0 for
  // none, -1 on error.
  int receive_from(uint8_t* buf, size_t size, int timeout_ms, sockaddr_in* from);
  bool from_target(const sockaddr_in& from) const;

  std::atomic<uint32_t> flag_recv_close_{0};
  std::atomic<uint32_t> flag_recv_work_{1};
  int socket_ = -1;
  int wake_fd_ = -1;  // eventfd that ends the receive thread's wait when closing
  mutable std::mutex target_lock_;
  sockaddr_in target_{};
  std::recursive_mutex send_lock_, read_lock_;
  std::thread recv_thread_;
  std::unique_ptr<UDPBufferList> buffers_;
  std::vector<uint8_t> frame_;
  int frame_offset_ = 0, frame_length_ = 0;
};

// The engine of one link is serviced by the connection's own thread from open until close, so
// retransmissions, acknowledgements and keep-alives go on while the application makes no call.
// A reader or writer that waits on the engine services it itself, and the thread then stays out
// of the way, so no datagram is handed between threads; every engine call is made under the
// connection's lock.
class ZRX_Connection_UDP : public ZRX_Connection {
 public:
  static constexpr int kReceiveBuffer = 70000;

  // clock: the engine's clock (tests move it); null for the monotonic one.
  explicit ZRX_Connection_UDP(RudpClock clock = nullptr);
  ~ZRX_Connection_UDP() override;

  // answering: false on the dialling side (it starts the engine connection).
  int open(int socket, const sockaddr_in& target, int timeout_secs, bool answering);
  int close(int wait_secs) override;
  int read(void* buf, int len, int timeout_ms) override;
  int write(const void* data, int len, int timeout) override;

  int hole_punching(int budget_ms);
  int enet_ready();
  // 1 when data waits, -12 or -13 once the link ended, 0 (or -4 for a negative wait) when
  // nothing came within timeout_ms.
  int available(int timeout_ms);
  // Engine time of the last datagram from the peer; 0 once the link ended.
  uint32_t heard_at();
  RudpHost* host() { return host_; }

 private:
  // One engine call under lock_; delivered packets join packets_, and a disconnect (or socket
  // error) ends the link for every later call: link_end_ is set, peer_ cleared, the event is a
  // disconnect and the result 1 (peer) or 2 (dropped).
  int service(uint32_t timeout_ms, RudpEvent* event);
  static void set_none(RudpEvent* event);
  // Events taken without waiting until none is left (true: a bound was reached, more may wait).
  bool service_pass();
  void service_work();
  // Stops the servicing thread; lock_ must not be held.
  void stop_servicing();
  // Tells the connected peer that the link ends (see close); lock_ held, no servicing thread.
  void say_goodbye();
  // Ends a link whose open failed after the peer connected: the peer is told, the host goes.
  void abandon_open();

  RudpClock clock_;
  RudpHost* host_ = nullptr;
  RudpPeer* peer_ = nullptr;
  int socket_ = -1;
  sockaddr_in target_{};
  // lock_: the engine (host_, peer_), the delivered packets and link_end_. Every engine call is
  // made under it, so the host is never used by two threads at once.
  std::recursive_mutex lock_;
  int link_end_ = 0;  // -12 peer disconnected, -13 dropped (silence, socket error)
  // Until when (steady ms) a reader or writer services the engine itself.
  std::atomic<int64_t> caller_until_ms_{0};
  std::thread servicer_;
  int wake_fd_ = -1;  // eventfd that ends the servicing thread's wait
  std::atomic<bool> stop_{false};
  // Packets the engine delivered and no read has taken yet, oldest first.
  std::deque<RudpPacketPtr> packets_;
  RudpPacketPtr current_;  // the packet being read, offset_ of length_ bytes taken
  int offset_ = 0, length_ = 0;
};

// Waits up to timeout_ms for a hole-punching byte on an unconnected socket. 1 with *byte and
// *from; 2 when a longer datagram waits (the peer has finished punching; it is left in the
// socket for the link); 0 for none; -1 on error.
int zrx_punch_receive(int socket, int timeout_ms, uint8_t* byte, sockaddr_in* from);

// One round of hole punching, shared by both UDP classes (who: the class name for the log).
// Sends byte to *target; then, unless the peer is done, waits up to wait_ms for a byte and moves
// *target to its source when it comes from the target's own address at another port (a NAT
// answering from a new port; no third party moves the link). target_lock guards *target.
struct ZRX_Punch_State {
  bool sent = false, received = false, peer_done = false;
};
void zrx_punch_round(int socket, char byte, int wait_ms, const char* who, sockaddr_in* target, std::mutex* target_lock,
                     ZRX_Punch_State* state);
