/*
 * Serves presence sessions over TCP with one accepting thread and one reading thread per session.
 * Each frame is recorded and then answered: it is first offered for brokering to another session,
 * and if that declines, a request gets a reply built here. One lock guards the settings, the
 * recorded frames, the member list and the session list; it is not recursive, so it is released
 * before calling a helper that takes it and before any frame is written. Each session has a
 * further lock for its writes. Session objects live until the server's destructor, which is why
 * raw pointers and indexes to them stay usable after a session has ended.
 */
#include "zrxtest/PresenceServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "zrx/ArchiveMsg.h"
#include "zrxtest/FdChannel.h"

namespace zrxtest {

namespace {

// Takes no lock, so it can be used inside a waitFor predicate, where lock_ is already held and
// countOf would deadlock.
size_t count_of(const std::vector<PresenceServer::Received>& all, uint16_t id) {
  size_t n = 0;
  for (auto& r : all)
    if (r.id == id) ++n;
  return n;
}

// Echoes the request's sequence number so the requester can match the answer. A negative code is
// carried as its unsigned wrap: -63 becomes 4294967233.
template <class Res>
void head(Res& res, uint32_t seq, int32_t code) {
  res.seq = seq;
  res.result = static_cast<uint32_t>(code);
}

}  // namespace

struct PresenceServer::Connection {
  int index = 0;
  // Closed only in the server's destructor, after the session's thread is joined. Until then the
  // number cannot be given to another socket while someone still holds this session.
  int fd = -1;
  std::thread thread;
  // Needed because the session's own thread, other sessions' threads and the test may all write
  // here; it keeps their frames whole and guards the writer.
  std::mutex send_lock;
  ZRX_Archive_Msg writer;
  // Written only by this session's own thread, under lock_, so that thread may read it without the
  // lock while others must take it. Its peer_id is empty until a log-in succeeds.
  ZRX_Source_Peer_Info_V2 first;  // the record of the log-in that opened the session
  std::u16string observed;        // the source address the session came from
  // Guarded by lock_. Goes false once, when the reading loop ends, and never becomes true again.
  bool open = true;
};

PresenceServer::PresenceServer() { init("127.0.0.1", 0); }

PresenceServer::PresenceServer(const std::string& bind_ip, uint16_t port) { init(bind_ip, port); }

// Shared by both constructors, from whose bodies it runs, so the members have their initial values
// before the accepting thread starts.
void PresenceServer::init(const std::string& bind_ip, uint16_t port) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  // Lets a server bind a port again while connections of an earlier one linger in TIME_WAIT.
  int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  ::inet_pton(AF_INET, bind_ip.c_str(), &a.sin_addr);
  ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(listen_fd_, 16);
  // With port 0 the kernel picks one at bind, so the address is read back to learn which.
  socklen_t len = sizeof a;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  // Started last, as the thread uses the listening socket at once.
  acceptor_ = std::thread(&PresenceServer::acceptLoop, this);
}

// The order matters: stop accepting, shut the sessions down, join their threads, and only then
// close the descriptors and free the objects.
PresenceServer::~PresenceServer() {
  {
    std::lock_guard<std::mutex> g(lock_);
    // Set before the shutdown, so a connection accepted in between is closed instead of being
    // registered.
    stopping_ = true;
  }
  ::shutdown(listen_fd_, SHUT_RDWR);  // wakes the accept
  // Once the acceptor has ended the list cannot grow, so closeAll reaches every open session.
  acceptor_.join();
  closeAll();
  // The list is moved out under the lock but joined without it, because a session's thread takes
  // lock_ on its way out and would otherwise deadlock. The objects stay alive in this vector until
  // the last thread is joined, as one session may still hold a pointer to another.
  std::vector<std::unique_ptr<Connection>> all;
  {
    std::lock_guard<std::mutex> g(lock_);
    all.swap(connections_);
  }
  for (auto& c : all) {
    if (c->thread.joinable()) c->thread.join();
    ::close(c->fd);
  }
  ::close(listen_fd_);
}

// Ends at the first failed accept or once stopping_ is set. The lock is taken after the blocking
// accept, so waiting for a client holds up nobody.
void PresenceServer::acceptLoop() {
  for (;;) {
    int fd = ::accept(listen_fd_, nullptr, nullptr);
    std::lock_guard<std::mutex> g(lock_);
    if (fd < 0 || stopping_) {
      if (fd >= 0) ::close(fd);
      return;
    }
    auto c = std::make_unique<Connection>();
    c->fd = fd;
    sockaddr_in from{};
    socklen_t len = sizeof from;
    char ip[INET_ADDRSTRLEN] = {};
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&from), &len) == 0 &&
        ::inet_ntop(AF_INET, &from.sin_addr, ip, sizeof ip))
      c->observed = std::u16string(ip, ip + std::char_traits<char>::length(ip));
    // The position the session is about to take: 0 for the first, 1 for the second. Entries are
    // not removed before destruction, so the index keeps its meaning.
    c->index = static_cast<int>(connections_.size());
    // Taken before the move empties c. Growth of the vector moves the unique_ptrs, not the
    // objects, so the pointer stays good.
    Connection* raw = c.get();
    connections_.push_back(std::move(c));
    // Started after the session is in the list, so its thread finds it registered.
    raw->thread = std::thread(&PresenceServer::serve, this, raw);
    changed_.notify_all();
  }
}

// Runs on the session's own thread until a frame cannot be read or the socket is shut down. It
// leaves the descriptor open for the destructor to close.
void PresenceServer::serve(Connection* c) {
  FdChannel channel(c->fd);
  ZRX_Archive_Msg reader;
  for (;;) {
    std::unique_ptr<ZRX_Message> m;
    int rc = reader.recv_frame(&channel, m, 0);
    if (rc < 0 || !m) break;
    // Shared, because the record and the copies that tests take of it outlive this round of the
    // loop.
    std::shared_ptr<ZRX_Message> shared(std::move(m));
    {
      // Recorded before the answer: whoever sees the answer finds the request counted.
      std::lock_guard<std::mutex> g(lock_);
      received_.push_back(Received{c->index, shared->msg_id(), shared->kind(), shared});
      changed_.notify_all();
    }
    answer(c, *shared);
  }
  std::lock_guard<std::mutex> g(lock_);
  c->open = false;
  changed_.notify_all();
}

// Group, peer and application together are the key. A repeated log-in replaces the record, while
// the same peer with a second application gets a second entry.
void PresenceServer::addMember(const ZRX_Source_Peer_Info_V2& peer) {
  std::lock_guard<std::mutex> g(lock_);
  for (auto& m : members_) {
    if (m.group_id == peer.group_id && m.peer_id == peer.peer_id && m.appid == peer.appid) {
      m = peer;
      return;
    }
  }
  members_.push_back(peer);
}

// One match is enough, as addMember keeps keys unique; returning at once also avoids using the
// iterator that erase invalidated. An unknown member is no error.
void PresenceServer::removeMember(const std::u16string& group_id, const std::u16string& peer_id,
                                  const std::u16string& appid) {
  std::lock_guard<std::mutex> g(lock_);
  for (auto it = members_.begin(); it != members_.end(); ++it) {
    if (it->group_id == group_id && it->peer_id == peer_id && it->appid == appid) {
      members_.erase(it);
      return;
    }
  }
}

std::vector<ZRX_Source_Peer_Info_V2> PresenceServer::members(const std::u16string& group_id) const {
  std::lock_guard<std::mutex> g(lock_);
  std::vector<ZRX_Source_Peer_Info_V2> out;
  for (auto& m : members_)
    if (m.group_id == group_id) out.push_back(m);
  return out;
}

void PresenceServer::enableBrokering(const std::u16string& relay_host, uint16_t relay_port) {
  std::lock_guard<std::mutex> g(lock_);
  brokering_ = true;
  relay_host_ = relay_host;
  relay_port_ = relay_port;
}

// Sessions without a log-in have an empty peer_id and are skipped, so an empty target finds
// nobody. When a peer has two open sessions, the one accepted first is taken. The group is not
// compared.
PresenceServer::Connection* PresenceServer::sessionOf(const std::u16string& peer_id) {
  std::lock_guard<std::mutex> g(lock_);
  for (auto& c : connections_)
    if (c->open && !c->first.peer_id.empty() && c->first.peer_id == peer_id) return c.get();
  return nullptr;
}

// Call it without lock_ held: the write may block, and then only senders to this one session wait.
int PresenceServer::sendOn(Connection* c, ZRX_Message& m) {
  FdChannel channel(c->fd);
  std::lock_guard<std::mutex> g(c->send_lock);
  return c->writer.write_to_socket(m, &channel, 1000);
}

// True means the message is dealt with and answer does nothing more. False, as for a target
// without a session, leaves it to the fixed answers.
bool PresenceServer::broker(Connection* c, ZRX_Message& m) {
  {
    std::lock_guard<std::mutex> g(lock_);
    // A silent server must not forward either; answer makes its own check of silent_ afterwards.
    if (!brokering_ || silent_) return false;
  }
  if (m.category() != ZRX_CAT_PR) return false;
  if (m.kind() == ZRX_KIND_RES && m.msg_id() == 13) {
    // The target's answer to a forwarded UDP request goes back under the requester's number.
    auto& res = static_cast<ZRX_Message_PR_UDP_Connect_Res&>(m);
    // A null requester stands for "no such forwarded request".
    Forwarded to{nullptr, 0};
    {
      std::lock_guard<std::mutex> g(lock_);
      for (auto it = forwarded_.begin(); it != forwarded_.end(); ++it) {
        if (it->first == res.seq) {
          to = it->second;
          // Each number serves one answer, so a duplicate finds no entry.
          forwarded_.erase(it);
          break;
        }
      }
    }
    // An answer that matches nothing is dropped, yet counts as handled.
    if (!to.requester) return true;
    // Changes the message in place, so the recorded entry, which shares it, shows the requester's
    // number too.
    res.seq = to.seq;
    sendOn(to.requester, res);
    return true;
  }
  if (m.kind() != ZRX_KIND_REQ) return false;
  switch (m.msg_id()) {
    case 13: {
      auto& req = static_cast<ZRX_Message_PR_UDP_Connect_Req&>(m);
      Connection* target = sessionOf(req.target_peer_id);
      if (!target) return false;
      // A copy, so the recorded request keeps its own sequence number.
      ZRX_Message_PR_UDP_Connect_Req out = req;
      {
        std::lock_guard<std::mutex> g(lock_);
        // A number of the server's own is needed because two requesters may use the same one. If
        // both send 7, the target sees 50000 and 50001, and its answer to 50001 goes back to the
        // second requester as 7.
        out.seq = next_seq_++;
        // Stored before the request is sent, so the answer cannot arrive ahead of its entry.
        forwarded_.push_back({out.seq, Forwarded{c, req.seq}});
      }
      sendOn(target, out);
      return true;
    }
    case 14: {
      auto& req = static_cast<ZRX_Message_PR_TCP_Back_Connect_Req&>(m);
      Connection* target = sessionOf(req.target_peer_id);
      if (!target) return false;
      ZRX_Message_PR_TCP_Back_Connect_Nty notice;
      notice.peer_id = req.peer_id;
      notice.listen_ip = req.listen_ip;
      notice.listen_port = req.listen_port;
      notice.target_peer_id = req.target_peer_id;
      // The target's notice and the requester's answer carry the same initiator, the one the
      // requester chose, unlike the constant in the fixed answer.
      notice.initiator = req.initiator;
      notice.group_id = req.group_id;
      notice.appid = req.appid;
      notice.target_appid = req.target_appid;
      sendOn(target, notice);
      ZRX_Message_PR_TCP_Back_Connect_Res r;
      head(r, req.seq, 0);
      r.initiator = req.initiator;
      sendOn(c, r);
      return true;
    }
    case 51: {  // a short message: the target's session hears it, the sender gets 0
      auto& req = static_cast<ZRX_Message_PR_Send_SMS_Req&>(m);
      Connection* target = sessionOf(req.target_peer_id);
      // The fixed answer to 51 is also 0, so the sender cannot tell whether the text was
      // delivered.
      if (!target) return false;
      ZRX_Message_PR_Send_SMS_Nty notice;
      notice.source_peer_id = req.peer_id;
      notice.source_group_id = req.group_id;
      notice.target_peer_id = req.target_peer_id;
      notice.target_group_id = req.target_group_id;
      notice.sms_text = req.sms_text;
      notice.appid = req.appid;
      sendOn(target, notice);
      ZRX_Message_PR_Send_SMS_Res r;
      head(r, req.seq, 0);
      sendOn(c, r);
      return true;
    }
    case 16: {
      auto& req = static_cast<ZRX_Message_PR_Turn_Connect_Req&>(m);
      Connection* target = sessionOf(req.target_peer_id);
      if (!target) return false;
      std::u16string host;
      uint16_t port;
      std::string token;
      {
        std::lock_guard<std::mutex> g(lock_);
        host = relay_host_;
        port = relay_port_;
        // Each relay request gets its own token: "relay-1", then "relay-2". Both sides receive the
        // same one.
        token = "relay-" + std::to_string(next_token_++);
      }
      // Widening character by character is enough, as the token is plain ASCII.
      const std::u16string wtoken(token.begin(), token.end());
      ZRX_Message_PR_Turn_Connect_Nty notice;
      notice.peer_id = req.peer_id;
      notice.target_peer_id = req.target_peer_id;
      notice.turn_server_addr = host;
      notice.turn_server_port = port;
      notice.turn_token = wtoken;
      notice.initiator = req.initiator;
      notice.group_id = req.group_id;
      notice.appid = req.appid;
      notice.target_appid = req.target_appid;
      sendOn(target, notice);
      ZRX_Message_PR_Turn_Connect_Res r;
      head(r, req.seq, 0);
      r.turn_token = wtoken;
      r.turn_server_addr = host;
      r.turn_server_port = port;
      sendOn(c, r);
      return true;
    }
    default:
      return false;
  }
}

// Brokering comes first; the fixed answers serve requests it declined. Messages that are not
// requests end here unanswered.
void PresenceServer::answer(Connection* c, ZRX_Message& m) {
  if (broker(c, m)) return;
  if (m.category() != ZRX_CAT_PR || m.kind() != ZRX_KIND_REQ) return;
  std::u16string rhost;
  uint16_t rport;
  std::u16string mapped;
  int32_t login_result;
  bool brokering;
  {
    // The settings are copied in one step, so a reply never mixes old and new ones, and the lock
    // is free again for logIn, addMember and members below.
    std::lock_guard<std::mutex> g(lock_);
    if (silent_) return;
    brokering = brokering_;
    rhost = redirect_host_;
    rport = redirect_port_;
    mapped = mapped_ip_;
    login_result = login_result_;
  }
  const bool redirect = !rhost.empty();
  // A redirection outranks setLoginResult: with a host set, the code is -63 whatever result was
  // chosen.
  const int32_t login_code = redirect ? -63 : login_result;
  std::unique_ptr<ZRX_Message> res;
  std::vector<Connection*> announce_to;
  switch (m.msg_id()) {
    case 3: {
      auto& req = static_cast<ZRX_Message_PR_Login_V2_Req&>(m);
      auto r = std::make_unique<ZRX_Message_PR_Login_V2_Res>();
      head(*r, req.seq, login_code);
      r->mapped_ip = brokering && !c->observed.empty() ? c->observed : mapped;
      if (redirect) {
        r->redirect_host = rhost;
        r->redirect_port = rport;
      } else if (login_code == 0) {
        // Only a log-in answered with 0 reaches this, so a refused or redirected peer is neither
        // listed nor announced. The request's own group and application replace those in the peer
        // record.
        ZRX_Source_Peer_Info_V2 p = req.peer;
        p.group_id = req.group_id;
        p.appid = req.appid;
        if (brokering && !c->observed.empty()) p.mapped_ip = c->observed;
        announce_to = logIn(c, p, brokering);
        addMember(p);
      }
      res = std::move(r);
      break;
    }
    // A further application adds a member but leaves the session's first record alone, and is not
    // announced.
    case 4: {
      auto& req = static_cast<ZRX_Message_PR_Login_App_Req&>(m);
      auto r = std::make_unique<ZRX_Message_PR_Login_App_Res>();
      head(*r, req.seq, login_code);
      if (redirect) {
        r->redirect_host = rhost;
        r->redirect_port = rport;
      } else if (login_code == 0) {
        ZRX_Source_Peer_Info_V2 p = req.peer;
        p.group_id = req.group_id;
        p.appid = req.appid;
        addMember(p);
      }
      res = std::move(r);
      break;
    }
    case 18: {
      auto& req = static_cast<ZRX_Message_PR_Add_Group_Req&>(m);
      auto r = std::make_unique<ZRX_Message_PR_Add_Group_Res>();
      // setLoginResult has no effect on a group join: the code is 0 or -63.
      head(*r, req.seq, redirect ? -63 : 0);
      if (redirect) {
        r->redirect_host = rhost;
        r->redirect_port = rport;
      } else {
        // Starts from the session's log-in record, so the new entry keeps its other details and
        // only the three key fields change.
        ZRX_Source_Peer_Info_V2 p = c->first;
        p.peer_id = req.peer_id;
        p.group_id = req.group_id;
        p.appid = req.appid;
        addMember(p);
      }
      res = std::move(r);
      break;
    }
    case 19: {
      auto& req = static_cast<ZRX_Message_PR_Remove_Group_Req&>(m);
      removeMember(req.group_id, req.peer_id, req.appid);
      auto r = std::make_unique<ZRX_Message_PR_Remove_Group_Res>();
      head(*r, req.seq, 0);
      res = std::move(r);
      break;
    }
    case 30: {
      auto& req = static_cast<ZRX_Message_PR_Update_Peer_Info_V2_Req&>(m);
      ZRX_Source_Peer_Info_V2 p = req.peer;
      // The application stays as the peer record gives it. If it differs from the one logged in
      // with, this adds an entry instead of replacing one.
      p.group_id = req.group_id;
      addMember(p);
      auto r = std::make_unique<ZRX_Message_PR_Update_Peer_Info_V2_Res>();
      head(*r, req.seq, 0);
      res = std::move(r);
      break;
    }
    // Both get the same list, every member of the group; only the type of the answer differs.
    case 49:
    case 50: {
      auto& req = static_cast<ZRX_Message_PR_Req&>(m);
      std::unique_ptr<ZRX_Layout_Peer_List_Res<ZRX_CAT_PR>> r;
      if (m.msg_id() == 49)
        r = std::make_unique<ZRX_Message_PR_Get_Group_Peers_Res_V2>();
      else
        r = std::make_unique<ZRX_Message_PR_Get_Subnet_Peers_Res_V2>();
      head(*r, req.seq, 0);
      r->peers = members(req.group_id);
      res = std::move(r);
      break;
    }
    case 51: {
      auto r = std::make_unique<ZRX_Message_PR_Send_SMS_Res>();
      head(*r, static_cast<ZRX_Message_PR_Send_SMS_Req&>(m).seq, 0);
      res = std::move(r);
      break;
    }
    case 13: {  // a UDP connection request: the target's answer, as the server relays it
      auto& req = static_cast<ZRX_Message_PR_UDP_Connect_Req&>(m);
      auto r = std::make_unique<ZRX_Message_PR_UDP_Connect_Res>();
      head(*r, req.seq, 0);
      // The two ids swap places, because the answer speaks for the target.
      r->peer_id = req.target_peer_id;
      r->target_peer_id = req.peer_id;
      r->mapped_ip = u"203.0.113.5";
      r->mapped_port = 6000;
      r->initiator = req.initiator;
      res = std::move(r);
      break;
    }
    case 14: {
      auto& req = static_cast<ZRX_Message_PR_TCP_Back_Connect_Req&>(m);
      auto r = std::make_unique<ZRX_Message_PR_TCP_Back_Connect_Res>();
      head(*r, req.seq, 0);
      r->initiator = kBrokerInitiator;
      res = std::move(r);
      break;
    }
    case 16: {
      auto& req = static_cast<ZRX_Message_PR_Turn_Connect_Req&>(m);
      auto r = std::make_unique<ZRX_Message_PR_Turn_Connect_Res>();
      head(*r, req.seq, 0);
      r->turn_token = u"turn-token";
      r->turn_server_addr = u"203.0.113.9";
      r->turn_server_port = 3478;
      res = std::move(r);
      break;
    }
    case 252: {
      auto r = std::make_unique<ZRX_Message_PR_LineCheck_Res>();
      head(*r, static_cast<ZRX_Message_PR_LineCheck_Req&>(m).seq, 0);
      res = std::move(r);
      break;
    }
    // The request stays in the record, so a test can still wait for it, but no reply is sent.
    default:
      return;
  }
  // The peer gets its own answer before the others hear of it, so nobody is told of a peer whose
  // log-in is still unanswered.
  sendOn(c, *res);
  if (!announce_to.empty()) announce(announce_to, c->first);
}

std::vector<PresenceServer::Connection*> PresenceServer::logIn(Connection* c, const ZRX_Source_Peer_Info_V2& peer,
                                                               bool brokering) {
  // One step under the lock: of two sessions logging in, exactly the later one is announced
  // to the earlier.
  std::lock_guard<std::mutex> g(lock_);
  // Set under the same lock as the scan below. If A logs in and then B, A's scan passes over B,
  // whose peer_id is still empty, and B's scan finds A, so A is told of B and not the reverse.
  c->first = peer;
  std::vector<Connection*> to;
  if (!brokering) return to;
  for (auto& other : connections_)
    if (other.get() != c && other->open && !other->first.peer_id.empty() && other->first.group_id == peer.group_id)
      to.push_back(other.get());
  return to;
}

// Results of the writes are not looked at, so one dead session does not keep the rest from being
// told.
void PresenceServer::announce(const std::vector<Connection*>& to, const ZRX_Source_Peer_Info_V2& peer) {
  ZRX_Message_PR_Status_Nty_V2 notice;
  notice.peer_id = peer.peer_id;
  notice.peer = peer;
  notice.peer_status = 1;
  notice.group_id = peer.group_id;
  for (Connection* c : to) sendOn(c, notice);
}

void PresenceServer::redirectTo(const std::u16string& host, uint16_t port) {
  std::lock_guard<std::mutex> g(lock_);
  redirect_host_ = host;
  redirect_port_ = port;
}

void PresenceServer::setLoginResult(int32_t code) {
  std::lock_guard<std::mutex> g(lock_);
  login_result_ = code;
}

void PresenceServer::setSilent(bool silent) {
  std::lock_guard<std::mutex> g(lock_);
  silent_ = silent;
}

void PresenceServer::setMappedIp(const std::u16string& ip) {
  std::lock_guard<std::mutex> g(lock_);
  mapped_ip_ = ip;
}

// Copies the list, but the entries still point to the same message objects.
std::vector<PresenceServer::Received> PresenceServer::received() const {
  std::lock_guard<std::mutex> g(lock_);
  return received_;
}

size_t PresenceServer::countOf(uint16_t id) const {
  std::lock_guard<std::mutex> g(lock_);
  return count_of(received_, id);
}

// The predicate runs with lock_ held, so it must look only at the list it is given; calling
// received or countOf from it would deadlock. It is tried before waiting, so a condition already
// met returns at once.
bool PresenceServer::waitFor(const std::function<bool(const std::vector<Received>&)>& pred, int timeout_ms) const {
  std::unique_lock<std::mutex> g(lock_);
  return changed_.wait_for(g, std::chrono::milliseconds(timeout_ms), [&] { return pred(received_); });
}

// Counts from the server's start, not from this call: to wait for one more request, pass the
// current count plus one.
bool PresenceServer::waitForCount(uint16_t id, size_t n, int timeout_ms) const {
  return waitFor([&](const std::vector<Received>& all) { return count_of(all, id) >= n; }, timeout_ms);
}

// Gives -1 for an index out of range or a session that has ended, otherwise the write's result.
// The session may still end after the check; its object and descriptor remain, so only the write
// is affected.
int PresenceServer::send(int connection, ZRX_Message& message) {
  Connection* c = nullptr;
  {
    std::lock_guard<std::mutex> g(lock_);
    if (connection < 0 || connection >= static_cast<int>(connections_.size())) return -1;
    c = connections_[static_cast<size_t>(connection)].get();
    if (!c->open) return -1;
  }
  return sendOn(c, message);
}

int PresenceServer::sendToAll(ZRX_Message& message) {
  size_t n;
  {
    std::lock_guard<std::mutex> g(lock_);
    // Fixed here, so sessions accepted during the loop are left out. The lock is not kept, as send
    // takes it for each one.
    n = connections_.size();
  }
  int sent = 0;
  for (size_t i = 0; i < n; ++i)
    if (send(static_cast<int>(i), message) > 0) ++sent;
  return sent;
}

// Includes sessions that have ended, so it never falls while the server runs.
size_t PresenceServer::connectionCount() const {
  std::lock_guard<std::mutex> g(lock_);
  return connections_.size();
}

bool PresenceServer::waitClosed(int connection, int timeout_ms) const {
  std::unique_lock<std::mutex> g(lock_);
  return changed_.wait_for(g, std::chrono::milliseconds(timeout_ms), [&] {
    // An index not accepted yet counts as not closed, so the wait covers both the arrival of the
    // session and its end.
    return connection >= 0 && connection < static_cast<int>(connections_.size()) &&
           !connections_[static_cast<size_t>(connection)]->open;
  });
}

// Shuts down without closing, which wakes the session's blocked read and lets its own thread mark
// it ended. That happens after this returns, so use waitClosed to see it.
void PresenceServer::closeAll() {
  std::lock_guard<std::mutex> g(lock_);
  for (auto& c : connections_)
    if (c->open) ::shutdown(c->fd, SHUT_RDWR);
}

}  // namespace zrxtest
