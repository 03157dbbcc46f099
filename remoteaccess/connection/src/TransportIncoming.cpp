// The answering half of the transport manager: the TCP acceptor and the back-connect, relay and
// UDP notifications from the proxy link.
#include <arpa/inet.h>
#include <unistd.h>

#include "ConnSupport.h"
#include "TransportSupport.h"
#include "zrx/ConnectionUdp.h"
#include "zrx/StunProxy.h"
#include "zrx/TransportManager.h"

using zrx_conn::logger;
using zrx_conn::t;

using zrx_transport::dotted;
using zrx_transport::now_tv;

namespace {

// Accepted connections in their handshake at once, in all and from one address. Each holds a
// thread for up to the handshake's wait; strangers that connect and say nothing get no more.
constexpr int kAdmittedHandshakes = 32;
// A quarter of the total, so it takes at least four addresses to fill every slot.
constexpr int kAdmittedHandshakesPerAddress = 8;

}  // namespace

// Runs fn on a detached thread, so the count in workers_ is the only trace of it. The count goes
// up before the thread exists; otherwise someone waiting for zero could miss a worker that is just
// starting. On false, fn has not run and whatever raw pointers it captured still belong to the
// caller. An exception leaving fn would end the process, so fn has to handle its own.
bool ZRX_Transport_Manager::start_worker(std::function<void()> fn) {
  {
    std::lock_guard<std::mutex> g(workers_lock_);
    ++workers_;
  }
  try {
    std::thread([this, fn = std::move(fn)] {
      fn();
      worker_done();
    }).detach();
    return true;
  } catch (const std::system_error&) {
    worker_done();
    return false;
  }
}

void ZRX_Transport_Manager::worker_done() {
  std::lock_guard<std::mutex> g(workers_lock_);
  --workers_;
  // Notified under the lock, so a waiter cannot see zero and go on while this call is still using
  // the condition variable.
  workers_changed_.notify_all();
}

int ZRX_Transport_Manager::tcp_acceptor_init() {
  uint16_t port;
  std::u16string ignored;
  {
    std::lock_guard<std::recursive_mutex> g(local_lock_);
    port = local_.service_port;
  }
  int rc = -14;
  // Only -14 moves on to the next port; success or another error ends the search at once. Starting
  // from 5000, the last port tried is 5099.
  for (int i = 0; i < 100; ++i) {
    rc = acceptor_.open(static_cast<uint16_t>(port + i), u"0.0.0.0");
    if (rc != -14) break;
    // Port 0 asks the system for one: no point in trying its neighbours.
    if (port == 0) break;
  }
  if (rc != 0) return rc;
  {
    std::lock_guard<std::recursive_mutex> g(local_lock_);
    // Stores the port really bound, which differs from the configured one when that was refused or
    // was 0. Records built from local_ would otherwise name a port nobody listens on.
    local_.service_port = acceptor_.listen_port();
  }
  // Cleared before the thread starts, because its loop reads the flag first and an earlier
  // terminate leaves it set.
  acceptor_stop_ = false;
  try {
    acceptor_thread_ = std::thread([this] { tcp_acceptor_work(); });
  } catch (const std::system_error&) {
    acceptor_.close();
    return -5;
  }
  return 0;
}

// Sets the flag, joins, then closes, so the acceptor thread never works on a closed acceptor. The
// join lasts until the accept under way returns. Handshakes already handed to workers are not
// waited for here.
void ZRX_Transport_Manager::tcp_acceptor_terminate() {
  acceptor_stop_ = true;
  if (acceptor_thread_.joinable()) acceptor_thread_.join();
  const int rc = acceptor_.close();
  if (rc != 0) logger().error("ZRX_Transport_Manager::tcp_acceptor_terminate() - fail to close. err(%d)", rc);
}

void ZRX_Transport_Manager::tcp_acceptor_work() {
  logger().info("ZRX_Transport_Manager::tcp_acceptor_work() - started");
  while (!acceptor_stop_ && acceptor_.get_state() == 1) {
    std::unique_ptr<ZRX_Connection_TCP> conn = acceptor_.accept(1);
    if (!conn) continue;
    // Slots are counted by IP address without the port, so several connections from one host share
    // one allowance.
    const uint32_t from = conn->get_socket()->remote_addr().get_ip_address();
    if (!admit_handshake(from)) {
      logger().error("tcp_acceptor_work() - too many handshakes under way; connection closed");
      conn->close(0);
      continue;
    }
    // The handshake runs beside the acceptor: one silent peer must not hold every other.
    ZRX_Connection_TCP* raw = conn.release();
    if (!start_worker([this, raw, from] { answer_accepted(std::unique_ptr<ZRX_Connection_TCP>(raw), from); })) {
      handshake_ended(from);
      raw->close(0);
      delete raw;
    }
  }
  logger().info("ZRX_Transport_Manager::tcp_acceptor_work() - ended");
}

// Takes a slot that handshake_ended() must return exactly once, whether the handshake works out,
// fails or never starts.
bool ZRX_Transport_Manager::admit_handshake(uint32_t from) {
  std::lock_guard<std::mutex> g(admitted_lock_);
  int& mine = admitted_by_address_[from];
  if (admitted_ >= kAdmittedHandshakes || mine >= kAdmittedHandshakesPerAddress) {
    // The lookup above created an entry of 0 for a new address; dropping it on refusal keeps the
    // map down to addresses with a handshake under way.
    if (mine == 0) admitted_by_address_.erase(from);
    return false;
  }
  ++mine;
  ++admitted_;
  return true;
}

void ZRX_Transport_Manager::handshake_ended(uint32_t from) {
  std::lock_guard<std::mutex> g(admitted_lock_);
  --admitted_;
  if (--admitted_by_address_[from] <= 0) admitted_by_address_.erase(from);
}

// Worker body for one accepted connection: handshake, then insert into the set, then announce. The
// unique_ptr keeps ownership until the insert succeeds, so each early return closes and destroys
// the connection.
void ZRX_Transport_Manager::answer_accepted(std::unique_ptr<ZRX_Connection_TCP> conn, uint32_t from) {
  uint32_t initiator = 0;
  const int hs = handshake_tracked(conn.get(), &initiator, u"", u"", u"");
  // The slot covers the handshake only, so it goes back before the result is looked at, and the
  // later steps do not hold up new peers.
  handshake_ended(from);
  if (hs != 0) {
    logger().error("tcp_acceptor_work() - handshake failed");
    conn->close(0);
    return;
  }
  ZRX_Connection_Info rec;
  conn->get_record(&rec);
  rec.initiator = initiator;
  rec.created = now_tv();
  conn->set_record(rec);
  int32_t id = 0;
  if (initiator != 0) {
    // The answer to one of our own attempts: kept only while the attempt still waits, so it
    // adopts it; checking after the insert would race with the attempt taking it.
    if (!pending_.while_held(rec.peer_id, initiator, [&] { id = set_.insert(conn.get(), &rec); })) {
      logger().info("tcp_acceptor_work() - no attempt waits for initiator %u", initiator);
      conn->close(0);
      return;
    }
  } else {
    id = set_.insert(conn.get(), &rec);
  }
  if (id <= 0) {
    logger().error("tcp_acceptor_work() - insert failed");
    conn->close(0);
    return;
  }
  // The set holds the pointer from here on, so the unique_ptr lets go without deleting it. A
  // connection with an initiator is not announced, since the waiting attempt picks it up itself.
  ZRX_Connection* held = conn.release();
  if (initiator != 0) return;
  announce(id, held->target_app_id(), rec);
}

// Last step for connections that a peer asked for. The hooks are copied under the lock and called
// outside it, so a slow hook, or one that leads back to hooks_lock_, cannot block the manager.
// With no is_our_group hook set, the group is not checked.
void ZRX_Transport_Manager::announce(int32_t id, const std::u16string& target_app_id,
                                     const ZRX_Connection_Info& record) {
  std::function<void(int32_t, int32_t, const std::u16string&, const ZRX_Connection_Info&)> notify;
  std::function<bool(const std::u16string&)> ours;
  {
    std::lock_guard<std::mutex> g(hooks_lock_);
    notify = hooks_.peer_conn_notify;
    ours = hooks_.is_our_group;
  }
  if (ours && !ours(record.group_id)) {
    // A peer of no group of ours has nothing to ask of us.
    logger().error("peer connection of a foreign group refused. remote(%s)", t(record.peer_id).c_str());
    release_connection(id, 0);
    return;
  }
  if (notify) notify(id, set_.get_type(id), target_app_id, record);
}

// Dial, punch or join only where the presence server saw that peer: a forged notice cannot aim
// us at another address.
bool ZRX_Transport_Manager::address_seen(const std::u16string& peer_id, const std::u16string& group_id,
                                         const std::u16string& ip) {
  std::function<bool(const std::u16string&, const std::u16string&, const std::u16string&)> observed;
  {
    std::lock_guard<std::mutex> g(hooks_lock_);
    observed = hooks_.observed_address;
  }
  return !observed || observed(peer_id, group_id, ip);
}

// Used for relay notices, which name the relay server's address and not the peer's, so there is no
// peer address for address_seen() to compare.
bool ZRX_Transport_Manager::peer_listed(const std::u16string& peer_id, const std::u16string& group_id) {
  std::function<bool(const std::u16string&, const std::u16string&)> known;
  {
    std::lock_guard<std::mutex> g(hooks_lock_);
    known = hooks_.known_peer;
  }
  return !known || known(peer_id, group_id);
}

// Sorts proxy messages into back-connect, relay and hole-punching work and hands each to a worker,
// so the caller is not held up by dialling. Messages for another peer are dropped. The caller
// keeps the message, except for an accepted UDP request, which is moved out and leaves the pointer
// empty.
void ZRX_Transport_Manager::handle_notify_message(std::unique_ptr<ZRX_Message>& message) {
  if (!message || message->category() != ZRX_CAT_KVR_PROXY) return;
  if (message->kind() != ZRX_KIND_NTY && message->kind() != ZRX_KIND_REQ && message->msg_id() != 83) return;
  const std::u16string me = localPeerId();
  if (auto* btcp = dynamic_cast<ZRX_Message_KVR_PROXY_BTCP_Nty*>(message.get())) {
    if (btcp->target_peer_id != me) return;
    ZRX_Connection_Info r;
    r.peer_id = btcp->peer_id;
    r.group_id = btcp->group_id;
    r.local_ip = btcp->listen_ip;
    // The notice carries a single address, which fills both fields; acquire_back_connection()
    // dials local_ip.
    r.mapped_ip = btcp->listen_ip;
    r.service_port = btcp->listen_port;
    r.created = now_tv();
    if (!address_seen(r.peer_id, r.group_id, r.local_ip)) {
      logger().error("back connect to an address not seen for the peer refused. remote(%s)", t(r.peer_id).c_str());
      return;
    }
    const uint32_t initiator = btcp->initiator;
    // Copied out because the worker may still run after the caller has freed the message.
    const std::u16string requester_app = btcp->appid, target_app = btcp->target_appid;
    start_worker([this, r, initiator, requester_app, target_app] {
      back_connect_proc(r, initiator, ZRX_CONN_TCP, requester_app, target_app);
    });
    return;
  }
  if (auto* turn = dynamic_cast<ZRX_Message_KVR_PROXY_TURN_Nty*>(message.get())) {
    if (turn->target_peer_id != me) return;
    if (!peer_listed(turn->peer_id, turn->group_id)) {
      logger().error("relay notice of a peer not listed in its group refused. remote(%s)", t(turn->peer_id).c_str());
      return;
    }
    ZRX_Connection_Info r;
    r.peer_id = turn->peer_id;
    r.group_id = turn->group_id;
    r.turn_server_addr = turn->turn_server_addr;
    r.turn_server_port = turn->turn_server_port;
    r.turn_token = turn->turn_token;
    r.created = now_tv();
    const uint32_t initiator = turn->initiator;
    const std::u16string requester_app = turn->appid, target_app = turn->target_appid;
    start_worker([this, r, initiator, requester_app, target_app] {
      back_connect_proc(r, initiator, ZRX_CONN_TURN, requester_app, target_app);
    });
    return;
  }
  if (message->msg_id() == 83 && message->kind() == ZRX_KIND_REQ) {
    auto* udp = dynamic_cast<ZRX_Message_KVR_PROXY_UDP_Req*>(message.get());
    // A request for another peer is not ours to answer.
    if (!udp || udp->target_peer_id != me) return;
    if (!address_seen(udp->peer_id, udp->group_id, udp->mapped_ip)) {
      logger().error("hole punching to an address not seen for the peer refused. remote(%s)", t(udp->peer_id).c_str());
      // Answered, so that a peer whose record we have not caught up with yet tries its next way.
      ZRX_Message_KVR_PROXY_UDP_Res answer;
      answer.seq = udp->seq;
      answer.peer_id = me;
      answer.target_peer_id = udp->peer_id;
      answer.initiator = udp->initiator;
      answer.group_id = udp->group_id;
      answer.result = static_cast<uint32_t>(-1);
      if (link_) link_->udpConnectResponse(answer);
      return;
    }
    // For a moment two smart pointers hold the same object; the release on the next line must
    // follow directly, or it would be deleted twice.
    std::unique_ptr<ZRX_Message_KVR_PROXY_UDP_Req> owned(udp);
    message.release();
    auto* raw = owned.release();
    if (!start_worker([this, raw] { udp_listen(std::unique_ptr<ZRX_Message_KVR_PROXY_UDP_Req>(raw)); })) {
      // The worker never ran, so the request is taken back here to be freed, and its seq is still
      // needed for the answer.
      std::unique_ptr<ZRX_Message_KVR_PROXY_UDP_Req> back(raw);
      logger().error("ZRX_Transport_Manager::handle_notify_message() - fail to create thread.");
      ZRX_Message_KVR_PROXY_UDP_Res answer;
      answer.seq = back->seq;
      answer.result = static_cast<uint32_t>(-5);
      if (link_) link_->udpConnectResponse(answer);
    }
  }
}

// Worker body for a back-connect or relay notice. It takes its arguments by value, as the thread
// outlives the call that started it.
void ZRX_Transport_Manager::back_connect_proc(ZRX_Connection_Info record, uint32_t initiator, int strategy,
                                              std::u16string requester_app_id, std::u16string target_app_id) {
  if (state_ != STARTED) {
    logger().info("ZRX_Transport_Manager::ZRX_BackConnectProc() - TM is not started");
    return;
  }
  logger().info("ZRX_Transport_Manager::ZRX_BackConnectProc() - started. remote_pid(%s)", t(record.peer_id).c_str());
  int rc = acquire_back_connection(record, initiator, requester_app_id, target_app_id, strategy);
  if (rc < 0) rc -= 30000;
  if (rc > 0) {
    ZRX_Connection_Info rec;
    // Once in the set, the connection may be gone again by now; a null result means there is
    // nothing to announce. The hold is given back before announce(), which may itself release the
    // connection.
    if (ZRX_Connection* c = set_.acquire(rc)) {
      c->get_record(&rec);
      set_.release(rc);
      announce(rc, target_app_id, rec);
    }
  }
  logger().info("ZRX_Transport_Manager::ZRX_BackConnectProc() - ended. remote_pid(%s)", t(record.peer_id).c_str());
}

// Connects to the peer that asked, over TCP or a relay, and returns the positive id from the set.
// Negative results show the stage by their range: a failed open gives code - 2000, so -11 becomes
// -2011, an unknown strategy gives -2001, and a failed handshake gives hs - 6000.
int ZRX_Transport_Manager::acquire_back_connection(ZRX_Connection_Info& r, uint32_t initiator,
                                                   const std::u16string& requester_app_id,
                                                   const std::u16string& target_app_id, int strategy) {
  if (state_ != STARTED) return -6;
  r.initiator = 0;
  ZRX_Connection_Info local;
  getLocalInfo(local);
  std::unique_ptr<ZRX_Connection> conn;
  int code = 0;
  if (strategy == ZRX_CONN_TCP) {
    auto tcp = std::make_unique<ZRX_Connection_TCP>();
    logger().info("ZRX_Transport_Manager::acquire_connection() - try BACK_TCP, peer_id( %s ), addr( %s:%d )",
                  t(r.peer_id).c_str(), t(r.local_ip).c_str(), r.service_port);
    code = tcp->open(tcp_secs_, r.local_ip, r.service_port);
    if (code < 0)
      logger().error(
          "ZRX_Transport_Manager::acquire_back_connection() - TCP Back connection open failed, error_code = ( %d )",
          code);
    else
      conn = std::move(tcp);
  } else if (strategy == ZRX_CONN_TURN) {
    logger().info("ZRX_Transport_Manager::acquire_connection() - try TURN, peer_id( %s ), turn_server_addr( %s:%d )",
                  t(r.peer_id).c_str(), t(r.turn_server_addr).c_str(), r.turn_server_port);
    ZRX_Turn_Args args;
    args.local_group_id = local.group_id;
    args.local_peer_id = local.peer_id;
    args.remote_group_id = r.group_id;
    args.remote_peer_id = r.peer_id;
    args.token = r.turn_token;
    args.relay_address = r.turn_server_addr;
    args.local_address = local.local_ip;
    args.timeout_secs = 10;
    auto turn = std::make_unique<ZRX_Connection_TURN>();
    code = turn->open(r.turn_server_port, args);
    if (code < 0)
      logger().error(
          "ZRX_Transport_Manager::acquire_back_connection() - TURN connection open failed, error_code = ( %d )", code);
    else
      conn = std::move(turn);
  } else {
    code = -1;
  }
  if (!conn) return code - 2000;
  conn->set_record(r);
  // The handshake carries the requester's own initiator number back, which lets its side match
  // this connection to the attempt that waits, as answer_accepted() does here.
  uint32_t sent = initiator;
  // This side is the target of the request, so the target's app id goes first and the requester's
  // second, as in udp_listen().
  const int hs = handshake_tracked(conn.get(), &sent, target_app_id, requester_app_id, r.group_id);
  if (hs != 0) {
    conn->close(0);
    return hs - 6000;
  }
  ZRX_Connection_Info rec = r;
  const int32_t id = set_.insert(conn.get(), &rec);
  if (id <= 0) {
    conn->close(0);
    return id;
  }
  ZRX_Connection* held = conn.release();
  logger().info("acquire_connection() - Connection id #%d(TYPE:%d) is acquired.. remote(%s)", id, held->type(),
                t(r.peer_id).c_str());
  return id;
}

// Answers a hole-punching request in a fixed order: open a socket and learn its addresses, send
// the answer, then open the connection, shake hands, insert and announce. The answer has to go
// first, as the requester cannot aim at this socket before it knows the address.
void ZRX_Transport_Manager::udp_listen(std::unique_ptr<ZRX_Message_KVR_PROXY_UDP_Req> req) {
  if (state_ != STARTED) {
    logger().info("ZRX_Transport_Manager::udp_listen() - TM is not started");
    return;
  }
  ZRX_Message_KVR_PROXY_UDP_Res answer;
  answer.seq = req->seq;
  answer.peer_id = localPeerId();
  answer.target_peer_id = req->peer_id;
  answer.initiator = req->initiator;
  answer.group_id = req->group_id;
  int sock = -1;
  ZRX_StunAddress4 mapped, bound;
  if (open_stun_socket(&sock, &mapped, &bound) != 0) {
    logger().error("ZRX_Transport_Manager::udp_listen() - Failed to create udp socket");
    const int code = -301 - 30000;
    // -30301 % 100 is -1 in C++, as the remainder keeps the sign of the dividend, so the requester
    // gets -1 in unsigned form.
    answer.result = static_cast<uint32_t>(code % 100);
    if (link_) link_->udpConnectResponse(answer);
    return;
  }
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_port = htons(req->mapped_port);
  const std::string requester(req->mapped_ip.begin(), req->mapped_ip.end());
  // Only dotted IPv4 text passes; a host name or an empty string is answered with -11. Until a
  // connection opens on sock, this function owns it and closes it on each way out.
  if (::inet_pton(AF_INET, requester.c_str(), &target.sin_addr) != 1) {
    ::close(sock);
    answer.result = static_cast<uint32_t>(-11);
    if (link_) link_->udpConnectResponse(answer);
    return;
  }
  const std::u16string& mode = req->udp_mode;
  const bool plain = mode == u"l" || mode == u"m" || mode == u"s";
  // Mode l advertises the address the socket is bound to; all others advertise the mapped one
  // found through STUN.
  const ZRX_StunAddress4& advertised = mode == u"l" ? bound : mapped;
  answer.result = 0;
  answer.reserved.clear();
  answer.mapped_ip = dotted(advertised.addr);
  answer.mapped_port = advertised.port;
  answer.flag = 0;
  // If the answer cannot be sent, the requester never learns where to aim, so waiting on the
  // socket would be pointless.
  if (!link_ || link_->udpConnectResponse(answer) < 0) {
    ::close(sock);
    return;
  }
  logger().info(
      "ZRX_Transport_Manager::acquire_connection() - try UDP, peer_id( %s ), remote_addr( %s ), in_addr( %s : %d )",
      t(req->peer_id).c_str(), requester.c_str(), t(answer.mapped_ip).c_str(), answer.mapped_port);
  std::unique_ptr<ZRX_Connection> conn;
  int rc;
  if (plain) {
    auto udp = std::make_unique<ZRX_Connection_UDP_ex>();
    // Modes l and m pass '2' and mode s passes '3'. A mode outside these three takes the other
    // connection class, with its own timeout.
    rc = udp->open(sock, target, kPlainUdpSecs, mode == u"s" ? '3' : '2');
    conn = std::move(udp);
  } else {
    auto udp = std::make_unique<ZRX_Connection_UDP>();
    rc = udp->open(sock, target, udp_secs_, true);
    conn = std::move(udp);
  }
  // From the open call on, the socket is left to the connection, so failures close conn and no
  // longer sock.
  if (rc < 0) {
    logger().error("ZRX_Transport_Manager::udp_listen() - fail to open connection. res( %d )", rc);
    conn->close(0);
    return;
  }
  ZRX_Connection_Info r;
  r.peer_id = req->peer_id;
  r.group_id = req->group_id;
  r.mapped_ip = req->mapped_ip;
  r.mapped_port = req->mapped_port;
  r.created = now_tv();
  conn->set_record(r);
  uint32_t initiator = 0;
  const int hs = handshake_tracked(conn.get(), &initiator, req->target_appid, req->appid, req->group_id);
  if (hs != 0) {
    logger().error("ZRX_Transport_Manager::udp_listen() - handshake failed. res( %d )", hs);
    conn->close(5);
    return;
  }
  ZRX_Connection_Info rec = r;
  const int32_t id = set_.insert(conn.get(), &rec);
  if (id <= 0) {
    logger().error("ZRX_Transport_Manager::udp_listen() - fail to insert to connection set. res( %d )", id);
    conn->close(5);
    return;
  }
  // The set has the connection now; letting go any earlier would leak it when the insert fails.
  conn.release();
  announce(id, req->target_appid, rec);
}
