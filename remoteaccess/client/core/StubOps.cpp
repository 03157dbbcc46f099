// The client core's operations for the application: groups, peers, connections, messages.
#include <cstdlib>
#include <cstring>
#include <utility>

#include "CoreLog.h"
#include "StubMain.h"
#include "zrx/Text.h"
#include "zrx/TransportManager.h"

using zrx_core::logger;

namespace {

// A connection's code as the application hears it; -6 for any other.
template <size_t N>
int mapped(int rc, const std::pair<int, int> (&table)[N]) {
  // The first matching pair decides. A code missing from the table loses its detail and reaches
  // the application as -6.
  for (const auto& [from, to] : table)
    if (rc == from) return to;
  return -6;
}

}  // namespace

// Held by an operation for its whole run: the stop's teardown waits for it, and an operation
// that finds a stop (or a re-login's stop) under way leaves with -99 at once instead of waiting.
struct ZRX_KVR_Stub_Main::UseGuard {
  explicit UseGuard(ZRX_KVR_Stub_Main& core) : lock(core.use_lock_, std::try_to_lock) {
    // The lock comes first and the state second: once RUNNING is seen with the lock held, a stop
    // cannot begin its teardown until the guard is gone. The shared lock lets several operations
    // run side by side.
    running = lock.owns_lock() && core.state_ == RUNNING;
  }
  std::shared_lock<std::shared_mutex> lock;
  bool running = false;
};

int ZRX_KVR_Stub_Main::getGroupPeerList(const std::u16string& group_id, std::deque<ZRX_Peer_Info>& out) {
  UseGuard use(*this);
  if (!use.running) return -99;
  const ZRX_Stub_Config c = config();
  // The group is checked against the client's own app id. An unauthorised group and one without a
  // stored list both give -112.
  if (!c.hasGroupAuth(group_id, c.appid)) return -112;
  return groups_.getGroupPeers(group_id, out) == 0 ? 0 : -112;
}

int ZRX_KVR_Stub_Main::getPeerInfo(const std::u16string& peer_id, ZRX_Peer_Info& out, const std::u16string& group_id,
                                   const std::u16string& appid) {
  UseGuard use(*this);
  if (!use.running) return -99;
  const ZRX_Stub_Config c = config();
  if (!c.hasGroupAuth(group_id, c.appid)) return -112;
  // The stored list is asked first, then the manager's local record for the client itself, and
  // only then the server. What the server returns is handed out but not added to the list.
  if (groups_.getPeerInfo(group_id, peer_id, appid, out) == 0) return 0;
  if (peer_id == c.peer_id) {
    ZRX_Connection_Info local;
    ZRX_Transport_Manager::instance().getLocalInfo(local);
    // Copies only the peer part of the connection record; group and app id are then set to those
    // the caller asked for.
    out = local;
    out.group_id = group_id;
    out.appid = appid;
    return 0;
  }
  ZRX_PR_Proxy_S::Response res;
  const int rc = ZRX_PR_Proxy_S::instance().getPeerInfo(peer_id, group_id, appid, res);
  if (rc < 0) {
    logger().error("CORE_MAIN : getPeerInfo - failed to PR Proxy get peer info (res=%d)", rc);
    // The link's -4 becomes -2 and its other failures -3, while -4 from this method means that the
    // answer was missing, of the wrong type or negative.
    return rc == -4 ? -2 : -3;
  }
  auto* answer = dynamic_cast<ZRX_Message_KVR_PROXY_Get_Peer_Info_Res*>(res.get());
  if (!answer || answer->result_code() < 0) {
    logger().error("CORE_MAIN : getPeerInfo - failed to get peer info (res=%d)", answer ? answer->result_code() : rc);
    return -4;
  }
  // A successful answer is the peer asked for: it fills the record.
  out = ZRX_Peer_Info(answer->peer);
  out.peer_status = 1;
  return 0;
}

int ZRX_KVR_Stub_Main::getLocalPeerList(std::deque<ZRX_Peer_Info>& out) {
  UseGuard use(*this);
  if (!use.running) return -99;
  ZRX_PR_Proxy_S::Response res;
  const int rc = ZRX_PR_Proxy_S::instance().getSubnetPeers(res);
  if (rc < 0) {
    logger().error("CORE_MAIN : getLocalPeerList - failed to PR Proxy get subnet peers (res=%d)", rc);
    return rc == -4 ? -2 : -3;
  }
  auto* answer = dynamic_cast<ZRX_Message_KVR_PROXY_Get_Subnet_Peers_Res*>(res.get());
  if (!answer || answer->result_code() < 0) {
    logger().error("CORE_MAIN : getLocalPeerList - failed to response PR Proxy get subnet peers (res=%d)",
                   answer ? answer->result_code() : rc);
    return -4;
  }
  for (const auto& record : answer->peers) {
    ZRX_Peer_Info peer(record);
    peer.peer_status = 1;
    // Appends to whatever the caller's container already holds; it is not cleared first.
    out.push_back(std::move(peer));
  }
  return 0;
}

int ZRX_KVR_Stub_Main::getConnList(std::vector<ZRX_Conn_Info>& out, int& count) {
  UseGuard use(*this);
  if (!use.running) return -99;
  ZRX_Transport_Manager::instance().connections().list(&out);
  count = static_cast<int>(out.size());
  return 0;
}

int ZRX_KVR_Stub_Main::connectBy(Way way, uint16_t mask, const std::u16string& peer_id, const std::u16string& group_id,
                                 const std::u16string& appid, int32_t* conn_id, int32_t* conn_type) {
  // Held until the connection attempt returns, so a stop started meanwhile waits for the attempt
  // to end.
  UseGuard use(*this);
  if (!use.running) return -99;
  const ZRX_Stub_Config c = config();
  if (peer_id.empty() || peer_id == c.peer_id) return -2;
  if (!c.hasGroupAuth(group_id, c.appid)) return -112;
  ZRX_Peer_Info target;
  // Only the stored list is searched: a peer that getPeerInfo could still fetch from the server
  // gives -8 here. The lookup uses the peer's app id, while the group check above uses the
  // client's own.
  if (groups_.getPeerInfo(group_id, peer_id, appid, target) != 0) return -8;
  ZRX_Transport_Manager& tm = ZRX_Transport_Manager::instance();
  int rc;
  if (way == Way::BEST)
    rc = tm.connect(target, conn_id, conn_type, c.appid, appid);
  else if (way == Way::UDP)
    rc = tm.connect_udp(target, conn_id, conn_type, c.appid, appid);
  else
    rc = tm.connect_ex(target, conn_id, conn_type, c.appid, appid, mask);
  // Only a positive result counts as connected; 0 and every negative code become -6.
  return rc > 0 ? 0 : -6;
}

int ZRX_KVR_Stub_Main::connect(const std::u16string& peer_id, const std::u16string& group_id,
                               const std::u16string& appid, int32_t* conn_id, int32_t* conn_type) {
  return connectBy(Way::BEST, 0, peer_id, group_id, appid, conn_id, conn_type);
}

int ZRX_KVR_Stub_Main::connect_udp(const std::u16string& peer_id, const std::u16string& group_id,
                                   const std::u16string& appid, int32_t* conn_id, int32_t* conn_type) {
  return connectBy(Way::UDP, 0, peer_id, group_id, appid, conn_id, conn_type);
}

int ZRX_KVR_Stub_Main::connect_ex(const std::u16string& peer_id, const std::u16string& group_id,
                                  const std::u16string& appid, int32_t* conn_id, int32_t* conn_type, uint16_t mask) {
  return connectBy(Way::MASK, mask, peer_id, group_id, appid, conn_id, conn_type);
}

int ZRX_KVR_Stub_Main::close(int32_t conn_id, int option) {
  UseGuard use(*this);
  if (!use.running) return -99;
  return ZRX_Transport_Manager::instance().release_connection(conn_id, option) < 0 ? -1 : 0;
}

// The use lock is held only while the connection is looked up: a transfer may take long, and
// the connection's own count of users keeps it alive until released.
ZRX_Connection* ZRX_KVR_Stub_Main::acquireConnection(int32_t conn_id, int* rc) {
  // The guard ends with this method. A connection that is returned must be released by the caller
  // with the same id once the transfer is over, as send and recv do.
  UseGuard use(*this);
  *rc = use.running ? -1 : -99;
  return use.running ? ZRX_Transport_Manager::instance().connections().acquire(conn_id) : nullptr;
}

int ZRX_KVR_Stub_Main::send(int32_t conn_id, const void* data, uint32_t len, int encrypt) {
  int refused = 0;
  ZRX_Connection* conn = acquireConnection(conn_id, &refused);
  if (!conn) return refused;
  ZRX_Connection_Set& set = ZRX_Transport_Manager::instance().connections();
  // Data frames, as the peer's recv reads them; the flag enciphers each frame.
  const int rc = ZRX_Connection::send(conn, data, static_cast<int>(len), encrypt);
  // Ends this call's use of the connection, so conn must not be touched after it. It runs before
  // the result is examined, so failed transfers release as well.
  set.release(conn_id);
  // The table differs from the one in recv: -3 from the connection stays -3 here but becomes -2
  // there. Zero bytes count as success here.
  static constexpr std::pair<int, int> kSendCodes[] = {{-7, -1}, {-8, -1}, {-3, -3}, {-4, -3}, {-12, -4}, {-13, -5}};
  return rc >= 0 ? rc : mapped(rc, kSendCodes);
}

int ZRX_KVR_Stub_Main::recv(int32_t conn_id, void* buf, uint32_t len, int timeout_ms) {
  int refused = 0;
  ZRX_Connection* conn = acquireConnection(conn_id, &refused);
  if (!conn) return refused;
  ZRX_Connection_Set& set = ZRX_Transport_Manager::instance().connections();
  const int rc = ZRX_Connection::recv(conn, buf, static_cast<int>(len), timeout_ms);
  set.release(conn_id);
  // Unlike send, a result of 0 is not a success and becomes -4, the same as -12.
  static constexpr std::pair<int, int> kRecvCodes[] = {{0, -4},  {-7, -1},  {-8, -1}, {-3, -2},
                                                       {-4, -3}, {-12, -4}, {-13, -5}};
  return rc > 0 ? rc : mapped(rc, kRecvCodes);
}

int ZRX_KVR_Stub_Main::compareVersion(const std::u16string& a, const std::u16string& b) {
  // An empty version sorts below any other, and two empty ones are equal.
  if (a.empty() && b.empty()) return 0;
  if (a.empty()) return -1;
  if (b.empty()) return 1;
  const auto parts = [](const std::u16string& text, long out[4]) {
    const std::string s = zrx_to_ansi(text);
    size_t dots = 0;
    for (char ch : s) dots += ch == '.';
    for (int i = 0; i < 4; ++i) out[i] = 0;
    if (dots < 3) return;
    const char* p = s.c_str();
    for (int i = 0; i < 4; ++i) {
      out[i] = std::strtol(p, nullptr, 10);
      const char* dot = std::strchr(p, '.');
      if (!dot) break;
      p = dot + 1;
    }
  };
  long pa[4], pb[4];
  parts(a, pa);
  parts(b, pb);
  for (int i = 0; i < 4; ++i)
    if (pa[i] != pb[i]) return static_cast<int>(pa[i] - pb[i]);
  return 0;
}

int ZRX_KVR_Stub_Main::sendSMS(const std::u16string& target_peer_id, const std::u16string& text,
                               const std::u16string& group_id) {
  UseGuard use(*this);
  if (!use.running) return -99;
  const ZRX_Stub_Config c = config();
  if (!c.hasGroupAuth(group_id, c.appid)) return -112;
  if (target_peer_id.empty() || target_peer_id == c.peer_id) return -2;
  ZRX_Peer_Info target;
  // The receiver must be in the stored list of this group under the client's own app id; the
  // server is not asked for a missing one.
  if (groups_.getPeerInfo(group_id, target_peer_id, c.appid, target) != 0) return -1;
  if (target.appid != c.appid) return -4;
  // A peer whose version is empty compares as older and is refused with -115 before anything is
  // sent.
  if (compareVersion(target.version, SMS_VERSION) < 0) return -115;
  // The same group is passed twice, so a message stays within one group.
  const int rc = ZRX_PR_Proxy_S::instance().sendSMS(target_peer_id, group_id, text, group_id, c.appid);
  if (rc >= 0) return 0;
  logger().error("CORE_MAIN : sendSMS - Fail to send sms. Res( %d )", rc);
  return rc == -4 ? -2 : -3;
}

int ZRX_KVR_Stub_Main::addGroup(ZRX_Group_Auth auth) {
  UseGuard use(*this);
  if (!use.running) return -99;
  const ZRX_Stub_Config c = config();
  // The caller's app id is replaced by the client's own, under which the later group checks look
  // the entry up.
  auth.appid = c.appid;
  const int rc = ZRX_PR_Proxy_S::instance().addGroup(auth, c.peer_id);
  if (rc != 0) {
    logger().error("STUB_MAIN:addGroup - fail res(%d)", rc);
    return rc;
  }
  {
    // The entry is stored only after the server accepted the group, and from then on a re-login
    // includes it. The block has to end before the synchronisation, which takes the same
    // non-recursive lock through config().
    std::lock_guard<std::mutex> g(config_lock_);
    config_.addGroupAuth(auth);
  }
  // The result is not passed on: the group is joined even if its peers could not be loaded, and
  // the failure shows only in the log.
  syncGroupPeerList(auth.group_id);
  return 0;
}

int ZRX_KVR_Stub_Main::removeGroup(const std::u16string& group_id) {
  UseGuard use(*this);
  if (!use.running) return -99;
  const ZRX_Stub_Config c = config();
  // The last group cannot be removed, whichever id is given, because this test comes before the
  // check of the id. The client keeps at least one group to log in with.
  if (c.group_auths.size() <= 1) return -114;
  if (!c.hasGroupAuth(group_id, c.appid)) return -112;
  const int rc = ZRX_PR_Proxy_S::instance().removeGroup(group_id, c.appid);
  if (rc == 0) {
    // Peers and credentials go only after the server confirmed the removal; on any other result
    // both stay and the link's code is returned unchanged.
    groups_.removeGroup(group_id);
    std::lock_guard<std::mutex> g(config_lock_);
    config_.removeGroupAuth(group_id, c.appid);
  }
  return rc;
}
