/*
 * Applications' requests pass through here to the presence sessions, and server notifications come
 * back through handle_notify_message and handle_closed to registered callbacks. Most requests are
 * first checked against the PC's own peer id or the record of which application joined which
 * group, then handed to the session manager. Peer queries are answered from a local group list,
 * which joins refill from the server and status notifications keep current. A log-in must come
 * first: it sets the peer id and first group that later calls depend on, and the log-out of the
 * last application clears everything again. Log-ins, log-outs and group changes run one at a time
 * under lock_.
 */
#include "Wrapper.h"

#include <algorithm>

#include "zrx/Log.h"
#include "zrx/Text.h"

namespace {

ZRX_Log& logger() { return ZRX_Log::instance(); }

// Group-list look-ups the proxy needs beyond the client's, built on its public operations.
bool has_group(const ZRX_Group_List& list, const std::u16string& group_id) {
  std::vector<std::u16string> ids;
  list.getGroupIds(ids);
  return std::find(ids.begin(), ids.end(), group_id) != ids.end();
}

int find_peer_in_any_group(const ZRX_Group_List& list, const std::u16string& peer_id, const std::u16string& appid,
                           ZRX_Peer_Info& out) {
  // The first group holding the record wins, so the group_id left in out is whichever came first;
  // a caller that wants another group must overwrite it, as addGroup does.
  std::vector<std::u16string> ids;
  list.getGroupIds(ids);
  for (auto& id : ids)
    if (list.getPeerInfo(id, peer_id, appid, out) == 0) return 0;
  return -1;
}

void get_peer_records(const ZRX_Group_List& list, const std::u16string& peer_id, std::deque<ZRX_Peer_Info>& out) {
  // Matches go by peer id alone, whatever the AppID: a peer with two applications in two groups
  // each gives four records. They are appended to out as copies, so the caller may change the list
  // while walking them.
  std::vector<std::u16string> ids;
  list.getGroupIds(ids);
  for (auto& id : ids) {
    std::deque<ZRX_Peer_Info> peers;
    list.getGroupPeers(id, peers);
    for (auto& p : peers)
      if (p.peer_id == peer_id) out.push_back(p);
  }
}

// The result code of a connection request's answer, or `missing` when there is none; both a
// missing answer and a refusal are logged.
int32_t answer_code(const char* op, const ZRX_PR_Proxy_P::Answer& answer, int32_t missing) {
  // The cast goes to the head shared by the responses, so one helper serves back-connect, UDP and
  // TURN answers alike. Each caller casts to its own response class only after it knows that an
  // answer is there.
  int32_t code = answer ? static_cast<ZRX_Res_Head<ZRX_CAT_PR>&>(*answer).result_code() : missing;
  if (!answer || code < 0) logger().error("KVR : %s - failed to get future message from proxy (res = %d)", op, code);
  return code;
}

}  // namespace

// ---- GrpIDsByAID_List ----

void GrpIDsByAID_List::add(const std::u16string& appid, const std::u16string& group_id) {
  // Each method of this class locks for itself only, so two calls in a row are not one step. Where
  // a check and a change must hold together, as in log-in and group changes, the wrapper's lock_
  // covers both.
  std::lock_guard<std::mutex> g(lock_);
  for (auto& e : entries_) {
    if (e.appid != appid) continue;
    // A group is stored once per application and an application has one entry. The look-ups below
    // rely on that when they stop at the first entry with a matching AppID.
    if (std::find(e.groups.begin(), e.groups.end(), group_id) == e.groups.end()) e.groups.push_back(group_id);
    return;
  }
  entries_.push_back(Entry{appid, {group_id}});
}

void GrpIDsByAID_List::remove(const std::u16string& appid, const std::u16string& group_id) {
  std::lock_guard<std::mutex> g(lock_);
  // With app.a in g1 and g2, removing g1 leaves an entry with g2; removing g2 then drops the
  // entry, so hasEntry turns false and the application may log in again. An unknown AppID or group
  // changes nothing.
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (it->appid != appid) continue;
    if (!group_id.empty())
      it->groups.erase(std::remove(it->groups.begin(), it->groups.end(), group_id), it->groups.end());
    // Erasing invalidates the iterator, which is why the loop is left right after and never
    // advanced.
    if (group_id.empty() || it->groups.empty()) entries_.erase(it);
    return;
  }
}

bool GrpIDsByAID_List::joined(const std::u16string& appid, const std::u16string& group_id) const {
  std::lock_guard<std::mutex> g(lock_);
  for (auto& e : entries_)
    if (e.appid == appid) return std::find(e.groups.begin(), e.groups.end(), group_id) != e.groups.end();
  return false;
}

bool GrpIDsByAID_List::hasEntry(const std::u16string& appid) const {
  std::lock_guard<std::mutex> g(lock_);
  for (auto& e : entries_)
    if (e.appid == appid) return true;
  return false;
}

std::vector<std::u16string> GrpIDsByAID_List::groupsOf(const std::u16string& appid) const {
  // The result is a copy made under the lock, so callers can walk it while they add or remove
  // groups; an unknown AppID gives an empty vector.
  std::lock_guard<std::mutex> g(lock_);
  for (auto& e : entries_)
    if (e.appid == appid) return e.groups;
  return {};
}

bool GrpIDsByAID_List::groupInUse(const std::u16string& group_id) const {
  // Looks across the entries of all applications, unlike joined(): it tells whether a group's
  // peers are still needed once one application has left.
  std::lock_guard<std::mutex> g(lock_);
  for (auto& e : entries_)
    if (std::find(e.groups.begin(), e.groups.end(), group_id) != e.groups.end()) return true;
  return false;
}

bool GrpIDsByAID_List::empty() const {
  std::lock_guard<std::mutex> g(lock_);
  return entries_.empty();
}

std::list<GrpIDsByAID_List::Entry> GrpIDsByAID_List::copy() const {
  std::lock_guard<std::mutex> g(lock_);
  return entries_;
}

// ---- ZRX_KVR_Wrapper ----

ZRX_KVR_Wrapper::ZRX_KVR_Wrapper() { mgr_.listener = this; }

// Resetting in the body ends the sessions while all members are still alive. The callback pointers
// and the mutexes lock_ and refresh_ are declared after mgr_, so they would otherwise be destroyed
// before it.
ZRX_KVR_Wrapper::~ZRX_KVR_Wrapper() { mgr_.reset(); }

ZRX_KVR_Wrapper& ZRX_KVR_Wrapper::instance() {
  static ZRX_KVR_Wrapper& wrapper = *new ZRX_KVR_Wrapper;  // never destroyed: handler threads use it up to exit
  return wrapper;
}

std::u16string ZRX_KVR_Wrapper::ownPeerId() const {
  std::lock_guard<std::mutex> g(own_lock_);
  return own_peer_id_;
}

void ZRX_KVR_Wrapper::setOwnPeerId(const std::u16string& id) {
  std::lock_guard<std::mutex> g(own_lock_);
  own_peer_id_ = id;
}

bool ZRX_KVR_Wrapper::ownPeerIs(const std::u16string& peer_id) const {
  std::lock_guard<std::mutex> g(own_lock_);
  // While nobody is logged in the own id is empty and nothing matches, not even an empty peer id
  // in a request.
  return !own_peer_id_.empty() && own_peer_id_ == peer_id;
}

int ZRX_KVR_Wrapper::fetchGroupPeers(const std::u16string& group_id) {
  std::deque<ZRX_Peer_Info> peers;
  // The server is asked before refresh_ is taken, so readers of the list are not held up by the
  // round trip, and a failure leaves the old peers in place. Callers hold lock_, which keeps two
  // refreshes of a group from interleaving.
  int rc = mgr_.group_peers(group_id, peers);
  if (rc < 0) return rc;
  std::unique_lock<std::shared_mutex> refill(refresh_);
  groups_.removeGroup(group_id);
  for (auto& p : peers) {
    // Every peer the server lists is recorded as present; later status notifications correct this
    // one by one.
    p.peer_status = 1;
    groups_.updatePeerInfo(group_id, p);
  }
  return rc;
}

int ZRX_KVR_Wrapper::loginApp(ZRX_Peer_Info peer, const std::u16string& host, uint16_t port,
                              const ZRX_Login_Credentials& cred) {
  std::lock_guard<std::recursive_mutex> g(lock_);
  std::u16string own = ownPeerId();
  // One PC has one peer id: the first log-in fixes it, and an application that brings another is
  // refused with -1 until the last log-out clears it. A second log-in of the same AppID gives -2.
  if (!own.empty() && own != peer.peer_id) return -1;
  if (app_groups_.hasEntry(peer.appid)) return -2;
  // Whatever network type the application put in its record is replaced by the one last reported
  // to network_changed, or 0 if there was none.
  peer.network_type = network_type_;
  // The last log-out's reset cleared the manager's listener: every new session needs it again.
  mgr_.listener = this;
  mgr_.set_server(host, port);
  int rc = mgr_.login(peer, cred);
  if (rc != 0) return rc;
  if (own.empty()) setOwnPeerId(peer.peer_id);
  rc = fetchGroupPeers(peer.group_id);
  if (rc != 0) {
    // The server has accepted the log-in by now, so it is told that the application leaves the
    // group again; app_groups_ has not been touched yet.
    mgr_.remove_group(peer.group_id, peer.appid);
    return rc;
  }
  // Added only after the peers are fetched: until then requests for the group are answered with
  // -111 instead of meeting a list that is not filled.
  app_groups_.add(peer.appid, peer.group_id);
  ZRX_Peer_Info self;
  ZRX_Notify_Callback* cb = app_callback_.load();
  // The application hears of itself only if the server's list contained its record; the log-in
  // succeeds either way.
  if (cb && groups_.getPeerInfo(peer.group_id, peer.peer_id, peer.appid, self) == 0) {
    self.peer_status = 1;
    cb->onNotifyGPSN(self, 0);
  }
  return 0;
}

int ZRX_KVR_Wrapper::logoutApp(const std::u16string& appid) {
  // Held to the end: a log-in between the last group's removal and the reset below would have its
  // new session dropped and its peer id cleared by this log-out.
  std::lock_guard<std::recursive_mutex> g(lock_);
  // groupsOf gives a copy, so removeGroup can shrink the real list during the loop, and lock_ is
  // recursive because removeGroup takes it again. Force is 1, so a server error does not keep the
  // application in a group.
  for (auto& group : app_groups_.groupsOf(appid)) removeGroup(group, appid, 1);
  // Other applications share the peer id and the sessions, so these go only with the last one.
  if (app_groups_.empty()) {
    mgr_.reset();
    setOwnPeerId(u"");
    groups_.removeAllGroups();
  }
  return 0;
}

int ZRX_KVR_Wrapper::addGroup(const std::u16string& group_id, const ZRX_Login_Credentials& cred) {
  std::lock_guard<std::recursive_mutex> g(lock_);
  if (app_groups_.joined(cred.appid, group_id)) return -2;
  // The application's record from a group it is already in serves as the template for the new one,
  // with group id and status replaced. Without such a record, for example before a log-in, the
  // answer is -3.
  ZRX_Peer_Info record;
  int found;
  {
    // The inner block ends this shared lock before fetchGroupPeers below takes refresh_
    // exclusively; a std::shared_mutex held by the same thread would block it for good.
    std::shared_lock<std::shared_mutex> r(refresh_);
    found = find_peer_in_any_group(groups_, ownPeerId(), cred.appid, record);
  }
  if (found != 0) return -3;
  record.group_id = group_id;
  record.peer_status = 1;
  int rc = mgr_.add_group(record, cred);
  if (rc != 0) return rc;
  app_groups_.add(cred.appid, group_id);
  fetchGroupPeers(group_id);
  if (ZRX_Notify_Callback* cb = app_callback_.load()) cb->onNotifyGPSN(record, 0);
  return 0;
}

int ZRX_KVR_Wrapper::removeGroup(const std::u16string& group_id, const std::u16string& appid, uint8_t force) {
  std::lock_guard<std::recursive_mutex> g(lock_);
  if (!app_groups_.joined(appid, group_id)) return -2;
  ZRX_Peer_Info record;
  const std::u16string own = ownPeerId();
  int found;
  {
    std::shared_lock<std::shared_mutex> r(refresh_);
    // Read before anything is removed, because the notification at the end still needs the full
    // record.
    found = groups_.getPeerInfo(group_id, own, appid, record);
  }
  if (found != 0) {
    // Without its record the application still leaves when forced (its connection is gone).
    if (!force) return -3;
    record.peer_id = own;
    record.group_id = group_id;
    record.appid = appid;
  }
  int rc = mgr_.remove_group(group_id, appid);
  // A failure stops an unforced removal with the application still joined, except -99, which
  // counts as done. With force set, any result is passed over and the local state is cleaned up.
  if (rc != 0 && rc != -99 && force == 0) return rc;
  app_groups_.remove(appid, group_id);
  // Asked after the application's own entry is gone, so only others count. If app.a and app.b are
  // in g1, app.a's leaving removes just its record; when app.b leaves too, the whole group is
  // dropped.
  if (app_groups_.groupInUse(group_id))
    groups_.removePeer(group_id, own, appid);
  else
    groups_.removeGroup(group_id);
  record.peer_status = 0;
  if (ZRX_Notify_Callback* cb = app_callback_.load()) cb->onNotifyGPSN(record, 0);
  return 0;
}

int ZRX_KVR_Wrapper::updateInfo(const std::u16string& peer_id, const std::u16string& appid, ZRX_Peer_Info record) {
  // Both the requester and the record must carry this PC's peer id, so no application can publish
  // a record for another peer.
  if (!ownPeerIs(record.peer_id) || !ownPeerIs(peer_id)) return -1;
  if (!app_groups_.joined(appid, record.group_id)) return -2;
  int rc = mgr_.update_info(record);
  if (rc != 0) return rc;
  // The manager is called once, but the record is kept per group: an application in g1 and g2 gets
  // both local copies rewritten. The by-value parameter allows its group_id to be changed on each
  // pass.
  for (auto& group : app_groups_.groupsOf(appid)) {
    record.group_id = group;
    groups_.updatePeerInfo(group, record);
  }
  return 0;
}

int ZRX_KVR_Wrapper::getGroupPeers(const std::u16string& appid, const std::u16string& group_id,
                                   std::deque<ZRX_Peer_Info>& out) {
  if (!app_groups_.joined(appid, group_id)) return -111;
  // One shared lock spans the check and the read, so a refill cannot fall between them. -111 means
  // the application has not joined the group, -2 that the list does not hold it.
  std::shared_lock<std::shared_mutex> r(refresh_);
  if (!has_group(groups_, group_id)) return -2;
  groups_.getGroupPeers(group_id, out);
  return 0;
}

int ZRX_KVR_Wrapper::getPeerInfo(const std::u16string& group_id, const std::u16string& target_peer_id,
                                 const std::u16string& appid, ZRX_Peer_Info& out) {
  if (!app_groups_.joined(appid, group_id)) return -111;
  std::shared_lock<std::shared_mutex> r(refresh_);
  if (!has_group(groups_, group_id)) return -5;
  return groups_.getPeerInfo(group_id, target_peer_id, appid, out) == 0 ? 0 : -1;
}

int ZRX_KVR_Wrapper::getSubnetPeers(const std::u16string& group_id, const std::u16string& peer_id,
                                    std::deque<ZRX_Peer_Info>& out) {
  if (!ownPeerIs(peer_id)) return -2;
  // Unlike getGroupPeers, this asks the session manager and leaves the local list out of it.
  return mgr_.subnet_peers(group_id, out);
}

int ZRX_KVR_Wrapper::sendSMS(const std::u16string& group_id, const std::u16string& peer_id,
                             const std::u16string& target_group_id, const std::u16string& target_peer_id,
                             const std::u16string& appid, const std::u16string& text) {
  if (!ownPeerIs(peer_id)) return -2;
  if (!app_groups_.joined(appid, group_id)) return -111;
  return mgr_.send_sms(group_id, target_peer_id, target_group_id, appid, text);
}

int ZRX_KVR_Wrapper::logConnInfo(const ZRX_Message_KVR_PROXY_Info_Connection_Nty& r) {
  if (ownPeerId().empty()) return -2;
  ZRX_Message_INFO_Connection_Nty_V2 report;
  report.group_id = r.group_id;
  report.target_peer_id = r.target_peer_id;
  report.source_appid = r.source_appid;
  report.target_appid = r.target_appid;
  report.conn_type = r.conn_type;
  report.bestway = r.bestway;
  report.setup_ms = r.setup_ms;
  report.duration_seconds = r.duration_seconds;
  report.bytes = r.bytes;
  report.bytes_per_second = r.bytes_per_second;
  report.reserved = r.reserved;
  return mgr_.log_conn_info(report);
}

int ZRX_KVR_Wrapper::udpConnectRes(const ZRX_Message_KVR_PROXY_UDP_Res& a) {
  if (!ownPeerIs(a.peer_id)) return -2;
  ZRX_Message_PR_UDP_Connect_Res res;
  // The sequence number goes through unchanged so that the answer can be matched to its request:
  // one relayed with seq 555 is answered with 555.
  res.seq = a.seq;
  res.result = a.result;
  res.result_text = a.result_text;
  res.target_peer_id = a.target_peer_id;
  res.reserved = a.reserved;
  res.mapped_ip = a.mapped_ip;
  res.mapped_port = a.mapped_port;
  res.flag = a.flag;
  res.initiator = a.initiator;
  return mgr_.d2d_udp_res(a.group_id, res);
}

int ZRX_KVR_Wrapper::backTcpConnect(const ZRX_Message_KVR_PROXY_BTCP_Req& r, uint32_t& initiator) {
  if (!ownPeerIs(r.peer_id)) return -2;
  ZRX_Message_PR_TCP_Back_Connect_Req req;
  req.group_id = r.group_id;
  req.appid = r.appid;
  req.target_peer_id = r.target_peer_id;
  req.target_appid = r.target_appid;
  req.listen_ip = r.listen_ip;
  req.listen_port = r.listen_port;
  req.reserved = r.reserved;
  // initiator works both ways: the caller's value goes to the server, and on success the value
  // from the server's answer replaces it. On an error it stays as it was.
  req.initiator = initiator;
  ZRX_PR_Proxy_P::Answer answer;
  int rc = mgr_.d2d_back_tcp(req, answer);
  if (rc != 0) return rc;
  int32_t code = answer_code("backTcpConnect", answer, 0);
  if (!answer || code < 0) return code;
  initiator = static_cast<ZRX_Message_PR_TCP_Back_Connect_Res&>(*answer).initiator;
  return 0;
}

int ZRX_KVR_Wrapper::udpConnectReq(const ZRX_Message_KVR_PROXY_UDP_Req& r, ZRX_Message_KVR_PROXY_UDP_Res& response) {
  if (!ownPeerIs(r.peer_id)) return -2;
  ZRX_Message_PR_UDP_Connect_Req req;
  req.group_id = r.group_id;
  req.appid = r.appid;
  req.target_peer_id = r.target_peer_id;
  req.target_appid = r.target_appid;
  req.udp_mode = r.udp_mode;
  req.mapped_ip = r.mapped_ip;
  req.mapped_port = r.mapped_port;
  req.flag = r.flag;
  req.initiator = r.initiator;
  ZRX_PR_Proxy_P::Answer answer;
  int rc = mgr_.d2d_udp_req(req, answer);
  if (rc < 0) return rc;
  int32_t code = answer_code("udpConnectReq", answer, -1);
  if (!answer) return code;
  auto& res = static_cast<ZRX_Message_PR_UDP_Connect_Res&>(*answer);
  // A refusal hands back only the server's text along with the negative code; the address fields
  // of response are left untouched.
  if (code < 0) {
    response.result_text = res.result_text;
    return code;
  }
  response.peer_id = res.peer_id;
  response.target_peer_id = res.target_peer_id;
  response.reserved = res.reserved;
  response.mapped_ip = res.mapped_ip;
  response.mapped_port = res.mapped_port;
  response.flag = res.flag;
  response.initiator = res.initiator;
  return rc;
}

int ZRX_KVR_Wrapper::turnConnect(const ZRX_Message_KVR_PROXY_TURN_Req& r, ZRX_Message_KVR_PROXY_TURN_Res& response) {
  if (!ownPeerIs(r.peer_id)) return -2;
  ZRX_Message_PR_Turn_Connect_Req req;
  req.group_id = r.group_id;
  req.appid = r.appid;
  req.target_peer_id = r.target_peer_id;
  req.target_appid = r.target_appid;
  req.reserved = r.reserved;
  // The response's u32 field, still 0 here: what the server gets as the initiator.
  req.initiator = response.field7;
  ZRX_PR_Proxy_P::Answer answer;
  int rc = mgr_.d2d_turn(req, answer);
  if (rc < 0) return rc;
  int32_t code = answer_code("turnConnect", answer, rc);
  if (!answer || code < 0) return code;
  auto& res = static_cast<ZRX_Message_PR_Turn_Connect_Res&>(*answer);
  response.turn_token = res.turn_token;
  response.turn_server_addr = res.turn_server_addr;
  response.turn_server_port = res.turn_server_port;
  // Overwrites the field that was sent as the initiator above, so this has to stay after the
  // request.
  response.field7 = res.field7;
  response.field8 = res.field8;
  response.field9 = res.field9;
  return rc;
}

void ZRX_KVR_Wrapper::network_changed(uint16_t network_type) {
  // The new type is stored even when nothing is broadcast, so the next log-in picks it up.
  uint16_t old = network_type_.exchange(network_type);
  auto in_range = [](uint16_t v) { return v >= 1 && v <= 3; };
  // A broadcast needs a real change between two values from 1 to 3 and a live session. From the
  // initial 0 to 1 sends nothing, 1 to 2 does, and 2 to 2 does not; the callback below is told in
  // each case.
  if (in_range(old) && in_range(network_type) && old != network_type && mgr_.sessionCount() > 0) {
    const std::u16string own = ownPeerId();
    groups_.setNetworkType(own, network_type);
    std::deque<ZRX_Peer_Info> records;
    // Collected after setNetworkType, so the copies sent out include its change. A failed update
    // is only logged and the remaining records are still tried.
    get_peer_records(groups_, own, records);
    for (auto& r : records) {
      int rc = updateInfo(r.peer_id, r.appid, r);
      if (rc != 0) logger().debug("KVR : network_changed - failed to broadcast updated peer info. (res = %d)", rc);
    }
  }
  if (ZRX_Notify_Callback* cb = app_callback_.load()) cb->onNotifyNetChange(network_type);
}

void ZRX_KVR_Wrapper::handle_closed(int reason) {
  // Each pointer is loaded once into a local, so the null test and the call use the same value
  // even if the callback is replaced meanwhile.
  if (ZRX_Notify_Callback* cb = service_callback_.load()) cb->onNotifyPDN(reason);
  if (ZRX_Notify_Callback* cb = app_callback_.load()) cb->onNotifyPDN(reason);
}

void ZRX_KVR_Wrapper::handle_notify_message(std::unique_ptr<ZRX_Message>& message) {
  if (!message || message->category() != ZRX_CAT_PR) return;
  uint16_t id = message->msg_id();
  uint16_t kind = message->kind();
  if (kind != ZRX_KIND_NTY && kind != ZRX_KIND_REQ && id != 13) return;
  ZRX_Notify_Callback* cb = app_callback_.load();
  // The factory makes the class by id and kind; only these kinds carry the fields read below.
  if (id == 64) {
    // Handled before the callback is tested, because the group list must follow the server even
    // when no one listens. Status 0 removes the peer's record; any other value adds or updates it.
    auto& m = static_cast<ZRX_Message_PR_Status_Nty_V2&>(*message);
    ZRX_Peer_Info record(m.peer);
    record.peer_status = m.peer_status;
    if (m.peer_status == 0)
      groups_.removePeer(m.group_id, record.peer_id, record.appid);
    else
      groups_.updatePeerInfo(m.group_id, record);
    if (cb) cb->onNotifyGPSN(record, m.update_only);
    return;
  }
  // From here on messages are only passed along, so without a callback there is nothing left to
  // do.
  if (!cb) return;
  // The kind is tested along with the id because one id covers several classes: 14, for instance,
  // is a back-connect request or its notification, and a cast to the wrong one would read fields
  // that are not there.
  if (id == 51 && kind == ZRX_KIND_NTY) {
    auto& m = static_cast<ZRX_Message_PR_Send_SMS_Nty&>(*message);
    cb->onNotifySMS(m.source_group_id, m.source_peer_id, m.target_group_id, m.target_peer_id, m.sms_text, m.appid);
  } else if (id == 65) {
    cb->onNotifyTN(static_cast<ZRX_Message_PR_Terminate_Nty&>(*message).group_id);
  } else if (id == 14 && kind == ZRX_KIND_NTY) {
    auto& m = static_cast<ZRX_Message_PR_TCP_Back_Connect_Nty&>(*message);
    // A back-connect meant for another PC's peer id is dropped here; the TURN and UDP branches do
    // the same.
    if (ownPeerIs(m.target_peer_id)) cb->onNotifyBTCP(m);
  } else if (id == 16 && kind == ZRX_KIND_NTY) {
    auto& m = static_cast<ZRX_Message_PR_Turn_Connect_Nty&>(*message);
    if (ownPeerIs(m.target_peer_id)) cb->onNotifyTURN(m);
  } else if (id == 13 && kind == ZRX_KIND_REQ) {
    auto& m = static_cast<ZRX_Message_PR_UDP_Connect_Req&>(*message);
    if (ownPeerIs(m.target_peer_id)) cb->onRequestUDP(m);
  }
}
