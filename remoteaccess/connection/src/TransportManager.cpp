/*
 * Opens, tracks and releases connections to peers. A connect call builds a record, gets a mask of
 * allowed ways from bestway, and runs direct TCP, a requested back connection, two kinds of UDP
 * and TURN against one Attempt. A connection that passes its handshake moves into set_, and the
 * caller gets its positive id. The initiator value and pending_ tie a back connection to the
 * attempt that asked for it. Dialling needs the STARTED state, reached through tm_init and
 * tm_start; tm_stop and terminate undo it. local_ is shared under local_lock_, and the dialling
 * code works on copies of it.
 */
#include "zrx/TransportManager.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <limits>

#include "ConnSupport.h"
#include "TransportSupport.h"
#include "zrx/ConnectionUdp.h"
#include "zrx/StunProxy.h"
#include "zrx/Text.h"
#include "TransportDecision.h"

using zrx_conn::logger;
using zrx_conn::steady_ms;
using zrx_conn::t;
using zrx_transport::age_ms;
using zrx_transport::dotted;
using zrx_transport::now_tv;
using zrx_transport::parse_ip;

namespace {

// A back connection adopted by a dialling attempt must be younger than this.
constexpr int64_t kBackConnectionAgeMs = 10000;

// Clamps instead of wrapping: 4294967296 becomes 4294967295, where a plain cast would give 0.
uint32_t saturate_u32(uint64_t v) {
  return v > std::numeric_limits<uint32_t>::max() ? std::numeric_limits<uint32_t>::max() : static_cast<uint32_t>(v);
}

}  // namespace

// One dialling attempt: the remote record, the mask and what the ways have produced so far.
struct ZRX_Transport_Manager::Attempt {
  // A reference, so what the ways learn (the mapped address, the TURN server) lands in the record
  // that acquire_connection was given and is seen by the ways after it.
  ZRX_Connection_Info& remote;
  std::u16string app_id, target_app_id;
  uint32_t mask = 0;
  // Key of this attempt. It goes out in each request and is matched again when a back connection
  // is looked up in the set; 0 means that none could be generated.
  uint32_t initiator = 0;
  int64_t started_ms = 0;
  std::unique_ptr<ZRX_Connection> conn;  // the way that opened, before its handshake
  int code = 0;                          // the last failure
  // Set once the link has accepted a back-connect request and cleared when the back connection is
  // dropped. While it is false, no lookup for a back connection is made.
  bool back_outstanding = false;
  int32_t adopted = 0;  // a back connection taken as the result
  bool handshake_failed = false;
};

ZRX_Transport_Manager::ZRX_Transport_Manager(ZRX_Transport_Link* link) : link_(link) {}

// May block, since terminate waits for running workers up to terminate_bound_ms_.
ZRX_Transport_Manager::~ZRX_Transport_Manager() { terminate(); }

void ZRX_Transport_Manager::handle_closed(int) {}

void ZRX_Transport_Manager::setHooks(ZRX_Transport_Hooks hooks) {
  std::lock_guard<std::mutex> g(hooks_lock_);
  hooks_ = std::move(hooks);
}

void ZRX_Transport_Manager::setStunServer(const ZRX_StunAddress4& server) {
  std::lock_guard<std::recursive_mutex> g(local_lock_);
  stun_server_ = server;
}

// Resolves the configured host name first, so a name that can't be parsed returns false and leaves
// the server set earlier in place.
bool ZRX_Transport_Manager::setStunServer(const ZRX_Stub_Settings& config) {
  ZRX_StunAddress4 server;
  if (!ZRX_StunProxy::stunParseHostName(zrx_to_ansi(config.stun_domain), config.stun_port, &server)) return false;
  setStunServer(server);
  return true;
}

int ZRX_Transport_Manager::workers() const {
  std::lock_guard<std::mutex> g(workers_lock_);
  return workers_;
}

// Works once per life cycle: in a state other than NOT_INITIALISED it returns -1006. A time limit
// of zero or less takes its default of 3, 2 or 10 seconds. If the start at the end fails, the
// manager stays INITIALISED, so the caller repeats tm_start and not tm_init.
int ZRX_Transport_Manager::tm_init(int udp_secs, int tcp_secs, int turn_secs, ZRX_Connection_Info& local) {
  if (state_ != NOT_INITIALISED) {
    logger().error("tm_init() - can't initialize Transport Manager(state=%d)", state_.load());
    return -1006;
  }
  udp_secs_ = udp_secs > 0 ? udp_secs : 3;
  tcp_secs_ = tcp_secs > 0 ? tcp_secs : 2;
  turn_secs_ = turn_secs > 0 ? turn_secs : 10;
  if (link_) link_->setTransportListener(this);
  {
    std::lock_guard<std::mutex> g(workers_lock_);
    workers_ = 0;
  }
  state_ = INITIALISED;
  logger().info("TM init success");
  return tm_start(local);
}

// Accepts the states INITIALISED and STOPPED, so a stopped manager can be started again without a
// new tm_init. On success the caller's record receives the service port; on failure the state goes
// back to INITIALISED.
int ZRX_Transport_Manager::tm_start(ZRX_Connection_Info& local) {
  const int32_t s = state_;
  if (s == STARTING || s == STARTED) {
    logger().error("tm_start() - other thread called tm_start()");
    return -1006;
  }
  if (s == STOPPING || s == NOT_INITIALISED) {
    logger().error("tm_start() - state error (%d)", s);
    return -1006;
  }
  state_ = STARTING;
  {
    // The record must be in place before the acceptor opens, because the service port is read back
    // from local_ afterwards.
    std::lock_guard<std::recursive_mutex> g(local_lock_);
    local_ = local;
  }
  const int rc = tcp_acceptor_init();
  if (rc != 0) {
    logger().error("tm_start() - failed to initialize tcp acceptor. res = %d", rc);
    std::lock_guard<std::recursive_mutex> g(local_lock_);
    local_.service_port = 0;
    state_ = INITIALISED;
    // The offset tells acceptor failures apart from the state error -1006: an acceptor result of
    // -1 is returned as -1001.
    return rc - 1000;
  }
  {
    std::lock_guard<std::recursive_mutex> g(local_lock_);
    local.service_port = local_.service_port;
  }
  state_ = STARTED;
  logger().info("tm_start() - %s", "Started");
  return 0;
}

// Returns 0 when there is nothing to stop as well. The order matters: the state changes first, so
// that waiting attempts and handshakes see it, then the waits are broken, and only then are the
// held connections released.
int ZRX_Transport_Manager::tm_stop() {
  int32_t s = state_;
  if (s == INITIALISED || s == STOPPING || s == STOPPED || s == NOT_INITIALISED) {
    logger().info("tm_stop() - not started state(state=%d)", s);
    return 0;
  }
  // A start in progress ends within its acceptor's opening; wait for it on the state.
  while (state_ == STARTING) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // handshake_tracked and await_back_connection test for STARTED, so this has to come before the
  // wake-up and the shutdowns below. Otherwise an attempt could wake, still see STARTED and go
  // back to waiting.
  state_ = STOPPING;
  set_.wake_waiters();  // attempts waiting for a back connection give up now
  tcp_acceptor_terminate();
  {
    // A peer that never answers its handshake must not hold the stop: end those waits now.
    std::lock_guard<std::mutex> g(handshaking_lock_);
    // Only shut down, not closed: the thread in the handshake still uses the connection and closes
    // it itself. Holding the lock keeps the pointers valid, since handshake_tracked takes each one
    // out under the same lock before its owner can destroy it.
    for (ZRX_Connection* c : handshaking_)
      if (ZRX_Socket* sock = c->get_socket()) ::shutdown(sock->handle(), SHUT_RDWR);
  }
  std::vector<ZRX_Conn_Info> held;
  // Works from a copied list, because release_connection removes entries from the set while the
  // loop runs.
  set_.list(&held);
  for (const auto& c : held) release_connection(c.conn_id, 0);
  state_ = STOPPED;
  logger().info("tm_stop() - Stopped");
  return 0;
}

// Stops the manager if it is running, waits for the workers and returns to NOT_INITIALISED, from
// where tm_init can be called again. Calling it in that state already is allowed and changes no
// state.
int ZRX_Transport_Manager::terminate() {
  if (link_) link_->setTransportListener(nullptr);
  const int32_t s = state_;
  if (s == INITIALISED || s == STOPPING || s == STOPPED || s == NOT_INITIALISED)
    logger().info("tm_stop() - not started state(state=%d)", s);
  else
    tm_stop();
  {
    std::unique_lock<std::mutex> g(workers_lock_);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(terminate_bound_ms_);
    while (workers_ != 0) {
      logger().info("ZRX_Transport_Manager::terminate() wait accept/back_connect thread stopping.(cnt=%d)", workers_);
      // Waits in slices of at most one second, so that the log shows progress. With a bound of
      // 2500 ms the slices end at about 1000, 2000 and 2500 ms, and the deadline then ends the
      // loop even if workers are still counted.
      const auto next = std::min(deadline, std::chrono::steady_clock::now() + std::chrono::seconds(1));
      workers_changed_.wait_until(g, next, [&] { return workers_ == 0; });
      if (std::chrono::steady_clock::now() >= deadline) break;
    }
  }
  // Read again because tm_stop has changed it meanwhile: a manager that came in as STARTED is
  // STOPPED here.
  const int32_t now = state_;
  if (now == STOPPED || now == INITIALISED) {
    // Connections a late worker inserted after the stop are released as well.
    std::vector<ZRX_Conn_Info> held;
    set_.list(&held);
    for (const auto& c : held) release_connection(c.conn_id, 0);
    state_ = NOT_INITIALISED;
    logger().info("tm_terminate() - Terminated");
  } else if (now != NOT_INITIALISED) {
    logger().info("tm_terminate() - not stopped or initialized state(state=%d)", now);
  }
  return 0;
}

// Hands out a copy, so that callers can go through slow network steps without holding local_lock_.
// Later changes to local_ don't show in that copy.
void ZRX_Transport_Manager::getLocalInfo(ZRX_Connection_Info& out) const {
  std::lock_guard<std::recursive_mutex> g(local_lock_);
  out = local_;
}

void ZRX_Transport_Manager::setLocalInfo(const ZRX_Connection_Info& record) {
  std::lock_guard<std::recursive_mutex> g(local_lock_);
  local_ = record;
  // Worked out again from the new record, whose own reachable value is overwritten.
  local_.reachable = zrx_reachable(local_);
}

void ZRX_Transport_Manager::setLocalPeerInfo(const ZRX_Peer_Info& peer) {
  std::lock_guard<std::recursive_mutex> g(local_lock_);
  // Assigns only the ZRX_Peer_Info part; what ZRX_Connection_Info adds to it keeps its value. The
  // reachable flag depends on the record and is therefore worked out anew.
  static_cast<ZRX_Peer_Info&>(local_) = peer;
  local_.reachable = zrx_reachable(local_);
}

std::u16string ZRX_Transport_Manager::localPeerId() const {
  std::lock_guard<std::recursive_mutex> g(local_lock_);
  return local_.peer_id;
}

// Decides which ways may be tried to this remote and limits them by the caller's mask. The lock
// covers the whole span from copying local_ to writing it back, so a setLocalInfo from another
// thread can't be lost in between.
uint32_t ZRX_Transport_Manager::bestway(ZRX_Connection_Info& remote, uint32_t mask) {
  std::lock_guard<std::recursive_mutex> g(local_lock_);
  // Assigned, not copy-constructed: the copy constructor leaves out the app id, which the
  // release report still names as ours.
  ZRX_Connection_Info l;
  l = local_;
  const uint32_t flags = zrx_bestway_flags(l, remote);
  // Keeps whatever the decision changed in the local copy.
  local_ = l;
  return zrx_bestway_apply(flags, mask);
}

namespace {

// Fills only the peer part of a fresh record and stamps it with the current time; the remaining
// fields keep their defaults.
ZRX_Connection_Info record_of(const ZRX_Peer_Info& peer) {
  ZRX_Connection_Info r;
  static_cast<ZRX_Peer_Info&>(r) = peer;
  r.created = now_tv();
  return r;
}

}  // namespace

// Lets bestway choose among the ways in mask 7. Returns the positive connection id or a failure
// code, and writes the two outputs only on success; either pointer may be null.
int ZRX_Transport_Manager::connect(const ZRX_Peer_Info& peer, int32_t* out_id, int32_t* out_type,
                                   const std::u16string& app_id, const std::u16string& target_app_id) {
  ZRX_Connection_Info r = record_of(peer);
  const int id = acquire_connection(r, app_id, target_app_id, 7, false);
  if (id > 0) {
    if (out_id) *out_id = id;
    if (out_type) *out_type = set_.get_type(id);
  }
  return id;
}

int ZRX_Transport_Manager::connect_udp(const ZRX_Peer_Info& peer, int32_t* out_id, int32_t* out_type,
                                       const std::u16string& app_id, const std::u16string& target_app_id) {
  // connect_ex treats the mask as final, so these ways are tried whatever bestway decides.
  return connect_ex(peer, out_id, out_type, app_id, target_app_id, 12);
}

int ZRX_Transport_Manager::connect_ex(const ZRX_Peer_Info& peer, int32_t* out_id, int32_t* out_type,
                                      const std::u16string& app_id, const std::u16string& target_app_id,
                                      uint16_t mask) {
  ZRX_Connection_Info r = record_of(peer);
  const int id = acquire_connection(r, app_id, target_app_id, mask, true);
  if (id > 0) {
    if (out_id) *out_id = id;
    if (out_type) *out_type = set_.get_type(id);
  }
  return id;
}

// Runs the handshake while the connection is listed in handshaking_, where tm_stop can find it and
// break the wait. Returns 0 on success, -6 when the manager isn't started, or the handshake's own
// code. The caller keeps ownership throughout.
int ZRX_Transport_Manager::handshake_tracked(ZRX_Connection* conn, uint32_t* initiator, const std::u16string& app_id,
                                             const std::u16string& target_app_id, const std::u16string& group_id) {
  ZRX_Connection_Info local;
  getLocalInfo(local);
  {
    std::lock_guard<std::mutex> g(handshaking_lock_);
    handshaking_.insert(conn);
  }
  // A stop that began before the connection was listed would not have shut it down.
  int rc = state_ == STARTED ? ZRX_Connection::handshake(conn, local, initiator, app_id, target_app_id, group_id) : -6;
  {
    std::lock_guard<std::mutex> g(handshaking_lock_);
    handshaking_.erase(conn);
  }
  // A handshake may succeed just as a stop begins. Reporting it as failed makes the caller close
  // the connection instead of adding it to a set that the stop is emptying.
  if (rc == 0 && state_ != STARTED) rc = -6;
  return rc;
}

// Opens a UDP socket through the STUN server and gives its mapped address, plus the bound one if
// local_addr isn't null. On 0 the caller owns the socket and must close it or pass it on. The
// settings are copied first, so the exchange runs without local_lock_.
int ZRX_Transport_Manager::open_stun_socket(int* sock, ZRX_StunAddress4* mapped, ZRX_StunAddress4* local_addr) {
  ZRX_StunAddress4 server;
  std::u16string local_ip;
  {
    std::lock_guard<std::recursive_mutex> g(local_lock_);
    server = stun_server_;
    local_ip = local_.local_ip;
  }
  *sock = -1;
  if (ZRX_StunProxy::instance().stun_open(local_ip, server, sock, mapped) != 0 || *sock < 0) return -301;
  if (local_addr) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ::getsockname(*sock, reinterpret_cast<sockaddr*>(&a), &len);
    // Both fields are kept in host byte order, hence the conversion from what getsockname
    // delivers.
    local_addr->addr = ntohl(a.sin_addr.s_addr);
    local_addr->port = ntohs(a.sin_port);
    // A socket on every address has no address of its own to give: the record's is the one.
    sockaddr_in named{};
    if (local_addr->addr == 0 && parse_ip(local_ip, 0, &named)) local_addr->addr = ntohl(named.sin_addr.s_addr);
  }
  return 0;
}

// Leaves its result in the attempt: conn when the socket opened, code when it failed. Without a
// usable address neither changes, so an earlier failure code survives.
void ZRX_Transport_Manager::try_tcp(Attempt& a) {
  ZRX_Connection_Info local;
  getLocalInfo(local);
  const ZRX_Tcp_Address addr = zrx_select_address(a.remote, local);
  if (!addr.usable()) {
    logger().info("ZRX_Transport_Manager::acquire_connection() - NO TCP Address try to connect (%s)",
                  t(a.remote.peer_id).c_str());
    return;
  }
  auto conn = std::make_unique<ZRX_Connection_TCP>();
  logger().info("ZRX_Transport_Manager::acquire_connection() - try TCP, peer_id( %s ), addr( %s:%d )",
                t(a.remote.peer_id).c_str(), t(addr.ip).c_str(), addr.port);
  const int rc = conn->open(tcp_secs_, addr.ip, addr.port);
  if (rc < 0) {
    logger().info("ZRX_Transport_Manager::acquire_connection() - TCP connection open failed, error_code = ( %d )", rc);
    a.code = rc;
    return;
  }
  a.conn = std::move(conn);
}

void ZRX_Transport_Manager::try_back_tcp(Attempt& a) {
  ZRX_Connection_Info local;
  getLocalInfo(local);
  // Arguments are the reverse of those in try_tcp: here the peer dials, so the address chosen is
  // ours as the peer can reach it.
  const ZRX_Tcp_Address addr = zrx_select_address(local, a.remote);
  if (!addr.usable()) {
    logger().info("ZRX_Transport_Manager::acquire_connection() - NO BACK-TCP Address try to connect (%s)",
                  t(a.remote.peer_id).c_str());
    return;
  }
  logger().info("ZRX_Transport_Manager::acquire_connection() - send BACK_TCP request msg, peer_id( %s )",
                t(a.remote.peer_id).c_str());
  ZRX_Message_KVR_PROXY_BTCP_Req req;
  req.peer_id = local.peer_id;
  req.group_id = a.remote.group_id;
  req.appid = a.app_id;
  req.listen_ip = addr.ip;
  req.listen_port = addr.port;
  req.target_peer_id = a.remote.peer_id;
  req.initiator = a.initiator;
  req.target_appid = a.target_app_id;
  ZRX_Transport_Link::Response out;
  const int rc = link_ ? link_->tcpBackConnect(req, out) : -1;
  if (rc < 0) {
    logger().error("acquire_connection() - failed to request TCP Back Connect");
    a.code = rc;
    return;
  }
  // Acceptance of the request is not a connection yet, so a.conn stays empty.
  // back_connection_check later looks for the result in the set.
  a.back_outstanding = true;
}

// Asks the peer, through the link, to take part in a UDP connection and tells it the address to
// send to. On 0 the peer's own address is in target, ip and port; ip and port stay untouched on
// failure.
int ZRX_Transport_Manager::udp_request(Attempt& a, const std::u16string& mode, const ZRX_StunAddress4& advertised,
                                       const char* what, sockaddr_in* target, std::u16string* ip, uint16_t* port) {
  ZRX_Connection_Info local;
  getLocalInfo(local);
  ZRX_Message_KVR_PROXY_UDP_Req req;
  req.peer_id = local.peer_id;
  req.group_id = a.remote.group_id;
  req.appid = a.app_id;
  req.target_peer_id = a.remote.peer_id;
  req.udp_mode = mode;
  req.mapped_ip = dotted(advertised.addr);
  req.mapped_port = advertised.port;
  req.flag = 1;
  req.initiator = a.initiator;
  req.target_appid = a.target_app_id;
  ZRX_Transport_Link::Response out;
  const int rc = link_ ? link_->udpConnectRequest(req, out) : -1;
  if (rc < 0) {
    logger().error("acquire_connection() - failed to request %s Connect", what);
    return rc;
  }
  auto* res = dynamic_cast<ZRX_Message_KVR_PROXY_UDP_Res*>(out.get());
  if (!res || res->result_code() != 0) {
    const int remote = res ? res->result_code() : -1;
    logger().error("acquire_connection() - %s Connect Request Failed Remote response = %d", what, remote);
    // The offset separates the peer's refusal from a link error. An answer that is missing or of
    // another type counts as -1 and gives -101, which acquire_connection turns into -2101.
    return remote - 100;
  }
  if (!parse_ip(res->mapped_ip, res->mapped_port, target)) return -11;
  *ip = res->mapped_ip;
  *port = res->mapped_port;
  return 0;
}

// Uses one socket for the STUN exchange, the request and the connection. The mapped address sent
// to the peer belongs to that socket, so opening a new one for the connection would make the
// address wrong.
void ZRX_Transport_Manager::try_udp(Attempt& a) {
  int sock = -1;
  ZRX_StunAddress4 mapped;
  if (open_stun_socket(&sock, &mapped, nullptr) != 0) {
    a.code = -301;
    return;
  }
  sockaddr_in target{};
  std::u16string ip;
  uint16_t port = 0;
  int rc = udp_request(a, u"", mapped, "UDP", &target, &ip, &port);
  if (rc == 0) {
    a.remote.mapped_ip = ip;
    a.remote.mapped_port = port;
    logger().info("ZRX_Transport_Manager::acquire_connection() - try UDP, peer_id( %s ), addr( %s:%d )",
                  t(a.remote.peer_id).c_str(), t(ip).c_str(), port);
    // The connection takes the socket over, opened or not.
    auto conn = std::make_unique<ZRX_Connection_UDP>();
    rc = conn->open(sock, target, udp_secs_, false);
    // open has taken the socket even if it failed; clearing the variable prevents a second close
    // below, which could hit a descriptor reused by another thread.
    sock = -1;
    if (rc >= 0) {
      a.conn = std::move(conn);
      return;
    }
  }
  if (rc < 0) logger().info("acquire_connection() - res(%d), stun_close()", rc);
  if (sock >= 0) ::close(sock);
  a.code = rc;
}

// Tries up to three modes, each with a new socket and its own request, and stops at the first that
// opens. If either nat_type is below 4 it returns without touching the failure code; otherwise the
// code of the last mode tried remains.
void ZRX_Transport_Manager::try_plain_udp(Attempt& a) {
  ZRX_Connection_Info local;
  getLocalInfo(local);
  const uint8_t ln = local.nat_type, rn = a.remote.nat_type;
  if (ln < 4 || rn < 4) return;
  struct Mode {
    const char16_t* letter;
    char open_mode;
    bool skip;
  };
  // The skip flags depend on both nat types. With 5 and 7 the modes l and m are tried and s is
  // skipped; with an 8 on either side only m is left.
  const Mode modes[] = {{u"l", '2', ln == 8 || rn == 8}, {u"m", '2', false}, {u"s", '4', ln > 6 || rn > 6}};
  for (const Mode& m : modes) {
    if (m.skip) continue;
    int sock = -1;
    ZRX_StunAddress4 mapped, bound;
    if (open_stun_socket(&sock, &mapped, &bound) != 0) {
      a.code = -301;
      continue;
    }
    logger().info("acquire_connection() - udpLocal_ip(%s), udpLocal_port(%d)", t(dotted(bound.addr)).c_str(),
                  bound.port);
    logger().info("acquire_connection() - mapped_ip(%s), mapped_port(%d)", t(dotted(mapped.addr)).c_str(), mapped.port);
    // Mode l advertises the address the socket is bound to, the other modes the one STUN reported.
    // Mode l also gets a fixed limit of 3 seconds when the connection is opened.
    const ZRX_StunAddress4& advertised = m.letter[0] == u'l' ? bound : mapped;
    sockaddr_in target{};
    std::u16string ip;
    uint16_t port = 0;
    int rc = udp_request(a, m.letter, advertised, "PLAIN_UDP", &target, &ip, &port);
    if (rc == 0) {
      logger().info("ZRX_Transport_Manager::acquire_connection() - try PLAIN_UDP, peer_id( %s ), addr( %s:%d )",
                    t(a.remote.peer_id).c_str(), t(ip).c_str(), port);
      auto conn = std::make_unique<ZRX_Connection_UDP_ex>();
      rc = conn->open(sock, target, m.letter[0] == u'l' ? 3 : kPlainUdpSecs, m.open_mode);
      sock = -1;
      if (rc >= 0) {
        a.conn = std::move(conn);
        return;
      }
    }
    if (sock >= 0) ::close(sock);
    a.code = rc;
  }
}

// Connects through a TURN server. A server already named in the record is used directly; otherwise
// the link is asked for one. Since the record's server fields are cleared after each open, a
// second call within the same attempt asks for a new server and token.
void ZRX_Transport_Manager::try_turn(Attempt& a) {
  ZRX_Connection_Info local;
  getLocalInfo(local);
  if (a.remote.turn_server_addr.empty() || a.remote.turn_server_port == 0) {
    logger().info("ZRX_Transport_Manager::acquire_connection() - send TURN request msg, peer_id( %s )",
                  t(a.remote.peer_id).c_str());
    ZRX_Message_KVR_PROXY_TURN_Req req;
    req.peer_id = local.peer_id;
    req.group_id = a.remote.group_id;
    req.appid = a.app_id;
    req.target_peer_id = a.remote.peer_id;
    req.initiator = a.initiator;
    req.target_appid = a.target_app_id;
    ZRX_Transport_Link::Response out;
    const int rc = link_ ? link_->turnConnect(req, out) : -1;
    if (rc < 0) {
      logger().error("acquire_connection() - PRPROXY turn_connect error (=%d)", rc);
      a.code = rc;
      return;
    }
    auto* res = dynamic_cast<ZRX_Message_KVR_PROXY_TURN_Res*>(out.get());
    if (!res || res->result_code() != 0) {
      const int remote = res ? res->result_code() : -1;
      logger().error("acquire_connection() - PRPROXY turn_connect error msg(%d)", remote);
      a.code = remote - 100;
      return;
    }
    a.remote.turn_server_addr = res->turn_server_addr;
    a.remote.turn_server_port = res->turn_server_port;
    a.remote.turn_token = res->turn_token;
  }
  logger().info("ZRX_Transport_Manager::acquire_connection() - try TURN, peer_id( %s ), turn_server_addr( %s:%d )",
                t(a.remote.peer_id).c_str(), t(a.remote.turn_server_addr).c_str(), a.remote.turn_server_port);
  ZRX_Turn_Args args;
  args.local_group_id = local.group_id;
  args.local_peer_id = local.peer_id;
  args.remote_group_id = a.remote.group_id;
  args.remote_peer_id = a.remote.peer_id;
  args.token = a.remote.turn_token;
  args.relay_address = a.remote.turn_server_addr;
  args.local_address = local.local_ip;
  args.local_port = 0;
  args.timeout_secs = turn_secs_;
  auto conn = std::make_unique<ZRX_Connection_TURN>();
  const int rc = conn->open(a.remote.turn_server_port, args);
  // The token was for this one bind.
  a.remote.turn_server_addr.clear();
  a.remote.turn_server_port = 0;
  a.remote.turn_token.clear();
  if (rc < 0) {
    a.code = rc;
    return;
  }
  a.conn = std::move(conn);
}

// Looks for a back connection matching this attempt. Returns true only when it is adopted as the
// result. If another way has opened, or the back connection is too old, it is released and the
// attempt stops expecting one.
bool ZRX_Transport_Manager::back_connection_check(Attempt& a) {
  if (!a.back_outstanding) return false;
  ZRX_Connection_Info found;
  if (set_.find_by_peer(a.remote.peer_id, a.initiator, &found, 0) != 0) return false;
  pending_.remove(a.remote.peer_id, a.initiator);
  const int32_t id = static_cast<int32_t>(found.connection_id);
  if (a.conn) {
    release_connection(id, 0);
    a.back_outstanding = false;
    return false;
  }
  // The limit is exclusive: an age of 9999 ms is adopted, 10000 ms is released. The final look in
  // acquire_connection draws the line at the same point.
  if (age_ms(found.created) < kBackConnectionAgeMs) {
    a.adopted = id;
    return true;
  }
  release_connection(id, 0);
  a.back_outstanding = false;
  return false;
}

// The presence server answers a back-connect request before the peer has dialled, so the
// checks after each way usually come too early. When no other way opened, the attempt waits
// for the back connection within the TCP time limit instead of failing while it is on its way.
// Each insert into the set wakes the wait, and so does a stop.
bool ZRX_Transport_Manager::await_back_connection(Attempt& a) {
  if (a.conn || !a.back_outstanding) return false;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(tcp_secs_);
  const auto stopping = [this] { return state_ != STARTED; };
  while (a.back_outstanding && !stopping()) {
    // The counter is read before the set is searched. An insert that falls between the search and
    // the wait then differs from the value seen, so it isn't slept through.
    const uint64_t seen = set_.inserts();
    if (back_connection_check(a)) return true;
    if (!a.back_outstanding || !set_.await_insert(seen, until, stopping)) break;
  }
  return false;
}

// Takes the opened connection through its handshake and into the set. Returns the positive id; on
// failure the connection is closed and destroyed and a.conn is empty again, so another way can be
// tried.
int ZRX_Transport_Manager::finish_connection(Attempt& a) {
  ZRX_Connection* conn = a.conn.get();
  conn->set_record(a.remote);
  uint32_t initiator = 0;
  const int rc = handshake_tracked(conn, &initiator, a.app_id, a.target_app_id, a.remote.group_id);
  // Marks handshake failures only. A failed insert leaves it false, so acquire_connection doesn't
  // make its last TURN try for that case. Each call sets it anew.
  a.handshake_failed = rc != 0;
  if (rc != 0) {
    a.conn->close(0);
    a.conn.reset();
    // The offset marks the handshake stage: a stop during the handshake, -6, is returned as -6006.
    return rc - 6000;
  }
  ZRX_Connection_Info rec = a.remote;
  const int32_t id = set_.insert(conn, &rec);
  if (id <= 0) {
    a.conn->close(0);
    a.conn.reset();
    return id;
  }
  a.conn.release();  // the set owns it now
  logger().info("acquire_connection() - Connection id #%d(TYPE:%d) is acquired.. remote(%s)", id, conn->type(),
                t(a.remote.peer_id).c_str());
  return id;
}

// Makes one complete attempt. Returns a positive connection id, or -6 when not started, -2001
// without an initiator, -2011 without an allowed way, a way's code less 2000, or a handshake code
// less 6000. With mask_is_final the given mask replaces the decision of bestway.
int ZRX_Transport_Manager::acquire_connection(ZRX_Connection_Info& remote, const std::u16string& app_id,
                                              const std::u16string& target_app_id, uint32_t mask, bool mask_is_final) {
  if (state_ != STARTED) return -6;
  // The values are matched to the fields of Attempt by position, so a field added or moved there
  // needs the same change here.
  Attempt a{remote, app_id, target_app_id, 0, 0, 0, nullptr, 0, false, 0, false};
  a.started_ms = steady_ms();
  // The value is registered in pending_ for this peer, so each later way out of the method has to
  // remove it.
  a.initiator = pending_.generate(remote.peer_id);
  if (a.initiator == 0) {
    logger().error("peer initiator generate failed");
    return -1 - 2000;
  }
  remote.initiator = a.initiator;
  a.mask = bestway(remote, mask);
  // A forced mask skips the decision, but the address rules still need both records' keys.
  if (mask_is_final) a.mask = mask;
  ZRX_Connection_Info local;
  getLocalInfo(local);
  logger().info("ZRX_Transport_Manager::acquire_connection() - bestway decision (%d)", a.mask);
  logger().info("ZRX_Transport_Manager::acquire_connection() - nt local(%d), remote(%d)", local.nat_type,
                remote.nat_type);
  int result = 0;
  if (a.mask == 0) {
    logger().info("acquire_connection() - NO way");
    pending_.remove(remote.peer_id, a.initiator);
    return -2011;
  }
  // Each way in turn until one opens; a back connection that arrived meanwhile may end it.
  const auto ways = [&]() -> bool {
    if (a.mask & ZRX_CONN_TCP) {
      try_tcp(a);
      if (!a.conn) {
        try_back_tcp(a);
        if (back_connection_check(a)) return true;
      }
    }
    if (!a.conn && (a.mask & ZRX_CONN_RUDP)) {
      try_udp(a);
      if (back_connection_check(a)) return true;
    }
    if (!a.conn && (a.mask & ZRX_CONN_UDP)) {
      try_plain_udp(a);
      if (back_connection_check(a)) return true;
    }
    if (!a.conn && (a.mask & ZRX_CONN_TURN)) {
      try_turn(a);
      if (back_connection_check(a)) return true;
    }
    return false;
  };
  if (ways() || await_back_connection(a)) {
    result = a.adopted;
  } else {
    if (!a.conn) {
      // Carries the last failure recorded: a STUN failure, -301, becomes -2301. If no way recorded
      // one, for example because no address was usable, the result is -2000.
      result = a.code - 2000;
    } else {
      result = finish_connection(a);
      if (a.handshake_failed) {
        logger().error("acquire_connection() - handshake failed. res(%d)", result);
        logger().info("acquire_connection() - result_hs(%d), decision_way(%d)", result, a.mask);
        if (a.mask & ZRX_CONN_TURN) {
          logger().info("acquire_connection() - last try connect(TURN)");
          // TURN is tried here even if the failed connection was itself a TURN one. try_turn
          // cleared the server fields after that use, so it requests a new server.
          try_turn(a);
          result = a.conn ? finish_connection(a) : a.code - 2000;
        } else {
          logger().info("acquire_connection() - failed");
        }
      }
    }
    // The final look for a back connection that arrived meanwhile; the attempt is withdrawn
    // first, so none can land after this look.
    pending_.remove(remote.peer_id, a.initiator);
    ZRX_Connection_Info found;
    // The attempt's own connection is in the set for the same peer, so its id is passed along to
    // find a different one.
    if (a.back_outstanding && set_.find_by_peer(remote.peer_id, a.initiator, &found, result > 0 ? result : 0) == 0) {
      const int32_t id = static_cast<int32_t>(found.connection_id);
      // Picks between the two results. A back connection that is too old is dropped, and a fresh
      // one rescues an attempt that failed. If both exist, our own is kept when it is TCP;
      // otherwise the back connection replaces it.
      if (age_ms(found.created) >= kBackConnectionAgeMs) {
        release_connection(id, 0);
      } else if (result <= 0) {
        result = id;
      } else if (set_.get_type(result) == ZRX_CONN_TCP) {
        release_connection(id, 0);
      } else {
        release_connection(result, 0);
        result = id;
      }
    }
  }
  pending_.remove(remote.peer_id, a.initiator);
  if (result > 0) {
    if (ZRX_Connection* c = set_.acquire(result)) {
      // Must be set for the release report: release_connection sends one only when bestway isn't
      // 0. A mask of 0 has already returned above, so the value here is nonzero.
      c->bestway = a.mask;
      // Covers the whole attempt, including ways that failed and the wait for a back connection,
      // not just the way that opened.
      c->setup_time = saturate_u32(static_cast<uint64_t>(std::max<int64_t>(0, steady_ms() - a.started_ms)));
      c->established = now_tv();
      set_.release(result);
    }
  }
  return result;
}

// Closes a connection, reports its use through the link and destroys it. Returns -1 for an id that
// isn't positive or can't be acquired from the set. The hold taken by acquire keeps the connection
// usable for the report after close.
int ZRX_Transport_Manager::release_connection(int32_t id, int arg) {
  if (id <= 0) return -1;
  ZRX_Connection* conn = set_.acquire(id);
  if (!conn) return -1;
  logger().info("release_connection() - Connection id #%d release begin", id);
  conn->close(arg);
  logger().info("release_connection() - Connection id #%d release end", id);
  if (conn->bestway != 0 && link_) {
    ZRX_Connection_Info local, rec;
    getLocalInfo(local);
    conn->get_record(&rec);
    ZRX_Message_KVR_PROXY_Info_Connection_Nty report;
    report.source_peer_id = local.peer_id;
    report.target_peer_id = rec.peer_id;
    report.source_appid = local.appid;
    report.target_appid = conn->remote_app_id();
    report.conn_type = static_cast<uint8_t>(conn->type());
    report.bestway = conn->bestway;
    report.setup_ms = conn->setup_time;
    // Clamped at 0 in case the clock gives a negative age. Whole seconds are reported, so 1500 ms
    // counts as 1.
    const int64_t lived_ms = std::max<int64_t>(0, age_ms(conn->established));
    const uint64_t seconds = static_cast<uint64_t>(lived_ms / 1000);
    report.duration_seconds = saturate_u32(seconds);
    // The message carries 64 bits: the whole sum, never a wrapped 32-bit one.
    const uint64_t sent = conn->bytes_sent(), received = conn->bytes_received();
    // Tests for overflow by subtraction before adding, since the sum itself would wrap; the total
    // then stays at the 64-bit maximum.
    report.bytes =
        sent > std::numeric_limits<uint64_t>::max() - received ? std::numeric_limits<uint64_t>::max() : sent + received;
    // A life under one second would divide by 0 and is reported as rate 0. 3000 bytes over 2
    // seconds give 1500.
    report.bytes_per_second = seconds >= 1 ? saturate_u32(report.bytes / seconds) : 0;
    report.reserved = 0;
    report.group_id = rec.group_id;
    link_->logConnInfo(report);
  }
  // The hold from acquire is given back before the removal. The set then hands ownership to gone,
  // which destroys the connection when the method returns.
  set_.release(id);
  std::unique_ptr<ZRX_Connection> gone = set_.remove(id);
  return 0;
}
