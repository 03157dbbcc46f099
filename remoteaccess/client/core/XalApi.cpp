// The internal flat interface: checks, conversions and code mappings around the client core.
#include <ace/Init_ACE.h>

#include <cstdlib>
#include <cstring>

#include "CoreLog.h"
#include "zrx/Text.h"
#include "XalApi.h"

using zrx_core::logger;
using zrx_core::t;

namespace {

// Puts a flat C-style call layer over one process-wide core object. Most calls follow one path:
// log the arguments, check that the core is running and the arguments are usable, convert 8-bit
// text to UTF-16, call the core, then copy its results into plain structures and log the end.
// Refusals are negative codes, with -99 standing for a core in the wrong state, so callers tell
// cases apart by number. Initialization has to succeed before the other calls do any work, and
// termination ends that period. The only state used here is the core's own and the notification
// bridge's callback table.
ZRX_KVR_Stub_Main& core() { return ZRX_KVR_Stub_Main::instance(); }
bool running() { return core().state() == ZRX_KVR_Stub_Main::RUNNING; }
// Null and "" count as the same missing argument, so the checks below need no separate null test.
bool empty(const char* s) { return !s || s[0] == '\0'; }

// A fixed field read within its size, whether or not the caller ended it.
template <size_t N>
std::u16string field(const char (&f)[N]) {
  // The length is bounded by N, so a 37-byte id with no terminator yields 37 characters instead of
  // running on into the next field.
  return zrx_from_ansi(f, strnlen(f, N));
}
// Null becomes an empty text, which lets optional arguments be passed on to the core without a
// check.
std::u16string text(const char* s) { return s ? zrx_from_ansi(std::string(s)) : std::u16string(); }

void log_peer(const ZRX_Peer_Info& p, bool with_nat) {
  std::string nat;
  // The leading tab is part of the text, so with_nat false leaves nat empty and the log line
  // simply ends after App.
  if (with_nat) nat = "\tNATIP(" + t(p.nat_ip) + ":" + std::to_string(p.nat_port) + ")";
  logger().info(
      "\tOnOff(%s)\tGrpID(%s)\tPrID(%s)\tDev(%d)\tOS(%d)\tLclIP(%s:%d)\tMapIP(%s:%d)\tFW(%s)\tNetType(%d)"
      "\tNAT(%d)\tApp(%s)%s",
      p.peer_status == 1 ? "ON" : "OFF", t(p.group_id).c_str(), t(p.peer_id).c_str(), p.dev_type, p.os_type,
      t(p.local_ip).c_str(), p.service_port, t(p.mapped_ip).c_str(), p.mapped_port, p.is_fw == 1 ? "ON" : "OFF",
      p.network_type, p.nat_type, t(p.appid).c_str(), nat.c_str());
}

// A malloc'ed array of the peers; -1 when it cannot be allocated.
int peer_array(const std::deque<ZRX_Peer_Info>& peers, Xal_i_peer_info** out, int* count, bool with_nat) {
  *out = nullptr;
  *count = static_cast<int>(peers.size());
  // No peers is a success with a null array and a count of 0; callers must not take the null for a
  // failure.
  if (peers.empty()) return 0;
  auto* array = static_cast<Xal_i_peer_info*>(std::calloc(peers.size(), sizeof(Xal_i_peer_info)));
  // The count already holds the list size here. Both callers turn this -1 into their own error
  // code and then report a count of 0.
  if (!array) return -1;
  for (size_t i = 0; i < peers.size(); ++i) {
    xal_fill_peer(array[i], peers[i]);
    log_peer(peers[i], with_nat);
  }
  *out = array;
  return 0;
}

}  // namespace

// Copies the configuration into the core's settings, registers the callbacks and starts the core.
// Only an IDLE core is started: a running one gives -98, any other state -99, and in both cases
// the callback table in place is left alone.
int Xal_i_initializeCore(Xal_i_config config, Xal_i_callback_struct callbacks) {
  ACE::init();
  logger().info("KVR_API : Xal_i_initializeCore() begin");
  int res;
  if (running()) {
    res = -98;
  } else if (core().state() != ZRX_KVR_Stub_Main::IDLE) {
    res = -99;
  } else {
    ZRX_Stub_Settings s;
    s.presence_domain = field(config.presence_domain);
    s.stun_domain = field(config.stun_domain);
    s.service_port = config.service_port;
    s.group_id = field(config.group_id);
    s.peer_id = field(config.peer_id);
    s.presence_port = config.presence_port;
    s.stun_port = config.stun_port;
    s.log_level = config.log_level;
    s.ctimeout_sec_tcp = static_cast<uint32_t>(config.ctimeout_sec_tcp);
    s.ctimeout_sec_udp = static_cast<uint32_t>(config.ctimeout_sec_udp);
    s.ctimeout_sec_turn = static_cast<uint32_t>(config.ctimeout_sec_turn);
    s.log_path = field(config.log_path);
    s.proxyport_app = config.proxyport_app;
    s.auth_type = config.auth_type;
    s.token = field(config.token);
    s.token_secret = field(config.token_secret);
    s.email = field(config.email);
    s.appid = field(config.appid);
    s.guid = field(config.guid);
    ZRX_Stub_Config c;
    c.set(s);
    // Registration comes before init, so the table is already filled when the core receives the
    // bridge and can begin to notify. Passing the address of a parameter is enough because the
    // bridge copies the table.
    ZRX_Notify_Callback_Ext::instance().registCallback(&callbacks);
    // The core's own result is translated into this interface's codes before it is returned.
    res = zrx_stub_app_code(core().init(c, &ZRX_Notify_Callback_Ext::instance()));
  }
  logger().info("KVR_API : Xal_i_initializeCore() end - Res( %d )", res);
  return res;
}

int Xal_i_terminateCore() {
  logger().info("KVR_API : Xal_i_terminateCore() begin");
  if (ZRX_Notify_Callback_Ext::inNotification()) {
    logger().error("KVR_API : Xal_i_terminateCore() - refused inside a notification");
    return XAL_REFUSED_IN_NOTIFICATION;
  }
  // An exception from the core's stop ends here, so the ACE shutdown below still runs and nothing
  // is thrown into the caller.
  try {
    core().terminate();
  } catch (...) {
    logger().error("KVR_API : Xal_i_terminateCore() - Exception..");
  }
  logger().info("KVR_API : Xal_i_terminateCore() end");
  // The result is that of ACE's shutdown; an exception caught above shows only in the log.
  return ACE::fini();
}

// Gives the running configuration as seen by one group: the general settings come from the core,
// the credentials from that group's entry. *out is written only on success.
int Xal_i_getConfig(Xal_i_config* out, const char* group_id) {
  logger().info("KVR_API : Xal_i_getConfig() begin");
  int res = running() ? 0 : -99;
  // This check comes after the state check and overwrites its code, so a null argument gives -1
  // even when the core is not running.
  if (!out || empty(group_id)) {
    logger().error("Xal_i_getConfig() - parameter is null");
    res = -1;
  }
  ZRX_Group_Auth auth;
  ZRX_Stub_Config c;
  if (res == 0) {
    c = core().config();
    const std::u16string group = text(group_id);
    // The group the core was started with has its credentials in the configuration itself. Any
    // other group is searched for among the added ones under the same appid, and -112 means it was
    // not found.
    if (group == c.group_id)
      auth = ZRX_Group_Auth(c.group_id, c.auth_type, c.token, c.token_secret, c.email, c.appid, c.guid);
    else if (!c.findGroupAuth(group, c.appid, auth))
      res = -112;
  }
  if (res < 0) {
    logger().info("KVR_API : Xal_i_getConfig() end - Res( %d )", res);
    return res;
  }
  *out = Xal_i_config{};
  xal_copy_text(out->peer_id, sizeof out->peer_id, zrx_to_ansi(c.peer_id));
  xal_copy_text(out->presence_domain, sizeof out->presence_domain, zrx_to_ansi(c.presence_domain));
  xal_copy_text(out->stun_domain, sizeof out->stun_domain, zrx_to_ansi(c.stun_domain));
  out->service_port = c.service_port;
  out->presence_port = c.presence_port;
  out->stun_port = c.stun_port;
  out->log_level = c.log_level;
  out->ctimeout_sec_tcp = static_cast<int32_t>(c.ctimeout_sec_tcp);
  out->ctimeout_sec_udp = static_cast<int32_t>(c.ctimeout_sec_udp);
  out->ctimeout_sec_turn = static_cast<int32_t>(c.ctimeout_sec_turn);
  xal_copy_text(out->log_path, sizeof out->log_path, zrx_to_ansi(c.log_path));
  out->proxyport_app = c.proxyport_app;
  // From here the values come from auth, not c, because the requested group may differ from the
  // one the core was started with.
  xal_copy_text(out->group_id, sizeof out->group_id, zrx_to_ansi(auth.group_id));
  out->auth_type = auth.auth_type;
  xal_copy_text(out->token, sizeof out->token, zrx_to_ansi(auth.token));
  xal_copy_text(out->token_secret, sizeof out->token_secret, zrx_to_ansi(auth.token_secret));
  xal_copy_text(out->email, sizeof out->email, zrx_to_ansi(auth.email));
  xal_copy_text(out->appid, sizeof out->appid, zrx_to_ansi(auth.appid));
  xal_copy_text(out->guid, sizeof out->guid, zrx_to_ansi(auth.guid));
  // The token and its secret are deliberately absent from this line; keep them out when adding
  // fields.
  logger().info(
      "Config : GrpID( %s ), PrID( %s ), SvrPr( %s:%d ), SvrSTN( %s:%d ), SvcPort( %d ), LogPath( %s ), "
      "LogLevel( %d ), PROXY_PORT( %d ), AuthType( %d ), Email( %s ), AppID( %s ), GUID( %s )",
      out->group_id, out->peer_id, out->presence_domain, out->presence_port, out->stun_domain, out->stun_port,
      out->service_port, out->log_path, out->log_level, out->proxyport_app, out->auth_type, out->email, out->appid,
      out->guid);
  logger().info("KVR_API : Xal_i_getConfig() end - Res( %d )", 0);
  return 0;
}

// Returns the group's peers as one array that the caller frees. *out is written only after the
// core has delivered its list, so read it only when the result is 0.
int Xal_i_getGroupPeerList(const char* group_id, Xal_i_peer_info** out, int* count) {
  logger().info("KVR_API : Xal_i_getGroupPeerList(%s) begin", group_id ? group_id : "");
  int res;
  int n = 0;
  if (!running()) {
    res = -99;
  } else if (empty(group_id)) {
    res = -112;
  } else {
    std::deque<ZRX_Peer_Info> peers;
    res = core().getGroupPeerList(text(group_id), peers);
    // -2 means here that the array could not be allocated; the local list uses -3 for the same
    // case.
    if (res == 0 && peer_array(peers, out, &n, true) != 0) res = -2;
  }
  // count is optional, and any failure sets it to 0 whatever n holds.
  if (count) *count = res == 0 ? n : 0;
  logger().info("KVR_API : Xal_i_getGroupPeerList() end - N_Peers( %d ), Res( %d )", n, res);
  return res;
}

int Xal_i_getPeerInfo(const char* group_id, const char* peer_id, const char* appid, Xal_i_peer_info* out) {
  logger().info("KVR_API : Xal_i_getPeerInfo() begin");
  int res;
  if (!running()) {
    res = -99;
  } else if (empty(group_id)) {
    res = -112;
  } else {
    ZRX_Peer_Info peer;
    // Only the group id is required. A null peer_id or appid reaches the core as an empty text.
    res = core().getPeerInfo(text(peer_id), peer, text(group_id), text(appid));
    // out may be null; the caller then learns from the result alone whether the lookup succeeded.
    if (res == 0 && out) {
      xal_fill_peer(*out, peer);
      log_peer(peer, false);
    }
  }
  logger().info("KVR_API : Xal_i_getPeerInfo() end");
  return res;
}

int Xal_i_getLocalPeerList(Xal_i_peer_info** out, int* count) {
  logger().info("KVR_API : Xal_i_getLocalPeerList() begin");
  int res;
  int n = 0;
  if (!running()) {
    res = -99;
  } else {
    std::deque<ZRX_Peer_Info> peers;
    res = core().getLocalPeerList(peers);
    if (res == 0 && peer_array(peers, out, &n, false) != 0) res = -3;
  }
  if (count) *count = res == 0 ? n : 0;
  logger().info("KVR_API : Xal_i_getLocalPeerList() end - N_Peers( %d ), Res( %d )", n, res);
  return res;
}

// Both out and count must be valid pointers, since they are cleared before any check. That
// clearing gives every early return a null array and a count of 0.
int Xal_i_getConnList(const char* group_id, Xal_i_conn_info** out, int* count) {
  logger().info("KVR_API : Xal_i_getConnList() begin");
  *out = nullptr;
  *count = 0;
  if (!running()) return -99;
  std::vector<ZRX_Conn_Info> conns;
  int n = 0;
  int res = core().getConnList(conns, n);
  // With no connections the result is still 0 and the array stays null.
  if (res == 0 && n > 0) {
    auto* array = static_cast<Xal_i_conn_info*>(std::calloc(conns.size(), sizeof(Xal_i_conn_info)));
    if (!array) return -1;
    for (size_t i = 0; i < conns.size(); ++i) {
      array[i].conn_id = conns[i].conn_id;
      array[i].conn_type = conns[i].conn_type;
      xal_copy_text(array[i].remote_peer_id, sizeof array[i].remote_peer_id, zrx_to_ansi(conns[i].remote_peer_id));
      // Type 1 logs as TCP, 2 as UDP, 0 as UNKNOWN and any other value, such as 3, as RELAY. The
      // caller gets the raw number, not this name.
      const int type = conns[i].conn_type;
      logger().info("\tID(#%2d)\tTYPE(%s)\tPrID(%s)", conns[i].conn_id,
                    type == 1   ? "TCP"
                    : type == 2 ? "UDP"
                    : type != 0 ? "RELAY"
                                : "UNKNOWN",
                    array[i].remote_peer_id);
    }
    *out = array;
    *count = static_cast<int>(conns.size());
  }
  logger().info("KVR_API : Xal_i_getConnList() end - N_Conns( %d ), Res( %d )", *count, res);
  return res;
}

namespace {

// Selects which of the core's three connect calls connect_by makes; the mask is used only with
// MASK.
enum class Way { BEST, UDP, MASK };

// Shared body of the three connect functions, so their checks, codes and log lines stay the same.
// The checks run in a fixed order: state (-99), peer id or target appid (-2), then group (-112).
// The length test relies on the empty test before it, as strlen must not see null. A 36-character
// peer id passes and one of 37 is refused, which matches the 37-byte id fields with their
// terminator.
int connect_by(Way way, const char* name, const char* group_id, const char* target_appid, const char* peer_id,
               uint16_t mask, int32_t* conn_id, uint16_t* conn_type) {
  if (way == Way::MASK)
    logger().info("KVR_API : Xal_i_%s() begin - Group(%s), PrID( %s ), T_AppID(%s), Mask( %d )", name,
                  group_id ? group_id : "", peer_id ? peer_id : "", target_appid ? target_appid : "", mask);
  else
    logger().info("KVR_API : Xal_i_%s() begin - Group(%s), PrID( %s ), T_AppID(%s)", name, group_id ? group_id : "",
                  peer_id ? peer_id : "", target_appid ? target_appid : "");
  // The zeros are what the caller receives when a check refuses the call. The core fills 32-bit
  // values, and type is narrowed to 16 bits on the way out.
  int32_t id = 0, type = 0;
  int res;
  if (!running())
    res = -99;
  else if (empty(peer_id) || std::strlen(peer_id) > 36 || empty(target_appid))
    res = -2;
  else if (empty(group_id))
    res = -112;
  else if (way == Way::BEST)
    res = core().connect(text(peer_id), text(group_id), text(target_appid), &id, &type);
  else if (way == Way::UDP)
    res = core().connect_udp(text(peer_id), text(group_id), text(target_appid), &id, &type);
  else
    res = core().connect_ex(text(peer_id), text(group_id), text(target_appid), &id, &type, mask);
  // Both outputs are optional and are written on failure too, so the result must be tested before
  // the id is used.
  if (conn_id) *conn_id = id;
  if (conn_type) *conn_type = static_cast<uint16_t>(type);
  logger().info("KVR_API : Xal_i_%s() end - ConnID( %d ), Type( %d ), Res( %d )", name, id, type, res);
  return res;
}

}  // namespace

int Xal_i_connect(const char* group_id, const char* target_appid, const char* peer_id, int32_t* conn_id,
                  uint16_t* conn_type) {
  // The 0 fills the mask parameter, which this way neither logs nor passes on.
  return connect_by(Way::BEST, "connect", group_id, target_appid, peer_id, 0, conn_id, conn_type);
}

int Xal_i_connect_udp(const char* group_id, const char* target_appid, const char* peer_id, int32_t* conn_id,
                      uint16_t* conn_type) {
  return connect_by(Way::UDP, "connect_udp", group_id, target_appid, peer_id, 0, conn_id, conn_type);
}

int Xal_i_connect_ex(const char* group_id, const char* target_appid, const char* peer_id, uint16_t mask,
                     int32_t* conn_id, uint16_t* conn_type) {
  return connect_by(Way::MASK, "connect_ex", group_id, target_appid, peer_id, mask, conn_id, conn_type);
}

int Xal_i_close(int32_t conn_id, int option) {
  logger().info("KVR_API : Xal_i_close() begin - ConnID( %d )", conn_id);
  int res = running() ? core().close(conn_id, option) : -99;
  // Negative codes from the core are folded into -1, so a -5 arrives as -1, while -99 stays
  // distinct. Zero and positive results pass unchanged.
  if (res < 0 && res != -99) res = -1;
  logger().info("KVR_API : Xal_i_close() end - Res( %d )", res);
  return res;
}

// Checks run as state (-99), connection id (-1), then buffer and size (-2). The size limit is
// inclusive: 0x40000000 bytes, 1 GiB, are accepted and one more is refused. Otherwise the core's
// result is returned as it is.
int Xal_i_send(int32_t conn_id, const void* data, uint32_t size, int encrypt) {
  logger().info("KVR_API : Xal_i_send() begin - ConnID( %d ), Size( %u ), TimeOut( %d ), EncFlag( %d )", conn_id, size,
                0, encrypt);
  int res;
  if (!running())
    res = -99;
  else if (conn_id <= 0)
    res = -1;
  else if (size == 0 || size > 0x40000000u || !data)
    res = -2;
  else
    res = core().send(conn_id, data, size, encrypt);
  logger().info("KVR_API : Xal_i_send() end - ConnID( %d ), Res( %d )", conn_id, res);
  return res;
}

// Has the same checks and size limit as Xal_i_send, but a bad buffer or size gives -7 here instead
// of -2.
int Xal_i_recv(int32_t conn_id, void* buf, uint32_t size, int timeout_ms) {
  logger().info("KVR_API : Xal_i_recv() begin - ConnID( %d ), Size( %u ), TimeOut( %d )", conn_id, size, timeout_ms);
  int res;
  if (!running())
    res = -99;
  else if (conn_id <= 0)
    res = -1;
  else if (size == 0 || size > 0x40000000u || !buf)
    res = -7;
  else
    res = core().recv(conn_id, buf, size, timeout_ms);
  logger().info("KVR_API : Xal_i_recv() end - ConnID( %d ), Res( %d )", conn_id, res);
  return res;
}

int Xal_i_sendSMS(const char* group_id, const char* peer_id, const char* sms, int size) {
  // Converted ahead of the checks because the first log line prints it; a null peer_id shows as an
  // empty text.
  const std::u16string peer = text(peer_id);
  logger().info("KVR_API : Xal_i_sendSMS() begin - Peer( %s ), SMS_Size( %d )", t(peer).c_str(), size);
  int res;
  // The group is checked before the state, so a missing group gives -112 even when the core is
  // stopped. The connect calls check in the opposite order.
  if (empty(group_id)) {
    res = -112;
  } else if (!running()) {
    // The size test that follows also protects the cast to size_t below, where a negative size
    // would become a huge bound.
    res = -99;
  } else if (!sms || size <= 0) {
    logger().error("KVR_API : Xal_i_sendSMS() invalid sms or sms_size");
    res = -1;
  } else {
    // The text never reaches past the size the caller gave.
    const std::u16string body = zrx_from_ansi(sms, strnlen(sms, static_cast<size_t>(size)));
    res = core().sendSMS(peer, body, text(group_id));
  }
  logger().info("KVR_API : Xal_i_sendSMS() end - Res( %d )", res);
  return res;
}

// Adds a further group with its own credentials. The id must be present (-114) and equal to the
// guid (-113) before the core is asked.
int Xal_i_addGroup(Xal_i_group_info info) {
  const std::u16string group = field(info.group_id);
  logger().info("KVR_API : Xal_i_addGroup() begin - Group( %s )", t(group).c_str());
  if (!running()) return -99;
  if (group.empty()) return -114;
  int res;
  // Both sides go through the same bounded read and conversion, so differing field contents after
  // the terminator do not matter.
  if (group != field(info.guid)) {
    res = -113;
  } else {
    // The appid argument is empty because Xal_i_group_info carries none.
    res = core().addGroup(ZRX_Group_Auth(group, info.auth_type, field(info.token), field(info.token_secret),
                                         field(info.email), u"", field(info.guid)));
  }
  logger().info("KVR_API : Xal_i_addGroup() end - Res( %d )", res);
  return res;
}

// As in Xal_i_sendSMS, a missing group id takes precedence over a stopped core.
int Xal_i_removeGroup(const char* group_id) {
  logger().info("KVR_API : Xal_i_removeGroup() begin - Group( %s )", group_id ? group_id : "");
  int res;
  if (empty(group_id))
    res = -112;
  else if (!running())
    res = -99;
  else
    res = core().removeGroup(text(group_id));
  logger().info("KVR_API : Xal_i_removeGroup() end - Res( %d )", res);
  return res;
}

// count must be a valid pointer, as it is cleared first. Slots beyond those filled are not
// touched, and each filled one is freed separately by the caller.
int Xal_i_getGroupList(char** out, int capacity, int* count) {
  logger().info("KVR_API : Xal_i_getGroupList() begin");
  *count = 0;
  if (!running()) {
    logger().info("KVR_API : Xal_i_getGroupList() end - Res( %d )", -99);
    return -99;
  }
  std::vector<ZRX_Group_Auth> auths;
  core().config().getGroupAuthList(auths);
  *count = static_cast<int>(auths.size());
  // The count may exceed the slots filled: with a capacity of 30 and 42 groups, 30 slots are
  // written and *count is 42. Read no further than the smaller of the two.
  for (int i = 0; i < capacity && i < *count; ++i) {
    out[i] = static_cast<char*>(std::malloc(37));
    // A failed allocation leaves a null in its slot while the loop goes on and the result stays 0,
    // so each slot needs a null test before use.
    if (out[i]) xal_copy_text(out[i], 37, zrx_to_ansi(auths[i].group_id));
  }
  logger().info("KVR_API : Xal_i_getGroupList() end - Res( %d )", 0);
  return 0;
}
