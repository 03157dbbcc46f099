/*
 * Starts, watches and stops the remote-access client. A start fills the client's own record,
 * initialises the transport manager, checks the network, logs in over the proxy link and loads the
 * peers of the configured group; a stop takes all of it down and leaves the core idle. Messages
 * from the link update the shared peer list or trigger a re-login, which repeats stop and start on
 * its own thread until a log-in works, the application declines or the core is terminated. A
 * network change reported while the core is not running is noted and judged once the log-in is
 * over.
 */
#include "StubMain.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <random>

#include "CoreLog.h"
#include "zrx/NetworkCheck.h"
#include "zrx/PortMapping.h"
#include "zrx/StunProxy.h"
#include "zrx/Text.h"
#include "zrx/TransportManager.h"

const char16_t* const ZRX_KVR_Stub_Main::VERSION = u"0.2.2.2";
const char16_t* const ZRX_KVR_Stub_Main::SMS_VERSION = u"0.2.0.0";

using zrx_core::logger;
using zrx_core::t;

namespace {

// Level 1 silences the log and 2 to 4 let through more step by step; any other value, 0 included,
// falls to the default branch and logs at debug level.
int threshold_of(uint16_t log_level) {
  switch (log_level) {
    case 1:
      return ZRX_Log::LEVEL_NONE;
    case 2:
      return ZRX_Log::LEVEL_ERROR;
    case 3:
      return ZRX_Log::LEVEL_WARNING;
    case 4:
      return ZRX_Log::LEVEL_INFO;
    default:
      return ZRX_Log::LEVEL_DEBUG;
  }
}

// The proxy link's start codes as the core reports them.
int link_code(int rc) {
  // Codes -2 to -6 map one to one onto -51 to -55 and any other failure becomes -50. A link start
  // that fails with -3 leaves start as -52, which app_code turns into -4 for presDisconNotify.
  switch (rc) {
    case -2:
      return -51;
    case -3:
      return -52;
    case -4:
      return -53;
    case -5:
      return -54;
    case -6:
      return -55;
    default:
      return -50;
  }
}

// The start codes as the application hears them through presDisconNotify and init.
int app_code(int rc) {
  // Four start codes share -7, so the application cannot tell them apart. A code without a case
  // passes unchanged, which lets 0 still mean success in relogin_attempt.
  switch (rc) {
    case -20:
      return -1;
    case -31:
      return -2;
    case -51:
      return -3;
    case -52:
      return -4;
    case -53:
      return -5;
    case -54:
      return -9;
    case -55:
      return -8;
    case -60:
      return -6;
    case -70:
      return -10;
    case -10:
    case -30:
    case -40:
    case -50:
      return -7;
    default:
      return rc;
  }
}

void log_record(const char* title, const ZRX_Peer_Info& r) {
  logger().info("%s : LclIP(%s:%d), MapIP(%s:%d), NatIP(%s:%d), FW(%s), NetType(%d), NatTyp(%d), OS(%d), Dev(%d)",
                title, t(r.local_ip).c_str(), r.service_port, t(r.mapped_ip).c_str(), r.mapped_port,
                t(r.nat_ip).c_str(), r.nat_port, r.is_fw == 1 ? "ON" : "OFF", r.network_type, r.nat_type, r.os_type,
                r.dev_type);
}

}  // namespace

int zrx_stub_app_code(int rc) { return app_code(rc); }

ZRX_KVR_Stub_Main::ZRX_KVR_Stub_Main() {
  // What the core's stop uses is built first, so that it is destroyed after the core: a process
  // that ends without terminate still stops cleanly.
  ZRX_Log::instance();
  ZRX_PR_Proxy_S::instance();
  ZRX_Transport_Manager::instance();
}

// Runs for a core built outside instance(), whose own object is never destroyed. After an earlier
// terminate the core is idle and the stop is skipped.
ZRX_KVR_Stub_Main::~ZRX_KVR_Stub_Main() { terminate(); }

ZRX_KVR_Stub_Main& ZRX_KVR_Stub_Main::instance() {
  // Never destroyed: an exit (System.exit in the JVM) must not tear the core down under threads
  // that are still running; the process's end closes what it holds.
  static ZRX_KVR_Stub_Main& core = *new ZRX_KVR_Stub_Main;
  return core;
}

void ZRX_KVR_Stub_Main::setSeams(ZRX_Core_Seams seams) { seams_ = std::move(seams); }

ZRX_Stub_Config ZRX_KVR_Stub_Main::config() const {
  std::lock_guard<std::mutex> g(config_lock_);
  return config_;
}

bool ZRX_KVR_Stub_Main::reloginRunning() const {
  std::lock_guard<std::mutex> g(relogin_lock_);
  return relogin_active_;
}

// The whole start runs in the caller's thread under the entry lock, so a terminate from another
// thread waits until init returns. A failed start does not bring state_ back to IDLE: terminate
// has to be called before the next init, which would otherwise get -99.
int ZRX_KVR_Stub_Main::init(const ZRX_Stub_Config& config, ZRX_Notify_Callback* callback) {
  std::lock_guard<std::mutex> entry(entry_lock_);
  // During the back-off of a re-login the state is IDLE although the thread is about to start the
  // core again, so the state alone cannot tell whether init may go ahead.
  if (state_ != IDLE || reloginRunning()) return -99;
  {
    std::lock_guard<std::mutex> g(relogin_lock_);
    // A finished re-login thread is joined before anything new starts.
    if (relogin_thread_.joinable()) relogin_thread_.join();
  }
  {
    std::lock_guard<std::mutex> g(config_lock_);
    config_ = config;
  }
  logger().init(config.log_path.empty() ? u"." : config.log_path, threshold_of(config.log_level));
  // An earlier terminate leaves this flag set; with it, handle_closed would start no re-login and
  // waitSeconds would report termination.
  terminate_ = false;
  int rc = start(config, callback);
  if (rc == 0 && networkChangedDuringLogin()) {
    logger().info("CORE_MAIN : init() - network changed during login. so try relogin..");
    rc = -100;
  }
  // Code -100 stays inside init. Each round takes the stale log-in down, drops the noted change
  // and starts again without a pause, until a log-in matches the current network or fails with
  // another code.
  while (rc == -100) {
    stop();
    clearNetworkChange();
    rc = start(config, callback);
    if (rc == 0 && networkChangedDuringLogin()) {
      logger().info("CORE_MAIN : init() - network changed during login. so try relogin..");
      rc = -100;
    }
  }
  return rc;
}

bool ZRX_KVR_Stub_Main::networkChangedDuringLogin() {
  std::lock_guard<std::mutex> g(netchange_lock_);
  if (!netchange_flag_) return false;
  ZRX_Connection_Info local;
  ZRX_Transport_Manager::instance().getLocalInfo(local);
  const uint16_t own_type = ZRX_PR_Proxy_S::instance().getOwnPeerInfo().network_type;
  // When both the transport manager's record and the link's own record already carry the reported
  // type, the log-in took place on the new network and the note is dropped. With type 2 reported,
  // 2 in both gives false; 1 in either gives true, and the flag then stays set until the caller
  // clears it.
  if (local.network_type == netchange_type_ && own_type == netchange_type_) {
    netchange_flag_ = false;
    netchange_type_ = 0;
    return false;
  }
  return true;
}

void ZRX_KVR_Stub_Main::clearNetworkChange() {
  std::lock_guard<std::mutex> g(netchange_lock_);
  netchange_flag_ = false;
  netchange_type_ = 0;
}

// The address of the interface that reaches the presence server: a host-name look-up gives
// the same loopback alias in every namespace. Connecting a UDP socket sends nothing.
std::u16string ZRX_KVR_Stub_Main::localAddress(const ZRX_Stub_Config& config) const {
  const std::string host = zrx_to_ansi(ZRX_PR_Proxy_S::getHostByName(config.presence_domain, 1));
  sockaddr_in to{};
  to.sin_family = AF_INET;
  // A configured port of 0 is replaced by 9. As no datagram leaves, the number only has to give
  // connect a destination.
  to.sin_port = htons(config.presence_port ? config.presence_port : 9);
  if (host.empty() || ::inet_pton(AF_INET, host.c_str(), &to.sin_addr) != 1) return u"";
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return u"";
  sockaddr_in me{};
  socklen_t len = sizeof me;
  std::u16string out;
  // Connecting makes the kernel pick a route and the source address that belongs to it, which
  // getsockname then reads. On failure the result stays empty, and start logs that and goes on
  // without a local address.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&me), &len) == 0) {
    char text[INET_ADDRSTRLEN] = {};
    if (::inet_ntop(AF_INET, &me.sin_addr, text, sizeof text)) out = zrx_from_ansi(std::string(text));
  }
  ::close(fd);
  return out;
}

// A failure returns at once and leaves what is already up, such as the transport manager, to the
// stop that terminate or the re-login loop runs later.
int ZRX_KVR_Stub_Main::start(const ZRX_Stub_Config& config, ZRX_Notify_Callback* callback) {
  std::lock_guard<std::recursive_mutex> g(state_lock_);
  ZRX_Peer_Info own;
  {
    std::lock_guard<std::mutex> c(config_lock_);
    // Stored on every start because stop resets config_, and the hooks set below read it.
    config_ = config;
  }
  state_ = STARTING;
  own.version = VERSION;
  logger().info("KVR_Stub Version %s ", t(VERSION).c_str());
  logger().info(
      "Config Setting : GrpID( %s ), PrID( %s ), SvrPr( %s:%d ), SvrSTN( %s:%d ), SvcPort( %d ), LogPath( %s ), "
      "LogLevel( %d ), CONNECT_TIMEOUT( %u, %u, %u ), PROXY_PORT( %d ), AuthType( %d ), Email( %s ), AppID( %s ), "
      "GUID( %s )",
      t(config.group_id).c_str(), t(config.peer_id).c_str(), t(config.presence_domain).c_str(), config.presence_port,
      t(config.stun_domain).c_str(), config.stun_port, config.service_port, t(config.log_path).c_str(),
      config.log_level, config.ctimeout_sec_tcp, config.ctimeout_sec_udp, config.ctimeout_sec_turn,
      config.proxyport_app, config.auth_type, t(config.email).c_str(), t(config.appid).c_str(), t(config.guid).c_str());

  // The reliable-UDP engine keeps no process-wide state: nothing to bring up (-10 never).
  own.peer_id = config.peer_id;
  own.group_id = config.group_id;
  own.appid = config.appid;
  own.dev_type = 0;
  own.os_type = 0;
  // Starting values only: the network check receives the own record by reference and can replace
  // them before the record goes to the link.
  own.nat_type = 8;
  own.is_fw = 1;
  own.local_ip = localAddress(config);
  if (own.local_ip.empty()) logger().error("CORE_MAIN : Failed to find the local address towards the presence server");
  own.mapped_ip = own.local_ip;
  own.service_port = own.mapped_port = config.service_port;

  ZRX_Transport_Manager& tm = ZRX_Transport_Manager::instance();
  ZRX_Transport_Hooks hooks;
  hooks.peer_conn_notify = [this](int32_t id, int32_t type, const std::u16string&, const ZRX_Connection_Info& r) {
    peerConnNotify(id, type, r);
  };
  // Reads config_ at the time of the call instead of capturing a copy, so a group joined later
  // through addGroup counts and one that was removed no longer does.
  hooks.is_our_group = [this](const std::u16string& group_id) {
    std::lock_guard<std::mutex> c(config_lock_);
    return config_.hasGroupAuth(group_id, config_.appid);
  };
  hooks.observed_address = [this](const std::u16string& peer, const std::u16string& group, const std::u16string& ip) {
    return observedAddress(peer, group, ip);
  };
  hooks.known_peer = [this](const std::u16string& peer, const std::u16string& group) {
    return listedPeer(peer, group);
  };
  // Hooks and STUN server are set before tm_init so that they are in place when the manager begins
  // to take connections.
  tm.setHooks(std::move(hooks));
  tm.setStunServer(config);
  ZRX_Connection_Info local;
  static_cast<ZRX_Peer_Info&>(local) = own;
  // The timeouts go in as UDP, TCP, TURN, while the log line above prints TCP first; swapping them
  // would compile without complaint.
  int rc = tm.tm_init(static_cast<int>(config.ctimeout_sec_udp), static_cast<int>(config.ctimeout_sec_tcp),
                      static_cast<int>(config.ctimeout_sec_turn), local);
  if (rc != 0) {
    logger().error("CORE_MAIN : Transport Manager failed to initialize. (res = %d)", rc);
    // Result -1014 keeps a code of its own: as -31 it becomes -2 in app_code, where the other
    // failures, as -30, become -7.
    return rc == -1014 ? -31 : -30;
  }
  // The acceptor may have bound another port than asked.
  own.service_port = own.mapped_port = local.service_port;

  state_ = CHECKING;
  ZRX_PR_Proxy_S& link = ZRX_PR_Proxy_S::instance();
  rc = seams_.check_network ? seams_.check_network(link, config, own)
                            : zrx_check_network(link, ZRX_StunProxy::instance(), config, own);
  // Only a negative result ends the start; zero and positive results let the log-in go ahead.
  if (rc < 0) return -60;

  rc = link.start(config, own, VERSION);
  if (rc != 0) {
    link.stop();
    return link_code(rc);
  }
  // The manager gets the record a second time because at tm_init it held only the starting values,
  // before the network check and the port correction.
  tm.setLocalPeerInfo(own);
  link.setStatus(ZRX_PR_Proxy_S::STATUS_LOGGED_IN);
  state_ = RUNNING;
  // Stored before the core registers as listener, so that a message arriving right after the
  // registration finds the callback.
  callback_ = callback;
  link.setCoreListener(this);

  // Needs the logged-in link. Besides filling the peer list it replaces the own record in the
  // manager and the link with the server's version, and networkChangedDuringLogin later compares
  // those two.
  if (syncGroupPeerList(config.group_id) != 0) {
    link.stop();
    return -70;
  }
  ZRX_Peer_Info mine;
  if (groups_.getPeerInfo(config.group_id, config.peer_id, config.appid, mine) != 0) mine = ZRX_Peer_Info();
  // Port mapping is tried only when the own entry in the group list has network type 0 and its
  // firewall mark is not 0. The thread may start only after state_ is RUNNING, because its pause
  // ends at once in any other state.
  if (mine.network_type == 0 && mine.is_fw != 0) startUpnpThread();
  log_record("Local Info", mine);
  return 0;
}

int ZRX_KVR_Stub_Main::syncGroupPeerList(const std::u16string& group_id) {
  ZRX_PR_Proxy_S& link = ZRX_PR_Proxy_S::instance();
  ZRX_PR_Proxy_S::Response res;
  const int rc = link.getGroupPeers(group_id, res);
  if (rc < 0) {
    logger().error("CORE_MAIN : syncGroupPeerList - failed (res = %d)", rc);
    return rc;
  }
  auto* answer = dynamic_cast<ZRX_Message_KVR_PROXY_Get_Group_Peers_Res*>(res.get());
  if (!answer || answer->result_code() < 0) {
    const int code = answer ? answer->result_code() : -1;
    logger().error("CORE_MAIN : syncGroupPeerList - failed to get future message from proxy (res = %d)", code);
    return code;
  }
  const ZRX_Stub_Config config = this->config();
  // The old list goes only after a good answer has arrived, so a failed query leaves it usable.
  // Clearing it before the refill makes peers that are missing from the answer disappear.
  groups_.removeGroup(group_id);
  for (const auto& record : answer->peers) {
    ZRX_Peer_Info peer(record);
    peer.peer_status = 1;
    if (!peer.peer_id.empty()) groups_.updatePeerInfo(group_id, peer);
    if (peer.peer_id == config.peer_id && peer.appid == config.appid) {
      ZRX_Transport_Manager& tm = ZRX_Transport_Manager::instance();
      ZRX_Connection_Info local;
      // Read, overwrite the peer part, write back: this way the fields that exist only in the
      // connection record survive.
      tm.getLocalInfo(local);
      static_cast<ZRX_Peer_Info&>(local) = peer;
      tm.setLocalInfo(local);
      link.setOwnPeerInfo(peer);
    }
  }
  return 0;
}

void ZRX_KVR_Stub_Main::stop() {
  std::lock_guard<std::recursive_mutex> g(state_lock_);
  state_ = STOPPING;
  {
    // A port-mapping pass waiting out its pause ends now.
    std::lock_guard<std::mutex> w(relogin_lock_);
    // Notifying under the lock closes the gap between a waiter's check of state_ and its going to
    // sleep; without it the wake-up could be lost and the join below would last the whole pause.
    wake_.notify_all();
  }
  // Operations in flight finish first; new ones see state 5 and leave.
  std::unique_lock<std::shared_mutex> use(use_lock_);
  // The mapping thread calls both the link and the transport manager, so it has to end before
  // either is taken down.
  joinUpnpThread();
  ZRX_PR_Proxy_S::instance().stop();
  ZRX_Transport_Manager::instance().terminate();
  {
    std::lock_guard<std::mutex> c(config_lock_);
    config_ = ZRX_Stub_Config();
  }
  groups_.removeAllGroups();
  callback_ = nullptr;
  state_ = IDLE;
}

// Must not be called from presDisconNotify or presConNotify during a re-login: they run on the
// re-login thread, and the wait below would be for that same thread to finish.
void ZRX_KVR_Stub_Main::terminate() {
  std::lock_guard<std::mutex> entry(entry_lock_);
  terminate_ = true;
  {
    std::unique_lock<std::mutex> g(relogin_lock_);
    wake_.notify_all();
    // The wait gives up the lock, which the re-login thread needs to clear relogin_active_. Once
    // that is false the thread takes none of the core's locks again, so it can be joined with the
    // lock held.
    relogin_done_.wait(g, [this] { return !relogin_active_; });
    if (relogin_thread_.joinable()) relogin_thread_.join();
  }
  const int32_t s = state_;
  // A re-login that was declined or interrupted in its back-off has already stopped the core, and
  // then there is nothing left to do here.
  if (s != STOPPING && s != IDLE) stop();
  ZRX_Log::instance().silence();
}

void ZRX_KVR_Stub_Main::handle_closed(int) {
  std::lock_guard<std::mutex> g(relogin_lock_);
  if (relogin_active_) {
    logger().info("CORE_MAIN : handle_closed() - already running relogin thread");
    return;
  }
  if (terminate_) return;
  // The previous re-login thread has left its procedure; join what remains of it.
  if (relogin_thread_.joinable()) relogin_thread_.join();
  try {
    relogin_thread_ = std::thread([this] { reloginProc(); });
    // The lock is still held, so the new thread cannot clear the flag before it is set here. If
    // creating the thread throws, the flag stays false and terminate does not wait for a thread
    // that never ran.
    relogin_active_ = true;
  } catch (const std::system_error&) {
    logger().error("CORE_MAIN : handle_closed() - fail to relogin thread");
  }
}

bool ZRX_KVR_Stub_Main::waitSeconds(int seconds) {
  if (seconds > 0) {
    if (seams_.pause) {
      seams_.pause(seconds);
    } else {
      std::unique_lock<std::mutex> g(relogin_lock_);
      // The condition ends the wait early only for terminate, so a wake-up that stop sends for the
      // port-mapping pause does not shorten the back-off.
      wake_.wait_for(g, std::chrono::seconds(seconds), [this] { return terminate_.load(); });
    }
  }
  return !terminate_;
}

void ZRX_KVR_Stub_Main::reloginProc() {
  const auto now = [this] {
    return seams_.now
               ? seams_.now()
               : std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now().time_since_epoch())
                     .count();
  };
  const int64_t started = now();
  logger().error("CORE_MAIN : reloginProc() - Started");
  // Configuration and callback are copied before the first stop, which wipes both.
  ZRX_Stub_Config copy = config();
  ZRX_Notify_Callback* cb = callback();
  std::vector<ZRX_Group_Auth> auths;
  copy.getGroupAuthList(auths);
  if (!auths.empty()) {
    // start logs in with a single group, so the first entry's credentials move into the log-in
    // fields and relogin_attempt adds the remaining groups afterwards. With an empty list the
    // copied log-in fields stay as they are.
    const ZRX_Group_Auth& first = auths.front();
    copy.group_id = first.group_id;
    copy.auth_type = first.auth_type;
    copy.token = first.token;
    copy.token_secret = first.token_secret;
    copy.email = first.email;
    copy.appid = first.appid;
    copy.guid = first.guid;
  }
  int code = 0, result = 0;
  if (waitSeconds(3)) {
    std::mt19937 gen{std::random_device{}()};
    for (;;) {
      stop();
      // The application is told once per group, with 0 in the first round and the code of the last
      // attempt afterwards. Only the answer to the last call is kept; if it is not 0, the loop
      // ends after the wait below.
      int declined = 0;
      if (cb)
        for (size_t i = 0; i < auths.size(); ++i) declined = cb->presDisconNotify(code);
      // The first minute retries quickly, after 0 to 4 seconds, and later rounds wait 60 to 299.
      // With a start at second 100, second 159 still counts as early and second 160 does not.
      const bool early = now() - started < 60;
      const int lo = early ? 0 : 60, hi = early ? 4 : 299;
      const int secs = seams_.random ? seams_.random(lo, hi) : std::uniform_int_distribution<int>(lo, hi)(gen);
      logger().debug("CORE_MAIN : reloginProc() - Retry to login after %d seconds ", secs);
      if (!waitSeconds(secs)) {
        logger().error("CORE_MAIN : reloginProc() - terminate signalled");
        break;
      }
      logger().info("CORE_MAIN : reloginProc() - Retry. Res ( %d )", result);
      // A change noted during the wait came before the coming start, so it must not count against
      // that log-in.
      clearNetworkChange();
      if (declined != 0) break;
      result = relogin_attempt(copy, cb, auths, code);
      if (result == 0) {
        if (cb) cb->presConNotify();
        break;
      }
      if (terminate_) break;
    }
  }
  logger().error("CORE_MAIN : reloginProc() - Terminated. Res ( %d )", result);
  std::lock_guard<std::mutex> g(relogin_lock_);
  relogin_active_ = false;
  relogin_done_.notify_all();
}

int ZRX_KVR_Stub_Main::relogin_attempt(const ZRX_Stub_Config& copy, ZRX_Notify_Callback* callback,
                                       const std::vector<ZRX_Group_Auth>& auths, int& code) {
  // code is what the next presDisconNotify reports, while the return value only says whether to
  // try again. A network change during log-in returns -1 with code still 0; a group that cannot be
  // added puts -122 into code.
  code = app_code(start(copy, callback));
  int result = code;
  if (result == 0 && networkChangedDuringLogin()) {
    logger().info("CORE_MAIN : reloginProc() - network changed during login. so try relogin..");
    result = -1;
  }
  if (result != 0) return result;
  for (const auto& auth : auths) {
    // start has already joined this group. The others go through addGroup, which works only
    // because start has just set the state to RUNNING.
    if (auth.group_id == copy.group_id && auth.appid == copy.appid) continue;
    if (addGroup(auth) != 0) {
      logger().error("CORE_MAIN : reloginProc() - Fail to add group(%s).", t(auth.group_id).c_str());
      code = -122;
      return -1;
    }
  }
  return 0;
}

void ZRX_KVR_Stub_Main::handle_notify_message(std::unique_ptr<ZRX_Message>& message) {
  // The casts below rely on the message id naming the message class. The message is only read here
  // and stays with the caller.
  if (!message || message->kind() != ZRX_KIND_NTY) return;
  ZRX_Notify_Callback* cb = callback();
  switch (message->msg_id()) {
    case 51: {
      auto& m = static_cast<ZRX_Message_KVR_PROXY_Send_SMS_Nty&>(*message);
      if (cb)
        cb->smsNotify(m.source_group_id, m.source_peer_id, m.target_group_id, m.target_peer_id, m.sms_text, m.appid);
      break;
    }
    case 64: {
      auto& m = static_cast<ZRX_Message_KVR_PROXY_Status_Nty&>(*message);
      ZRX_Peer_Info peer(m.peer);
      peer.peer_status = m.peer_status;
      // The list is updated before the callback runs, so a query made in response sees the new
      // state. With update_only at 1 the list changes without the application being told.
      if (m.peer_status != 0)
        groups_.updatePeerInfo(m.group_id, peer);
      else
        groups_.removePeer(m.group_id, peer.peer_id, peer.appid);
      if (cb && m.update_only != 1) cb->groupPeerStatusNotify(peer);
      break;
    }
    case 65:
      if (cb) cb->terminateNotify();
      break;
    case 66: {
      auto& m = static_cast<ZRX_Message_KVR_PROXY_Presence_Nty&>(*message);
      if (cb && m.presence_state == 1) handle_closed(static_cast<int>(m.reason));
      break;
    }
    case 96:
      network_changed(static_cast<ZRX_Message_KVR_PROXY_Change_Network_Nty&>(*message).network_type);
      break;
    default:
      break;
  }
}

void ZRX_KVR_Stub_Main::network_changed(uint16_t type) {
  const ZRX_Stub_Config config = this->config();
  ZRX_Peer_Info mine;
  // The type before the change comes from the own entry in the group list; without an entry it is
  // 0, which lies outside the range 1 to 3 tested below.
  const uint16_t before =
      groups_.getPeerInfo(config.group_id, config.peer_id, config.appid, mine) == 0 ? mine.network_type : 0;
  if (ZRX_Notify_Callback* cb = callback()) cb->netChangedNotify(type);
  const auto wired = [](uint16_t v) { return v >= 1 && v <= 3; };
  // Case 1 is no change, 3 a switch within types 1 to 3, and 2 everything else. From 1 to 1 gives
  // 1, from 1 to 3 gives 3, from 0 to 1 gives 2, and so does 0 to 0.
  const int kind = wired(before) && before == type ? 1 : (wired(before) && wired(type) ? 3 : 2);
  bool flag = false;
  uint16_t stored = 0;
  if (kind != 1) {
    if (state_ == RUNNING && kind == 3) {
      ZRX_Transport_Manager& tm = ZRX_Transport_Manager::instance();
      ZRX_Connection_Info local;
      tm.getLocalInfo(local);
      // Case 3 keeps the log-in and replaces the type in the manager, the link and the peer list.
      // The peer list matters for the next call too, which reads its earlier type there.
      local.network_type = type;
      tm.setLocalInfo(local);
      ZRX_PR_Proxy_S& link = ZRX_PR_Proxy_S::instance();
      ZRX_Peer_Info own = link.getOwnPeerInfo();
      own.network_type = type;
      link.setOwnPeerInfo(own);
      groups_.setNetworkType(config.peer_id, type);
    } else if (state_ == RUNNING) {
      // The receive thread's failed read reports the loss; the re-login follows.
      ZRX_PR_Proxy_S::instance().closeSocket();
    } else {
      std::lock_guard<std::mutex> g(netchange_lock_);
      // Outside RUNNING the change is only noted; init or relogin_attempt checks it after the
      // log-in through networkChangedDuringLogin.
      netchange_flag_ = true;
      netchange_type_ = type;
    }
  }
  {
    std::lock_guard<std::mutex> g(netchange_lock_);
    flag = netchange_flag_;
    stored = netchange_type_;
  }
  logger().debug("CORE_MAIN : network_changed() - before( %d ), after( %d ), case( %d ), flag( %d ), n_value( %d )",
                 before, type, kind, flag ? 1 : 0, stored);
}

int32_t ZRX_KVR_Stub_Main::peerConnNotify(int32_t id, int32_t type, const ZRX_Peer_Info& peer) {
  // Loaded once, because a stop may clear callback_ between the test and the call.
  ZRX_Notify_Callback* cb = callback();
  return cb ? cb->peerConnNotify(peer, static_cast<uint32_t>(id), static_cast<uint16_t>(type)) : 0;
}

bool ZRX_KVR_Stub_Main::observedAddress(const std::u16string& peer_id, const std::u16string& group_id,
                                        const std::u16string& ip) {
  std::deque<ZRX_Peer_Info> peers;
  if (groups_.getGroupPeers(group_id, peers) != 0) return false;
  // One record of that peer with the address as mapped, local or NAT address is enough; the app id
  // is not compared. An unknown group gives false.
  for (const auto& p : peers)
    if (p.peer_id == peer_id && (p.mapped_ip == ip || p.local_ip == ip || p.nat_ip == ip)) return true;
  return false;
}

bool ZRX_KVR_Stub_Main::listedPeer(const std::u16string& peer_id, const std::u16string& group_id) {
  std::deque<ZRX_Peer_Info> peers;
  if (groups_.getGroupPeers(group_id, peers) != 0) return false;
  for (const auto& p : peers)
    if (p.peer_id == peer_id) return true;
  return false;
}

// ---- the port-mapping thread ----

void ZRX_KVR_Stub_Main::startUpnpThread() {
  // Assigning to a std::thread that is still joinable would end the process, so the previous one
  // is joined first.
  joinUpnpThread();
  upnp_running_ = true;
  upnp_thread_ = std::thread([this] { zrx_upnp_proc(*this); });
}

void ZRX_KVR_Stub_Main::joinUpnpThread() {
  if (upnp_thread_.joinable()) upnp_thread_.join();
}

ZRX_Connection_Info ZRX_KVR_Stub_Main::getLocalInfo() {
  ZRX_Connection_Info out;
  ZRX_Transport_Manager::instance().getLocalInfo(out);
  return out;
}

void ZRX_KVR_Stub_Main::setLocalInfo(const ZRX_Connection_Info& record) {
  ZRX_Transport_Manager::instance().setLocalInfo(record);
}

int ZRX_KVR_Stub_Main::addMapping(std::string* ext_addr, const std::string& local_ip, uint16_t port,
                                  const std::string& description, uint16_t* ext_port, uint32_t* granted) {
  // The replacement takes no granted argument, so *granted then keeps the value the caller gave
  // it.
  if (seams_.add_mapping) return seams_.add_mapping(ext_addr, local_ip, port, description, ext_port);
  return addUpnpPortMapping(ext_addr, local_ip, port, description, ext_port, granted);
}

int ZRX_KVR_Stub_Main::deleteMapping(uint16_t ext_port, const std::string& description) {
  if (seams_.delete_mapping) return seams_.delete_mapping(ext_port, description);
  return deleteUpnpPortMapping(ext_port, description);
}

int ZRX_KVR_Stub_Main::checkFW(ZRX_Peer_Info& own, const std::u16string& host, uint16_t port) {
  ZRX_PR_Proxy_S& link = ZRX_PR_Proxy_S::instance();
  if (seams_.check_fw) return seams_.check_fw(link, own, host, port);
  std::u16string tested;
  uint16_t tested_port = 0;
  return link.checkFW(own, host, port, tested, tested_port);
}

int ZRX_KVR_Stub_Main::updatePeerInfo(const ZRX_Peer_Info& record, ZRX_PR_Proxy_S::Response& out) {
  return ZRX_PR_Proxy_S::instance().updatePeerInfo(record, out);
}

void ZRX_KVR_Stub_Main::pause(int ms) {
  if (seams_.pause) {
    seams_.pause(0);
    return;
  }
  // The pass ends right after this pause; a stop that waits for the thread must not wait long.
  std::unique_lock<std::mutex> g(relogin_lock_);
  // A stop changes state_ and then notifies, which ends this wait before its time; terminate does
  // the same through its flag.
  wake_.wait_for(g, std::chrono::milliseconds(ms), [this] { return state_ != RUNNING || terminate_.load(); });
}
