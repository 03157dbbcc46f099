/*
 * Runs the client's link to a proxy service on the local machine. Starting connects, shakes hands
 * and logs in, reading those answers directly, and then launches the receive thread; stopping
 * undoes this. The request methods check the log-in state and pass a message to the base class,
 * either waiting for an answer or just sending. Starting, stopping and connecting hold main_lock_,
 * closing the socket holds send_lock_, and the own record has own_lock_. Incoming notifications
 * and a lost link go to two listeners.
 */
#include "zrx/ProxyClient.h"

#include <ctime>

#include "zrx/Log.h"
#include "zrx/Text.h"
#include "LinkLog.h"

using zrx_link::logger;

namespace {

// A failed read of the handshake or log-in answer, as start reports it.
int map_read_failure(int rc) {
  // For example, -13 becomes -103 and an unlisted -7 becomes -104. A 0 would also give -104, so
  // the caller has to rule out success first.
  if (rc == -4) return -105;
  if (rc == -12 || rc == -13) return -103;
  return -104;
}

}  // namespace

// The default clock counts whole seconds; the other constructor accepts any clock in its place.
ZRX_PR_Proxy_S::ZRX_PR_Proxy_S() : ZRX_PR_Proxy_S([] { return static_cast<int64_t>(::time(nullptr)); }) {}

ZRX_PR_Proxy_S::ZRX_PR_Proxy_S(Clock clock)
    : ZRX_Request_Link(std::move(clock), STATUS_IDLE, STATUS_CONNECTED, STATUS_LOGGED_IN, 83) {}

// Ends the receive thread while the members it uses still exist; on an idle link stop just logs
// and returns.
ZRX_PR_Proxy_S::~ZRX_PR_Proxy_S() { stop(); }

ZRX_PR_Proxy_S& ZRX_PR_Proxy_S::instance() {
  // C++ runs this initialisation once, even when several threads make the first call together.
  static ZRX_PR_Proxy_S& link = *new ZRX_PR_Proxy_S;  // never destroyed: its threads may outlive exit's handlers
  return link;
}

// The request builders read the record through this copy: the core rewrites it from other
// threads (a group list showing it, a network change).
ZRX_Peer_Info ZRX_PR_Proxy_S::getOwnPeerInfo() const {
  // The caller gets a consistent snapshot and holds no lock afterwards, so it can wait for an
  // answer without blocking those who change the record.
  std::lock_guard<std::mutex> g(own_lock_);
  return own_;
}

void ZRX_PR_Proxy_S::setOwnPeerInfo(const ZRX_Peer_Info& record) {
  std::lock_guard<std::mutex> g(own_lock_);
  own_ = record;
}

// The link keeps the bare pointer and calls through it when messages arrive, so the listener must
// stay alive until stop has returned. Stopping clears both listeners; they have to be set again
// before a restart.
void ZRX_PR_Proxy_S::setCoreListener(ZRX_Proxy_Listener* listener) {
  std::lock_guard<std::recursive_mutex> g(main_lock_);
  core_ = listener;
}

void ZRX_PR_Proxy_S::setTransportListener(ZRX_Proxy_Listener* listener) {
  std::lock_guard<std::recursive_mutex> g(main_lock_);
  transport_ = listener;
}

void ZRX_PR_Proxy_S::closeSocket() {
  std::lock_guard<std::mutex> g(send_lock_);
  // With a reader on another thread the socket is shut down but not closed: closing would free a
  // descriptor still in use, and the system could give its number to something else.
  if (readerElsewhere()) {
    shutdownSocket();
  } else if (socketOpen()) {
    socket_.close_writer(0);
  }
}

// Returns 0 once the link is up and a negative or service code otherwise. A link already above
// idle returns 0 at once and ignores the new arguments. main_lock_ must be recursive, because
// connect and startRecvThread take it again.
int ZRX_PR_Proxy_S::start(const ZRX_Stub_Config& config, const ZRX_Peer_Info& own, const std::u16string& version) {
  std::lock_guard<std::recursive_mutex> g(main_lock_);
  if (status() > STATUS_IDLE) return 0;
  setOwnPeerInfo(own);
  int last = -1;
  bool done = false;
  // An attempt covers both connect and handshake, so a service that answers but refuses the
  // handshake also moves the loop on to the next attempt's port. Log-in stays outside the loop and
  // is not repeated.
  for (int n = 0; n < 5 && !done; ++n) {
    last = connect(u"127.0.0.1", attemptPort(config.proxyport_app, n));
    if (last == 0) last = handshake(version, config.peer_id, config.group_id, config.appid);
    if (last == 0) {
      done = true;
    } else {
      closeSocket();
    }
  }
  // A handshake can fail with a positive service code. Turning that into -1 keeps this failure
  // negative: 7 becomes -1, while -104 passes unchanged.
  if (!done) return last < 0 ? last : -1;

  int rc = login(config, own, version);
  // This refusal gets a code of its own, -6; other log-in failures pass through unchanged.
  if (rc == -64) {
    logger().error("PXOXY : Fail to login (invalid peer_id or group_id) - Server_Res ( %d )", rc);
    return -6;
  }
  if (rc != 0) {
    logger().error("PXOXY::start() - Fail to login - Res ( %d )", rc);
    closeSocket();
    return rc;
  }
  // The thread starts after log-in because handshake and login read the socket themselves; two
  // readers would take each other's frames.
  if (!running_ && startRecvThread() != 0) return -5;
  logger().info("PXOXY : Complete to initialize.");
  return 0;
}

void ZRX_PR_Proxy_S::stop() {
  std::lock_guard<std::recursive_mutex> g(main_lock_);
  int32_t st = status();
  if (st <= STATUS_IDLE) {
    logger().debug("PR PROXY - Proxy Status is Not Initialized : Status( %d )", st);
    return;
  }
  // Clearing the listeners before the teardown keeps it from being reported as a lost link:
  // linkLost and deliverNotify do nothing when their listener is null.
  core_ = nullptr;
  transport_ = nullptr;
  // The receive thread goes first (within one read time-out): it is the socket's only reader.
  stopRecvThread();
  closeSocket();
  clearMsgMap();
  reset();
  // Back at idle, the link can be started again, and a second stop takes the early return above.
  setStatus(STATUS_IDLE);
}

// Blanks the own record along with the request state, but touches neither socket nor status; start
// stores a new record before it connects.
void ZRX_PR_Proxy_S::reset() {
  resetRequests(clock_());
  setOwnPeerInfo(ZRX_Peer_Info());
}

// Drops an earlier connection first. Every connect failure is reported as -100, and the status
// moves to connected only on success, which handshake requires.
int ZRX_PR_Proxy_S::connect(const std::u16string& host, uint16_t port) {
  std::lock_guard<std::recursive_mutex> g(main_lock_);
  closeSocket();
  if (socket_.connect(host, port, 1) != 0) return -100;
  socket_.set_so_debug();
  reader_ = ZRX_Archive_Msg();  // a half-read frame of an earlier link means nothing here
  setStatus(STATUS_CONNECTED);
  return 0;
}

// Reads until the response with the wanted id arrives, skipping other messages. The return value
// tells whether the reading worked; the service's verdict goes to code, which is written only when
// 0 is returned.
int ZRX_PR_Proxy_S::readAnswer(uint16_t wanted, int budget_ms, const char* op, int32_t& code) {
  Response answer;
  int rc = readUntil(
      budget_ms, [wanted](const ZRX_Message& m) { return m.msg_id() == wanted && m.kind() == ZRX_KIND_RES; },
      [&] { logger().debug("PROXY::%s() - skip non-%s res msg..", op, wanted == 1 ? "version" : "login"); }, answer);
  if (rc == EMPTY_FRAME) {
    logger().error("PROXY::%s() - %s success, but res_msg is null", op, op);
    return -104;
  }
  if (rc != 0) {
    logger().error("PROXY::%s() - fail to recv res msg, res( %d )", op, rc);
    return map_read_failure(rc);
  }
  // The filter above accepts nothing but a response with the wanted id, and this unchecked cast
  // relies on that.
  code = static_cast<ZRX_Res_Head<ZRX_CAT_KVR_PROXY>&>(*answer).result_code();
  return 0;
}

// The returned number mixes two sources: local failures such as -99 or -104, and the service's own
// result code. Only 0 means success.
int ZRX_PR_Proxy_S::handshake(const std::u16string& version, const std::u16string& peer_id,
                              const std::u16string& group_id, const std::u16string& appid) {
  int32_t st = status();
  if (st < STATUS_CONNECTED) {
    logger().error("PROXY::handshake() - Invalid proxy status : Status( %d )", st);
    return -99;
  }
  ZRX_Message_KVR_PROXY_Version_Req req;
  req.seq = nextSeq();
  req.peer_id = peer_id;
  req.group_id = group_id;
  req.appid = appid;
  req.version = version;
  // A result of 0 is a failure here too, not just a negative one.
  if (sendMessage(req) < 1) {
    logger().error("PROXY::handshake() - Fail to send req msg, MsgID( 0x%02x ), Seq( %d )", req.msg_id(),
                   static_cast<int>(req.seq));
    return -104;
  }
  int32_t code = 0;
  int rc = readAnswer(1, HANDSHAKE_MS, "handshake", code);
  if (rc != 0) return rc;
  if (code != 0) logger().error("PXOXY::handshake() - Fail to handshake - Res ( %d )", code);
  return code;
}

// Peer and group ids come from the record, while the application id, servers and credentials come
// from the configuration. As in handshake, a nonzero return is either a local failure or the
// service's code.
int ZRX_PR_Proxy_S::login(const ZRX_Stub_Config& config, const ZRX_Peer_Info& own, const std::u16string& version) {
  if (int rc = loginAllowed(own, STATUS_CONNECTED, -1); rc != 0) return rc;
  ZRX_Message_KVR_PROXY_Login_Req req;
  req.seq = nextSeq();
  req.peer_id = own.peer_id;
  req.group_id = own.group_id;
  req.appid = config.appid;
  req.peer = ZRX_Source_Peer_Info_V2::fromPeerInfo(own);
  req.presence_domain = config.presence_domain;
  req.presence_port = config.presence_port;
  req.stun_domain = config.stun_domain;
  req.stun_port = config.stun_port;
  req.auth_type = config.auth_type;
  req.token = config.token;
  req.token_secret = config.token_secret;
  req.email = config.email;
  req.guid = config.guid;
  req.version = version;
  if (sendOnly("login", req, req.seq) != 0) return -1;
  int32_t code = 0;
  // The answer is read on the calling thread, so the receive thread must not be running yet.
  int rc = readAnswer(3, WAIT_MS, "login", code);
  if (rc != 0) return rc;
  if (code != 0) logger().error("PXOXY::login() - Fail to login - Res ( %d )", code);
  return code;
}

namespace {

// A template, so that any request type with these four fields can use it. Callers choose the group
// and application ids, which need not be those of the own record.
template <class Req>
void fill_head(Req& req, uint32_t seq, const std::u16string& peer_id, const std::u16string& group_id,
               const std::u16string& appid) {
  req.seq = seq;
  req.peer_id = peer_id;
  req.group_id = group_id;
  req.appid = appid;
}

// The result code of an answer that the operation itself consumes.
int result_of(int rc, std::unique_ptr<ZRX_Message>& response) {
  // The order matters: a failed exchange is reported first, then a missing answer as -1, and only
  // then is the response looked into.
  if (rc != 0) return rc;
  if (!response) return -1;
  return static_cast<ZRX_Res_Head<ZRX_CAT_KVR_PROXY>&>(*response).result_code();
}

}  // namespace

// The return value covers the exchange; the service's verdict is in the answer left in out, which
// the caller must check separately.
int ZRX_PR_Proxy_S::getPeerInfo(const std::u16string& target_peer_id, const std::u16string& group_id,
                                const std::u16string& appid, Response& out) {
  if (!loggedIn("getPeerInfo", false)) return -1;
  ZRX_Message_KVR_PROXY_Get_Peer_Info_Req req;
  const ZRX_Peer_Info own = getOwnPeerInfo();
  fill_head(req, nextSeq(), own.peer_id, group_id, appid);
  req.target_peer_id = target_peer_id;
  return request("getPeerInfo", req, req.seq, out);
}

int ZRX_PR_Proxy_S::getGroupPeers(const std::u16string& group_id, Response& out) {
  if (!loggedIn("getGroupPeers", false)) return -1;
  ZRX_Message_KVR_PROXY_Get_Group_Peers_Req req;
  const ZRX_Peer_Info own = getOwnPeerInfo();
  // An empty group id stands for the client's own group; the application id is taken from the own
  // record in either case.
  fill_head(req, nextSeq(), own.peer_id, group_id.empty() ? own.group_id : group_id, own.appid);
  return request("getGroupPeers", req, req.seq, out);
}

int ZRX_PR_Proxy_S::getSubnetPeers(Response& out) {
  if (!loggedIn("getSubnetPeers", false)) return -1;
  ZRX_Message_KVR_PROXY_Get_Subnet_Peers_Req req;
  const ZRX_Peer_Info own = getOwnPeerInfo();
  fill_head(req, nextSeq(), own.peer_id, own.group_id, own.appid);
  return request("getSubnetPeers", req, req.seq, out);
}

int ZRX_PR_Proxy_S::tcpBackConnect(const std::u16string& peer_id, const std::u16string& group_id,
                                   const std::u16string& appid, const std::u16string& target_peer_id,
                                   const std::u16string& reserved, const std::u16string& target_appid,
                                   const std::u16string& listen_ip, uint16_t listen_port, uint32_t initiator,
                                   Response& out) {
  if (!loggedIn("tcpBackConnect", false)) return -1;
  // Ids must be exactly 36 characters; an address of 30 passes and one of 31 is refused. Checking
  // before nextSeq means that a refused call uses up no sequence number. The peer_id argument is
  // only measured: the head carries the id of the own record.
  if (peer_id.size() != 36 || target_peer_id.size() != 36 || listen_ip.size() > 30) {
    logger().debug(
        "PR PROXY::tcpBackConnect() - Parameter is Wrong( TCP Back Connect ) : PeerID Len( %d ), TargetPeerID Len( "
        "%d ), ListenIP Len( %d )",
        static_cast<int>(peer_id.size()), static_cast<int>(target_peer_id.size()), static_cast<int>(listen_ip.size()));
    return -1;
  }
  ZRX_Message_KVR_PROXY_BTCP_Req req;
  const ZRX_Peer_Info own = getOwnPeerInfo();
  fill_head(req, nextSeq(), own.peer_id, group_id, appid);
  req.target_peer_id = target_peer_id;
  req.reserved = reserved;
  req.target_appid = target_appid;
  req.listen_ip = listen_ip;
  req.listen_port = listen_port;
  req.initiator = initiator;
  return request("tcpBackConnect", req, req.seq, out);
}

int ZRX_PR_Proxy_S::turnConnect(const std::u16string& peer_id, const std::u16string& group_id,
                                const std::u16string& target_peer_id, const std::u16string& reserved,
                                uint32_t initiator, const std::u16string& appid, const std::u16string& target_appid,
                                Response& out) {
  if (!loggedIn("turnConnect", false)) return -1;
  // The same length rule as in tcpBackConnect, and here too the id that is sent comes from the own
  // record.
  if (peer_id.size() != 36 || target_peer_id.size() != 36) {
    logger().debug(
        "PR PROXY::turnConnect() - Parameter is Wrong( TURN Connect ) : PeerID Len( %d ), TargetPeerID Len( %d )",
        static_cast<int>(peer_id.size()), static_cast<int>(target_peer_id.size()));
    return -1;
  }
  ZRX_Message_KVR_PROXY_TURN_Req req;
  const ZRX_Peer_Info own = getOwnPeerInfo();
  fill_head(req, nextSeq(), own.peer_id, group_id, appid);
  req.target_peer_id = target_peer_id;
  req.reserved = reserved;
  req.field8 = 0;
  req.initiator = initiator;
  req.flag = 1;
  req.target_appid = target_appid;
  return request("turnConnect", req, req.seq, out);
}

int ZRX_PR_Proxy_S::udpConnectRequest(const ZRX_Message_KVR_PROXY_UDP_Req& request_in, Response& out) {
  if (!loggedIn("udpConnectRequest", false)) return -1;
  if (request_in.peer_id.size() != 36 || request_in.target_peer_id.size() != 36 || request_in.mapped_ip.size() > 30) {
    logger().debug(
        "PR PROXY::udpConnectRequest() - Parameter is Wrong( UDP Request ) : PeerID Len( %d ), TargetPeerID Len( %d "
        "), MappedIP Len( %d )",
        static_cast<int>(request_in.peer_id.size()), static_cast<int>(request_in.target_peer_id.size()),
        static_cast<int>(request_in.mapped_ip.size()));
    return -1;
  }
  // The caller's message stays unchanged. The copy keeps its ids but gets a fresh sequence number,
  // so a number set by the caller has no effect.
  ZRX_Message_KVR_PROXY_UDP_Req req = request_in;
  req.seq = nextSeq();
  return request("udpConnectRequest", req, req.seq, out);
}

// Sends without waiting. The sequence number is kept as the caller set it, since this message
// answers a request the other side numbered; a new number would break that pairing.
int ZRX_PR_Proxy_S::udpConnectResponse(const ZRX_Message_KVR_PROXY_UDP_Res& answer) {
  if (!loggedIn("udpConnectResponse", false)) return -1;
  if (answer.peer_id.size() != 36 || answer.target_peer_id.size() != 36 || answer.mapped_ip.size() > 30 ||
      answer.result_text.size() > 250) {
    logger().debug(
        "PR PROXY::udpConnectResponse() - Parameter is Wrong( UDP Response ) : PeerID Len( %d ), TargetPeerID Len( "
        "%d ), MappedIP Len( %d )",
        static_cast<int>(answer.peer_id.size()), static_cast<int>(answer.target_peer_id.size()),
        static_cast<int>(answer.mapped_ip.size()));
    return -1;
  }
  ZRX_Message_KVR_PROXY_UDP_Res res = answer;
  return sendOnly("udpConnectResponse", res, res.seq);
}

// Sends the given record and leaves the stored one alone. A caller that wants later requests to
// carry the new values must also store them with setOwnPeerInfo.
int ZRX_PR_Proxy_S::updatePeerInfo(const ZRX_Peer_Info& record, Response& out) {
  if (!loggedIn("updatePeerInfo", true)) return -1;
  ZRX_Message_KVR_PROXY_Update_Info_Req req;
  fill_head(req, nextSeq(), record.peer_id, record.group_id, record.appid);
  req.peer = ZRX_Source_Peer_Info_V2::fromPeerInfo(record);
  return request("updatePeerInfo", req, req.seq, out);
}

// A one-way report: no sequence number is set here and no answer is awaited, so 0 from the send
// does not show that the service accepted it.
int ZRX_PR_Proxy_S::logConnInfo(const ZRX_Message_KVR_PROXY_Info_Connection_Nty& report) {
  if (!loggedIn("logConnInfo", false)) return -1;
  if (report.source_peer_id.size() != 36 || report.target_peer_id.size() != 36) {
    logger().debug("PR PROXY::logConnInfo() - Parameter is missing : PeerID Len( %d ), TargetPeerID Len( %d )",
                   static_cast<int>(report.source_peer_id.size()), static_cast<int>(report.target_peer_id.size()));
    return -1;
  }
  ZRX_Message_KVR_PROXY_Info_Connection_Nty nty = report;
  return sendOnly("logConnInfo", nty);
}

// Unlike the calls that hand back the response, this one consumes it and returns the service's
// result code, or the exchange's failure code. The peer id is the caller's, not the stored one.
int ZRX_PR_Proxy_S::addGroup(const ZRX_Group_Auth& auth, const std::u16string& peer_id) {
  if (!loggedIn("addGroup", true)) return -1;
  ZRX_Message_KVR_PROXY_Add_Group_Req req;
  fill_head(req, nextSeq(), peer_id, auth.group_id, auth.appid);
  req.auth_type = auth.auth_type;
  req.token = auth.token;
  req.token_secret = auth.token_secret;
  req.email = auth.email;
  req.guid = auth.guid;
  Response out;
  return result_of(request("addGroup", req, req.seq, out), out);
}

// The own record is read but not changed, even when the group removed is the one it names.
int ZRX_PR_Proxy_S::removeGroup(const std::u16string& group_id, const std::u16string& appid) {
  if (!loggedIn("removeGroup", true)) return -1;
  ZRX_Message_KVR_PROXY_Remove_Group_Req req;
  const ZRX_Peer_Info own = getOwnPeerInfo();
  fill_head(req, nextSeq(), own.peer_id, group_id, appid);
  Response out;
  return result_of(request("removeGroup", req, req.seq, out), out);
}

// group_id goes into the head and target_group_id into the body. All five arguments have the same
// type, so the compiler will not notice a swap.
int ZRX_PR_Proxy_S::sendSMS(const std::u16string& target_peer_id, const std::u16string& target_group_id,
                            const std::u16string& text, const std::u16string& group_id, const std::u16string& appid) {
  if (!loggedIn("sendSMS", true)) return -1;
  ZRX_Message_KVR_PROXY_Send_SMS_Req req;
  const ZRX_Peer_Info own = getOwnPeerInfo();
  fill_head(req, nextSeq(), own.peer_id, group_id, appid);
  req.target_peer_id = target_peer_id;
  req.target_group_id = target_group_id;
  req.sms_text = text;
  Response out;
  return result_of(request("sendSMS", req, req.seq, out), out);
}

// Taking main_lock_ keeps a start and a stop of the thread from overlapping; start and stop of the
// link already hold it when they come here.
int ZRX_PR_Proxy_S::startRecvThread() {
  std::lock_guard<std::recursive_mutex> g(main_lock_);
  return ZRX_Request_Link::startRecvThread();
}

void ZRX_PR_Proxy_S::stopRecvThread() {
  std::lock_guard<std::recursive_mutex> g(main_lock_);
  ZRX_Request_Link::stopRecvThread();
}

// The connection notifications (back-connect, UDP, TURN) go to the transport manager.
void ZRX_PR_Proxy_S::deliverNotify(Response& message) {
  uint16_t id = message->msg_id();
  // Ids 82 to 84 go to the transport listener, others such as 81 or 85 to the core. The pointer is
  // loaded once, so a stop that clears it meanwhile cannot turn it null between the test and the
  // call.
  ZRX_Proxy_Listener* target = (id == 82 || id == 83 || id == 84) ? transport_.load() : core_.load();
  if (target) target->handle_notify_message(message);
}

// A failed read tells the core at once; the isolation time-out only once logged in.
void ZRX_PR_Proxy_S::linkLost(bool isolated) {
  ZRX_Proxy_Listener* core = core_.load();
  // An isolation time-out while merely connected is dropped, whereas a failed read in the same
  // state is reported.
  if (core && (!isolated || status() >= STATUS_LOGGED_IN)) core->handle_closed(0);
}
