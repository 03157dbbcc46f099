/*
 * Serves applications on this device: the acceptor makes one handler per connection, open() checks
 * the user behind it and the room left for connections without a log-in, and a detached thread
 * then reads requests one by one. handle_msg() picks the method for a request, which asks
 * ZRX_KVR_Wrapper and leaves an answer for msgToWire(). Notifications go out through msgToWire()
 * too, so a lock keeps frames whole. A log-in has to come first, as it sets the identity that
 * later requests are compared with. Stopping shuts the sockets down and waits for the threads.
 */
#include "AppHandler.h"

#include <ace/Reactor.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <list>
#include <map>
#include <set>
#include <thread>

#include "AppHandlerManager.h"
#include "LiveHandlers.h"
#include "Wrapper.h"
#include "zrx/Log.h"
#include "zrx/Text.h"

namespace {

ZRX_Log& logger() { return ZRX_Log::instance(); }
std::string t(const std::u16string& s) { return zrx_log_text(s); }
std::string a(const std::u16string& s) { return zrx_to_ansi(s); }

// Starts as the user this process runs under. It is atomic because setAllowedUid() may change it
// while connections are being accepted.
std::atomic<long> allowed_uid{static_cast<long>(::getuid())};
// How long one frame may wait for an application that stopped reading (the host's bound too).
std::atomic<int> write_timeout_ms{ZRX_App_Handler::kWriteTimeoutMs};

constexpr const char* kVersion = "0.2.2.2";

// Connections that have not logged in hold a thread each; only so many at once. When they are
// all taken, a new connection takes the place of the oldest idle one of the source that holds
// most of them: a process that opens connections and never logs in cannot shut applications
// out, it only loses its own oldest ones. Connections told to go still count against the hard
// bound until their thread has left.
constexpr size_t kUnidentifiedMax = 32;
// 64 places in all: 32 for connections that may stay, the rest for evicted ones whose threads are
// still on their way out.
constexpr size_t kUnidentifiedHardMax = 2 * kUnidentifiedMax;
std::atomic<int> login_deadline_ms{ZRX_App_Handler::kLoginDeadlineMs};

// The lock guards the list and the evicted_ marks of the handlers in it. A handler has to leave
// the list before it is destroyed, because admit() follows these pointers.
struct Unidentified {
  std::mutex lock;
  std::list<ZRX_App_Handler*> order;  // oldest first
};

Unidentified& unidentified() {
  // Never destroyed, like the live handlers: threads leave it after statics are gone.
  static Unidentified& u = *new Unidentified;
  return u;
}

}  // namespace

// ---- live handlers: the proxy's stop waits for every connection thread ----

ZRX_Live_Handlers& ZRX_Live_Handlers::instance() {
  // Never destroyed: a handler thread leaves this set whenever its connection ends, also after
  // an exit (System.exit in the JVM) has run the destructors of statics.
  static ZRX_Live_Handlers& live = *new ZRX_Live_Handlers;
  return live;
}

void ZRX_Live_Handlers::add(ZRX_App_Handler* h) {
  std::lock_guard<std::mutex> g(lock_);
  handlers_.insert(h);
}

// Removing the last handler wakes waitEmpty(). From then on a stop may proceed, so this is among
// the last things a connection thread does.
void ZRX_Live_Handlers::remove(ZRX_App_Handler* h) {
  std::lock_guard<std::mutex> g(lock_);
  handlers_.erase(h);
  if (handlers_.empty()) empty_.notify_all();
}

void ZRX_Live_Handlers::stopAll() {
  std::lock_guard<std::mutex> g(lock_);
  // A handler leaves this set before it releases its socket, so the handle is still its own.
  // Shutting the link down also ends a write to an application that stopped reading.
  for (auto* h : handlers_) {
    // The flag alone would be noticed only after the current read has timed out; the shutdown that
    // follows ends that read at once.
    h->setStop();
    ::shutdown(h->get_handle(), SHUT_RDWR);
  }
}

// Returns false if handlers remain when the time is up. The predicate is tested before the first
// wait, so an empty set returns true at once, and a spurious wake-up does no harm.
bool ZRX_Live_Handlers::waitEmpty(int timeout_ms) {
  std::unique_lock<std::mutex> g(lock_);
  return empty_.wait_for(g, std::chrono::milliseconds(timeout_ms), [&] { return handlers_.empty(); });
}

size_t ZRX_Live_Handlers::count() {
  std::lock_guard<std::mutex> g(lock_);
  return handlers_.size();
}

// ---- the stream ----

// With a time limit, the whole of `count` must go within it: a reader that takes a byte now and
// then cannot stretch one frame's write without end.
int ZRX_Stream_Channel::send(const void* bytes, int count, int timeout_ms) {
  // Without a limit the call blocks until everything is sent or the link fails. MSG_NOSIGNAL turns
  // a write to a closed link into an error code, where the default would be a SIGPIPE that ends
  // the process.
  if (timeout_ms <= 0) {
    ssize_t n = stream_.send_n(bytes, static_cast<size_t>(count), MSG_NOSIGNAL, nullptr);
    return n == count ? count : -12;
  }
  // One deadline for the whole buffer, on a clock that does not move when the system time is set.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  const char* p = static_cast<const char*>(bytes);
  int done = 0;
  // A send may take only part of the data, so the loop goes on from done. MSG_DONTWAIT is given
  // per call because the socket itself is in blocking mode, where a full buffer would hold the
  // thread past the deadline.
  while (done < count) {
    const ssize_t n =
        ::send(stream_.get_handle(), p + done, static_cast<size_t>(count - done), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      done += static_cast<int>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // The time still left, in whole milliseconds. If the first wait of a 1000 ms limit lasts 300
      // ms, the next may last about 700. Less than one millisecond rounds down to 0 and counts as
      // expired.
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
      // Part of the data may already be gone at this point, so the stream cannot be used for
      // another frame after -4.
      if (left <= 0) return -4;
      // The result of poll() is not needed: the next send() shows whether there is room, whether
      // the link has failed, or whether the time has run out.
      pollfd w{stream_.get_handle(), POLLOUT, 0};
      ::poll(&w, 1, static_cast<int>(left));
      continue;
    }
    return -12;
  }
  return count;
}

// Returns the number of bytes read, which may be fewer than size. The negative results are -1 for
// a size that is not positive, -4 for a timeout, -12 for a link the other side closed or reset,
// and -13 for other errors.
int ZRX_Stream_Channel::recv(void* buffer, int size, int timeout_ms) {
  if (size <= 0) return -1;
  ACE_Time_Value wait(0, 0);
  wait.msec(static_cast<long>(timeout_ms));
  // A null time limit means waiting until something arrives, so a timeout of 0 or less blocks.
  ssize_t n = stream_.recv(buffer, static_cast<size_t>(size), timeout_ms > 0 ? &wait : nullptr);
  if (n > 0) return static_cast<int>(n);
  if (n == 0) return -12;
  // ACE reports an expired wait through errno as ETIME. These cases must stay apart from the real
  // errors, as the read loop goes on after -4 and ends the connection on other failures.
  if (errno == ETIME || errno == ETIMEDOUT || errno == EAGAIN) return -4;
  return errno == ECONNRESET ? -12 : -13;
}

// ---- handler ----

ZRX_App_Handler::ZRX_App_Handler() : Base(nullptr, nullptr, nullptr), channel_(peer()) {
  // Until it logs in, an application gets no room for more than a log-in.
  reader_.set_frame_limit(ZRX_FRAME_MAX_UNIDENTIFIED);
}

ZRX_App_Handler::~ZRX_App_Handler() = default;

void ZRX_App_Handler::setAllowedUid(long uid) { allowed_uid = uid; }

void ZRX_App_Handler::setWriteTimeoutMs(int ms) { write_timeout_ms = ms; }

// Returns a copy made under the lock, because the connection's thread may set the id during a
// log-in while another thread reads it for a notification.
std::u16string ZRX_App_Handler::getAppId() const {
  std::lock_guard<std::mutex> g(id_lock_);
  return appid_;
}

// Runs when a connection has been accepted. The checks come before the handler enters the shared
// lists, so a connection refused by one of them has nothing to undo there.
int ZRX_App_Handler::open(void*) {
  reactor(nullptr);  // served by its own thread; the reactor only accepts
  ACE_INET_Addr remote, local;
  if (peer().get_remote_addr(remote) == 0) {
    char host[INET_ADDRSTRLEN] = {};
    remote.get_host_addr(host, sizeof host);
    addr_text_ = zrx_from_ansi(std::string(host) + ":" + std::to_string(remote.get_port_number()));
  }
  // Only processes of the proxy's own user (and root) may use the link.
  long uid = -1;
  // Finds the user at the other end from the two addresses of the connection. ACE gives IP
  // addresses in host order, hence htonl(). If the local address cannot be read, uid stays -1 and
  // the connection is refused below.
  if (peer().get_local_addr(local) == 0)
    uid = zrx_peer_uid(htonl(local.get_ip_address()), local.get_port_number(), htonl(remote.get_ip_address()),
                       remote.get_port_number());
  if (uid < 0 || (uid != 0 && uid != allowed_uid.load())) {
    logger().error("APP_HANDLER::open() - connection of user %ld refused : Addr( %s )", uid, t(addr_text_).c_str());
    return -1;
  }
  int one = 1;
  ::setsockopt(peer().get_handle(), SOL_SOCKET, SO_DEBUG, &one, sizeof one);
  // A program the host process starts later must not keep an application's link open.
  ::fcntl(peer().get_handle(), F_SETFD, FD_CLOEXEC);
  // The connection has a thread to itself that may wait in its calls, so the socket is put into
  // blocking mode; the timed send asks for non-blocking behaviour on its own.
  if (peer().disable(ACE_NONBLOCK) != 0) {
    logger().debug("APP_HANDLER::open() - disable error %x", static_cast<unsigned>(peer().get_handle()));
    return -1;
  }
  // Source and opening time have to be set before admit() puts this handler on the list, where the
  // admit() of later connections reads source_.
  source_ = remote.get_ip_address();
  opened_at_ = std::chrono::steady_clock::now();
  // Comes after the user check, so a connection from a foreign user can neither take a place nor
  // push another one out.
  if (!admit()) {
    logger().error("APP_HANDLER::open() - too many connections not logged in : Addr( %s )", t(addr_text_).c_str());
    return -1;
  }
  // Must come before the thread starts: the thread removes the handler when it ends, and if it
  // ended before the handler was added, a pointer to a destroyed object would stay in the set.
  ZRX_Live_Handlers::instance().add(this);
  try {
    std::thread(&ZRX_App_Handler::svc, this).detach();
  } catch (const std::system_error& e) {
    // No thread runs, so svc() will not do its clean-up; both registrations are taken back here.
    ZRX_Live_Handlers::instance().remove(this);
    identified();
    return e.code().value();
  }
  return 0;
}

// Takes a place for a connection that has not logged in, evicting another if need be. With 32
// places taken, 30 by one source and 2 by a second, the oldest idle connection of the first source
// goes. False means the newcomer must be refused.
bool ZRX_App_Handler::admit() {
  Unidentified& u = unidentified();
  std::lock_guard<std::mutex> g(u.lock);
  if (u.order.size() >= kUnidentifiedHardMax) return false;
  size_t staying = 0;
  std::map<uint32_t, size_t> by_source;
  for (ZRX_App_Handler* h : u.order) {
    // Evicted connections no longer count towards the 32, although they stay on the list until
    // their threads have left.
    if (h->evicted_) continue;
    ++staying;
    ++by_source[h->source_];
  }
  if (staying >= kUnidentifiedMax) {
    uint32_t busiest = 0;
    size_t most = 0;
    for (const auto& [source, n] : by_source) {
      // The strict comparison keeps the first source on a tie, and the map runs in ascending
      // order, so of two sources with 16 connections each the one with the lower address gives
      // way.
      if (n > most) {
        busiest = source;
        most = n;
      }
    }
    // The oldest of that source that is not in the middle of a request (a log-in under way).
    ZRX_App_Handler* victim = nullptr;
    for (ZRX_App_Handler* h : u.order) {
      if (h->evicted_ || h->busy_ || h->source_ != busiest) continue;
      victim = h;
      break;
    }
    // The connections of the busiest source are all handling a request, so the newcomer is turned
    // away and no log-in is cut off.
    if (!victim) return false;
    logger().error("APP_HANDLER::open() - oldest connection not logged in gives way : Addr( %s )",
                   t(victim->addr_text_).c_str());
    // Set so that the next admit() neither counts nor picks this handler again while its thread is
    // still ending.
    victim->evicted_ = true;
    victim->setStop();
    // Still in the list, so its socket is still its own.
    ::shutdown(victim->get_handle(), SHUT_RDWR);
  }
  u.order.push_back(this);
  counted_ = true;
  return true;
}

// Gives the place back, either after a log-in or when the connection ends. svc() calls it in both
// cases, so counted_ makes a second call do nothing.
void ZRX_App_Handler::identified() {
  if (!counted_) return;
  Unidentified& u = unidentified();
  std::lock_guard<std::mutex> g(u.lock);
  counted_ = false;
  u.order.remove(this);
}

void ZRX_App_Handler::setLoginDeadlineMs(int ms) { login_deadline_ms = ms; }

// Runs a connection from start to end and then takes it apart. The handler first leaves the places
// that lead others to it, the waiting list and the manager, then logs its application out, then
// leaves the live set. destroy() comes last, as h must not be used after it.
void* ZRX_App_Handler::svc(void* arg) {
  auto* h = static_cast<ZRX_App_Handler*>(arg);
  h->connectionLoop();
  h->identified();
  ZRX_AppHandler_Manager::instance().removeHandlerObject(h);
  // Only an application that logged in on this connection leaves: an empty AppID would log out
  // nobody and could reset the sessions under another application's log-in.
  const std::u16string appid = h->getAppId();
  if (!appid.empty()) ZRX_KVR_Wrapper::instance().logoutApp(appid);
  logger().debug("APP_HANDLER::svc() - connection closed : Addr( %s )", t(h->addr_text_).c_str());
  ZRX_Live_Handlers::instance().remove(h);
  h->destroy();
  return nullptr;
}

// Reads and answers requests one at a time until the connection is told to stop, misses its log-in
// deadline, or fails. Returning is the only way it reports the end; svc() does the clean-up.
void ZRX_App_Handler::connectionLoop() {
  logger().debug("APP_HANDLER::svc() - New connection arrived : Addr( %s )", t(addr_text_).c_str());
  while (!stop_) {
    // counted_ is true only until the log-in succeeds, so an application that has logged in may
    // stay quiet as long as it likes.
    if (counted_ && std::chrono::steady_clock::now() - opened_at_ > std::chrono::milliseconds(login_deadline_ms)) {
      logger().debug("APP_HANDLER::svc() - not logged in within %d ms : Addr( %s )", login_deadline_ms.load(),
                     t(addr_text_).c_str());
      return;
    }
    std::unique_ptr<ZRX_Message> message;
    // Waits are cut into pieces of at most a second so that the stop flag and the deadline are
    // looked at regularly. A deadline of 200 ms gives waits of 200 ms and one of 30,000 ms gives
    // waits of 1000 ms. The lower bound of 1 matters because the channel takes 0 as no limit.
    const int wait = counted_ ? std::clamp(login_deadline_ms.load(), 1, 1000) : 1000;
    int rc = reader_.recv_frame(&channel_, message, wait);
    // Nothing arrived in time, which is no error: the loop goes back to its two checks.
    if (rc == -4) continue;
    if (rc < 0 || !message) {
      logger().debug("APP_HANDLER::svc() - Deserialize message fail : ErrCode( %d ), Addr( %s )", rc,
                     t(addr_text_).c_str());
      return;
    }
    Response response;
    // Keeps admit() from evicting this connection while a request, such as a log-in that takes a
    // while, is being handled.
    busy_ = true;
    const int handled = handle_msg(response, *message);
    busy_ = false;
    // Non-zero means the message was unknown or its handling threw, and the link ends. A request
    // that is merely refused returns 0 and carries its error code in the answer, so the
    // application may go on.
    if (handled != 0) {
      logger().debug("APP_HANDLER::svc() - Fail to handle msg : Addr( %s )", t(addr_text_).c_str());
      return;
    }
    // Notifies and UDP answers leave no response. A timed-out write sets stop_ itself, so the
    // result need not be looked at here.
    if (response) msgToWire(response.get());
  }
}

// Writes one frame and returns 0, or a negative code. The lock is held for the whole write, since
// an answer and a notification may be sent at the same moment and their bytes must not mix. A slow
// application can therefore hold up other senders to it for as long as the write limit.
int ZRX_App_Handler::msgToWire(ZRX_Message* message) {
  std::lock_guard<std::mutex> g(send_lock_);
  if (!message) {
    logger().debug("APP_HANDLER::msgToWire - Dest message is null :");
    return -1;
  }
  int rc = writer_.write_to_socket(*message, &channel_, write_timeout_ms.load());
  if (rc > 0) return 0;
  if (rc == -4) {
    // The application stopped reading: its stream is cut mid-frame, so the link ends. Its own
    // thread sees the shutdown and removes it, outside whatever lock the writer holds.
    logger().debug("APP_HANDLER::msgToWire - application stopped reading; dropped : Addr( %s )", t(addr_text_).c_str());
    setStop();
    ::shutdown(peer().get_handle(), SHUT_RDWR);
  }
  logger().debug("APP_HANDLER::msgToWire - Serialize message fail : MsgCategory( 0x%02X ), MsgID( 0x%02X ), Res( %d )",
                 message->category(), message->msg_id(), rc);
  return rc;
}

// ---- dispatch ----

struct ZRX_App_Handler::Entry {
  uint16_t id;
  uint16_t kind;  // the class the factory made for this id must be of this kind
  // The methods share one signature and cast the message to their own class without a check, so
  // the id and kind of the row are what makes that cast valid.
  int (ZRX_App_Handler::*handle)(Response&, ZRX_Message&);
};

namespace {

using H = ZRX_App_Handler;
constexpr uint16_t REQ = ZRX_KIND_REQ, RES = ZRX_KIND_RES, NTY = ZRX_KIND_NTY;

}  // namespace

// Finds the row whose id and kind both match and calls its method. Ids 4 and 7 share a method, and
// so do the UDP request and the UDP answer under id 83. A message without a row gives -1, which
// ends the connection.
int ZRX_App_Handler::handle_msg(Response& response, ZRX_Message& m) {
  static const Entry table[] = {
      {1, REQ, &H::handle_version_msg},      {3, REQ, &H::handle_login_msg},     {2, REQ, &H::handle_logout_msg},
      {4, REQ, &H::handle_addgroup_msg},     {7, REQ, &H::handle_addgroup_msg},  {5, REQ, &H::handle_removegroup_msg},
      {6, REQ, &H::handle_updateinfo_msg},   {48, REQ, &H::handle_peerinfo_msg}, {49, REQ, &H::handle_grouppeers_msg},
      {50, REQ, &H::handle_subnetpeers_msg}, {51, REQ, &H::handle_send_sms_msg}, {82, REQ, &H::handle_btcp_msg},
      {83, REQ, &H::handle_udp_msg},         {83, RES, &H::handle_udp_msg},      {84, REQ, &H::handle_turn_msg},
      {112, NTY, &H::handle_conninfo_msg},
  };
  if (m.category() == ZRX_CAT_KVR_PROXY) {
    for (const Entry& e : table) {
      // Each handler reads the class of its row; another kind of the same id is not that class.
      if (e.id != m.msg_id() || e.kind != m.kind()) continue;
      // A ZRX_Exception thrown while a request is handled costs this one connection and does not
      // leave its thread, where an uncaught exception would end the process.
      try {
        return (this->*e.handle)(response, m);
      } catch (const ZRX_Exception& ex) {
        logger().debug("APP_HANDLER::handle_msg() - ZRX_Exception %s ", t(ex.text()).c_str());
        return -1;
      }
    }
  }
  logger().debug(
      "APP_HANDLER::handle_msg() - Unknown message received : MsgCategory( 0x%02x ), MsgID( 0x%02x ), Peer( %s )",
      m.category(), m.msg_id(), t(addr_text_).c_str());
  return -1;
}

// True only after a log-in, and only when both the application and the peer named in the request
// are those of that log-in. Before it appid_ is empty, so a request with an empty AppID does not
// pass either.
bool ZRX_App_Handler::actsForSelf(const std::u16string& appid, const std::u16string& peer_id) const {
  std::lock_guard<std::mutex> g(id_lock_);
  if (!appid_.empty() && appid == appid_ && peer_id == peer_id_) return true;
  // Reads appid_ directly because the lock is already held; getAppId() would lock the same
  // non-recursive mutex again and hang.
  logger().debug("APP_HANDLER::handle_msg() - request for another application refused : App( %s ), Own( %s )",
                 t(appid).c_str(), t(appid_).c_str());
  return false;
}

namespace {

template <class Res>
std::unique_ptr<Res> make_res(uint32_t seq) {
  auto r = std::make_unique<Res>();
  // The answer repeats the sequence number of the request, so that the application can tell which
  // request it belongs to.
  r->seq = seq;
  return r;
}

void print_line(const char* what, const ZRX_Message_KVR_Proxy_Req& r) {
  std::printf("APP_HANDLER::%s() - App( %s ), Group( %s )\n", what, a(r.appid).c_str(), a(r.group_id).c_str());
  // Output to a pipe or file is buffered in blocks, so without the flush the line could appear
  // much later.
  std::fflush(stdout);
}

ZRX_Login_Credentials credentials(uint16_t auth_type, const std::u16string& token, const std::u16string& secret,
                                  const std::u16string& email, const std::u16string& appid,
                                  const std::u16string& guid) {
  ZRX_Login_Credentials c;
  c.auth_type = auth_type;
  c.token = token;
  c.token_secret = secret;
  c.email = email;
  c.appid = appid;
  c.guid = guid;
  return c;
}

// Codes travel as unsigned numbers: -1 becomes 4294967295 and -121 becomes 4294967175. Reading the
// field as signed restores them.
void set_result(ZRX_Res_Head<ZRX_CAT_KVR_PROXY>& res, int rc) { res.result = static_cast<uint32_t>(rc); }

}  // namespace

// The one request that is answered in full without a log-in, so an application can ask for the
// version first.
int ZRX_App_Handler::handle_version_msg(Response& out, ZRX_Message& m) {
  auto& req = static_cast<ZRX_Message_KVR_PROXY_Version_Req&>(m);
  print_line("handle_version_msg", req);
  auto res = make_res<ZRX_Message_KVR_PROXY_Version_Res>(req.seq);
  res->version = zrx_from_ansi(std::string(kVersion));
  out = std::move(res);
  return 0;
}

// Logs an application in and ties this connection to it. The outcome goes into the answer and the
// method returns 0 even for a refusal, so an application may try again on the same link until its
// deadline passes.
int ZRX_App_Handler::handle_login_msg(Response& out, ZRX_Message& m) {
  auto& req = static_cast<ZRX_Message_KVR_PROXY_Login_Req&>(m);
  print_line("handle_login_msg", req);
  auto res = make_res<ZRX_Message_KVR_PROXY_Login_Res>(req.seq);
  ZRX_AppHandler_Manager& apm = ZRX_AppHandler_Manager::instance();
  // Refused with -121 if this connection already has an identity or if another connection serves
  // the same AppID.
  if (!getAppId().empty() || apm.hasHandler(req.appid)) {
    set_result(*res, -121);
    logger().debug("APP_HANDLER::handle_login_msg() - already logined. Group( %s ), App( %s )", t(req.group_id).c_str(),
                   t(req.appid).c_str());
  } else if (req.appid.empty() || req.peer.appid != req.appid) {
    // The record's AppID is the one the proxy acts for: it must be the requester's own.
    set_result(*res, -1);
  } else {
    ZRX_Peer_Info peer(req.peer);
    int rc = ZRX_KVR_Wrapper::instance().loginApp(
        peer, req.presence_domain, req.presence_port,
        credentials(req.auth_type, req.token, req.token_secret, req.email, req.appid, req.guid));
    set_result(*res, rc);
    if (rc == 0) {
      {
        // The identity is set before addHandler() makes the handler known to the manager, so
        // whoever finds it there sees the finished id. The braces release the lock before the
        // calls below.
        std::lock_guard<std::mutex> g(id_lock_);
        appid_ = req.appid;
        peer_id_ = peer.peer_id;
      }
      // The log-in deadline no longer applies from here on, and the place is free for another
      // connection.
      identified();
      // Only a successful log-in lifts the smaller frame limit set in the constructor.
      reader_.set_frame_limit(ZRX_FRAME_MAX);
      apm.addHandler(this);
    }
  }
  out = std::move(res);
  return 0;
}

// Logs the application out but leaves appid_ set. A new log-in on this connection therefore meets
// the -121 check, and svc() calls logoutApp() once more when the link closes.
int ZRX_App_Handler::handle_logout_msg(Response& out, ZRX_Message& m) {
  auto& req = static_cast<ZRX_Message_KVR_PROXY_Logout_Req&>(m);
  print_line("handle_logout_msg", req);
  auto res = make_res<ZRX_Message_KVR_PROXY_Logout_Res>(req.seq);
  set_result(*res, actsForSelf(req.appid, req.peer_id) ? ZRX_KVR_Wrapper::instance().logoutApp(req.appid) : -1);
  out = std::move(res);
  return 0;
}

int ZRX_App_Handler::handle_addgroup_msg(Response& out, ZRX_Message& m) {
  auto& req = static_cast<ZRX_Message_KVR_PROXY_Add_Group_Req&>(m);
  // The second form of the request, id 7, is answered with -1 in its own answer class and does not
  // reach the wrapper. Returning 0 keeps the link open.
  if (req.msg_id() == 7) {
    auto& v2 = static_cast<ZRX_Message_KVR_PROXY_Add_Group_Req_V2&>(m);
    std::printf("APP_HANDLER::handle_addgroup_msg() - App( %s ), Group( %s ), Server( %s:%d )\n", a(v2.appid).c_str(),
                a(v2.group_id).c_str(), a(v2.presence_domain).c_str(), v2.presence_port);
    std::fflush(stdout);
    logger().debug("APP_HANDLER::handle_addgroup_ex_msg() - not supported. App( %s ), Group( %s )", t(v2.appid).c_str(),
                   t(v2.group_id).c_str());
    auto res = make_res<ZRX_Message_KVR_PROXY_Add_Group_Res_V2>(req.seq);
    set_result(*res, -1);
    out = std::move(res);
    return 0;
  }
  print_line("handle_addgroup_msg", req);
  auto res = make_res<ZRX_Message_KVR_PROXY_Add_Group_Res>(req.seq);
  // Starts as a refusal, so a request made for another application is answered with -1 without
  // calling the wrapper. The handlers below follow the same pattern.
  int rc = -1;
  if (actsForSelf(req.appid, req.peer_id))
    rc = ZRX_KVR_Wrapper::instance().addGroup(
        req.group_id, credentials(req.auth_type, req.token, req.token_secret, req.email, req.appid, req.guid));
  set_result(*res, rc);
  out = std::move(res);
  return 0;
}

int ZRX_App_Handler::handle_removegroup_msg(Response& out, ZRX_Message& m) {
  auto& req = static_cast<ZRX_Message_KVR_PROXY_Remove_Group_Req&>(m);
  print_line("handle_removegroup_msg", req);
  auto res = make_res<ZRX_Message_KVR_PROXY_Remove_Group_Res>(req.seq);
  set_result(*res, actsForSelf(req.appid, req.peer_id)
                       ? ZRX_KVR_Wrapper::instance().removeGroup(req.group_id, req.appid, 0)
                       : -1);
  out = std::move(res);
  return 0;
}

int ZRX_App_Handler::handle_updateinfo_msg(Response& out, ZRX_Message& m) {
  auto& req = static_cast<ZRX_Message_KVR_PROXY_Update_Info_Req&>(m);
  print_line("handle_updateinfo_msg", req);
  auto res = make_res<ZRX_Message_KVR_PROXY_Update_Info_Res>(req.seq);
  int rc = -1;
  // The record carries an AppID of its own, which is compared as well: otherwise a request in the
  // sender's name could replace the details of another application.
  if (actsForSelf(req.appid, req.peer_id) && req.peer.appid == req.appid)
    rc = ZRX_KVR_Wrapper::instance().updateInfo(req.peer_id, req.appid, ZRX_Peer_Info(req.peer));
  set_result(*res, rc);
  out = std::move(res);
  return 0;
}

int ZRX_App_Handler::handle_peerinfo_msg(Response& out, ZRX_Message& m) {
  auto& req = static_cast<ZRX_Message_KVR_PROXY_Get_Peer_Info_Req&>(m);
  print_line("handle_peerinfo_msg", req);
  auto res = make_res<ZRX_Message_KVR_PROXY_Get_Peer_Info_Res>(req.seq);
  int rc = -1;
  if (actsForSelf(req.appid, req.peer_id)) {
    ZRX_Peer_Info found;
    rc = ZRX_KVR_Wrapper::instance().getPeerInfo(req.group_id, req.target_peer_id, req.appid, found);
    // The record is filled in only on success; with an error code the answer carries an empty one.
    if (rc == 0) res->peer = ZRX_Source_Peer_Info_V2::fromPeerInfo(found);
  }
  if (rc != 0)
    logger().debug("APP_HANDLER::handle_peerinfo_msg() - Fail to get peer info. Group( %s )", t(req.group_id).c_str());
  set_result(*res, rc);
  out = std::move(res);
  return 0;
}

int ZRX_App_Handler::handle_grouppeers_msg(Response& out, ZRX_Message& m) {
  auto& req = static_cast<ZRX_Message_KVR_PROXY_Get_Group_Peers_Req&>(m);
  print_line("handle_grouppeers_msg", req);
  auto res = make_res<ZRX_Message_KVR_PROXY_Get_Group_Peers_Res>(req.seq);
  // Stays empty when the request is refused, so the answer then holds the error code and no peers.
  std::deque<ZRX_Peer_Info> peers;
  int rc = -1;
  if (actsForSelf(req.appid, req.peer_id))
    rc = ZRX_KVR_Wrapper::instance().getGroupPeers(getAppId(), req.group_id, peers);
  if (rc != 0)
    logger().debug("APP_HANDLER::handle_grouppeers_msg() - Fail to get group_peer_list. Group( %s )",
                   t(req.group_id).c_str());
  set_result(*res, rc);
  for (auto& p : peers) res->peers.push_back(ZRX_Source_Peer_Info_V2::fromPeerInfo(p));
  out = std::move(res);
  return 0;
}

int ZRX_App_Handler::handle_subnetpeers_msg(Response& out, ZRX_Message& m) {
  auto& req = static_cast<ZRX_Message_KVR_PROXY_Get_Subnet_Peers_Req&>(m);
  print_line("handle_subnetpeers_msg", req);
  auto res = make_res<ZRX_Message_KVR_PROXY_Get_Subnet_Peers_Res>(req.seq);
  std::deque<ZRX_Peer_Info> peers;
  int rc = -1;
  if (actsForSelf(req.appid, req.peer_id))
    rc = ZRX_KVR_Wrapper::instance().getSubnetPeers(req.group_id, req.peer_id, peers);
  if (rc != 0)
    logger().debug("APP_HANDLER::handle_subnetpeers_msg() - Fail to get subnet_peer_list. Group( %s )",
                   t(req.group_id).c_str());
  set_result(*res, rc);
  for (auto& p : peers) res->peers.push_back(ZRX_Source_Peer_Info_V2::fromPeerInfo(p));
  out = std::move(res);
  return 0;
}

int ZRX_App_Handler::handle_send_sms_msg(Response& out, ZRX_Message& m) {
  auto& req = static_cast<ZRX_Message_KVR_PROXY_Send_SMS_Req&>(m);
  print_line("handle_send_sms_msg", req);
  auto res = make_res<ZRX_Message_KVR_PROXY_Send_SMS_Res>(req.seq);
  int rc = -1;
  // The sender's ids come from the request, and this check is what ties them to the log-in, so a
  // message cannot go out under another peer's name.
  if (actsForSelf(req.appid, req.peer_id))
    rc = ZRX_KVR_Wrapper::instance().sendSMS(req.group_id, req.peer_id, req.target_group_id, req.target_peer_id,
                                             req.appid, req.sms_text);
  if (rc != 0)
    logger().debug("APP_HANDLER::handle_send_sms_msg() - Fail to send sms. Group( %s ), Target_Peer( %s )",
                   t(req.group_id).c_str(), t(req.target_peer_id).c_str());
  set_result(*res, rc);
  out = std::move(res);
  return 0;
}

int ZRX_App_Handler::handle_btcp_msg(Response& out, ZRX_Message& m) {
  auto& req = static_cast<ZRX_Message_KVR_PROXY_BTCP_Req&>(m);
  print_line("handle_btcp_msg", req);
  auto res = make_res<ZRX_Message_KVR_PROXY_BTCP_Res>(req.seq);
  int rc = -1;
  // Passed by reference: it goes in with the value from the request, and what the wrapper leaves
  // in it is returned to the application if the call succeeds.
  uint32_t initiator = req.initiator;
  if (actsForSelf(req.appid, req.peer_id)) rc = ZRX_KVR_Wrapper::instance().backTcpConnect(req, initiator);
  if (rc == 0)
    res->initiator = initiator;
  else
    logger().debug("APP_HANDLER::handle_btcp_msg() - Fail to send msg. Group( %s ), Target_Peer( %s )",
                   t(req.group_id).c_str(), t(req.target_peer_id).c_str());
  set_result(*res, rc);
  out = std::move(res);
  return 0;
}

// Handles both directions of a UDP connect. A request from the application gets an answer, while a
// response is the application's reply to an earlier onRequestUDP() and is passed on without one.
int ZRX_App_Handler::handle_udp_msg(Response& out, ZRX_Message& m) {
  if (m.kind() == ZRX_KIND_RES) {
    auto& answer = static_cast<ZRX_Message_KVR_PROXY_UDP_Res&>(m);
    std::printf("APP_HANDLER::handle_udp_msg() - App( %s )\n", a(getAppId()).c_str());
    std::fflush(stdout);
    int rc = -1;
    {
      // The answer is matched by peer id alone, so actsForSelf() is not used here. The braces
      // release the lock before getAppId() below takes it again.
      std::lock_guard<std::mutex> g(id_lock_);
      if (!appid_.empty() && answer.peer_id == peer_id_) rc = 0;
    }
    if (rc == 0) rc = ZRX_KVR_Wrapper::instance().udpConnectRes(answer);
    if (rc != 0)
      logger().debug("APP_HANDLER::handle_udp_msg() - Fail to send udp_res msg. App( %s ), Target_Peer( %s )",
                     t(getAppId()).c_str(), t(answer.target_peer_id).c_str());
    // A reply that could not be passed on is only logged; 0 keeps the connection open.
    return 0;
  }
  auto& req = static_cast<ZRX_Message_KVR_PROXY_UDP_Req&>(m);
  print_line("handle_udp_msg", req);
  auto res = make_res<ZRX_Message_KVR_PROXY_UDP_Res>(req.seq);
  int rc = -1;
  // The wrapper writes its details straight into the answer. The result field is set afterwards,
  // so it holds rc whatever the wrapper stored there.
  if (actsForSelf(req.appid, req.peer_id)) rc = ZRX_KVR_Wrapper::instance().udpConnectReq(req, *res);
  if (rc != 0)
    logger().debug("APP_HANDLER::handle_udp_msg() - Fail to send udp_req msg. Group( %s ), Target_Peer( %s )",
                   t(req.group_id).c_str(), t(req.target_peer_id).c_str());
  set_result(*res, rc);
  out = std::move(res);
  return 0;
}

int ZRX_App_Handler::handle_turn_msg(Response& out, ZRX_Message& m) {
  auto& req = static_cast<ZRX_Message_KVR_PROXY_TURN_Req&>(m);
  print_line("handle_turn_msg", req);
  auto res = make_res<ZRX_Message_KVR_PROXY_TURN_Res>(req.seq);
  int rc = -1;
  // As for UDP, the answer itself is handed over to be filled in.
  if (actsForSelf(req.appid, req.peer_id)) rc = ZRX_KVR_Wrapper::instance().turnConnect(req, *res);
  if (rc != 0)
    logger().debug("APP_HANDLER::handle_btcp_msg() - Fail to send msg. Group( %s ), Target_Peer( %s )",
                   t(req.group_id).c_str(), t(req.target_peer_id).c_str());
  set_result(*res, rc);
  out = std::move(res);
  return 0;
}

int ZRX_App_Handler::handle_conninfo_msg(Response&, ZRX_Message& m) {
  auto& r = static_cast<ZRX_Message_KVR_PROXY_Info_Connection_Nty&>(m);
  // The log line shows only the low 32 bits of the byte count: 5,000,000,000 is printed as
  // 705032704. The report passed on below keeps the full value.
  logger().debug(
      "APP_HANDLER::handle_conninfo_msg - Group( %s ), Src( Peer:%s, App:%s ), Target( Peer:%s, App:%s ), Bestway( %d "
      "), Type( %d ), Trans( %d )",
      t(r.group_id).c_str(), t(r.source_peer_id).c_str(), t(r.source_appid).c_str(), t(r.target_peer_id).c_str(),
      t(r.target_appid).c_str(), static_cast<int>(r.bestway), r.conn_type, static_cast<int>(r.bytes & 0xFFFFFFFFu));
  // A report about another application's connection is dropped with a log line. The sender is not
  // told, as a notify has no answer, and its link stays open.
  int rc = actsForSelf(r.source_appid, r.source_peer_id) ? ZRX_KVR_Wrapper::instance().logConnInfo(r) : -1;
  if (rc != 0) logger().debug("APP_HANDLER::handle_conninfo_msg() - Fail to send msg.");
  return 0;
}

// ---- notifications ----

// Sends a notification to the application; one it misses is only logged.
void ZRX_App_Handler::notifyApp(const char* op, ZRX_Message& n) {
  // A failure does not reach the caller, so one application that cannot be written to does not
  // disturb whoever is sending notifications. If the write timed out, msgToWire() has already shut
  // the link down.
  if (msgToWire(&n) != 0)
    logger().debug("APP_HANDLER::%s - Fail to send notify message to target(%s)", op, t(getAppId()).c_str());
}

// Passes on a change in a peer's presence. The peer and group ids and the status are sent next to
// the record as well as being taken from the same peer, so the two agree.
int32_t ZRX_App_Handler::onNotifyGPSN(ZRX_Peer_Info peer, uint8_t flag) {
  logger().debug("APP_HANDLER::onNotifyGPSN - Group( %s ), Peer( %s ), App( %s ), OnOff( %d )",
                 t(peer.group_id).c_str(), t(peer.peer_id).c_str(), t(peer.appid).c_str(), peer.peer_status);
  ZRX_Message_KVR_PROXY_Status_Nty n;
  n.peer_id = peer.peer_id;
  n.group_id = peer.group_id;
  n.peer = ZRX_Source_Peer_Info_V2::fromPeerInfo(peer);
  n.peer_status = peer.peer_status;
  n.update_only = flag;
  notifyApp("onNotifyGPSN", n);
  return 0;
}

// This event is only logged; the application gets no message for it.
int32_t ZRX_App_Handler::onNotifyPRCN(ZRX_Peer_Info peer, int32_t connection_id, uint16_t type, std::u16string) {
  logger().debug("APP_HANDLER::onNotifyPRCN - Conn_ID( %d ), Type( %d ), Group( %s ), Peer( %s )", connection_id, type,
                 t(peer.group_id).c_str(), t(peer.peer_id).c_str());
  return 0;
}

// Sends state 1 with the code as the reason. A negative code wraps to a large unsigned number, as
// in set_result().
int32_t ZRX_App_Handler::onNotifyPDN(int32_t code) {
  ZRX_Message_KVR_PROXY_Presence_Nty n;
  n.presence_state = 1;
  n.reason = static_cast<uint32_t>(code);
  notifyApp("onNotifyPDN", n);
  return 0;
}

int32_t ZRX_App_Handler::onNotifySMS(std::u16string source_group_id, std::u16string source_peer_id,
                                     std::u16string target_group_id, std::u16string target_peer_id, std::u16string text,
                                     std::u16string target_appid) {
  logger().debug("APP_HANDLER::onNotifySMS - S_Group( %s ), S_Peer( %s ), T_Group( %s ), T_Peer( %s )",
                 t(source_group_id).c_str(), t(source_peer_id).c_str(), t(target_group_id).c_str(),
                 t(target_peer_id).c_str());
  ZRX_Message_KVR_PROXY_Send_SMS_Nty n;
  n.source_group_id = source_group_id;
  n.source_peer_id = source_peer_id;
  n.target_group_id = target_group_id;
  n.target_peer_id = target_peer_id;
  n.sms_text = text;
  n.appid = target_appid;
  notifyApp("onNotifySMS", n);
  return 0;
}

void ZRX_App_Handler::onNotifyNetChange(uint16_t network_type) {
  logger().debug("APP_HANDLER::onNotifyNetChange - NetType(%d), AppID( %s )", network_type, t(getAppId()).c_str());
  ZRX_Message_KVR_PROXY_Change_Network_Nty n;
  n.network_type = network_type;
  notifyApp("onNotifyNetChange", n);
}

int32_t ZRX_App_Handler::onNotifyTN(std::u16string group_id) {
  logger().debug("APP_HANDLER::onNotifyTN - Group( %s )", t(group_id).c_str());
  ZRX_Message_KVR_PROXY_Terminate_Nty n;
  n.group_id = group_id;
  notifyApp("onNotifyTN", n);
  return 0;
}

// Turns a message of the presence side, category 120, into its counterpart for the application in
// category 121. The classes differ, so the fields are copied one by one, and a field added to both
// needs a line here. The sequence number is kept.
int32_t ZRX_App_Handler::onNotifyBTCP(const ZRX_Message_PR_TCP_Back_Connect_Nty& m) {
  logger().debug("APP_HANDLER::onNotifyBTCP - AppID( %s )", t(getAppId()).c_str());
  ZRX_Message_KVR_PROXY_BTCP_Nty n;
  n.seq = m.seq;
  n.peer_id = m.peer_id;
  n.listen_ip = m.listen_ip;
  n.listen_port = m.listen_port;
  n.target_peer_id = m.target_peer_id;
  n.reserved = m.reserved;
  n.initiator = m.initiator;
  n.group_id = m.group_id;
  n.appid = m.appid;
  n.target_appid = m.target_appid;
  notifyApp("onNotifyBTCP", n);
  return 0;
}

// Hands a peer's UDP request to the application and returns without waiting. The reply arrives
// later as a message of its own, read by the connection's thread and passed on by
// handle_udp_msg().
int32_t ZRX_App_Handler::onRequestUDP(const ZRX_Message_PR_UDP_Connect_Req& m) {
  logger().debug("APP_HANDLER::onRequestUDP - AppID( %s )", t(getAppId()).c_str());
  ZRX_Message_KVR_PROXY_UDP_Req n;
  n.seq = m.seq;
  n.peer_id = m.peer_id;
  n.group_id = m.group_id;
  n.appid = m.appid;
  n.target_peer_id = m.target_peer_id;
  n.udp_mode = m.udp_mode;
  n.mapped_ip = m.mapped_ip;
  n.mapped_port = m.mapped_port;
  n.flag = m.flag;
  n.initiator = m.initiator;
  n.target_appid = m.target_appid;
  notifyApp("onRequestUDP", n);
  return 0;
}

// Copies the notice field by field like onNotifyBTCP(); field4 and field9 go through unchanged.
int32_t ZRX_App_Handler::onNotifyTURN(const ZRX_Message_PR_Turn_Connect_Nty& m) {
  logger().debug("APP_HANDLER::onNotifyTURN - AppID( %s )", t(getAppId()).c_str());
  ZRX_Message_KVR_PROXY_TURN_Nty n;
  n.seq = m.seq;
  n.peer_id = m.peer_id;
  n.target_peer_id = m.target_peer_id;
  n.field4 = m.field4;
  n.turn_server_addr = m.turn_server_addr;
  n.turn_server_port = m.turn_server_port;
  n.turn_token = m.turn_token;
  n.initiator = m.initiator;
  n.field9 = m.field9;
  n.flag = m.flag;
  n.group_id = m.group_id;
  n.appid = m.appid;
  n.target_appid = m.target_appid;
  notifyApp("onNotifyTURN", n);
  return 0;
}

// ---- acceptor ----

int ZRX_Reactive_Acceptor_App::make_svc_handler(ZRX_App_Handler*& sh) {
  if (sh == nullptr) {
    // The handler has to come from the heap, since svc() ends by calling destroy() on it. This ACE
    // macro leaves a null pointer when memory runs out, where a plain new would throw into the
    // reactor.
    ACE_NEW_NORETURN(sh, ZRX_App_Handler);
    if (sh == nullptr) {
      errno = ENOMEM;
      return -1;
    }
  }
  return 0;
}

// The body of the acceptor's thread. It stays in the reactor's event loop until that loop is
// ended, and the loop's result is only logged.
int ZRX_Reactive_Acceptor_Task_App::svc() {
  logger().info("ACCEPTOR_APP - START : %p", static_cast<void*>(this));
  int rc = 0;
  // Without an acceptor or a reactor the thread has nothing to run and ends at once with result 0.
  if (acceptor_ && acceptor_->reactor()) rc = acceptor_->reactor()->run_reactor_event_loop();
  logger().info("ACCEPTOR_APP - STOP : %p, Res( %d )", static_cast<void*>(this), rc);
  return 0;
}
