/*
 * Turns a transport's byte stream into an identified peer link that carries caller bytes as
 * message frames. The handshake has to come first: it exchanges identities, fills the peer record
 * and stores the local peer id that send stamps on each data message. After that, send cuts caller
 * data into messages, while recv unpacks them and keeps what did not fit for the next call. The
 * TCP connection supplies the actual reads and writes through two shared helpers, which count
 * traffic and turn a local close into -6. The acceptor wraps each incoming socket in such a
 * connection. The peer record and the last receive time are shared between threads under
 * record_lock_.
 */
#include "zrx/Connection.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "ConnSupport.h"

using zrx_conn::address_text;
using zrx_conn::logger;
using zrx_conn::steady_ms;
using zrx_conn::t;

namespace {

// Given to each handshake write and to the wait for the answer separately, so the whole handshake
// can take longer than this.
constexpr int kHandshakeWaitMs = 3000;
constexpr int kChunk = 32768;
// Applies to ZRX_CONN_UDP alone; other types use kChunk. For 70000 bytes that is 54 messages here,
// against three with kChunk (32768 + 32768 + 4464).
constexpr int kChunkPlainUdp = 1300;

}  // namespace

ZRX_Connection::ZRX_Connection(int32_t type) : type_(type) {}

ZRX_Connection::~ZRX_Connection() = default;

// The base has no transport: read and write report the full length as done without touching the
// buffer, so a derived class must override them to move bytes.
int ZRX_Connection::close(int) { return 0; }
int ZRX_Connection::read(void*, int len, int) { return len; }
int ZRX_Connection::write(const void*, int len, int) { return len; }

std::u16string ZRX_Connection::remote_peer_id() const {
  std::lock_guard<std::recursive_mutex> g(record_lock_);
  return record_.getPeerId();
}

void ZRX_Connection::get_record(ZRX_Connection_Info* out) const {
  std::lock_guard<std::recursive_mutex> g(record_lock_);
  *out = record_;
}

void ZRX_Connection::set_record(const ZRX_Connection_Info& in) {
  std::lock_guard<std::recursive_mutex> g(record_lock_);
  record_ = in;
}

timeval ZRX_Connection::last_receive() const {
  std::lock_guard<std::recursive_mutex> g(record_lock_);
  return last_receive_;
}

void ZRX_Connection::touch() {
  timeval now{};
  ::gettimeofday(&now, nullptr);
  std::lock_guard<std::recursive_mutex> g(record_lock_);
  last_receive_ = now;
}

// n must not be negative, as the cast would turn it into a huge count; socket_read calls this only
// for n > 0.
void ZRX_Connection::count_received(int n) {
  bytes_received_ += static_cast<uint64_t>(n);
  touch();
}

void ZRX_Connection::count_sent(int n) { bytes_sent_ += static_cast<uint64_t>(n); }

// Once the state is CLOSING, the set's acquire refuses new users, so the count can only fall. A
// thread that still counts as a user must not call this, or it waits for itself.
void ZRX_Connection::close_wait() {
  std::unique_lock<std::recursive_mutex> g(state_lock_);
  if (state_ != ZRX_CONN_CLOSED) state_ = ZRX_CONN_CLOSING;
  // Users leave through the set's release, which signals.
  users_gone_.wait(g, [this] { return user_count_ == 0; });
}

// Returns the bytes read, -6 once this side is closed, or otherwise the socket's own result.
int ZRX_Connection::socket_read(ZRX_Socket* socket, void* buf, int size, int timeout_ms) {
  if (!usable() || !socket) return -6;
  const int n = socket->recv(buf, size, timeout_ms);
  if (n > 0) {
    count_received(n);
    return n;
  }
  // A close shuts the stream down under a waiting reader: that is the closed code, not the peer's end.
  return usable() ? n : -6;
}

int ZRX_Connection::socket_write(ZRX_Socket* socket, const void* data, int len, int timeout_ms) {
  if (!usable() || !socket) return -6;
  // A write without a limit of its own still ends when a peer (or a frozen relay) takes nothing.
  const int limit = timeout_ms > 0 ? timeout_ms : silence_limit_ms_.load();
  const int n = socket->send(data, len, limit);
  if (n > 0) {
    count_sent(n);
    return n;
  }
  // Only a write without a caller limit ends the link. With timeout_ms 500, a -4 goes back as an
  // ordinary timeout; with 0, the same -4 means the silence limit ran out.
  if (n == -4 && timeout_ms <= 0) {
    logger().error("CONNECTION : write - no progress for %d ms, the link is gone", limit);
    stalled_ = true;
    socket->shutdown_both();  // readers waiting on the dead link wake too
    return -6;
  }
  return usable() ? n : -6;
}

// ---- handshake -----------------------------------------------------------------------------------

int ZRX_Connection::handshake(ZRX_Connection* conn, const ZRX_Connection_Info& local, uint32_t* initiator,
                              const std::u16string& app_id, const std::u16string& target_app_id,
                              const std::u16string& group_id) {
  // The notify is written before the answer is read, so two ends that both run this do not wait
  // for each other to speak first.
  ZRX_Message_P2P_Connect_Notify out;
  out.peer_id = local.getPeerId();
  out.initiator = *initiator;
  out.peer_info = ZRX_Source_Peer_Info_V2::fromPeerInfo(local);
  out.peer_info.group_id = group_id;
  if (!app_id.empty()) out.peer_info.appid = app_id;
  // These overwrite what fromPeerInfo copied, so the local record's values for them are not sent.
  out.peer_info.reserved13 = 0;
  out.peer_info.reserved14 = 0;
  out.peer_info.upload_speed = 0;
  out.peer_info.reserved16 = 0.0;
  out.peer_info.reserved17.clear();
  out.peer_info.reserved18 = 0;
  out.appid = app_id;
  out.target_appid = target_app_id;
  // Kept for send, which puts it into each data message.
  conn->local_peer_id_ = local.getPeerId();

  int res = conn->send_archive_.write_to_connection(out, conn, kHandshakeWaitMs, 1);
  if (res < 0) {
    logger().error("ZRX_Connection::handshake() - serialize failed.1");
    return res;
  }
  logger().info("ZRX_Connection::handshake() - local initiator is %d", static_cast<int>(*initiator));
  if (conn->type() == ZRX_CONN_UDP) {
    // A lost first datagram must not cost the handshake: the notify goes twice.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    res = conn->send_archive_.write_to_connection(out, conn, kHandshakeWaitMs, 1);
    if (res < 0) {
      logger().error("ZRX_Connection::handshake() - serialize failed.2");
      return res;
    }
  }

  std::unique_ptr<ZRX_Message> in;
  // Until the peer has said who it is, it gets no room for more than a handshake.
  conn->recv_archive_.set_frame_limit(ZRX_FRAME_MAX_UNIDENTIFIED);
  res = conn->recv_archive_.recv_frame_from_connection(conn, in, kHandshakeWaitMs);
  // Whatever the read failed with, the caller gets -1; a failed write above keeps its own code.
  if (res < 0 || !in) {
    logger().error("ZRX_Connection::handshake() - deserialize failed. Res( %d )", res);
    return -1;
  }
  // The cast below is valid only for this exact message, so category, kind and id are all checked
  // first.
  if (in->category() != ZRX_CAT_P2P || in->kind() != ZRX_KIND_NTY || in->msg_id() != 1) {
    logger().error("ZRX_Connection::handshake() - invalid received message type");
    return -28;
  }
  auto* notify = static_cast<ZRX_Message_P2P_Connect_Notify*>(in.get());
  // Held to the end, so that checking the expected id and updating the record are one step for
  // other threads.
  std::lock_guard<std::recursive_mutex> g(conn->record_lock_);
  ZRX_Connection_Info& rec = conn->record_;
  // Empty when no particular peer was set in the record beforehand; the comparison is then
  // skipped.
  const std::u16string expected = rec.getPeerId();
  // The id is checked on the record that is kept, and must match the sender's own claim.
  if (!expected.empty() && (notify->peer_info.peer_id != expected || notify->peer_id != expected)) {
    logger().error("ZRX_Connection::handshake() - remote device id does not match. %s vs %s",
                   t(notify->peer_info.peer_id).c_str(), t(expected).c_str());
    return -44;
  }
  rec.assignFromSourceV2(notify->peer_info);
  rec.peer_status = 1;
  if (!notify->appid.empty()) {
    conn->remote_app_id_ = notify->appid;
    rec.setAppId(notify->appid);
  } else {
    conn->remote_app_id_ = app_id;
  }
  if (!notify->target_appid.empty()) {
    conn->target_app_id_ = notify->target_appid;
  } else {
    conn->target_app_id_.clear();
    // Runs after the setAppId above, so without a target in the notify the record ends up with the
    // local target_app_id, even if the peer sent an appid.
    rec.setAppId(target_app_id);
  }
  // Fills a gap only: a group id already in the record stays.
  if (rec.getGroupId().empty()) rec.setGroupId(group_id);
  // The peer's number is adopted only while the record has none. With 0 in the record and 77 in
  // the notify, the record and the caller's variable both become 77; with 5 in the record, neither
  // changes.
  if (notify->initiator > 0 && rec.initiator == 0) {
    rec.initiator = notify->initiator;
    *initiator = notify->initiator;
  }
  // Reached only on success, so a failed handshake leaves the small frame limit in place.
  conn->recv_archive_.set_frame_limit(ZRX_FRAME_MAX);
  return 0;
}

// ---- data ------------------------------------------------------------------------------------------

int ZRX_Connection::send(ZRX_Connection* conn, const void* data, int len, int encrypt) {
  // Comes before data is used, so a null pointer with length 0 is fine.
  if (len <= 0) return 0;
  const int chunk = conn->type() == ZRX_CONN_UDP ? kChunkPlainUdp : kChunk;
  const uint8_t* bytes = static_cast<const uint8_t*>(data);
  int sent = 0, last = 0;
  while (sent < len) {
    const int n = std::min(chunk, len - sent);
    ZRX_Message_P2P_Mux_Data_Req msg;
    msg.peer_id = conn->local_peer_id_;
    last = msg.data.allocate(static_cast<uint32_t>(n));
    if (last < 0) {
      logger().error("CONNECTION : send - init failed (res=%d)", last);
      break;
    }
    std::copy(bytes + sent, bytes + sent + n, msg.data.data());
    // The 0 sets no limit of its own; over TCP, socket_write then applies the silence limit.
    last = conn->send_archive_.write_to_connection(msg, conn, 0, encrypt);
    if (last < 0) break;
    sent += n;
  }
  // Closed under the send or stalled: part of a frame may have gone, and nothing counted here
  // is known to arrive, so no count is reported as sent.
  if (last == -6) return -6;
  // A partial count hides the error: if the third chunk of 70000 bytes fails with -13, the result
  // is 65536, so callers must compare it with len. If the first chunk fails, its code is returned.
  return sent > 0 ? sent : last;
}

// Returns as soon as some bytes are there, without filling the buffer. The pending message and its
// offset have no lock, so reads of one connection must not overlap.
int ZRX_Connection::recv(ZRX_Connection* conn, void* buf, int len, int timeout_ms) {
  if (len <= 0) {
    logger().error("CONNECTION: recv() - can not handle buf_size <= 0");
    return -1;
  }
  uint8_t* out = static_cast<uint8_t*>(buf);
  const int64_t start = steady_ms();
  int copied = 0, res = 0;
  while (copied < len) {
    const int64_t elapsed = steady_ms() - start;
    if (timeout_ms > 0 && elapsed > timeout_ms) {
      logger().error("CONNECTION: recv() - recv_msg timeout (timeout=%d), (recv_size=%d)", timeout_ms, copied);
      return -4;
    }
    if (!conn->pending_) {
      int wait = 0;
      if (timeout_ms > 0) {
        wait = static_cast<int>(timeout_ms - elapsed);
        // When exactly the whole timeout has passed, wait would be 0, which stands for no limit in
        // the call below.
        if (wait < 1) return -4;
      }
      std::unique_ptr<ZRX_Message> msg;
      res = conn->recv_archive_.recv_frame_from_connection(conn, msg, wait);
      // The loop head decides: with a timeout the time left is worked out again, without one the
      // wait simply restarts.
      if (res == -4) continue;
      if (res < 0) {
        logger().error("CONNECTION: recv() - recv_msg fail (res=%d)", res);
        return res;
      }
      if (!msg) {
        logger().error("CONNECTION: recv() - recv_msg success but msg is NULL (res=%d)", res);
        return -1;
      }
      if (msg->category() == ZRX_CAT_P2P && msg->msg_id() == 18 && msg->kind() == ZRX_KIND_REQ) {
        // Ownership moves to pending_, which may outlive this call.
        conn->pending_.reset(static_cast<ZRX_Message_P2P_Mux_Data_Req*>(msg.release()));
        conn->pending_offset_ = 0;
      } else {
        // P2P message 2 ends the reading with -12. Other messages are dropped, and the wait goes
        // on against the same start time.
        if (msg->category() == ZRX_CAT_P2P && msg->msg_id() == 2) return copied > 0 ? copied : -12;
        continue;
      }
    }
    const uint32_t size = conn->pending_->data.size();
    // A 1000-byte message read with len 400 gives 400, 400 and 200 over three calls; the third
    // frees it.
    const uint32_t n = std::min<uint32_t>(size - conn->pending_offset_, static_cast<uint32_t>(len - copied));
    if (n > 0) std::copy_n(conn->pending_->data.data() + conn->pending_offset_, n, out + copied);
    conn->pending_offset_ += n;
    copied += static_cast<int>(n);
    if (conn->pending_offset_ >= size) conn->pending_.reset();
    // An empty message copies nothing and is dropped, so the loop waits for the next one instead
    // of returning 0.
    if (copied > 0) return copied;
  }
  return copied;
}

// ---- TCP -------------------------------------------------------------------------------------------

ZRX_Connection_TCP::ZRX_Connection_TCP(std::unique_ptr<ZRX_Socket> accepted)
    : ZRX_Connection(ZRX_CONN_TCP), socket_(std::move(accepted)), accepted_(true) {
  // The accepted socket must not be null. It is already connected, so the state starts as
  // ESTABLISHED without open.
  socket_->set_so_debug();
  state_ = ZRX_CONN_ESTABLISHED;
}

ZRX_Connection_TCP::~ZRX_Connection_TCP() {
  // The linger applies only after a close; a connection destroyed without one passes 0.
  if (socket_) socket_->close_writer(state_ == ZRX_CONN_CLOSED ? linger_ : 0);
}

int ZRX_Connection_TCP::open(int timeout_secs, const std::u16string& host, uint16_t port) {
  socket_ = std::make_unique<ZRX_Socket>();
  host_ = host;
  port_ = port;
  logger().info("ZRX_Connection_TCP::open() - timeout=%d", timeout_secs);
  const int res = socket_->connect(host, port, timeout_secs);
  if (res < 0) {
    logger().error("ZRX_Connection_TCP::open() - failed (res=%d)", res);
    // With no socket left, later reads and writes return -6.
    socket_.reset();
    return res;
  }
  socket_->set_so_debug();
  state_ = ZRX_CONN_ESTABLISHED;
  return res;
}

int ZRX_Connection_TCP::read(void* buf, int size, int timeout_ms) {
  return socket_read(socket_.get(), buf, size, timeout_ms);
}

int ZRX_Connection_TCP::write(const void* data, int len, int timeout_ms) {
  return socket_write(socket_.get(), data, len, timeout_ms);
}

int ZRX_Connection_TCP::close(int linger) {
  logger().info("ZRX_Connection_TCP::close() - started");
  // The exchange lets exactly one caller do the shutdown, even when several close at once.
  if (state_.exchange(ZRX_CONN_CLOSED) != ZRX_CONN_CLOSED) {
    // Readers and writers still inside wake with the closed code; the handle is released by the
    // destructor, once the last of them has left, so none of them waits on a reused number.
    linger_ = linger;
    if (socket_) socket_->shutdown_both();
  } else {
    logger().info("ZRX_Connection_TCP::close() - already closed??");
  }
  return 0;
}

// ---- acceptor --------------------------------------------------------------------------------------

int ZRX_Acceptor_TCP::open(uint16_t port, const std::u16string& address) {
  port_ = port;
  address_ = address;
  return open();
}

int ZRX_Acceptor_TCP::open() {
  if (state_ == 1) {
    logger().error("ZRX_Acceptor_TCP::open() - Already opened.");
    return -6;
  }
  listener_ = std::make_unique<ZRX_Socket>();
  if (listener_->open_listener(address_, port_) != 0) {
    listener_.reset();
    logger().error("ZRX_Acceptor_TCP::open() - error.");
    return -14;
  }
  state_ = 1;
  return 0;
}

// Null covers a closed acceptor, a timeout and a failed accept alike. A returned connection is
// established but has not done its handshake.
std::unique_ptr<ZRX_Connection_TCP> ZRX_Acceptor_TCP::accept(int timeout_secs) {
  if (state_ != 1) {
    logger().error("ZRX_Acceptor_TCP::accept() - not opened yet");
    return nullptr;
  }
  auto socket = std::make_unique<ZRX_Socket>();
  if (socket->accept(*listener_, timeout_secs) != 0) return nullptr;
  return std::make_unique<ZRX_Connection_TCP>(std::move(socket));
}

int ZRX_Acceptor_TCP::close() {
  if (state_ != 1) return 0;
  state_ = 0;
  // accept uses the listener without a lock, so none may still be running here.
  listener_.reset();
  return 0;
}
