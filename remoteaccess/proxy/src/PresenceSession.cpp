/*
 * Keeps one TCP session with the presence server that several applications share, and turns their
 * calls into numbered requests on it. A session begins with init, which finds the server,
 * connects, logs in, follows redirects and starts the reader thread; further applications and
 * groups then join the same connection. Requests pass through request(), which checks the answer's
 * class before a caller casts it, while notifications and a lost link go to the listener. The list
 * of group and application pairs decides which updates are accepted and which group the line check
 * names. Log-ins, group changes and shutdown hold the session lock, so they run one at a time, and
 * terminate returns the object to idle.
 */
#include "PresenceSession.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <ctime>

#include "zrx/Log.h"
#include "zrx/Text.h"

namespace {

ZRX_Log& logger() { return ZRX_Log::instance(); }

std::string t(const std::u16string& s) { return zrx_log_text(s); }

// The result is read as a signed number so that it compares directly with negative codes such as
// -63 and -64.
template <class M>
int32_t code_of(const M& m) {
  return static_cast<int32_t>(m.result);
}

// Any PR answer: every response class shares the head.
ZRX_Res_Head<ZRX_CAT_PR>& head(ZRX_Message& m) { return static_cast<ZRX_Res_Head<ZRX_CAT_PR>&>(m); }

}  // namespace

// ---- AIDsByGrpID_List ----

void AIDsByGrpID_List::add(const std::u16string& group_id, const std::u16string& appid) {
  // A pair already listed is left alone, so adding it twice needs one removal and counts once. New
  // groups go to the end, which keeps the oldest remaining group at the front for firstGroup.
  std::lock_guard<std::mutex> g(lock_);
  for (auto& e : entries_) {
    if (e.group_id == group_id) {
      if (std::find(e.appids.begin(), e.appids.end(), appid) == e.appids.end()) e.appids.push_back(appid);
      return;
    }
  }
  entries_.push_back(Entry{group_id, {appid}});
}

// An empty appid drops the whole group with all its applications; otherwise one application
// leaves. An unknown group or application changes nothing.
void AIDsByGrpID_List::remove(const std::u16string& group_id, const std::u16string& appid) {
  std::lock_guard<std::mutex> g(lock_);
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (it->group_id != group_id) continue;
    if (appid.empty()) {
      // Erasing invalidates the iterator, so the method must return here rather than continue the
      // loop.
      entries_.erase(it);
      return;
    }
    it->appids.erase(std::remove(it->appids.begin(), it->appids.end(), appid), it->appids.end());
    // A group whose last application has left must go too, or hasGroup and firstGroup would still
    // report it.
    if (it->appids.empty()) entries_.erase(it);
    return;
  }
}

bool AIDsByGrpID_List::hasGroup(const std::u16string& group_id) const {
  std::lock_guard<std::mutex> g(lock_);
  for (auto& e : entries_)
    if (e.group_id == group_id) return true;
  return false;
}

// An empty group_id matches any group. With G1 holding {B} and G2 holding {A}, an empty group and
// A gives true by way of G2, while G1 and A gives false.
bool AIDsByGrpID_List::has(const std::u16string& group_id, const std::u16string& appid) const {
  std::lock_guard<std::mutex> g(lock_);
  for (auto& e : entries_) {
    if (!group_id.empty() && e.group_id != group_id) continue;
    if (std::find(e.appids.begin(), e.appids.end(), appid) != e.appids.end()) return true;
  }
  return false;
}

// Returns a copy, since the entry can be erased once the lock is released. An empty string means
// that no group is listed, which linecheck treats as a failure.
std::u16string AIDsByGrpID_List::firstGroup() const {
  std::lock_guard<std::mutex> g(lock_);
  return entries_.empty() ? std::u16string() : entries_.front().group_id;
}

// The ids are copied first and the lock released before visiting, because lock_ is not recursive:
// a visitor calling add or remove would otherwise deadlock. The visitor may therefore see a group
// that has been removed since the copy.
void AIDsByGrpID_List::forEachGroup(const std::function<void(const std::u16string&)>& visit) const {
  std::vector<std::u16string> groups;
  {
    std::lock_guard<std::mutex> g(lock_);
    for (auto& e : entries_) groups.push_back(e.group_id);
  }
  for (auto& id : groups) visit(id);
}

// Counts pairs, not distinct applications: one application in two groups counts as 2.
size_t AIDsByGrpID_List::count() const {
  std::lock_guard<std::mutex> g(lock_);
  size_t n = 0;
  for (auto& e : entries_) n += e.appids.size();
  return n;
}

void AIDsByGrpID_List::clear() {
  std::lock_guard<std::mutex> g(lock_);
  entries_.clear();
}

// ---- host look-up ----

std::u16string zrx_resolve_host(const std::u16string& host, int attempts) {
  std::string name = zrx_to_ansi(host);
  // An empty name skips the loop and returns an empty string at once, without a look-up or a wait.
  for (int i = 0; i < attempts && !name.empty(); ++i) {
    addrinfo hints{};
    // The cast to sockaddr_in below depends on this restriction to IPv4 results.
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    if (::getaddrinfo(name.c_str(), nullptr, &hints, &list) == 0 && list) {
      char text[INET_ADDRSTRLEN] = {};
      ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(list->ai_addr)->sin_addr, text, sizeof text);
      ::freeaddrinfo(list);
      // The first address in the list is the one used. Its text was copied out before the list was
      // freed.
      return zrx_from_ansi(std::string(text));
    }
    // The pause comes between attempts, not after the last one: 5 failed attempts sleep 4 times,
    // adding 4 seconds to the look-ups themselves.
    if (i + 1 < attempts) std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  return std::u16string();
}

// ---- ZRX_PR_Proxy_P ----

ZRX_PR_Proxy_P::ZRX_PR_Proxy_P() : ZRX_PR_Proxy_P([] { return static_cast<int64_t>(::time(nullptr)); }) {}

// beforeRead compares differences of this clock with LINECHECK_SECONDS, so a clock passed in must
// count seconds, as the default one does.
ZRX_PR_Proxy_P::ZRX_PR_Proxy_P(Clock clock)
    : ZRX_Request_Link(std::move(clock), STATUS_IDLE, STATUS_CONNECTED, STATUS_LOGGED_IN, 13) {}

// The session is ended here and not left to the base class, because overrides such as beforeRead
// use members that are already destroyed when the base destructor runs.
ZRX_PR_Proxy_P::~ZRX_PR_Proxy_P() { terminate(); }

std::u16string ZRX_PR_Proxy_P::serverHost() const {
  std::lock_guard<std::mutex> g(server_lock_);
  return server_host_;
}

uint16_t ZRX_PR_Proxy_P::serverPort() const {
  std::lock_guard<std::mutex> g(server_lock_);
  return server_port_;
}

// Host and port are read under one lock so that they belong to the same server; separate calls to
// serverHost and serverPort could straddle a redirect. Host "h" with port 80 gives "h:80".
std::u16string ZRX_PR_Proxy_P::sessionKey() const {
  std::lock_guard<std::mutex> g(server_lock_);
  return server_host_ + u":" + zrx_from_ansi(std::to_string(server_port_));
}

void ZRX_PR_Proxy_P::closeSocket() {
  bool reader_running = readerElsewhere();
  {
    std::lock_guard<std::mutex> g(send_lock_);
    // While another thread is reading, the connection is only shut down, which wakes a blocked
    // read. Closing the descriptor under that thread could let its number be reused for another
    // socket; terminate closes it after the reader has stopped.
    if (reader_running) {
      shutdownSocket();
    } else if (socketOpen() || socket_.connected()) {
      socket_.close_writer();
    }
  }
  setStatus(STATUS_CLOSED);
}

// Returns 0 without any traffic if the status is already connecting or beyond. Otherwise -2 means
// the host was not resolved, -3 no connection, -4 no usable log-in answer, -5 a refusal by the
// server or a reader thread that did not start, -63 too many redirects and -64 an invalid peer or
// group. On the way it writes the local and mapped addresses into peer.
int ZRX_PR_Proxy_P::init(const std::u16string& host_in, uint16_t port_in, ZRX_Peer_Info& peer,
                         const ZRX_Login_Credentials& cred) {
  std::lock_guard<std::recursive_mutex> g(session_lock_);
  if (status() >= STATUS_CONNECTING) return 0;
  std::u16string host = host_in;
  uint16_t port = port_in;
  int attempts = 0;
  Answer answer;
  for (;;) {
    // Needed on every round: closeSocket leaves the status closed after a redirect, and connect()
    // refuses any status but this one with -101.
    setStatus(STATUS_CONNECTING);
    std::u16string server;
    // A literal IPv4 address needs no look-up, so the retries and their pauses apply to host names
    // alone.
    if (isValidIPv4(zrx_to_ansi(host).c_str())) {
      server = host;
      logger().info("Presence Server IP(Elastic) = %s:%d", t(server).c_str(), port);
    } else {
      server = zrx_resolve_host(host, 5);
      logger().info("Presence Server IP(ELB) = %s:%d", t(server).c_str(), port);
    }
    {
      std::lock_guard<std::mutex> sg(server_lock_);
      server_host_ = server;
      server_port_ = port;
    }
    if (server.empty()) {
      logger().error("PR_PROXY : init() - Fail to gethostbyname failed.. Presence( %s )", t(host).c_str());
      return -2;
    }
    int rc = connect();
    if (rc < 0) {
      logger().error("PR_PROXY : Fail to connect Presence Server - Res ( %d )", rc);
      return -3;
    }
    char local[INET_ADDRSTRLEN] = {};
    socket_.local_addr().get_host_addr(local, sizeof local);
    // The local address is known only once the socket is connected, and it must be set before
    // login() packs peer into the request.
    peer.local_ip = zrx_from_ansi(std::string(local));
    answer.reset();
    rc = login(peer, cred, answer);
    if (rc != 0 || !answer) {
      logger().error("PR_PXOXY : Fail to login (client_side time out = %d sec) - Res ( %d )", 10, rc);
      return -4;
    }
    auto& res = static_cast<ZRX_Message_PR_Login_Res&>(*answer);
    int32_t code = code_of(res);
    if (code == -63) {
      // The new target is copied before the next round resets the answer that res refers to.
      host = res.redirect_host;
      port = res.redirect_port;
      closeSocket();
      // The first and second redirects bring attempts to 1 and 2 and go round again; the third
      // makes it 3 and gives up. So at most three servers are asked, and the socket is already
      // closed on this return.
      if (++attempts >= 3) return -63;
      continue;
    }
    if (code == -64) {
      logger().error("PR_PXOXY : Fail to login (invalid peer_id or group_id) - Server_Res ( %d )", code);
      return -64;
    }
    if (code < 0) {
      logger().error("PR_PXOXY : Fail to login (server_side) - Server_Res ( %d )", code);
      return -5;
    }
    peer.mapped_ip = res.mapped_ip;
    break;
  }
  own_peer_id_ = peer.peer_id;
  // Listed before the reader starts, because the line check it may send takes its group from this
  // list.
  apps_.add(peer.group_id, cred.appid);
  // A reader that is already running is kept, so there are never two started from here.
  if (!running_ && startRecvThread() != 0) return -5;
  logger().debug("PR PROXY - INIT : Server(%s:%d), Peer(%s), Group(%s), App(%s) ***********", t(serverHost()).c_str(),
                 serverPort(), t(peer.peer_id).c_str(), t(peer.group_id).c_str(), t(cred.appid).c_str());
  // Set last, once the peer id, the application list and the reader are in place, since this
  // status is what opens the session to other requests.
  setStatus(STATUS_LOGGED_IN);
  return 0;
}

// Works on the host and port that init has just stored. Returns -101 when called outside the
// connecting state and -11 when no attempt succeeds.
int ZRX_PR_Proxy_P::connect() {
  if (status() != STATUS_CONNECTING) return -101;
  if (socket_.connected()) {
    // An earlier connection is closed first. The status then returns to connecting, so the rest of
    // the round goes on as it began.
    socket_.close_writer();
    setStatus(STATUS_CLOSED);
    setStatus(STATUS_CONNECTING);
  }
  std::u16string host = serverHost();
  uint16_t port = serverPort();
  bool ok = false;
  // Up to three attempts follow one another without a pause, stopping at the first success.
  for (int i = 0; i < 3 && !ok; ++i) ok = socket_.connect(host, port) == 0;
  if (!ok) {
    logger().debug("PR PROXY - PR Server Connect FAIL");
    return -11;
  }
  socket_.set_so_debug();
  // A fresh reader keeps leftovers of an earlier connection from being taken for the start of this
  // one's first message.
  reader_ = ZRX_Archive_Msg();
  logger().debug("PR PROXY - PR Server Connect SUCCESS");
  setStatus(STATUS_CONNECTED);
  return 0;
}

// Reads the answer on the calling thread instead of going through request(), because init starts
// the reader only after a successful log-in. A return of 0 means that an answer arrived, not that
// the server accepted; init examines its code.
int ZRX_PR_Proxy_P::login(ZRX_Peer_Info& peer, const ZRX_Login_Credentials& cred, Answer& answer) {
  if (int rc = loginAllowed(peer, STATUS_CONNECTED, -1); rc != 0) return rc;
  ZRX_Message_PR_Login_V2_Req req;
  req.seq = nextSeq();
  req.group_id = peer.group_id;
  req.peer_id = peer.peer_id;
  req.peer = ZRX_Source_Peer_Info_V2::fromPeerInfo(peer);
  req.version = peer.version;
  req.auth_type = cred.auth_type;
  req.token = cred.token;
  req.token_secret = cred.token_secret;
  req.email = cred.email;
  req.appid = cred.appid;
  req.guid = cred.guid;
  if (sendOnly("login", req, req.seq) != 0) return -1;
  // Only the log-in answer class can be read as one.
  int rc = readUntil(
      WAIT_MS,
      [](const ZRX_Message& m) { return m.msg_id() == 3 && m.category() == ZRX_CAT_PR && m.kind() == ZRX_KIND_RES; },
      [] { logger().error("PR PROXY::login() - skip non-login res msg.."); }, answer);
  // A frame without a message carries no result code to examine, so it becomes a plain failure.
  if (rc == EMPTY_FRAME) {
    logger().error("PR PROXY::login() - login success, but res_msg is null");
    return -1;
  }
  if (rc != 0) logger().error("PR PROXY::login() - fail to recv res msg, res( %d )", rc);
  return rc;
}

// Narrows the base class's request: an answer counts only if it is a response with the same
// message id as the question. Callers rely on this when they cast the answer without checking it
// again.
int ZRX_PR_Proxy_P::request(const char* op, ZRX_Message& message, uint32_t seq, Answer& out, int send_failure) {
  int rc = ZRX_Request_Link::request(op, message, seq, out, send_failure);
  // An answer of another class under our number cannot be read as ours.
  if (rc == 0 && (out->kind() != ZRX_KIND_RES || out->msg_id() != message.msg_id())) {
    // Dropped so that a caller cannot mistake the foreign message for its answer.
    out.reset();
    return -1;
  }
  return rc;
}

// Logs a further application in over the existing connection. A redirect, -63, does not move this
// session: the new host and port are handed to the caller, and the pair is not listed. The two
// output parameters are untouched on any other result.
int ZRX_PR_Proxy_P::loginApp(const ZRX_Peer_Info& peer, const ZRX_Login_Credentials& cred,
                             std::u16string& redirect_host, uint16_t& redirect_port) {
  std::lock_guard<std::recursive_mutex> g(session_lock_);
  if (int rc = loginAllowed(peer, STATUS_LOGGED_IN, -99); rc != 0) return rc;
  ZRX_Message_PR_Login_App_Req req;
  req.seq = nextSeq();
  req.group_id = peer.group_id;
  req.peer_id = peer.peer_id;
  req.version = peer.version;
  req.auth_type = cred.auth_type;
  req.token = cred.token;
  req.token_secret = cred.token_secret;
  req.email = cred.email;
  req.appid = cred.appid;
  req.guid = cred.guid;
  req.peer = ZRX_Source_Peer_Info_V2::fromPeerInfo(peer);
  Answer out;
  int rc = request("loginApp", req, req.seq, out, -11);
  if (rc != 0) return rc;
  auto& res = static_cast<ZRX_Message_PR_Login_App_Res&>(*out);
  int32_t code = code_of(res);
  if (code == -63) {
    redirect_host = res.redirect_host;
    redirect_port = res.redirect_port;
  } else if (code == 0) {
    // Listed only once the server has accepted it, so updatePeerInfo_v2 refuses an application
    // whose log-in failed.
    apps_.add(peer.group_id, cred.appid);
  }
  return code;
}

// Shared by the two list queries; the caller must already have filled in the sequence number and
// ids. Peers are appended to out without clearing it, and only when the server's code is 0.
int ZRX_PR_Proxy_P::peerList(const char* op, ZRX_Message_PR_Req& req, std::deque<ZRX_Peer_Info>& out) {
  if (!loggedIn(op, false)) return -99;
  Answer answer;
  int rc = request(op, req, req.seq, answer);
  if (rc != 0) return rc;
  auto& res = static_cast<ZRX_Layout_Peer_List_Res<ZRX_CAT_PR>&>(*answer);
  int32_t code = code_of(res);
  if (code == 0)
    for (auto& p : res.peers) out.emplace_back(p);
  return code;
}

int ZRX_PR_Proxy_P::getGroupPeers(const std::u16string& group_id, std::deque<ZRX_Peer_Info>& out) {
  ZRX_Message_PR_Get_Group_Peers_Req req;
  req.seq = nextSeq();
  req.peer_id = own_peer_id_;
  req.group_id = group_id;
  return peerList("getGroupPeers", req, out);
}

int ZRX_PR_Proxy_P::getSubnetPeers(const std::u16string& group_id, std::deque<ZRX_Peer_Info>& out) {
  ZRX_Message_PR_Get_Subnet_Peers_Req req;
  req.seq = nextSeq();
  req.peer_id = own_peer_id_;
  req.group_id = group_id;
  return peerList("getSubnetPeers", req, out);
}

// The copy gets this session's own sequence number and peer id, whatever the application put
// there, because all applications share one connection and one numbering. The return value covers
// the exchange only; the server's verdict is in out.
template <class Req>
int ZRX_PR_Proxy_P::requestAsOwn(const char* op, const Req& in, Answer& out) {
  Req req = in;
  req.seq = nextSeq();
  req.peer_id = own_peer_id_;
  return request(op, req, req.seq, out);
}

int ZRX_PR_Proxy_P::tcpBackConnect(const ZRX_Message_PR_TCP_Back_Connect_Req& in, Answer& out) {
  if (!loggedIn("tcpBackConnect", false)) return -99;
  // The target id must have exactly 36 characters, while the address may have up to 30 and may be
  // empty. A target of 35 characters is refused before a sequence number is used or anything is
  // sent.
  if (in.target_peer_id.size() != 36 || in.listen_ip.size() > 30) {
    logger().debug(
        "PR PROXY::tcpBackConnect() - Parameter is Wrong( TCP Back Connect ) : TargetPeerID Len( %d ), "
        "ListenIP Len( %d )",
        static_cast<int>(in.target_peer_id.size()), static_cast<int>(in.listen_ip.size()));
    return -1;
  }
  return requestAsOwn("tcpBackConnect", in, out);
}

int ZRX_PR_Proxy_P::turnConnect(const ZRX_Message_PR_Turn_Connect_Req& in, Answer& out) {
  if (!loggedIn("turnConnect", false)) return -99;
  if (in.target_peer_id.size() != 36) {
    logger().debug("PR PROXY::turnConnect() - Parameter is Wrong( TURN Connect ) : TargetPeerID Len( %d )",
                   static_cast<int>(in.target_peer_id.size()));
    return -1;
  }
  return requestAsOwn("turnConnect", in, out);
}

int ZRX_PR_Proxy_P::udpConnectRequest(const ZRX_Message_PR_UDP_Connect_Req& in, Answer& out) {
  if (!loggedIn("udpConnectRequest", false)) return -99;
  if (in.target_peer_id.size() != 36 || in.mapped_ip.size() > 30) {
    logger().debug(
        "PR PROXY::udpConnectRequest() - Parameter is Wrong( UDP Request ) : TargetPeerID Len( %d ), "
        "MappedIP Len( %d )",
        static_cast<int>(in.target_peer_id.size()), static_cast<int>(in.mapped_ip.size()));
    return -1;
  }
  return requestAsOwn("udpConnectRequest", in, out);
}

// The caller's sequence number is kept, unlike in requestAsOwn, because this is itself an answer.
// Only the peer id is replaced, and nothing is awaited in return.
int ZRX_PR_Proxy_P::udpConnectResponse(const ZRX_Message_PR_UDP_Connect_Res& in) {
  if (!loggedIn("udpConnectResponse", false)) return -99;
  if (in.target_peer_id.size() != 36 || in.mapped_ip.size() > 30 || in.result_text.size() > 250) {
    logger().debug(
        "PR PROXY::udpConnectResponse() - Parameter is Wrong( UDP Response ) : TargetPeerID Len( %d ), "
        "MappedIP Len( %d )",
        static_cast<int>(in.target_peer_id.size()), static_cast<int>(in.mapped_ip.size()));
    return -1;
  }
  ZRX_Message_PR_UDP_Connect_Res res = in;
  res.peer_id = own_peer_id_;
  return sendOnly("udpConnectResponse", res, res.seq);
}

int ZRX_PR_Proxy_P::linecheck() {
  int32_t st = status();
  if (st < STATUS_LOGGED_IN) {
    logger().error("PR PROXY::linecheck() - Proxy Status is Not Logined : Status( %d )", st);
    return -6;
  }
  if (own_peer_id_.size() != 36) {
    logger().debug("PR PROXY::linecheck() - Parameter is Wrong( linecheck ) : PeerID Len( %d )",
                   static_cast<int>(own_peer_id_.size()));
    return -6;
  }
  // The connection is shared, so one group stands for all of them; the oldest remaining one is
  // used.
  std::u16string group = apps_.firstGroup();
  if (group.empty()) {
    logger().error("PR PROXY::linecheck() - there is no group id in proxy");
    return -1;
  }
  ZRX_Message_PR_LineCheck_Req req;
  req.seq = nextSeq();
  req.peer_id = own_peer_id_;
  req.group_id = group;
  // Sent without waiting: beforeRead calls this ahead of a read, and waiting here would hold up
  // the very read that brings the answer.
  return sendOnly("linecheck", req);
}

int ZRX_PR_Proxy_P::updatePeerInfo_v2(const ZRX_Peer_Info& record) {
  if (!loggedIn("updatePeerInfo_v2", true)) return -99;
  // The record must describe this session's own peer and an application logged in here. With an
  // empty group_id, has() accepts the application under any group.
  if (record.peer_id != own_peer_id_ || !apps_.has(record.group_id, record.appid)) {
    logger().error("PR PROXY:updatePeerInfo_v2() - PeerID( %s ), GroupID( %s ), AppID( %s ) is not exist in proxy info",
                   t(record.peer_id).c_str(), t(record.group_id).c_str(), t(record.appid).c_str());
    return -1;
  }
  ZRX_Message_PR_Update_Peer_Info_V2_Req req;
  req.seq = nextSeq();
  req.peer_id = record.peer_id;
  req.group_id = record.group_id;
  req.peer = ZRX_Source_Peer_Info_V2::fromPeerInfo(record);
  Answer out;
  int rc = request("updatePeerInfo_v2", req, req.seq, out);
  // A failed exchange and the server's code share one return value, so a negative result alone
  // does not tell which of the two it was.
  return rc != 0 ? rc : code_of(head(*out));
}

int ZRX_PR_Proxy_P::logConnInfo(const ZRX_Message_INFO_Connection_Nty_V2& report) {
  if (!loggedIn("logConnInfo", false)) return -99;
  if (report.target_peer_id.size() != 36) {
    logger().debug("PR PROXY::logConnInfo() - Parameter is missing : TargetPeerID Len( %d )",
                   static_cast<int>(report.target_peer_id.size()));
    return -1;
  }
  ZRX_Message_INFO_Connection_Nty_V2 nty = report;
  // The source is overwritten with the session's own id, so a report cannot name another peer as
  // its sender.
  nty.source_peer_id = own_peer_id_;
  return sendOnly("logConnInfo", nty);
}

// Adds a group for an application on the existing connection. As in loginApp, a redirect is passed
// to the caller without moving the session, and the pair is listed only on code 0. The server's
// -64 is returned as -8.
int ZRX_PR_Proxy_P::addGroup(const std::u16string& group_id, const ZRX_Login_Credentials& cred,
                             std::u16string& redirect_host, uint16_t& redirect_port) {
  std::lock_guard<std::recursive_mutex> g(session_lock_);
  if (!loggedIn("addGroup", true)) return -99;
  ZRX_Message_PR_Add_Group_Req req;
  req.seq = nextSeq();
  req.group_id = group_id;
  req.peer_id = own_peer_id_;
  req.auth_type = cred.auth_type;
  req.token = cred.token;
  req.token_secret = cred.token_secret;
  req.email = cred.email;
  req.appid = cred.appid;
  req.guid = cred.guid;
  Answer out;
  int rc = request("addGroup", req, req.seq, out);
  if (rc != 0) return rc;
  auto& res = static_cast<ZRX_Message_PR_Login_App_Res&>(*out);
  int32_t code = code_of(res);
  if (code == -64) return -8;
  if (code == -63) {
    redirect_host = res.redirect_host;
    redirect_port = res.redirect_port;
  } else if (code == 0) {
    apps_.add(group_id, cred.appid);
  }
  return code;
}

int ZRX_PR_Proxy_P::removeGroup(const std::u16string& group_id, const std::u16string& appid) {
  std::lock_guard<std::recursive_mutex> g(session_lock_);
  if (!loggedIn("removeGroup", true)) return -99;
  ZRX_Message_PR_Remove_Group_Req req;
  req.seq = nextSeq();
  req.group_id = group_id;
  req.peer_id = own_peer_id_;
  req.appid = appid;
  Answer out;
  int rc = request("removeGroup", req, req.seq, out);
  if (rc != 0) return rc;
  int32_t code = code_of(head(*out));
  // The local list follows the server: a refused or failed removal leaves it as it was. With an
  // empty appid the whole group is dropped.
  if (code == 0) apps_.remove(group_id, appid);
  return code;
}

int ZRX_PR_Proxy_P::sendSMS(const std::u16string& group_id, const std::u16string& target_peer_id,
                            const std::u16string& target_group_id, const std::u16string& appid,
                            const std::u16string& text) {
  if (!loggedIn("sendSMS", true)) return -99;
  ZRX_Message_PR_Send_SMS_Req req;
  req.seq = nextSeq();
  req.group_id = group_id;
  req.peer_id = own_peer_id_;
  req.target_peer_id = target_peer_id;
  req.target_group_id = target_group_id;
  req.appid = appid;
  req.sms_text = text;
  Answer out;
  int rc = request("sendSMS", req, req.seq, out);
  return rc != 0 ? rc : code_of(head(*out));
}

// With nothing sent for a minute the line check keeps the server's session alive.
void ZRX_PR_Proxy_P::beforeRead() {
  // The comparison is strict: with a limit of 60 and a last send at 100, nothing goes out at 160
  // and a line check does at 161. The status test here admits a connected session, but linecheck
  // itself still requires a logged-in one.
  if (clock_() - last_send_.load() > LINECHECK_SECONDS && status() >= STATUS_CONNECTED && socketOpen()) linecheck();
}

void ZRX_PR_Proxy_P::deliverNotify(Answer& message) {
  // The pointer is loaded once, so terminate clearing it between the test and the call cannot
  // produce a null call. Without a listener the message is not passed on.
  if (ZRX_Proxy_Listener* l = listener_.load()) l->handle_notify_message(message);
}

// Only a session that was logged in when its socket closed tells the listener.
void ZRX_PR_Proxy_P::linkLost(bool) {
  ZRX_Proxy_Listener* l = listener_.load();
  // The previous status is tested because the current one no longer tells how far the session had
  // come. A link lost during connecting or log-in shows in init's return value instead.
  if (l && previousStatus() >= STATUS_LOGGED_IN) l->handle_closed(0);
}

// The order matters: detach the listener, shut the connection down, stop the reader, close the
// socket, then clear the state. The session lock is held throughout, so no log-in or group change
// can slip in between.
void ZRX_PR_Proxy_P::terminate() {
  std::lock_guard<std::recursive_mutex> g(session_lock_);
  int32_t st = status();
  if (st < STATUS_CLOSED) {
    logger().error("PR PROXY - Proxy Status is Not Initialized : Status( %d )", st);
    return;
  }
  setStatus(STATUS_STOPPING);
  // Cleared before the socket goes down, so that linkLost finds no listener and a deliberate stop
  // is not reported as a lost link.
  listener_ = nullptr;
  closeSocket();  // with the reader running this only shuts the connection down
  // The shutdown above wakes a reader blocked on the socket; without it this could wait on a
  // silent connection.
  stopRecvThread();
  {
    std::lock_guard<std::mutex> sg(send_lock_);
    // With the reader stopped, the descriptor that closeSocket may have left open can now be
    // closed.
    if (socket_.connected()) socket_.close_writer();
  }
  clearMsgMap();
  // Logged before reset(), which blanks the host and port.
  logger().debug("PR PROXY - TERMINATE : Server(%s:%d) ***********", t(serverHost()).c_str(), serverPort());
  reset();
}

void ZRX_PR_Proxy_P::reset() {
  resetRequests(0);
  listener_ = nullptr;
  {
    std::lock_guard<std::mutex> g(server_lock_);
    server_host_.clear();
    server_port_ = 0;
  }
  apps_.clear();
  // Set last, so that a status of idle means the server, the listener and the application list
  // have already been cleared.
  setStatus(STATUS_IDLE);
}
