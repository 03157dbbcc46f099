/*
 * Keeps the set of presence-server sessions and picks one for each request. login and add_group
 * share join, which reuses a session serving the group, else asks the first session, follows a
 * redirect, or brings up a new session. Joins and removals hold lock_ throughout, server requests
 * included, while forwarded requests hold it only for the look-up and then work on their own
 * shared reference. The server and the listener have to be set before the first log-in, because a
 * new session takes them from here.
 */
#include "SessionManager.h"

#include <new>

#include "zrx/Log.h"
#include "zrx/Text.h"

namespace {

ZRX_Log& logger() { return ZRX_Log::instance(); }
std::string t(const std::u16string& s) { return zrx_log_text(s); }

}  // namespace

PROXY_MGR::~PROXY_MGR() { reset(); }

// Matters only for a join that starts later and finds no session at all; existing sessions stay
// with their server.
void PROXY_MGR::set_server(const std::u16string& host, uint16_t port) {
  std::lock_guard<std::recursive_mutex> g(lock_);
  host_ = host;
  port_ = port;
}

size_t PROXY_MGR::sessionCount() const { return count_.load(); }

std::vector<std::u16string> PROXY_MGR::sessionKeys() const {
  std::lock_guard<std::recursive_mutex> g(lock_);
  std::vector<std::u16string> keys;
  for (auto& s : sessions_) keys.push_back(s->sessionKey());
  return keys;
}

// The caller must hold lock_. An empty group id matches the first session in insertion order; on
// -1 out is left as it was.
int PROXY_MGR::findByGroup(const std::u16string& group_id, ZRX_Session_Ptr& out) const {
  for (auto& s : sessions_) {
    if (!s) continue;
    if (group_id.empty() || s->applications().hasGroup(group_id)) {
      out = s;
      return 0;
    }
  }
  return -1;
}

int PROXY_MGR::findByServer(const std::u16string& host, uint16_t port, ZRX_Session_Ptr& out) const {
  // Must have the same form as sessionKey(): host "srv" with port 7000 gives "srv:7000". The
  // comparison is by text, so another spelling of the same host does not match.
  std::u16string key = host + u":" + zrx_from_ansi(std::to_string(port));
  for (auto& s : sessions_) {
    if (s && s->sessionKey() == key) {
      out = s;
      return 0;
    }
  }
  return -1;
}

// A session enters sessions_ only after its init() succeeded, so look-ups do not find one that is
// still logging in. The smart pointer owns the object from its construction on, and each failing
// return after that destroys the session.
int PROXY_MGR::bringUp(const char* op, const std::u16string& host, uint16_t port, ZRX_Peer_Info& peer,
                       const ZRX_Login_Credentials& cred) {
  ZRX_PR_Proxy_P* raw = new (std::nothrow) ZRX_PR_Proxy_P;
  if (!raw) {
    logger().error("PROXY_MGR::%s() - fail to create new proxy(out of memory). App(%s), Group(%s)", op,
                   t(cred.appid).c_str(), t(peer.group_id).c_str());
    return -1;
  }
  ZRX_Session_Ptr session(raw);
  // Set before init(), so that events raised during the first log-in already have a receiver.
  session->setListener(listener.load());
  int rc = session->init(host, port, peer, cred);
  if (rc != 0) {
    logger().error("PROXY_MGR::%s() - fail to init new proxy(out of memory). App(%s), Group(%s), Res(%d)", op,
                   t(cred.appid).c_str(), t(peer.group_id).c_str(), rc);
    return rc;
  }
  // The vector may fail to grow. The session, though logged in by now, is then destroyed when the
  // local reference goes, and count_ keeps its old value.
  try {
    sessions_.push_back(session);
    count_ = sessions_.size();
  } catch (const std::bad_alloc&) {
    logger().error("PROXY_MGR::%s() - fail to insert new proxy to proxy_set. App(%s), Group(%s), Res(%d)", op,
                   t(cred.appid).c_str(), t(peer.group_id).c_str(), -1);
    return -1;
  }
  return 0;
}

// The body of login and add_group; they differ in the request made on an existing session.
int PROXY_MGR::join(const char* op, bool add_group, ZRX_Peer_Info& peer, const ZRX_Login_Credentials& cred) {
  // Held to the end, so the set cannot change between the look-up and the insertion of a new
  // session, even though the requests in between go to a server.
  std::lock_guard<std::recursive_mutex> g(lock_);
  const std::u16string host = host_;
  const uint16_t port = port_;
  const std::u16string& group = peer.group_id;
  const std::string app = t(cred.appid), grp = t(group);

  // On a session that may know the application already: add_group joins it to one more group.
  auto request = [&](ZRX_Session_Ptr& s, bool force_add, std::u16string& rhost, uint16_t& rport) {
    // login always takes loginApp. add_group takes addGroup if this session already knows the
    // application from some group, or if the caller forces it; otherwise the application first has
    // to log in on this session.
    bool use_add = add_group && (force_add || s->applications().has(u"", cred.appid));
    int rc = use_add ? s->addGroup(group, cred, rhost, rport) : s->loginApp(peer, cred, rhost, rport);
    // A forced request is not logged here, because its result may be a redirect; the code after
    // that call logs the real failures.
    if (rc != 0 && add_group && !force_add)
      logger().error("PROXY_MGR::%s() - App(%s) fail to join(%s) to Group(%s). Res(%d)", op, app.c_str(),
                     use_add ? "add_group" : "login_app", grp.c_str(), rc);
    return rc;
  };

  ZRX_Session_Ptr session;
  if (findByGroup(group, session) == 0) {
    // A second join to the same group is refused locally, without a request to the server.
    if (session->applications().has(group, cred.appid)) {
      logger().error("PROXY_MGR::%s() - App(%s) already join in Group(%s)", op, app.c_str(), grp.c_str());
      return -1;
    }
    std::u16string rhost;
    uint16_t rport = 0;
    int rc = request(session, false, rhost, rport);
    if (rc != 0 && !add_group)
      logger().error("PROXY_MGR::%s() - App(%s) fail to join to Group(%s). Res(%d)", op, app.c_str(), grp.c_str(), rc);
    return rc;
  }
  // With no session to ask, the configured server is contacted directly.
  if (sessions_.empty()) return bringUp(op, host, port, peer, cred);

  // No session serves the group, so the first one is asked on its behalf. Its server either
  // accepts the group or names another server.
  if (findByGroup(u"", session) != 0) {
    logger().error("PROXY_MGR::%s() - fail to get proxy. App(%s), Group(%s), Res(%d)", op, app.c_str(), grp.c_str(),
                   -1);
    return -1;
  }
  std::u16string rhost;
  uint16_t rport = 0;
  int rc = request(session, true, rhost, rport);
  if (rc == 0) return 0;
  // -63 is the redirect answer, with the other server in rhost and rport; other non-zero results
  // end the join.
  if (rc != -63) {
    logger().error("PROXY_MGR::%s() - App(%s) fail to join to Group(%s). Res(%d)", op, app.c_str(), grp.c_str(), rc);
    return rc;
  }
  logger().debug("PROXY_MGR::%s() - redirected. App(%s), Group(%s). Server(%s:%d)", op, app.c_str(), grp.c_str(),
                 t(rhost).c_str(), rport);
  ZRX_Session_Ptr target;
  // If the answer names "srv2" and 7000, a session with the key "srv2:7000" is reused when there
  // is one; otherwise a new session is brought up there.
  if (findByServer(rhost, rport, target) == 0) {
    if (add_group && target->applications().has(group, cred.appid)) {
      logger().error("PROXY_MGR::%s() - App(%s) already join in Group(%s)", op, app.c_str(), grp.c_str());
      return -1;
    }
    // A second redirect is not followed: h2 and p2 are dropped and the result goes back to the
    // caller.
    std::u16string h2;
    uint16_t p2 = 0;
    rc = request(target, false, h2, p2);
    if (rc != 0 && !add_group)
      logger().error("PROXY_MGR::%s() - App(%s) fail to join to Group(%s). Res(%d)", op, app.c_str(), grp.c_str(), rc);
    return rc;
  }
  return bringUp(op, rhost, rport, peer, cred);
}

int PROXY_MGR::login(ZRX_Peer_Info& peer, const ZRX_Login_Credentials& cred) {
  return join("login", false, peer, cred);
}

int PROXY_MGR::add_group(ZRX_Peer_Info& peer, const ZRX_Login_Credentials& cred) {
  return join("add_group", true, peer, cred);
}

int PROXY_MGR::remove_group(const std::u16string& group_id, const std::u16string& appid) {
  std::lock_guard<std::recursive_mutex> g(lock_);
  ZRX_Session_Ptr session;
  if (findByGroup(group_id, session) != 0) {
    logger().error("PROXY_MGR::remove_group() - fail to find proxy. App(%s), Group(%s), Res(%d)", t(appid).c_str(),
                   t(group_id).c_str(), -1);
    return -1;
  }
  // Removing an application that is not in the group counts as success.
  if (!session->applications().has(group_id, appid)) return 0;
  if (session->applications().count() != 1) {
    int rc = session->removeGroup(group_id, appid);
    if (rc != 0) {
      logger().error("PROXY_MGR::remove_group() - fail to remove group. App(%s), Group(%s), Res(%d)", t(appid).c_str(),
                     t(group_id).c_str(), rc);
      return rc;
    }
    return 0;
  }
  // The session's last application: the session is closed instead of a removal at the server.
  for (auto it = sessions_.begin(); it != sessions_.end(); ++it) {
    if (*it == session) {
      // Leaves the set before it is closed, so later look-ups cannot pick it. The local reference
      // keeps the object alive for terminate(), as do the copies held by forwarded requests still
      // running.
      sessions_.erase(it);
      count_ = sessions_.size();
      break;
    }
  }
  session->terminate();
  return 0;
}

// Sends the record to each session that knows the application, overwriting peer.group_id with that
// session's first group. One success is enough for 0: results -1 and 0 give 0 in either order,
// while -1 and then -5 give -5. With no such session the result is also 0.
int PROXY_MGR::update_info(ZRX_Peer_Info& peer) {
  // Copied under the lock and used after it, so that sending does not hold up joins and removals.
  std::vector<ZRX_Session_Ptr> serving;
  {
    std::lock_guard<std::recursive_mutex> g(lock_);
    for (auto& s : sessions_)
      if (s && s->applications().has(u"", peer.appid)) serving.push_back(s);
  }
  bool any_success = false;
  int last = 0;
  for (auto& s : serving) {
    std::u16string group = s->applications().firstGroup();
    // The lock is no longer held, so the session may have lost its groups since it was picked.
    if (group.empty()) continue;
    peer.group_id = group;
    last = s->updatePeerInfo_v2(peer);
    if (last != 0)
      logger().error("PROXY_MGR::update_info() - fail to send update msg. App(%s), Group(%s), Res(%d)",
                     t(peer.appid).c_str(), t(group).c_str(), last);
    else
      any_success = true;
  }
  return any_success || last >= 0 ? 0 : last;
}

bool PROXY_MGR::forward(const char* op, const std::u16string& group_id, ZRX_Session_Ptr& out) const {
  // Released on return. The reference in out keeps the session object alive even if remove_group()
  // or reset() drops it from the set during the request.
  std::lock_guard<std::recursive_mutex> g(lock_);
  if (findByGroup(group_id, out) == 0) return true;
  logger().error("PROXY_MGR::%s() - fail to find proxy. Group(%s), Res(%d)", op, t(group_id).c_str(), -1);
  return false;
}

int PROXY_MGR::group_peers(const std::u16string& group_id, std::deque<ZRX_Peer_Info>& out) {
  ZRX_Session_Ptr s;
  // On a miss s stays empty and must not be dereferenced, hence the test; the forwarding methods
  // below follow the same pattern.
  return forward("group_peers", group_id, s) ? s->getGroupPeers(group_id, out) : -1;
}

int PROXY_MGR::subnet_peers(const std::u16string& group_id, std::deque<ZRX_Peer_Info>& out) {
  ZRX_Session_Ptr s;
  return forward("subnet_peers", group_id, s) ? s->getSubnetPeers(group_id, out) : -1;
}

int PROXY_MGR::log_conn_info(const ZRX_Message_INFO_Connection_Nty_V2& report) {
  ZRX_Session_Ptr s;
  return forward("log_conn_info", report.group_id, s) ? s->logConnInfo(report) : -1;
}

int PROXY_MGR::send_sms(const std::u16string& group_id, const std::u16string& target_peer_id,
                        const std::u16string& target_group_id, const std::u16string& appid,
                        const std::u16string& text) {
  ZRX_Session_Ptr s;
  return forward("send_sms", group_id, s) ? s->sendSMS(group_id, target_peer_id, target_group_id, appid, text) : -1;
}

int PROXY_MGR::d2d_back_tcp(const ZRX_Message_PR_TCP_Back_Connect_Req& request, ZRX_PR_Proxy_P::Answer& out) {
  ZRX_Session_Ptr s;
  return forward("d2d_back_tcp", request.group_id, s) ? s->tcpBackConnect(request, out) : -1;
}

int PROXY_MGR::d2d_turn(const ZRX_Message_PR_Turn_Connect_Req& request, ZRX_PR_Proxy_P::Answer& out) {
  ZRX_Session_Ptr s;
  return forward("d2d_turn", request.group_id, s) ? s->turnConnect(request, out) : -1;
}

int PROXY_MGR::d2d_udp_req(const ZRX_Message_PR_UDP_Connect_Req& request, ZRX_PR_Proxy_P::Answer& out) {
  ZRX_Session_Ptr s;
  return forward("d2d_udp_req", request.group_id, s) ? s->udpConnectRequest(request, out) : -1;
}

// The group id serves only to choose the session; it is not passed on with the answer.
int PROXY_MGR::d2d_udp_res(const std::u16string& group_id, const ZRX_Message_PR_UDP_Connect_Res& answer) {
  ZRX_Session_Ptr s;
  return forward("d2d_udp_res", group_id, s) ? s->udpConnectResponse(answer) : -1;
}

void PROXY_MGR::reset() {
  // Declared outside the locked block, so the sessions are destroyed after lock_ is released. A
  // thread they wait for can then still take the lock and finish.
  std::vector<ZRX_Session_Ptr> dropped;
  {
    std::lock_guard<std::recursive_mutex> g(lock_);
    dropped.swap(sessions_);
    count_ = 0;
    host_.clear();
    port_ = 0;
    // Concerns later sessions only; the dropped ones keep the listener they were given. Server and
    // listener must be set again before the next log-in.
    listener = nullptr;
  }
  // Releasing the last references terminates the sessions (each waits for its receive thread).
}
