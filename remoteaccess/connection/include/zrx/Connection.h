// Peer connections: one established data path to a remote peer (direct or back-connected TCP,
// reliable or plain UDP, TCP through the relay), opened by the peer handshake and carrying data
// frames. ZRX_Connection's read/write move raw bytes (they are the ZRX_Channel the frame archives
// use); the static send/recv move application data as data frames.
//
// Codes: -1 receive failure, -2 no data to send, -3 out of memory, -4 time-out, -5 thread not
// started, -6 not established or closed, -7 invalid socket, -8 no connection with this id,
// -9 already in the set, -11 could not open, -12 the peer ended the data session, -13 send or
// receive error or invalid length, -14 listening failed, -28 unexpected handshake message,
// -44 remote peer id differs from the expected one.
//
// Lock order: the set's lock before a connection's state lock, never the other way round.
#pragma once

#include <sys/time.h>

#include <atomic>
#include <functional>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "zrx/ArchiveMsg.h"
#include "zrx/MessagesTransport.h"
#include "zrx/Records.h"
#include "zrx/Socket.h"

// Connection types, also the strategy bits of the transport manager.
enum : int32_t { ZRX_CONN_TCP = 1, ZRX_CONN_RUDP = 2, ZRX_CONN_TURN = 4, ZRX_CONN_UDP = 8 };
// Connection states.
enum : int32_t { ZRX_CONN_CLOSED = 0, ZRX_CONN_CLOSING = 1, ZRX_CONN_ESTABLISHED = 3 };

class ZRX_Connection : public ZRX_Channel {
 public:
  explicit ZRX_Connection(int32_t type);
  ~ZRX_Connection() override;
  ZRX_Connection(const ZRX_Connection&) = delete;
  ZRX_Connection& operator=(const ZRX_Connection&) = delete;

  virtual int reserved() { return 0; }
  // The meaning of arg is per class (TCP and relay: linger; reliable UDP: seconds to drain).
  virtual int close(int arg);
  virtual int read(void* buf, int len, int timeout_ms);
  virtual int write(const void* data, int len, int timeout_ms);
  virtual int get_state() { return state_.load(); }
  virtual ZRX_Socket* get_socket() { return nullptr; }

  // The frame archives move bytes through read and write.
  int send(const void* bytes, int count, int timeout_ms) final { return write(bytes, count, timeout_ms); }
  int recv(void* buffer, int size, int timeout_ms) final { return read(buffer, size, timeout_ms); }

  // The peer handshake on an opened connection. local: this end's record (its peer id signs the
  // data frames too). The expected peer is the record's peer id when it holds one (the dialling
  // side, or an answering side that set the peer it waits for with set_record); the received
  // record must carry it. initiator: in/out. 0 or a negative code.
  static int handshake(ZRX_Connection* conn, const ZRX_Connection_Info& local, uint32_t* initiator,
                       const std::u16string& app_id, const std::u16string& target_app_id,
                       const std::u16string& group_id);
  // Data in frames of at most 32768 bytes (1300 on plain UDP): the payload bytes sent, 0 for
  // len 0, or the first error when nothing went.
  static int send(ZRX_Connection* conn, const void* data, int len, int encrypt);
  // 1..len bytes, or a negative code; timeout_ms 0 waits without deadline.
  static int recv(ZRX_Connection* conn, void* buf, int len, int timeout_ms);

  int32_t type() const { return type_; }
  int32_t connection_id() const { return connection_id_; }
  std::u16string remote_peer_id() const;
  void get_record(ZRX_Connection_Info* out) const;
  void set_record(const ZRX_Connection_Info& in);
  std::u16string remote_app_id() const { return remote_app_id_; }
  std::u16string target_app_id() const { return target_app_id_; }
  uint64_t bytes_received() const { return bytes_received_.load(); }
  uint64_t bytes_sent() const { return bytes_sent_.load(); }
  timeval last_receive() const;
  // State 1 (unless closed) and a wait until no user is inside an operation.
  void close_wait();
  void touch();
  // How long a write without a time limit of its own may make no progress before the link is
  // taken as gone (TCP and relay): then it and every later read and write give -6.
  static constexpr int kSilenceLimitMs = 20000;
  void set_silence_limit(int ms) { silence_limit_ms_ = ms; }

  uint32_t bestway = 0;
  uint32_t setup_time = 0;
  timeval established{};

 protected:
  void count_received(int n);
  void count_sent(int n);
  // Reads and writes of the TCP and relay forms: -6 unless established (or once closed under
  // them, or the link stalled), else the socket's.
  int socket_read(ZRX_Socket* socket, void* buf, int size, int timeout_ms);
  int socket_write(ZRX_Socket* socket, const void* data, int len, int timeout_ms);
  // Established and not stalled.
  bool usable() const { return state_ == ZRX_CONN_ESTABLISHED && !stalled_; }
  std::atomic<int32_t> state_{ZRX_CONN_CLOSED};
  std::atomic<int> silence_limit_ms_{kSilenceLimitMs};
  std::atomic<bool> stalled_{false};  // a write made no progress for the silence limit

 private:
  friend class ZRX_Connection_Set;

  const int32_t type_;
  int32_t connection_id_ = 0;
  std::atomic<uint64_t> bytes_received_{0}, bytes_sent_{0};
  ZRX_Archive_Msg send_archive_, recv_archive_;
  std::unique_ptr<ZRX_Message_P2P_Mux_Data_Req> pending_;
  uint32_t pending_offset_ = 0;
  std::u16string local_peer_id_;  // from the handshake's local record
  std::u16string remote_app_id_, target_app_id_;
  // state lock: state_ changes by close_wait and user_count_.
  std::recursive_mutex state_lock_;
  std::condition_variable_any users_gone_;
  uint32_t user_count_ = 0;
  // record lock: record_ and last_receive_.
  mutable std::recursive_mutex record_lock_;
  ZRX_Connection_Info record_;
  timeval last_receive_{};
};

class ZRX_Connection_TCP : public ZRX_Connection {
 public:
  ZRX_Connection_TCP() : ZRX_Connection(ZRX_CONN_TCP) {}
  // Takes an accepted socket (the acceptor's form).
  explicit ZRX_Connection_TCP(std::unique_ptr<ZRX_Socket> accepted);
  ~ZRX_Connection_TCP() override;

  // The connect result (0 or more) or the socket's negative code.
  int open(int timeout_secs, const std::u16string& host, uint16_t port);
  int close(int linger) override;
  int read(void* buf, int size, int timeout_ms) override;
  int write(const void* data, int len, int timeout_ms) override;
  ZRX_Socket* get_socket() override { return socket_.get(); }
  bool accepted() const { return accepted_; }

 private:
  std::unique_ptr<ZRX_Socket> socket_;
  bool accepted_ = false;
  std::u16string host_;
  uint16_t port_ = 0;
  int linger_ = 0;  // close's, applied when the handle is released
};

// What ZRX_Connection_TURN::open needs: both ends' ids, the one-time token, the relay and the
// bind time limit.
struct ZRX_Turn_Args {
  std::u16string local_group_id, local_peer_id;
  std::u16string remote_group_id, remote_peer_id;
  std::u16string token;
  std::u16string relay_address;
  std::u16string local_address;
  uint16_t local_port = 0;
  int timeout_secs = 10;
};

// A TCP stream through the relay; reads and writes are the TCP class's.
class ZRX_Connection_TURN : public ZRX_Connection {
 public:
  ZRX_Connection_TURN() : ZRX_Connection(ZRX_CONN_TURN) {}
  ~ZRX_Connection_TURN() override;
  // 0 when bound; a negative code otherwise: bind failures lowered by 200, -11 when the relay
  // refused (any result code but 0).
  int open(uint16_t relay_port, const ZRX_Turn_Args& args);
  int close(int linger) override;
  int read(void* buf, int size, int timeout_ms) override { return socket_read(socket_.get(), buf, size, timeout_ms); }
  int write(const void* data, int len, int timeout_ms) override {
    return socket_write(socket_.get(), data, len, timeout_ms);
  }
  ZRX_Socket* get_socket() override { return socket_.get(); }

 private:
  std::unique_ptr<ZRX_Socket> socket_;
  int linger_ = 0;  // close's, applied when the handle is released
};

// The bind exchange with the relay (process-wide, created on first use).
class ZRX_TNProxy {
 public:
  static ZRX_TNProxy& instance();
  // One request and its answer on a connected socket: the relay's result (0 bound) or a
  // negative code lowered by 200.
  int bind(const std::u16string& remote_group_id, const std::u16string& remote_peer_id, ZRX_Socket* socket,
           const std::u16string& local_group_id, const std::u16string& local_peer_id, const std::u16string& token,
           int timeout_secs);
  // The relay's answer as bind reads it: its result code (0 bound, positive: the relay's refusal),
  // or -27 for anything but a bind response.
  static int readBindAnswer(const ZRX_Message* answer);

 private:
  std::recursive_mutex lock_;
};

class ZRX_Acceptor {
 public:
  virtual ~ZRX_Acceptor() = default;
  virtual int open() = 0;
  virtual int reserved1() { return 0; }
  virtual int reserved2() { return 0; }
  virtual std::unique_ptr<ZRX_Connection_TCP> accept(int timeout_secs) = 0;
  virtual int close() = 0;
  virtual int get_state() { return state_; }

 protected:
  int state_ = 0;  // 1 listening
};

class ZRX_Acceptor_TCP : public ZRX_Acceptor {
 public:
  ZRX_Acceptor_TCP() = default;
  ~ZRX_Acceptor_TCP() override { close(); }
  int open() override;
  int open(uint16_t port, const std::u16string& address);
  std::unique_ptr<ZRX_Connection_TCP> accept(int timeout_secs) override;
  int close() override;
  // The port bound (for a listener on port 0).
  uint16_t listen_port() const { return listener_ ? listener_->listen_port() : 0; }

 private:
  std::unique_ptr<ZRX_Socket> listener_;
  std::u16string address_ = u"0.0.0.0";
  uint16_t port_ = 23456;
};

// The live connections by id. Owns what it holds: remove hands a connection back to be deleted.
class ZRX_Connection_Set {
 public:
  ZRX_Connection_Set() = default;
  ~ZRX_Connection_Set();
  ZRX_Connection_Set(const ZRX_Connection_Set&) = delete;
  ZRX_Connection_Set& operator=(const ZRX_Connection_Set&) = delete;

  // The new id (> 0); 0 for no connection, -9 when it is in the set already.
  int32_t insert(ZRX_Connection* conn, ZRX_Connection_Info* record_out = nullptr);
  // Waits (without the set's lock) until no user is inside; null when the id is unknown.
  std::unique_ptr<ZRX_Connection> remove(int32_t id);
  ZRX_Connection* acquire(int32_t id);
  int release(int32_t id);
  int get_type(int32_t id);
  int count();
  int find_by_peer(const std::u16string& peer_id, uint32_t initiator, ZRX_Connection_Info* record_out, int32_t skip_id);
  void list(std::vector<ZRX_Conn_Info>* out);

  // Inserts so far. A waiter reads it, looks for what it wants, and then waits with it: an
  // insert in between ends the wait at once.
  uint64_t inserts();
  // Waits, holding only the set's lock, until an insert after `seen`, `stop()` (looked at on
  // every wake), or `deadline`. True for an insert. stop must take no connection's lock.
  bool await_insert(uint64_t seen, std::chrono::steady_clock::time_point deadline, const std::function<bool()>& stop);
  // Wakes every waiter so it looks at its stop again.
  void wake_waiters();

  // The process-wide id counter: the next id is the counter + 1 (after 2147483647, 1).
  static void reset_counter(int32_t value = 0);

 private:
  std::recursive_mutex lock_;
  std::unordered_map<int32_t, ZRX_Connection*> by_id_;
  uint64_t inserts_ = 0;                  // guarded by lock_
  std::condition_variable_any inserted_;  // with lock_: an insert, or wake_waiters
};
