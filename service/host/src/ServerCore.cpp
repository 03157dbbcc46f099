#include "ServerCore.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio.hpp>
#include <cerrno>
#include <chrono>
#include <map>
#include <cstdio>

#include "vxlipc/Catalogue.h"
#include "vxlipc/Frame.h"

namespace wystemar {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

struct Session {
  Session(asio::io_context& io, int server, int id)
      : strand(asio::make_strand(io)), socket(strand), serverId(server), sessionId(id) {}
  // Every operation on the socket (reads, their handlers, close at stop) runs on this strand:
  // the io_context has several threads, and a socket is not safe for concurrent calls.
  asio::strand<asio::io_context::executor_type> strand;
  tcp::socket socket;
  int fd = -1;  // kept for writers on other threads; valid while !dead, under writeMutex
  int serverId;
  int sessionId;
  vxlipc::FrameReader reader;
  std::array<char, 16384> buffer{};
  // Set from the hello; read by writers under the session lock.
  int32_t appId = 0;
  int32_t kind = 0;
  // Names this connection to the request handler, unique over both servers for the host's run.
  int64_t connection = 0;
  bool dead = false;
  // Under the core's session lock: when it was accepted (core clock), whether a whole frame has
  // come, and whether it is already being closed to make room or for its silence.
  int64_t acceptedMs = 0;
  bool greeted = false;
  bool evicting = false;
  std::mutex writeMutex;  // one frame at a time on the socket
};

// One received message on its way to the worker.
struct IPCThreadData {
  int32_t appId;
  int32_t actionId;
  int32_t reqId;
  std::string payload;
  int64_t connection = 0;
  // Not a message: the connection ended (told on the worker, after the requests it sent).
  bool closed = false;
};

}  // namespace

struct ServerCore::Impl {
  ServerOptions options;
  RequestCallback callback;
  ClosedCallback closedCallback;
  std::atomic<int64_t> nextConnection{0};
  asio::io_context io;
  // The acceptors and the sweep timer are not safe for concurrent calls: their handlers re-arm
  // them while stop closes them, so all of it runs on this strand.
  asio::strand<asio::io_context::executor_type> control{asio::make_strand(io)};
  std::unique_ptr<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::vector<std::thread> ioThreads;
  std::unique_ptr<tcp::acceptor> dataAcceptor, eventAcceptor;
  int nextSessionId[2] = {0, 0};

  std::mutex appMutex;  // "m_AppIDListMutex": taken before sessionMutex where both are held
  std::vector<int32_t> apps;
  std::mutex sessionMutex;
  std::list<std::shared_ptr<Session>> sessions;  // creation order
  bool closing = false;                          // set by stop: no session is added after it
  // Events for an application whose data connection has said hello but whose event connection
  // has not yet: the two connections are read apart, so a listener added at once on the data
  // side may be told of an event before its event connection is known. Kept until that hello
  // (at most kMaxEarlyEvents each), dropped with the data connection. Under sessionMutex.
  std::map<int32_t, std::vector<std::string>> earlyEvents;
  static constexpr std::size_t kMaxEarlyEvents = 64;

  std::mutex queueMutex;
  std::condition_variable queueCv;
  std::deque<std::unique_ptr<IPCThreadData>> queue;
  bool stopping = false;
  std::thread worker;
  bool started = false;
  std::unique_ptr<asio::steady_timer> sweepTimer;
  std::atomic<bool> halting{false};  // no sweep is scheduled again

  int64_t now() const;
  // Under sessionMutex: makes room for one more session of `serverId`; false when every session
  // of it has said hello and the new one is to be refused.
  bool makeRoom(int serverId);
  // Closes the connections that have said nothing whole within the time-out, then again later.
  void sweep();
  void evict(const std::shared_ptr<Session>& s, const char* why);

  bool bind(tcp::acceptor& acceptor, uint16_t first, uint16_t& bound);
  void accept(tcp::acceptor& acceptor, int serverId, int kind);
  // A connection just accepted: checked, counted against the cap, then read.
  void admit(const std::shared_ptr<Session>& s, int serverId);
  void read(const std::shared_ptr<Session>& s);
  void onBytes(const std::shared_ptr<Session>& s, std::size_t n);
  void drop(const std::shared_ptr<Session>& s, const char* why);
  void post(std::unique_ptr<IPCThreadData> data);
  void workerLoop();
  WriteResult writeFrame(Session& s, const std::string& frame);
  // The same with the session's write lock held by the caller.
  WriteResult writeFrameLocked(Session& s, const std::string& frame);
};

bool ServerCore::Impl::bind(tcp::acceptor& acceptor, uint16_t first, uint16_t& bound) {
  for (int i = 0; i < options.portAttempts && first + i <= 65535; ++i) {
    boost::system::error_code ec;
    const tcp::endpoint ep(asio::ip::address_v4::loopback(), static_cast<uint16_t>(first + i));
    acceptor.open(ep.protocol(), ec);
    if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor.bind(ep, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (!ec) {
      // The port bound, also when 0 asked for any free one.
      bound = acceptor.local_endpoint(ec).port();
      return true;
    }
    acceptor.close(ec);
  }
  return false;
}

void ServerCore::Impl::accept(tcp::acceptor& acceptor, int serverId, int kind) {
  auto s = std::make_shared<Session>(io, serverId, ++nextSessionId[kind]);
  acceptor.async_accept(s->socket, [this, s, &acceptor, serverId, kind](const boost::system::error_code& ec) {
    if (ec) {
      if (ec != asio::error::operation_aborted) {
        std::printf("TCPServer::handle_accept Error Value = %d, Error Message = %s\n", ec.value(),
                    ec.message().c_str());
      }
      return;
    }
    admit(s, serverId);
    // The next accept only now: admissions run one at a time, in the order of the connections,
    // so the cap counts every earlier one and the oldest is known.
    accept(acceptor, serverId, kind);
  });
}

void ServerCore::Impl::admit(const std::shared_ptr<Session>& s, int serverId) {
  // Only processes of this user (or root) may talk to the host: anyone else could read and
  // change what this user shares.
  boost::system::error_code e1, e2;
  const auto local = s->socket.local_endpoint(e1);
  const auto remote = s->socket.remote_endpoint(e2);
  long uid = -1;
  if (!e1 && !e2) {
    uid = peerUid(htonl(local.address().to_v4().to_uint()), local.port(), htonl(remote.address().to_v4().to_uint()),
                  remote.port());
  }
  if (uid < 0 || (uid != 0 && static_cast<uid_t>(uid) != ::getuid())) {
    std::printf("TCPServer::handle_accept refused a connection of user %ld\n", uid);
    boost::system::error_code ignored;
    s->socket.close(ignored);
    return;
  }
  s->fd = s->socket.native_handle();
  s->connection = ++nextConnection;
  {
    std::lock_guard<std::mutex> lock(sessionMutex);
    // A connection accepted while stop closed the others would be missed by it, and its read
    // would keep the I/O threads running for ever.
    if (closing) {
      boost::system::error_code ignored;
      s->socket.close(ignored);
      return;
    }
    if (!makeRoom(serverId)) {
      std::printf("TCPServer::handle_accept refused a connection: %d connections, all in use\n", options.maxSessions);
      boost::system::error_code ignored;
      s->socket.close(ignored);
      return;
    }
    s->acceptedMs = now();
    sessions.push_back(s);
  }
  std::printf("ConnectNotificationCallback - Connection Established with server_id = %d, session_id = %d \n", serverId,
              s->sessionId);
  asio::dispatch(s->strand, [this, s] { read(s); });
}

void ServerCore::Impl::read(const std::shared_ptr<Session>& s) {
  s->socket.async_read_some(asio::buffer(s->buffer), [this, s](const boost::system::error_code& ec, std::size_t n) {
    if (ec) {
      drop(s, nullptr);
      return;
    }
    onBytes(s, n);
  });
}

void ServerCore::Impl::onBytes(const std::shared_ptr<Session>& s, std::size_t n) {
  std::size_t pos = 0;
  while (pos < n) {
    vxlipc::FrameReader::Status st;
    pos += s->reader.feed(s->buffer.data() + pos, n - pos, st);
    if (st == vxlipc::FrameReader::Status::Invalid) {
      const auto& h = s->reader.message().header;
      std::printf("handle_read_header: invalid Header nAppID :%d, nActionID:%d \n", h.appId, h.actionId);
      // Ids below 1 are skipped and the next 200 bytes read as a header, as peers expect; a
      // header with nothing readable in it means the stream is lost.
      if (s->reader.headerIdsRead()) {
        std::printf("handle_read_header: Trying to Read Next Header ?????? \n");
        continue;
      }
      drop(s, "invalid header");
      return;
    }
    if (st == vxlipc::FrameReader::Status::TooLarge) {
      std::printf("handle_read_header: payload of %u bytes refused\n", s->reader.message().header.size);
      drop(s, "payload too large");
      return;
    }
    if (st != vxlipc::FrameReader::Status::Message) continue;
    vxlipc::Message& m = s->reader.message();
    std::vector<std::string> early;
    std::unique_lock<std::mutex> writeLock;
    {
      std::lock_guard<std::mutex> lock(sessionMutex);
      if (m.header.actionId == vxlipc::ORBELUNE_IPC_HELLO) s->kind = m.header.reqId;
      s->appId = m.header.appId;
      s->greeted = true;
      if (m.header.actionId == vxlipc::ORBELUNE_IPC_HELLO && s->kind == vxlipc::kEventConnection) {
        auto it = earlyEvents.find(s->appId);
        if (it != earlyEvents.end()) {
          early = std::move(it->second);
          earlyEvents.erase(it);
          // Taken before the session is visible to writers, so later events follow these.
          writeLock = std::unique_lock<std::mutex>(s->writeMutex);
        }
      }
    }
    for (const std::string& frame : early) {
      if (writeFrameLocked(*s, frame) != WriteResult::Written) break;
    }
    if (writeLock.owns_lock()) writeLock.unlock();
    post(std::make_unique<IPCThreadData>(
        IPCThreadData{m.header.appId, m.header.actionId, m.header.reqId, std::move(m.payload), s->connection}));
    s->reader.reset();
  }
  read(s);
}

void ServerCore::Impl::drop(const std::shared_ptr<Session>& s, const char* why) {
  if (why) std::printf("IncomingSession: closing session %d of server %d: %s\n", s->sessionId, s->serverId, why);
  std::lock_guard<std::mutex> appLock(appMutex);
  std::lock_guard<std::mutex> lock(sessionMutex);
  auto it = std::find(sessions.begin(), sessions.end(), s);
  if (it == sessions.end()) return;
  if (s->kind == vxlipc::kDataConnection) earlyEvents.erase(s->appId);
  // An application has a data and an event session: the first one to fail removes it.
  auto app = std::find(apps.begin(), apps.end(), s->appId);
  if (app != apps.end()) apps.erase(app);
  std::lock_guard<std::mutex> writeLock(s->writeMutex);
  s->dead = true;
  boost::system::error_code ignored;
  s->socket.shutdown(tcp::socket::shutdown_both, ignored);
  s->socket.close(ignored);
  sessions.erase(it);
  auto closed = std::make_unique<IPCThreadData>(IPCThreadData{s->appId, 0, 0, {}, s->connection});
  closed->closed = true;
  post(std::move(closed));
}

int64_t ServerCore::Impl::now() const {
  if (options.clockMs) return options.clockMs();
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

bool ServerCore::Impl::makeRoom(int serverId) {
  int held = 0;
  std::shared_ptr<Session> oldestSilent;
  for (const auto& s : sessions) {
    if (s->serverId != serverId || s->evicting) continue;
    ++held;
    if (!s->greeted && !oldestSilent) oldestSilent = s;  // the list is in accept order
  }
  if (held < options.maxSessions) return true;
  if (!oldestSilent) return false;
  evict(oldestSilent, "making room for a new connection");
  return true;
}

void ServerCore::Impl::evict(const std::shared_ptr<Session>& s, const char* why) {
  // Under sessionMutex. The socket belongs to its strand: it is closed there.
  s->evicting = true;
  asio::post(s->strand, [this, s, why] { drop(s, why); });
}

void ServerCore::Impl::sweep() {
  {
    const int64_t t = now();
    std::lock_guard<std::mutex> lock(sessionMutex);
    for (const auto& s : sessions) {
      if (!s->greeted && !s->evicting && t - s->acceptedMs >= options.helloTimeoutMs) {
        evict(s, "nothing whole sent in time");
      }
    }
  }
  if (halting) return;
  sweepTimer->expires_after(std::chrono::seconds(1));
  sweepTimer->async_wait([this](const boost::system::error_code& ec) {
    if (!ec) sweep();
  });
}

void ServerCore::Impl::post(std::unique_ptr<IPCThreadData> data) {
  std::lock_guard<std::mutex> lock(queueMutex);
  queue.push_back(std::move(data));
  queueCv.notify_one();
}

void ServerCore::Impl::workerLoop() {
  for (;;) {
    std::unique_ptr<IPCThreadData> data;
    {
      std::unique_lock<std::mutex> lock(queueMutex);
      queueCv.wait(lock, [this] { return stopping || !queue.empty(); });
      if (stopping) return;
      data = std::move(queue.front());
      queue.pop_front();
    }
    if (data->closed) {
      if (closedCallback) closedCallback(data->connection);
      continue;
    }
    // Header-only messages (the hello) never reach the dispatcher.
    if (!data->payload.empty() && callback) {
      callback(Request{data->actionId, data->reqId, data->appId, data->connection}, data->payload);
    }
  }
}

ServerCore::WriteResult ServerCore::Impl::writeFrame(Session& s, const std::string& frame) {
  std::lock_guard<std::mutex> lock(s.writeMutex);
  return writeFrameLocked(s, frame);
}

ServerCore::WriteResult ServerCore::Impl::writeFrameLocked(Session& s, const std::string& frame) {
  if (s.dead) return WriteResult::Failed;
  const int fd = s.fd;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(options.writeTimeoutMs);
  std::size_t done = 0;
  while (done < frame.size()) {
    const ssize_t n = ::send(fd, frame.data() + done, frame.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
      if (left <= 0) {
        // The read side sees the shutdown, fails and removes the session and its application.
        ::shutdown(fd, SHUT_RDWR);
        return WriteResult::Stuck;
      }
      pollfd p{fd, POLLOUT, 0};
      ::poll(&p, 1, static_cast<int>(left));
      continue;
    }
    std::printf("IPC_ns::IPC_Impl::WriteOnConnection: Write Failed %d\n", errno);
    return WriteResult::Failed;
  }
  return WriteResult::Written;
}

ServerCore::ServerCore(ServerOptions options, RequestCallback callback, ClosedCallback closed)
    : impl_(std::make_unique<Impl>()) {
  impl_->options = options;
  impl_->callback = std::move(callback);
  impl_->closedCallback = std::move(closed);
}

ServerCore::~ServerCore() { stop(); }

StartResult ServerCore::start(std::string& error) {
  Impl& d = *impl_;
  if (d.started) return StartResult::AlreadyStarted;
  d.dataAcceptor = std::make_unique<tcp::acceptor>(d.control);
  d.eventAcceptor = std::make_unique<tcp::acceptor>(d.control);
  if (!d.bind(*d.dataAcceptor, d.options.dataPort, dataPort_)) {
    error = "no free data port from " + std::to_string(d.options.dataPort);
    return StartResult::BindFailed;
  }
  if (!d.bind(*d.eventAcceptor, d.options.eventPort, eventPort_)) {
    error = "no free event port from " + std::to_string(d.options.eventPort);
    return StartResult::BindFailed;
  }
  d.started = true;
  d.halting = false;
  d.worker = std::thread([&d] { d.workerLoop(); });
  d.nextSessionId[1] = 1000;
  d.nextSessionId[0] = 1001;
  d.accept(*d.dataAcceptor, 1000, vxlipc::kDataConnection);
  d.accept(*d.eventAcceptor, 1001, vxlipc::kEventConnection);
  d.sweepTimer = std::make_unique<asio::steady_timer>(d.control);
  asio::post(d.control, [&d] { d.sweep(); });
  d.work = std::make_unique<asio::executor_work_guard<asio::io_context::executor_type>>(d.io.get_executor());
  for (int i = 0; i < d.options.ioThreads; ++i) d.ioThreads.emplace_back([&d] { d.io.run(); });
  return StartResult::Ok;
}

void ServerCore::stopRequests() {
  Impl& d = *impl_;
  {
    std::lock_guard<std::mutex> lock(d.queueMutex);
    d.stopping = true;
    d.queueCv.notify_all();
  }
  if (d.worker.joinable()) d.worker.join();
}

void ServerCore::stop() {
  Impl& d = *impl_;
  if (!d.started) return;
  d.started = false;
  d.halting = true;
  stopRequests();
  asio::post(d.control, [&d] {
    boost::system::error_code ignored;
    d.dataAcceptor->close(ignored);
    d.eventAcceptor->close(ignored);
    d.sweepTimer->cancel();
    std::lock_guard<std::mutex> lock(d.sessionMutex);
    d.closing = true;
    for (auto& s : d.sessions)
      asio::post(s->strand, [s] {
        boost::system::error_code ignored;
        s->socket.close(ignored);
      });
  });
  d.work.reset();
  for (auto& t : d.ioThreads) t.join();
  d.ioThreads.clear();
  std::lock_guard<std::mutex> lock(d.sessionMutex);
  d.sessions.clear();
}

ServerCore::WriteResult ServerCore::write(std::string_view payload, int32_t actionId, int32_t appId, int32_t kind,
                                          int32_t reqId) {
  std::shared_ptr<Session> target;
  {
    std::lock_guard<std::mutex> lock(impl_->sessionMutex);
    bool greetedData = false;
    for (auto& s : impl_->sessions) {
      if (s->dead || s->appId != appId) continue;
      if (s->kind == kind) {
        target = s;
        break;
      }
      greetedData = greetedData || (s->greeted && s->kind == vxlipc::kDataConnection);
    }
    if (!target && kind == vxlipc::kEventConnection && greetedData) {
      auto& early = impl_->earlyEvents[appId];
      if (early.size() < Impl::kMaxEarlyEvents) {
        early.push_back(vxlipc::composeFrame(appId, actionId, reqId, payload));
        return WriteResult::Written;
      }
    }
  }
  if (!target) {
    std::printf(
        "*******************************IPC::WriteOnConnection: Could not find the socket in the client list "
        "******************************* \n");
    return WriteResult::NoSession;
  }
  const WriteResult r = impl_->writeFrame(*target, vxlipc::composeFrame(appId, actionId, reqId, payload));
  if (r == WriteResult::Stuck) {
    std::printf("IPC_ns::IPC_Impl::WriteOnConnection: application %d stopped reading; dropped\n", appId);
  }
  return r;
}

void ServerCore::addApplication(int32_t appId) {
  std::lock_guard<std::mutex> lock(impl_->appMutex);
  if (std::find(impl_->apps.begin(), impl_->apps.end(), appId) == impl_->apps.end()) impl_->apps.push_back(appId);
}

std::vector<int32_t> ServerCore::applications() {
  std::lock_guard<std::mutex> lock(impl_->appMutex);
  return impl_->apps;
}

void ServerCore::broadcast(std::string_view payload, int32_t actionId) {
  std::vector<int32_t> stuck;
  {
    std::lock_guard<std::mutex> lock(impl_->appMutex);
    for (int32_t app : impl_->apps) {
      if (write(payload, actionId, app, vxlipc::kEventConnection) == WriteResult::Stuck) stuck.push_back(app);
    }
    for (int32_t app : stuck) impl_->apps.erase(std::find(impl_->apps.begin(), impl_->apps.end(), app));
  }
}

}  // namespace wystemar
