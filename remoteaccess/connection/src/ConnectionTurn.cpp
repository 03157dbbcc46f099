/*
 * Sets up a link through a relay in two steps: a socket is connected to the relay's address, then
 * one bind request naming both peers is sent over it, and only an answer of 0 makes the connection
 * established. The connection owns the socket; the proxy singleton borrows it for the exchange and
 * keeps no state from it. Closing marks the state and shuts the stream down, while the handle
 * itself lives until the destructor, so a thread still waiting on it is woken rather than left
 * with a freed object.
 */
#include <chrono>

#include "ConnSupport.h"
#include "zrx/Connection.h"

using zrx_conn::logger;
using zrx_conn::t;

namespace {

// The count is cut to 32 bits and wraps after about 49.7 days, so it tells elapsed time only, not
// a date.
uint32_t tick_ms() {
  using namespace std::chrono;
  return static_cast<uint32_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

}  // namespace

ZRX_Connection_TURN::~ZRX_Connection_TURN() {
  if (socket_) socket_->close_writer(state_ == ZRX_CONN_CLOSED ? linger_ : 0);
}

int ZRX_Connection_TURN::open(uint16_t relay_port, const ZRX_Turn_Args& a) {
  // The token is a credential: it never reaches the log.
  logger().info("ZRX_Connection_TURN::open() - TURN=%s:%d", t(a.relay_address).c_str(), relay_port);
  socket_ = std::make_unique<ZRX_Socket>();
  int res = socket_->connect(a.relay_address, relay_port, 3, &a.local_address, a.local_port);
  if (res != 0) {
    logger().error("ZRX_Connection_TURN::open() - failed");
    socket_.reset();
    return res;
  }
  socket_->set_so_debug();
  res = ZRX_TNProxy::instance().bind(a.remote_group_id, a.remote_peer_id, socket_.get(), a.local_group_id,
                                     a.local_peer_id, a.token, a.timeout_secs);
  if (res == 0) {
    state_ = ZRX_CONN_ESTABLISHED;
    return res;
  }
  // A refusal (any code but 0) fails the open as a transport error does: nothing was bound.
  logger().error("ZRX_Connection_TURN::open() - TURN bind failed, res=%d", res);
  socket_.reset();
  // The caller sees failures as negative numbers: a refusal of 5 becomes -11, while -201 from the
  // exchange passes unchanged.
  return res < 0 ? res : -11;
}

int ZRX_Connection_TURN::close(int linger) {
  logger().info("ZRX_Connection_TURN::close() - started");
  // The exchange lets one caller through, even when two threads close at once.
  if (state_.exchange(ZRX_CONN_CLOSED) != ZRX_CONN_CLOSED) {
    // As for TCP: wake whoever waits on the relay's stream; the destructor releases the handle.
    linger_ = linger;
    if (socket_) socket_->shutdown_both();
  } else {
    logger().info("ZRX_Connection_TURN::close() - already closed??");
  }
  return 0;
}

ZRX_TNProxy& ZRX_TNProxy::instance() {
  static ZRX_TNProxy& proxy = *new ZRX_TNProxy;  // never destroyed: used by threads up to exit
  return proxy;
}

int ZRX_TNProxy::readBindAnswer(const ZRX_Message* answer) {
  // The cast below is valid only after category, id and kind have all matched.
  if (!answer || answer->category() != ZRX_CAT_TN || answer->msg_id() != 1 || answer->kind() != ZRX_KIND_RES) {
    logger().error("bind() - invalid turn res msg type");
    return -27;
  }
  const auto* res = static_cast<const ZRX_Message_TN_Bind_Res*>(answer);
  if (res->result != 0) {
    logger().error("bind() - get result code error");
    return static_cast<int>(res->result);
  }
  logger().info("res_code = %d", 0);
  return 0;
}

int ZRX_TNProxy::bind(const std::u16string& remote_group_id, const std::u16string& remote_peer_id, ZRX_Socket* socket,
                      const std::u16string& local_group_id, const std::u16string& local_peer_id,
                      const std::u16string& token, int timeout_secs) {
  ZRX_Message_TN_Bind_Req req;
  req.request_time = tick_ms();
  req.peer_id = local_peer_id;
  req.group_id = local_group_id;
  req.target_peer_id = remote_peer_id;
  req.target_group_id = remote_group_id;
  req.turn_token = token;
  ZRX_Archive_Msg archive;
  // The send and the receive are each given the full limit, so 10 seconds may become about 20 for
  // both.
  int res = archive.write_to_socket(req, socket, timeout_secs * 1000);
  if (res < 0) {
    logger().error("bind() - turn bind req send error");
    return res - 200;
  }
  std::unique_ptr<ZRX_Message> answer;
  res = archive.recv_frame(socket, answer, timeout_secs * 1000);
  if (res < 0 || !answer) {
    logger().error("bind() - turn bind res recv or serialize error (%d)", res);
    // A missing answer without an error code counts as -1 and so leaves as -201.
    return (res < 0 ? res : -1) - 200;
  }
  const int code = readBindAnswer(answer.get());
  // An answer of the wrong type, -27, comes out as -227.
  if (code < 0) return code - 200;
  return code;  // 0 bound; a refusal's code as the relay gave it
}
