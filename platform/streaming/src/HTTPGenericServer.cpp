#include "HTTPGenericServer.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <fstream>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "HTTPMediaClientManager.h"
#include "vxl/VXLInstance.h"
#include "vxl/HTTPStreamingUtils.h"
#include "vxl/VXLConversion.h"
#include "vxl/VXLNetworkInterface.h"
#include "vxl/VXLSocket.h"

namespace {

VXLInstance<HTTPGenericServer> g_server;
int g_profileCounter = 0;  // process-wide; never reset

int64_t SteadyMillis() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}
// Swapped by tests while the idle watch and the send workers read it.
std::atomic<int64_t (*)()> g_clockFn{SteadyMillis};
int64_t EngineNow() { return g_clockFn.load(std::memory_order_relaxed)(); }
void (*g_observer)(HTTPGenericServer::TestEvent, size_t) = nullptr;
std::atomic<int64_t> g_sendStallMs{HTTPGenericServer::kDefaultSendStallMs};

constexpr int kEvRead = 1, kEvWrite = 2, kEvAccept = 8, kEvConnect = 16, kEvClose = 32;

// Depth of the engine lock held by this thread, so that a callback can run with the lock
// fully released even when the engine entered itself recursively.
thread_local int t_depth = 0;
thread_local bool t_streamingThread = false;

// While file pieces go out the socket is corked, so the kernel builds only full segments
// across the ends of sendfile calls and pieces; it is uncorked whenever its queue runs empty,
// so the tail of what was queued never waits for more.
void SetCork(int socket, bool on) {
  const int value = on ? 1 : 0;
  ::setsockopt(socket, IPPROTO_TCP, TCP_CORK, &value, sizeof value);
}

// The last number in a /proc/sys text, or 0.
long LastNumberOf(const char* path) {
  std::ifstream in(path);
  long value = 0;
  for (long v; in >> v;) value = v;
  return value;
}

// Send buffer asked for on a socket that carries file pieces: what the system lets a program
// ask for, up to 4 MiB (the kernel doubles it), when that is more than the kernel's own tuning
// would reach; else 0 (the kernel's tuning stays). A deep socket buffer rides out the moments
// a busy machine runs the sending thread late, and the sender wakes less often.
int FileSendBuffer() {
  static const int size = [] {
    const long ask = std::min<long>(LastNumberOf("/proc/sys/net/core/wmem_max"), 4 << 20);
    return ask > 0 && 2 * ask > LastNumberOf("/proc/sys/net/ipv4/tcp_wmem") ? int(ask) : 0;
  }();
  return size;
}

std::unique_ptr<VXLHTTPCallbacks> CopyCallbacks(const VXLHTTPCallbacks* cb) {
  return cb ? std::make_unique<VXLHTTPCallbacks>(*cb) : nullptr;
}

std::unique_ptr<VXLString> CopyString(const VXLString* s) {
  return (s && s->GetBuffer()) ? std::make_unique<VXLString>(s) : nullptr;
}

std::u16string UrlOf(const HTTPConnection* c) {
  return (c->url && c->url->GetBuffer()) ? std::u16string(c->url->GetBuffer()) : std::u16string();
}

bool EqualsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = char(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = char(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

bool EqualsNoCaseW(const VXLChar* a, const char* b) {
  if (!a) return false;
  for (; *a && *b; ++a, ++b) {
    VXLChar x = *a;
    char y = *b;
    if (x >= u'A' && x <= u'Z') x = VXLChar(x - u'A' + u'a');
    if (y >= 'A' && y <= 'Z') y = char(y - 'A' + 'a');
    if (x != VXLChar(y)) return false;
  }
  return *a == 0 && *b == 0;
}

}  // namespace

class HTTPGenericServer::Locked {
 public:
  explicit Locked(const HTTPGenericServer* s) : m_(s->lock_) {
    m_.lock();
    ++t_depth;
  }
  ~Locked() {
    --t_depth;
    m_.unlock();
  }

  // Runs |f| with the engine lock released, then takes it back as deep as before.
  template <class F>
  void Unlocked(F&& f) {
    int depth = t_depth;
    for (int i = 0; i < depth; ++i) m_.unlock();
    t_depth = 0;
    f();
    for (int i = 0; i < depth; ++i) m_.lock();
    t_depth = depth;
  }

 private:
  std::recursive_mutex& m_;
};

HTTPConnection::~HTTPConnection() = default;

// The send workers: a queue of turns (connection id and socket) and the threads that run them.
// A turn posted while no thread is free starts one more, up to |maxThreads|: a worker's turn
// lasts as long as its download has bytes queued. Stopping lets the threads finish every turn
// already posted, so that each one hands its socket back (or closes an orphaned one) before
// the engine goes.
class HTTPGenericServer::SendWorkers {
 public:
  SendWorkers(HTTPGenericServer* server, int threads, int maxThreads) : server_(server), maxThreads_(maxThreads) {
    std::lock_guard<std::mutex> l(mu_);
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { Loop(); });
  }
  ~SendWorkers() {
    {
      std::lock_guard<std::mutex> l(mu_);
      stop_ = true;
    }
    wake_.notify_all();
    for (std::thread& t : threads_) t.join();
  }
  void Post(int connectionId, int socket) {
    {
      std::lock_guard<std::mutex> l(mu_);
      turns_.emplace_back(connectionId, socket);
      if (turns_.size() > idle_ && threads_.size() < size_t(maxThreads_)) threads_.emplace_back([this] { Loop(); });
    }
    wake_.notify_one();
  }
  // True when a posted turn waits for a free worker.
  bool TurnsWaiting() {
    std::lock_guard<std::mutex> l(mu_);
    return !turns_.empty();
  }

 private:
  void Loop() {
    std::unique_lock<std::mutex> l(mu_);
    for (;;) {
      ++idle_;
      wake_.wait(l, [this] { return stop_ || !turns_.empty(); });
      --idle_;
      if (turns_.empty()) return;  // stopping, and nothing is left to send
      const std::pair<int, int> turn = turns_.front();
      turns_.pop_front();
      l.unlock();
      server_->RunWorkerTurn(turn.first, turn.second);
      l.lock();
    }
  }

  HTTPGenericServer* server_;
  const int maxThreads_;
  std::mutex mu_;
  std::condition_variable wake_;
  std::deque<std::pair<int, int>> turns_;
  size_t idle_ = 0;  // threads waiting for a turn
  bool stop_ = false;
  std::vector<std::thread> threads_;
};

VXLChar* HTTPStreamingUtils::GetPeerIPAddress(int socket) {
  VXLSocketAddress addr;
  if (!VXLSocketGetPeerName(socket, &addr)) return nullptr;
  VXLString text(32);
  VXLSocketIPToString(addr.address, &text);
  return VXLHTTPCopyText(text.GetBuffer());
}

// ---------------------------------------------------------------- singleton

HTTPGenericServer* HTTPGenericServer::GetInstance() {
  return g_server.Get([] { return new HTTPGenericServer(); });
}

HTTPGenericServer* HTTPGenericServer::Instance() { return g_server.Peek(); }

void HTTPGenericServer::DestroyInstance() { g_server.Destroy(); }

void HTTPGenericServer::SetClockForTest(int64_t (*clock)()) { g_clockFn = clock ? clock : SteadyMillis; }

void HTTPGenericServer::SetSendStallTimeout(int64_t milliseconds) {
  g_sendStallMs = milliseconds > 0 ? milliseconds : kDefaultSendStallMs;
}

void HTTPGenericServer::SetObserverForTest(void (*observer)(TestEvent event, size_t bytes)) { g_observer = observer; }

HTTPGenericServer::HTTPGenericServer() {
  HTTPStreamingUtils::GetInstance();
  receiveBuffer_ = std::make_unique<uint8_t[]>(kReadSize + 2);
  nextConnectionId_ = 0;
  idleThread_ = std::thread([this] { IdleWatchLoop(); });
  workers_ = std::make_unique<SendWorkers>(this, kSendWorkers, kMaxSendWorkers);
}

HTTPGenericServer::~HTTPGenericServer() {
  // The workers end their turns first (each needs the records and the queue), and the idle
  // watch stops before the flag it reads is set.
  workers_.reset();
  {
    std::lock_guard<std::mutex> l(idleMutex_);
    idleStop_ = true;
  }
  idleWake_.notify_all();
  if (idleThread_.joinable()) idleThread_.join();
  terminated_ = 1;
  socketInterfaces_.clear();
  {
    Locked l(this);
    for (const auto& c : connections_) {
      if (c->socket != -1) VXLHttpCloseSocket(c->socket);
      c->socket = -1;
    }
    connections_.clear();
    HTTPMediaClientManager::DestroyInstance();
    HTTPStreamingUtils::DestroyInstance();
  }
}

// Remembers the interface address of each listening or client socket.
void HTTPGenericServer::AddSocketInterface(int socket, const VXLString* ip) {
  socketInterfaces_.push_back(SocketInterface{socket, std::make_unique<VXLString>(ip)});
}

void HTTPGenericServer::RemoveSocketInterface(int socket) {
  for (auto it = socketInterfaces_.begin(); it != socketInterfaces_.end(); ++it) {
    if (it->socket == socket) {
      socketInterfaces_.erase(it);
      return;
    }
  }
}

// ---------------------------------------------------------------- record lookup

HTTPConnection* HTTPGenericServer::FindBySocket(int socket) {
  if (socket == -1) return nullptr;
  for (const auto& c : connections_) {
    if (c->socket == socket && !c->closing) return c.get();
  }
  return nullptr;
}

HTTPConnection* HTTPGenericServer::FindById(int connectionId) {
  for (const auto& c : connections_) {
    if (c->connectionId == connectionId && !c->closing) return c.get();
  }
  return nullptr;
}

void HTTPGenericServer::RemoveRecord(HTTPConnection* c) {
  for (auto it = connections_.begin(); it != connections_.end(); ++it) {
    if (it->get() == c) {
      // Out of the list first: nothing finds a record while it is being destroyed.
      std::unique_ptr<HTTPConnection> owned = std::move(*it);
      connections_.erase(it);
      owned->closing = 1;
      if (g_observer) g_observer(TestEvent::kRecordRemoved, 0);
      return;
    }
  }
}

int HTTPGenericServer::RegisterSocket(HTTPConnection* c, int mask) {
  VXLSocketCallback cb =
      c->role == 1 ? &HTTPGenericServer::HTTPClientCallback : &HTTPGenericServer::HTTPServerAcceptCallback;
  return VXLHttpRegisterAsyncSelect(c->socket, cb, 0, mask);
}

int HTTPGenericServer::GetProfileCount() {
  Locked l(this);
  if (terminated_) return -1;
  int n = 0;
  for (const auto& c : connections_)
    if (!c->closing) ++n;
  return n;
}

int HTTPGenericServer::GetListeningPort(int profileId) {
  Locked l(this);
  for (const auto& c : connections_) {
    if (c->listener && c->profileId == profileId) return c->port;
  }
  return -1;
}

// ---------------------------------------------------------------- starting profiles

int HTTPGenericServer::StartHTTPServerProfile(const VXLHTTPCallbacks* callbacks, const VXLChar* ip, int port,
                                              int* connectionId, int* profileId) {
  if (!connectionId || !profileId) {
    VXLDebugPrint(2, u"[HTTPGenericServer::StartHTTPServerProfile] Invalid Parameter!!!");
    return 1;
  }
  if (terminated_) return 1;
  int s = VXLCreateHttpSocket(VXL_AF_INET, VXL_SOCK_STREAM, VXL_IPPROTO_TCP, 0);
  if (s == -1) return 1;
  int zero = 0, one = 1;
  VXLString ipText(ip ? ip : u"0.0.0.0");
  if (!VXLHttpSocketSetOptn(s, VXL_SOL_SOCKET, VXL_SO_PROTOBEARER, &zero, sizeof zero) ||
      !VXLHttpSocketSetOptn(s, VXL_SOL_SOCKET, VXL_SO_REUSEADDR, &one, sizeof one) ||
      !VXLHttpSocketBind(s, VXL_AF_INET, port, VXLHttpSocketStringToIP(&ipText)) ||
      !VXLHttpSocketListen(s, VXL_SOMAXCONN)) {
    VXLHttpCloseSocket(s);
    return 1;
  }
  // The port actually bound (a port of 0 asks the system for one).
  sockaddr_storage sa{};
  socklen_t len = sizeof sa;
  int boundPort = port;
  if (::getsockname(s, reinterpret_cast<sockaddr*>(&sa), &len) == 0 && sa.ss_family == AF_INET)
    boundPort = ntohs(reinterpret_cast<sockaddr_in*>(&sa)->sin_port);

  Locked l(this);
  if (!VXLHttpRegisterAsyncSelect(s, &HTTPGenericServer::HTTPServerProfileCallback, 0, kEvAccept | kEvClose)) {
    VXLDebugPrint(2, u"[HTTPGenericServer::StartHTTPServerProfile] VXLHttpRegisterAsyncSelect failed!!!");
    VXLHttpCloseSocket(s);
    return 1;
  }
  HTTPConnection* c = AddProfileRecord(callbacks, s, &ipText, boundPort, 0, connectionId, profileId);
  if (!c) {
    VXLDebugPrint(2, u"[HTTPGenericServer::StartHTTPServerProfile] Callback is NULL!!!");
    return 1;
  }
  c->listener = 1;
  return 0;
}

int HTTPGenericServer::StartHTTPClientProfile(const VXLHTTPCallbacks* callbacks, const VXLChar* ip, int port,
                                              int* connectionId, int* profileId) {
  if (!connectionId || !profileId || terminated_ || !ip) return 1;
  int s = VXLCreateHttpSocket(VXL_AF_INET, VXL_SOCK_STREAM, VXL_IPPROTO_TCP, 0);
  if (s == -1) return 1;
  int zero = 0;
  if (!VXLHttpSocketSetOptn(s, VXL_SOL_SOCKET, VXL_SO_PROTOBEARER, &zero, sizeof zero)) {
    VXLHttpCloseSocket(s);
    return 1;
  }
  VXLString ipText(ip);
  if (!VXLHttpSocketConnect(s, VXL_AF_INET, port, VXLHttpSocketStringToIP(&ipText))) {
    int err = VXLHttpGetSocketError();
    if (err != VXL_WSAEWOULDBLOCK && err != VXL_WSAEINPROGRESS) {
      VXLHttpCloseSocket(s);
      return 1;
    }
    VXLDebugPrint(1, u"[HTTPGenericServer::StartHTTPClientProfile] Connection would block error.\n");
  }
  Locked l(this);
  return AddProfileRecord(callbacks, s, &ipText, port, 1, connectionId, profileId) ? 0 : 1;
}

// The record of a listening or client profile: draws both ids and remembers the socket's
// interface. On failure the socket is closed and nothing is recorded.
HTTPConnection* HTTPGenericServer::AddProfileRecord(const VXLHTTPCallbacks* callbacks, int socket, const VXLString* ip,
                                                    int port, int role, int* connectionId, int* profileId) {
  std::unique_ptr<VXLHTTPCallbacks> copy = CopyCallbacks(callbacks);
  if (!copy) {
    VXLHttpCloseSocket(socket);
    return nullptr;
  }
  AddSocketInterface(socket, ip);
  *profileId = ++g_profileCounter;
  *connectionId = ++nextConnectionId_;
  auto c = std::make_unique<HTTPConnection>();
  c->callbacks = std::move(copy);
  c->profileId = *profileId;
  c->socket = socket;
  c->connectionId = *connectionId;
  c->role = role;
  c->ipAddress = std::make_unique<VXLString>(ip);
  c->port = port;
  c->lastActivity = EngineNow();
  connections_.push_back(std::move(c));
  return connections_.back().get();
}

int HTTPGenericServer::StopProfile(int profileId) {
  Locked l(this);
  HTTPConnection* found = nullptr;
  for (const auto& c : connections_) {
    if (c->profileId == profileId && !c->closing) {
      found = c.get();
      break;
    }
  }
  if (!found) return 0;
  if (found->socket != -1) {
    int s = found->socket;
    ClearResourcesBySocket(found, 0);
    RemoveSocketInterface(s);
  }
  // Every path of the engine looks a record up again by id after a callback, so a stopped
  // record can go at once.
  RemoveRecord(found);
  return 0;
}

// ---------------------------------------------------------------- closing

void HTTPGenericServer::ClearResourcesBySocket(HTTPConnection* c, int exceptionFlag) {
  int s = c->socket;
  c->socket = -1;
  if (c->turnActive) {
    // A send worker is using the socket and its packets: it closes both when its turn ends,
    // so that the socket number cannot be reused under it. The shutdown ends the turn early
    // and shows the peer the close now.
    c->turnActive = 0;
    ::shutdown(s, SHUT_RDWR);
    orphanedSockets_.push_back(s);
  } else {
    HTTPMediaClientManager::GetInstance()->ClearHandlersBySocket(s);
    VXLHttpCloseSocket(s);
  }
  if (exceptionFlag && c->callbacks && c->callbacks->exception) {
    auto cb = c->callbacks->exception;
    int profile = c->profileId, id = c->connectionId;
    Locked relock(this);
    relock.Unlocked([&] { cb(profile, id, VXL_HTTP_EXCEPTION_SOCKET_CLOSED); });
  }
}

int HTTPGenericServer::CloseConnection(int connectionId, int exceptionFlag) {
  Locked l(this);
  HTTPConnection* c = FindById(connectionId);
  if (!c) return 1;
  if (c->listener) return 0;
  if (c->socket != -1) ClearResourcesBySocket(c, exceptionFlag);
  // The exception callback may have stopped the connection already.
  if ((c = FindById(connectionId)) != nullptr) RemoveRecord(c);
  return 0;
}

int HTTPGenericServer::ExceptionPath(int connectionId) {
  VXLDebugPrint(2, u"[HTTPConnection::ReceiveDataFromServer] - Exception occured in socket.\n");
  CloseConnection(connectionId, 1);
  return 1;
}

// ---------------------------------------------------------------- socket callbacks

bool HTTPGenericServer::OnStreamingThread() { return t_streamingThread; }

void HTTPGenericServer::HTTPServerProfileCallback(int socket, int type, int event, int error) {
  t_streamingThread = true;
  HTTPGenericServer* self = g_server.Peek();
  if (!self || self->terminated_ || event != kEvAccept) return;
  // Every connection waiting is taken now: one per wake-up left a burst of clients in the
  // kernel's queue. The bound keeps one listener from holding the streaming thread.
  for (int taken = 0; taken < kAcceptsPerEvent && !self->terminated_; ++taken) {
    if (!self->OnAccept(socket)) break;
  }
}

void HTTPGenericServer::HTTPServerAcceptCallback(int socket, int type, int event, int error) {
  t_streamingThread = true;
  HTTPGenericServer* self = g_server.Peek();
  if (!self || self->terminated_) return;
  self->OnServerEvent(socket, event);
}

void HTTPGenericServer::HTTPClientCallback(int socket, int type, int event, int error) {
  t_streamingThread = true;
  HTTPGenericServer* self = g_server.Peek();
  if (!self || self->terminated_ || socket == -1) return;
  self->OnClientEvent(socket, event);
}

bool HTTPGenericServer::OnAccept(int listenSocket) {
  VXLSocketAddress peer;
  int s = VXLHttpSocketAccept(listenSocket, &peer);
  if (s == -1) return false;
  Locked l(this);
  // The streaming set holds 62 sockets. When it is full, the connection whose request has
  // been unfinished longest makes room (slow or silent peers cannot lock others out); when
  // every connection has its request, the new one is closed at once.
  bool registered = VXLHttpRegisterAsyncSelect(s, &HTTPGenericServer::HTTPServerAcceptCallback, 0, kEvRead | kEvClose);
  if (!registered && EvictLongestUnfinished())
    registered = VXLHttpRegisterAsyncSelect(s, &HTTPGenericServer::HTTPServerAcceptCallback, 0, kEvRead | kEvClose);
  if (!registered) {
    VXLHttpCloseSocket(s);
    return true;
  }
  HTTPConnection* lis = FindBySocket(listenSocket);
  std::unique_ptr<VXLHTTPCallbacks> cb = lis ? CopyCallbacks(lis->callbacks.get()) : nullptr;
  if (!cb) {
    VXLHttpCloseSocket(s);
    return false;  // the listener is going: leave the rest of its queue
  }
  auto owned = std::make_unique<HTTPConnection>();
  HTTPConnection* c = owned.get();
  c->callbacks = std::move(cb);
  c->profileId = ++g_profileCounter;
  c->socket = s;
  c->connectionId = ++nextConnectionId_;
  c->role = 0;
  c->registered = 8;
  c->ipAddress = CopyString(lis->ipAddress.get());
  c->lastActivity = c->acceptedAt = EngineNow();
  connections_.push_back(std::move(owned));
  auto connect = lis->callbacks->connect;
  int lp = lis->profileId, lc = lis->connectionId, id = c->connectionId;
  if (connect) l.Unlocked([&] { connect(lp, lc, id, 0); });
  return true;
}

bool HTTPGenericServer::EvictLongestUnfinished() {
  HTTPConnection* oldest = nullptr;
  for (const auto& c : connections_) {
    if (c->listener || c->role != 0 || c->socket == -1 || c->requestDone || c->closing) continue;
    if (!oldest || c->acceptedAt < oldest->acceptedAt) oldest = c.get();
  }
  if (!oldest) return false;
  VXLDebugPrint(1, u"[HTTPGenericServer::OnAccept] Streaming set full: closing unfinished connection %d\n",
                oldest->connectionId);
  CloseConnection(oldest->connectionId, 1);
  return true;
}

void HTTPGenericServer::OnServerEvent(int socket, int event) {
  if (event == kEvRead) {
    {
      Locked l(this);
      HTTPConnection* c = FindBySocket(socket);
      if (!c) return;
      c->registered = 1;
    }
    ReceiveDataFromServer(socket, true, true);
    bool sendNow = false;
    {
      Locked l(this);
      if (terminated_) return;
      HTTPConnection* c = FindBySocket(socket);
      sendNow = c && c->finalMark && !c->sending;
    }
    // A final answer queued during the read (an error response, a HEAD) goes out at once.
    if (sendNow) OnServerEvent(socket, kEvWrite);
    return;
  }
  if (event == kEvWrite) {
    Locked l(this);
    HTTPConnection* c = FindBySocket(socket);
    if (!c) return;
    c->registered = 2;
    int id = c->connectionId;
    const SendResult r = CallSendHandler(socket);
    c = FindById(id);
    switch (r) {
      case SendResult::kWouldBlock:
      case SendResult::kYield:
        if (c && !RegisterSocket(c, kEvWrite | kEvClose)) VXLDebugPrint(2, u"HTTPClient RegisterAsyncSelect Error\n");
        break;
      case SendResult::kReadNext:
        if (c && RegisterSocket(c, kEvRead | kEvClose)) c->registered = 1;
        break;
      case SendResult::kBusy:
        break;
      case SendResult::kFailed:
        if (c) {
          c->registered = 32;
          VXLDebugPrint(2, u"[HTTPGenericServer::HTTPServerAcceptCallback]  Streaming Failed .. \n");
          CloseConnection(id, 1);
        }
        break;
      case SendResult::kIdle:
        // Everything queued has gone out and more is to come from the application: stop
        // asking for write readiness until it queues (or keep reading an unfinished request).
        if (c && !c->finalMark) {
          if (c->requestDone) {
            if (RegisterSocket(c, kEvClose)) c->registered = 0;
          } else if (RegisterSocket(c, kEvRead | kEvClose)) {
            c->registered = 1;
          }
        }
        break;
    }
    return;
  }
  if (event == kEvClose) {
    Locked l(this);
    HTTPConnection* c = FindBySocket(socket);
    if (c) {
      c->registered = 32;
      CloseConnection(c->connectionId, 1);
    }
  }
}

void HTTPGenericServer::OnClientEvent(int socket, int event) {
  Locked l(this);
  HTTPConnection* c = FindBySocket(socket);
  if (!c) return;
  int id = c->connectionId;
  if (event == kEvConnect) {
    if (!RegisterSocket(c, kEvWrite | kEvClose)) CloseConnection(id, 1);
    return;
  }
  if (event == kEvRead) {
    c->registered = 1;
    if (ReceiveDataFromServer(socket, false, true) == 1) return;
    if (!FindById(id)) return;
    if (CallSendHandler(socket) == SendResult::kReadNext && (c = FindById(id)) != nullptr &&
        RegisterSocket(c, kEvRead | kEvClose))
      c->registered = 1;
    return;
  }
  if (event == kEvWrite) {
    c->registered = 2;
    const SendResult r = CallSendHandler(socket);
    c = FindById(id);
    if (!c) return;
    if (r == SendResult::kWouldBlock || r == SendResult::kYield) {
      RegisterSocket(c, kEvWrite | kEvClose);
    } else if (r == SendResult::kReadNext) {
      if (RegisterSocket(c, kEvRead | kEvClose)) c->registered = 1;
    } else if (r == SendResult::kFailed) {
      c->registered = 32;
      CloseConnection(id, 1);
    }
    return;
  }
  if (event == kEvClose) {
    // Drain what is left and report the end of the response.
    for (int guard = 0; guard < 1 << 20; ++guard)
      if (ReceiveDataFromServer(socket, false, false) == 1) break;
  }
}

// ---------------------------------------------------------------- receiving

bool HTTPGenericServer::CallData(int connectionId, const uint8_t* data, size_t length, int last, bool serverMode) {
  Locked l(this);
  HTTPConnection* c = FindById(connectionId);
  if (!c) return false;
  int profile = c->profileId, protocol = c->protocol, method = c->method;
  if (serverMode) {
    auto cb = c->callbacks->requestReceive;
    std::u16string url = UrlOf(c);
    if (cb) l.Unlocked([&] { cb(profile, connectionId, protocol, int(length), method, url.c_str(), data, last, 0); });
  } else {
    auto cb = c->callbacks->responseReceive;
    if (cb) l.Unlocked([&] { cb(profile, connectionId, int(length), method, data, last, 0); });
  }
  return !terminated_ && FindById(connectionId) != nullptr;
}

int HTTPGenericServer::Complete(int connectionId, bool serverMode) {
  Locked l(this);
  HTTPConnection* c = FindById(connectionId);
  if (!c) return 1;
  c->requestDone = 1;
  c->bodySeen = 0;
  c->contentLength = 0;
  if (!terminated_) CallData(connectionId, nullptr, 0, 1, serverMode);
  return 1;
}

int HTTPGenericServer::ReceiveDataFromServer(int socket, bool serverMode, bool reRegister) {
  Locked l(this);
  if (terminated_) return 1;
  HTTPConnection* c = FindBySocket(socket);
  if (!c) return 1;
  const int id = c->connectionId;
  uint8_t* const receiveBuffer = receiveBuffer_.get();
  int n = VXLHttpSocketRecv(socket, receiveBuffer, kReadSize, 0);
  if (n <= 0) {
    int err = VXLHttpGetSocketError();
    if (n < 0 && err == VXL_WSAEWOULDBLOCK) {
      if (reRegister && c->registered != 1) {
        c->registered = 1;
        if (!RegisterSocket(c, kEvRead | kEvClose)) return ExceptionPath(id);
      }
      return 0;
    }
    VXLDebugPrint(2, u"[HTTPGenericServer::ReceiveDataFromServer] Socket Read Failed ErrorNo [%d] \n", err);
    return ExceptionPath(id);
  }
  receiveBuffer[n] = 0;
  c->lastActivity = EngineNow();
  // Told once the bytes are processed (the engine lock is still held then).
  struct ReadNotice {
    size_t bytes;
    ~ReadNotice() {
      if (g_observer) g_observer(TestEvent::kBytesRead, bytes);
    }
  } notice{size_t(n)};
  // One request per connection: later bytes are not read as one. A lingering connection's bytes
  // are dropped.
  if (c->requestDone || c->lingering) return 0;

  if (c->headerComplete) return DeliverBody(id, receiveBuffer, size_t(n), serverMode);

  if (serverMode) return ReceiveRequestHead(c, receiveBuffer, size_t(n));

  c->headerBuffer.append(reinterpret_cast<const char*>(receiveBuffer), size_t(n));
  size_t from = c->headerBuffer.size() - size_t(n);
  for (;;) {
    size_t end = vxlwire::FindHeadEnd(c->headerBuffer, from);
    if (end == 0) {
      if (c->headerBuffer.size() <= kMaxHeadBytes) return 0;  // wait for the rest
      DeliverHead(c, serverMode, 0);                          // a head that never ends: refused
      return 1;
    }
    // The bytes after the blank line are the first body bytes.
    std::string tail = c->headerBuffer.substr(end);
    const HeadResult r = DeliverHead(c, serverMode, end);
    if ((c = FindById(id)) == nullptr || terminated_) return 1;
    if (r == HeadResult::kSkippedInterim) {  // the next head follows
      c->headerBuffer = tail;
      from = 0;
      continue;
    }
    if (r != HeadResult::kBodyFollows) return 1;
    return DeliverBody(id, reinterpret_cast<const uint8_t*>(tail.data()), tail.size(), serverMode);
  }
}

// Request heads: every head is held to kMaxHeadBytes and kMaxHeaderFields, whether it comes in
// one piece or many, and one with bare-LF line ends is refused at its first bare LF instead
// of waiting for a CR LF CR LF that never comes.
int HTTPGenericServer::ReceiveRequestHead(HTTPConnection* c, const uint8_t* bytes, size_t n) {
  const int id = c->connectionId;
  if (c->headerBuffer.empty()) c->headStart = EngineNow();
  const size_t before = c->headerBuffer.size();
  const auto* text = reinterpret_cast<const char*>(bytes);
  const vxl::http1::HeadScanResult scan = vxl::http1::ScanHeadEnd(c->headScanState, text, n);
  if (scan.kind == vxl::http1::HeadScan::kBareLine) return RefuseRequest(c, 400);
  const size_t end = scan.kind == vxl::http1::HeadScan::kEnd ? before + scan.index + 1 : 0;
  if ((end == 0 && before + n > kMaxHeadBytes) || end > kMaxHeadBytes) return RefuseRequest(c, 400);
  c->headerBuffer.append(text, end == 0 ? n : end - before);
  if (end == 0) return 0;  // wait for the rest
  if (vxlwire::CountFieldLines(c->headerBuffer) > kMaxHeaderFields) return RefuseRequest(c, 431);
  // The bytes after the blank line are the first body bytes.
  const std::string tail(text + (end - before), n - (end - before));
  if (DeliverHead(c, true, end) != HeadResult::kBodyFollows) return 1;
  if (FindById(id) == nullptr || terminated_) return 1;
  return DeliverBody(id, reinterpret_cast<const uint8_t*>(tail.data()), tail.size(), true);
}

// Parses the head held in the record's buffer (|headEnd| bytes; 0 when it grew too long) and
// hands it to the application.
HTTPGenericServer::HeadResult HTTPGenericServer::DeliverHead(HTTPConnection* c, bool serverMode, size_t headEnd) {
  const int id = c->connectionId;
  HTTPStreamingUtils* u = HTTPStreamingUtils::GetInstance();
  Locked l(this);
  if (serverMode && c->callbacks->requestHead) {
    // The head stays in UTF-8 from the parser to the application.
    VXLHTTPRequestHead head;
    const bool parsed = headEnd && HTTPStreamingUtils::ParseRequestHead(c->headerBuffer.data(), headEnd, &head);
    std::string().swap(c->headerBuffer);
    if (!parsed) {
      RefuseRequest(c, 400);
      return HeadResult::kOver;
    }
    VXLSocketAddress addr;
    if (VXLSocketGetPeerName(c->socket, &addr)) {
      char text[INET_ADDRSTRLEN] = {};
      const in_addr a{addr.address};
      if (inet_ntop(AF_INET, &a, text, sizeof text)) head.peerIPAddress = text;
    }
    c->method = head.method;
    c->protocol = head.protocol;
    c->incomingChunked = head.transferEncoding && EqualsNoCase(*head.transferEncoding, "chunked") ? 1 : 0;
    c->contentLength = head.contentLength;
    // The body callbacks still name the URL in UTF-16.
    VXLChar* url = VXLUtf8ToWide(head.url.c_str());
    c->url = url ? std::make_unique<VXLString>(url) : nullptr;
    VXLMemFree(url);
    c->headerComplete = 1;
    auto cb = c->callbacks->requestHead;
    int profile = c->profileId;
    l.Unlocked([&] { cb(profile, id, &head); });
  } else if (serverMode) {
    VXLHTTPRequestHeaderInfo* rec = headEnd ? u->ParseReceivedReqHeader(c->headerBuffer.data(), headEnd) : nullptr;
    std::string().swap(c->headerBuffer);
    if (!rec) {
      RefuseRequest(c, 400);
      return HeadResult::kOver;
    }
    rec->peerIPAddress = u->GetPeerIPAddress(c->socket);
    c->method = rec->method;
    c->protocol = rec->protocol;
    c->incomingChunked = EqualsNoCaseW(rec->transferEncoding, "chunked") ? 1 : 0;
    c->contentLength = rec->contentLength;
    c->url = rec->url ? std::make_unique<VXLString>(rec->url) : nullptr;
    c->headerComplete = 1;
    VXLHTTPNotificationInfo* info = u->MakeNotificationInfo(rec, VXL_HTTP_NOTIFY_REQUEST);
    if (!info) {
      VXLHTTPFreeRequestHeaderInfo(rec);
      ExceptionPath(id);
      return HeadResult::kOver;
    }
    auto cb = c->callbacks->requestHeaderInfo;
    int profile = c->profileId;
    if (cb)
      l.Unlocked([&] { cb(profile, id, info, 0); });
    else
      VXLHTTPFreeNotificationInfo(info);
  } else {
    // Client connection: a response head. A "100 Continue" to a GET is skipped.
    VXLHTTPResponseHeaderInfo* rec = headEnd ? u->ParseReceivedRespHeader(c->headerBuffer.data(), headEnd) : nullptr;
    if (!rec) {
      ExceptionPath(id);
      return HeadResult::kOver;
    }
    VXLString st(rec->statusText);
    rec->statusCode = u->GetStatusCode(&st);
    if (rec->statusCode == 100 && c->method == vxlwire::kMethodGet) {
      VXLDebugPrint(1, u"\n Got the 100 continue for HTTP GET Request - Ignoring it!\n");
      VXLHTTPFreeResponseHeaderInfo(rec);
      std::string().swap(c->headerBuffer);
      return HeadResult::kSkippedInterim;
    }
    std::string().swap(c->headerBuffer);
    c->incomingChunked = EqualsNoCaseW(rec->transferEncoding, "chunked") ? 1 : 0;
    c->contentLength = 0;
    if (rec->contentLength) {
      VXLString cl(rec->contentLength);
      c->contentLength = VXLStringToInt64(&cl);
    }
    rec->requestMethod = c->method;
    c->headerComplete = 1;
    VXLHTTPNotificationInfo* info = u->MakeNotificationInfo(rec, VXL_HTTP_NOTIFY_RESPONSE);
    if (!info) {
      VXLHTTPFreeResponseHeaderInfo(rec);
      ExceptionPath(id);
      return HeadResult::kOver;
    }
    auto cb = c->callbacks->responseHeaderInfo;
    int profile = c->profileId;
    if (cb)
      l.Unlocked([&] { cb(profile, id, info, 0); });
    else
      VXLHTTPFreeNotificationInfo(info);
  }
  if (terminated_) return HeadResult::kOver;
  c = FindById(id);
  if (!c) return HeadResult::kOver;
  // A body framed by neither length nor chunks: a POST ends here (its end call follows at
  // once); GET and HEAD carry none.
  if (!c->incomingChunked && c->contentLength <= 0 && serverMode) {
    if (c->method == vxlwire::kMethodPost) Complete(id, serverMode);
    if ((c = FindById(id)) != nullptr) c->requestDone = 1;
    return HeadResult::kOver;
  }
  return HeadResult::kBodyFollows;
}

// Answers a request that breaks the grammar or the limits with |status| and closes the
// connection once the answer is sent.
int HTTPGenericServer::RefuseRequest(HTTPConnection* c, int status) {
  std::string().swap(c->headerBuffer);
  VXLHTTPResponseHead bad;
  bad.statusCode = status;
  bad.protocol = 1;
  bad.connection = "close";
  c->requestDone = 1;
  c->headerComplete = 1;
  SendResponseLocked(c, bad, nullptr, 1);
  return 1;
}

int HTTPGenericServer::DeliverBody(int connectionId, const uint8_t* p, size_t len, bool serverMode) {
  Locked l(this);
  HTTPConnection* c = FindById(connectionId);
  if (!c) return 1;
  auto reRegister = [&]() -> int {
    HTTPConnection* r = FindById(connectionId);
    if (r && r->registered != 1 && r->registered != 2) {
      r->registered = 1;
      if (!RegisterSocket(r, kEvRead | kEvClose)) return ExceptionPath(connectionId);
    }
    return 0;
  };
  if (c->incomingChunked) {
    while (len > 0) {
      vxlwire::ChunkDecoder::Step s = c->chunkDecoder.Next(p, len);
      p += s.consumed;
      len -= s.consumed;
      if (s.kind == vxlwire::ChunkDecoder::kError) {
        VXLDebugPrint(2, u"File recieve error.\n");
        // A request body that breaks the chunked grammar gets the protocol's answer while no
        // response has started; otherwise the connection can only be dropped.
        if (serverMode && !c->responseStarted) return RefuseRequest(c, 400);
        return ExceptionPath(connectionId);
      }
      if (s.kind == vxlwire::ChunkDecoder::kData) {
        if (!CallData(connectionId, s.data, s.length, 0, serverMode)) return 1;
        c = FindById(connectionId);
        if (!c) return 1;
        c->bodySeen = 1;
      }
      if (s.kind == vxlwire::ChunkDecoder::kDone) {
        VXLDebugPrint(2, u"Streaing is completed - Chunked transfer.");
        return Complete(connectionId, serverMode);
      }
      if (s.kind == vxlwire::ChunkDecoder::kNeedMore) break;
    }
    return reRegister();
  }
  int64_t remaining = c->contentLength - c->bytesReceived;
  if (remaining <= 0 || len == 0) return reRegister();
  // Bytes beyond the declared length are not part of the body.
  size_t take = int64_t(len) > remaining ? size_t(remaining) : len;
  c->bodySeen = 1;
  if (!CallData(connectionId, p, take, 0, serverMode)) return 1;
  c = FindById(connectionId);
  if (!c) return 1;
  c->bytesReceived += int64_t(take);
  if (c->bytesReceived < c->contentLength) return reRegister();
  VXLDebugPrint(2, u"Streaing is completed - ReadBytes [%d]\n", int(c->bytesReceived));
  return Complete(connectionId, serverMode);
}

// ---------------------------------------------------------------- sending

HTTPGenericServer::ResponseResult HTTPGenericServer::SendResponse(int connectionId,
                                                                  const VXLHTTPResponseHeaderInfo* response,
                                                                  int finalFlag) {
  if (terminated_) return ResponseResult::kNoConnection;
  Locked l(this);
  HTTPConnection* c = FindById(connectionId);
  if (!c || c->socket == -1) return ResponseResult::kNoConnection;
  if (!response) {
    ShutDownNow(c);
    return ResponseResult::kRefused;
  }
  return SendResponseLocked(c, HTTPStreamingUtils::ResponseHeadOf(*response), response->url, finalFlag);
}

HTTPGenericServer::ResponseResult HTTPGenericServer::SendResponse(int connectionId, const VXLHTTPResponseHead& head,
                                                                  int finalFlag) {
  if (terminated_) return ResponseResult::kNoConnection;
  Locked l(this);
  HTTPConnection* c = FindById(connectionId);
  if (!c || c->socket == -1) return ResponseResult::kNoConnection;
  return SendResponseLocked(c, head, nullptr, finalFlag);
}

// A connection answered before its request was read whole (a refused upload, a refused head)
// still has bytes coming. Closing it then makes the kernel answer them with a reset, and a reset
// can destroy the answer before the peer reads it: the peer sees a broken connection instead of
// its status. So the write side is shut (the peer sees the answer end) and the rest is read and
// dropped until the peer closes, for at most kLingerMs (the idle sweep).
bool HTTPGenericServer::Linger(HTTPConnection* c) {
  if (c->role != 0 || c->socket == -1 || c->lingering || c->idleShutdown) return false;
  int unread = 0;
  if (c->requestDone && (::ioctl(c->socket, FIONREAD, &unread) != 0 || unread == 0)) return false;
  if (::shutdown(c->socket, SHUT_WR) != 0) return false;
  c->lingering = 1;
  c->lingerSince = EngineNow();
  return true;
}

void HTTPGenericServer::ShutDownNow(HTTPConnection* c) {
  if (c->socket == -1 || c->idleShutdown) return;
  c->requestDone = 1;
  ::shutdown(c->socket, SHUT_RDWR);
  c->idleShutdown = 1;
}

HTTPGenericServer::ResponseResult HTTPGenericServer::SendResponseLocked(HTTPConnection* c,
                                                                        const VXLHTTPResponseHead& response,
                                                                        const VXLChar* url, int finalFlag) {
  // One response per connection: a second final head would be read by the peer as body bytes
  // of the first (an interim "100 continue" may come before it).
  if (c->responseStarted) return ResponseResult::kSecondHead;
  std::string head;
  if (!HTTPStreamingUtils::MakeResponseHead(response, &head)) {
    // A status outside 100..599 (or a protocol other than 1.0 and 1.1) has no head to send;
    // the peer would wait for one until it gave up, holding a slot of the streaming set.
    VXLDebugPrint(2, u"[HTTPGenericServer::SendResponse] Status %d cannot be sent; closing the connection\n",
                  response.statusCode);
    ShutDownNow(c);
    return ResponseResult::kRefused;
  }
  c->outgoingChunked = response.chunked ? 1 : 0;
  c->protocol = response.protocol;
  if (url) c->url = std::make_unique<VXLString>(url);
  c->continueSent = response.statusCode == 100 ? 1 : 0;
  if (!c->continueSent) c->responseStarted = 1;
  HTTPMediaClientManager* q = HTTPMediaClientManager::GetInstance();
  const int len = int(head.size());
  bool pooled = false;
  unsigned char* bytes = q->AllocBuffer(len, &pooled);
  if (!bytes) return ResponseResult::kRefused;
  std::memcpy(bytes, head.data(), head.size());
  NoteQueued(c);
  if (q->QueuePacket(c->socket, len, bytes, pooled) != 0) return ResponseResult::kRefused;
  c->finalMark = finalFlag ? 1 : 0;
  if (!c->sending) RegisterSocket(c, kEvWrite | kEvClose);
  return ResponseResult::kQueued;
}

int HTTPGenericServer::SendPacket(int connectionId, const unsigned char* bytes, int count, int lastFlag) {
  if (terminated_) return 1;
  Locked l(this);
  HTTPConnection* c = FindById(connectionId);
  if (!c || c->socket == -1) return 1;
  // Back-pressure: an application that queues faster than its peer reads is told to wait
  // instead of growing the queue without bound.
  if (bytes && count > 0 && HTTPMediaClientManager::GetInstance()->QueuedBytes(c->socket) >= kMaxQueuedBytes)
    return kQueueFull;
  int result = 0;
  NoteQueued(c);
  if (c->outgoingChunked) {
    result = SendChunkedPacket(c, bytes, count, lastFlag);
  } else {
    // The last mark counts even when the block itself is refused, so the connection still
    // closes once the queue is empty.
    if (lastFlag) c->finalMark = 1;
    HTTPMediaClientManager* q = HTTPMediaClientManager::GetInstance();
    bool pooled = false;
    unsigned char* copy = bytes ? q->AllocBuffer(count, &pooled) : nullptr;
    if (!copy) {
      result = 1;
    } else {
      std::memcpy(copy, bytes, size_t(count));
      result = q->QueuePacket(c->socket, count, copy, pooled);
    }
  }
  c->continueSent = 0;
  // Inside the send loop the new packet is picked up as it goes on; otherwise ask for write
  // readiness, also when the socket already was registered for it, since data queued from
  // another thread may find the loop finished.
  if (!c->sending) {
    if (RegisterSocket(c, kEvWrite | kEvClose)) c->registered = 2;
  }
  return result;
}

int HTTPGenericServer::SendFilePiece(int connectionId, int fd, int64_t offset, int count, int lastFlag) {
  if (terminated_) return 1;
  if (fd < 0 || offset < 0 || count < 0 || count > kMaxFilePiece) return 1;
  Locked l(this);
  HTTPConnection* c = FindById(connectionId);
  if (!c || c->socket == -1) return 1;
  if (c->outgoingChunked) {
    // Chunk framing goes around the data, so the piece is read into a buffer after all.
    std::vector<unsigned char> bytes(static_cast<size_t>(count));
    const ssize_t got = count > 0 ? ::pread(fd, bytes.data(), size_t(count), off_t(offset)) : 0;
    if (got < 0) return 1;
    return SendPacket(connectionId, bytes.data(), int(got), lastFlag);
  }
  if (count > 0 && HTTPMediaClientManager::GetInstance()->QueuedBytes(c->socket) >= kMaxQueuedFileBytes)
    return kQueueFull;
  if (lastFlag) c->finalMark = 1;
  int result = 0;
  NoteQueued(c);
  if (count > 0) result = HTTPMediaClientManager::GetInstance()->QueueFilePiece(c->socket, fd, offset, count);
  if (!c->sendBufferSet) {
    c->sendBufferSet = 1;
    if (const int size = FileSendBuffer()) ::setsockopt(c->socket, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  }
  c->continueSent = 0;
  if (!c->sending) {
    if (RegisterSocket(c, kEvWrite | kEvClose)) c->registered = 2;
  }
  return result;
}

int HTTPGenericServer::SendChunkedPacket(HTTPConnection* c, const unsigned char* bytes, int count, int lastFlag) {
  if (count <= 0 && !lastFlag) return 1;
  HTTPMediaClientManager* q = HTTPMediaClientManager::GetInstance();
  int offset = 0;
  while (bytes && count - offset > 0) {
    int rest = count - offset;
    int n = rest >= kChunkThreshold ? kChunkData : rest;
    char line[16];
    int lineLen = std::snprintf(line, sizeof line, "%x\r\n", unsigned(n));
    int total = lineLen + n + 2;
    bool pooled = false;
    unsigned char* buf = q->AllocBuffer(total, &pooled);
    if (!buf) return 1;
    std::memcpy(buf, line, size_t(lineLen));
    std::memcpy(buf + lineLen, bytes + offset, size_t(n));
    buf[lineLen + n] = '\r';
    buf[lineLen + n + 1] = '\n';
    if (q->QueuePacket(c->socket, total, buf, pooled) != 0) return 1;
    offset += n;
  }
  if (lastFlag) {
    auto* end = static_cast<unsigned char*>(VXLMemAllocMA(5));
    if (!end) return 1;
    std::memcpy(end, "0\r\n\r\n", 5);
    if (q->QueuePacket(c->socket, 5, end) != 0) return 1;
    c->finalMark = 1;
  }
  return 0;
}

// One turn of a socket: sends its packets (in place, or on a send worker for a large GET body)
// until it would block, the queue is empty or this turn's share (kSendShare bytes) is used up,
// so that one fast reader cannot hold the socket thread while other connections wait. The
// application hears of sent packets (and queues the next ones) after the turn, not in the
// middle of it, and always on the streaming thread.
HTTPGenericServer::SendResult HTTPGenericServer::CallSendHandler(int socket) {
  Locked l(this);
  if (socket == -1) return SendResult::kFailed;
  HTTPMediaClientManager* q = HTTPMediaClientManager::GetInstance();
  HTTPConnection* c = FindBySocket(socket);
  if (!c) return SendResult::kFailed;
  const int id = c->connectionId;
  if (c->turnActive) {
    // A worker is still sending: what it has sent so far is reported now, so that the
    // application queues more while the turn goes on.
    const int packets = c->turnPackets;
    c->turnPackets = 0;
    c->reportAsked = 0;
    if (packets > 0 && !ReportSent(l, id, socket, packets)) return SendResult::kFailed;
    return SendResult::kBusy;
  }
  TurnOutcome turn;
  if (c->turnDone) {
    // A worker's turn ended: what it sent is reported here. This write event says the socket
    // takes bytes again, whatever the turn ended on.
    turn.result = static_cast<SendResult>(c->turnResult);
    if (turn.result == SendResult::kWouldBlock) turn.result = SendResult::kYield;
    turn.packets = c->turnPackets;
    c->turnDone = c->turnPackets = 0;
  } else if (Offload(c)) {
    return SendResult::kBusy;
  } else {
    c->sending = 1;
    // The share matters only while other sockets have something to send too.
    const int share = q->BusySockets() > 1 ? kSendShare : std::numeric_limits<int>::max();
    turn = SendTurn(id, socket, share, false);
    if (terminated_) return SendResult::kFailed;
    if ((c = FindById(id)) == nullptr) return SendResult::kFailed;
    c->sending = 0;
    if (turn.progressed) c->lastSendProgress = EngineNow();
  }
  if (turn.result == SendResult::kFailed || turn.result == SendResult::kReadNext) return turn.result;
  if (turn.packets > 0) {
    if (!ReportSent(l, id, socket, turn.packets)) return SendResult::kFailed;
    c = FindById(id);
  }
  if (turn.result == SendResult::kWouldBlock) return turn.result;  // the next turn when it takes bytes
  // What is queued now (by the callbacks, or from another thread while a worker's turn ran,
  // which asks for no write event then) goes out on the next turn.
  if (q->FindHandler(socket)) return Offload(c) ? SendResult::kBusy : SendResult::kYield;
  if (!c->finalMark) return SendResult::kIdle;
  if (c->role == 1) return SendResult::kReadNext;
  if (c->lingering || Linger(c)) return SendResult::kReadNext;
  VXLDebugPrint(1,
                u"[HTTPMediaClientManager::CallSendHandler] Closing the Socket as profile is "
                u"registered for close   [%d] ",
                socket);
  CloseConnection(id, 1);
  return SendResult::kIdle;
}

bool HTTPGenericServer::ReportSent(Locked& l, int connectionId, int socket, int packets) {
  HTTPConnection* c = FindById(connectionId);
  if (!c) return false;
  auto cb = c->callbacks->responseSent;
  const int profile = c->profileId, method = c->method;
  const std::u16string url = UrlOf(c);
  for (int i = 0; i < packets && cb; ++i) {
    l.Unlocked([&] { cb(profile, connectionId, 1, method, url.c_str(), 0); });
    if (terminated_) return false;
    c = FindById(connectionId);
    if (!c || c->socket != socket) return false;
  }
  return true;
}

HTTPGenericServer::TurnOutcome HTTPGenericServer::SendTurn(int connectionId, int socket, int share, bool onWorker) {
  HTTPMediaClientManager* q = HTTPMediaClientManager::GetInstance();
  TurnOutcome out;
  int64_t noted = EngineNow();  // when the stall watch last heard of this turn's progress
  bool corked = false;
  for (HTTPMediaClientHandler* pkt = q->FindHandler(socket); pkt; pkt = q->FindHandler(socket)) {
    if (!corked && pkt->isFilePiece()) {
      SetCork(socket, true);
      corked = true;
    }
    while (!pkt->done()) {
      if (share <= 0) {
        // A worker gives its socket up only for another download that waits for a worker.
        if (!onWorker || workers_->TurnsWaiting()) break;
        share = kWorkerShare;
      }
      // The kernel takes what fits in the socket; the share bounds a turn on the streaming thread.
      const int want = std::min(share, kSendSlice);
      int sent = 0;
      const int err = pkt->SendPacket(want, &sent);
      if (terminated_ || (err != 0 && err != VXL_WSAEWOULDBLOCK)) {
        out.result = SendResult::kFailed;
        return out;
      }
      share -= sent;
      out.progressed = out.progressed || sent > 0;
      if (err == 0 && (pkt->done() || sent == want || !onWorker)) continue;
      if (!onWorker) {
        out.result = SendResult::kWouldBlock;
        return out;
      }
      // The socket is full (a short send, or none): the worker waits for room itself rather
      // than going back through the streaming thread for every socket buffer.
      const RoomResult room = WaitForRoom(connectionId, socket, &noted);
      if (room != RoomResult::kRoom) {
        out.result = room == RoomResult::kTimedOut ? SendResult::kWouldBlock : SendResult::kFailed;
        return out;
      }
    }
    if (!pkt->done()) {
      out.result = SendResult::kYield;
      return out;
    }
    q->RemoveHandler(pkt);
    bool notify = false;
    {
      Locked l(this);
      HTTPConnection* c = FindById(connectionId);
      if (!c || c->socket != socket) {  // closed meanwhile (a worker's turn runs unlocked)
        out.result = SendResult::kFailed;
        return out;
      }
      c->lastActivity = EngineNow();
      if (onWorker) c->lastSendProgress = noted = c->lastActivity;
      if (c->finalMark) continue;
      if (c->role == 0 && c->method == vxlwire::kMethodGet) {
        if (!onWorker) {
          ++out.packets;
          if (share <= 0) {
            out.result = SendResult::kYield;
            return out;
          }
        } else {
          ++c->turnPackets;
          // The streaming thread reports sent packets once the queue has drained to
          // kReportBelow: a deep queue of file pieces then costs it one wake per several
          // pieces, and the application still refills it long before it runs dry.
          if (!c->reportAsked && q->QueuedBytes(socket) < kReportBelow) {
            notify = true;
            c->reportAsked = 1;
            c->registered = 2;
          }
        }
      } else if ((c->role == 0 && c->method == vxlwire::kMethodPost && c->continueSent) || c->role == 1) {
        out.result = SendResult::kReadNext;
        return out;
      }
    }
    // The streaming thread reports the packets on a write event asked for whatever the
    // socket's readiness (this worker keeps the socket full). Asked for outside the engine
    // lock, which every other download wants too; the socket stays this worker's until its
    // turn ends, so its number cannot change hands meanwhile.
    if (notify)
      VXLHttpRegisterRequestingWrite(socket, &HTTPGenericServer::HTTPServerAcceptCallback, kEvWrite | kEvClose);
  }
  if (corked) SetCork(socket, false);
  return out;
}

HTTPGenericServer::RoomResult HTTPGenericServer::WaitForRoom(int connectionId, int socket, int64_t* noted) {
  pollfd p{};
  p.fd = socket;
  p.events = POLLOUT;
  // A shutdown of the socket (a close, the stall watch) ends the wait at once; the send that
  // follows then fails.
  if (::poll(&p, 1, kWorkerWaitMs) == 0) return RoomResult::kTimedOut;
  // The peer took bytes. The stall watch hears of it now and then, not at every wait: the
  // engine lock is wanted by every other download too.
  const int64_t now = EngineNow();
  if (now - *noted < kProgressNoteMs) return RoomResult::kRoom;
  *noted = now;
  Locked l(this);
  HTTPConnection* c = FindById(connectionId);
  if (!c || c->socket != socket) return RoomResult::kGone;
  c->lastSendProgress = now;
  return RoomResult::kRoom;
}

bool HTTPGenericServer::Offload(HTTPConnection* c) {
  if (!workers_ || c->role != 0 || !c->requestDone || c->method != vxlwire::kMethodGet || c->outgoingChunked)
    return false;
  HTTPMediaClientManager* q = HTTPMediaClientManager::GetInstance();
  // A download alone goes on in place: handing it over would only add thread switches.
  if (q->BusySockets() <= 1 || q->QueuedBytes(c->socket) < kOffloadBytes) return false;
  c->turnActive = 1;
  c->sending = 1;  // what the application queues meanwhile waits for the turn's end
  workers_->Post(c->connectionId, c->socket);
  return true;
}

void HTTPGenericServer::RunWorkerTurn(int connectionId, int socket) {
  const TurnOutcome turn = SendTurn(connectionId, socket, kWorkerShare, true);
  Locked l(this);
  const auto orphan = std::find(orphanedSockets_.begin(), orphanedSockets_.end(), socket);
  if (orphan != orphanedSockets_.end()) {
    // The record was closed during the turn and left the socket to this worker.
    orphanedSockets_.erase(orphan);
    HTTPMediaClientManager::GetInstance()->ClearHandlersBySocket(socket);
    VXLHttpCloseSocket(socket);
    return;
  }
  HTTPConnection* c = FindById(connectionId);
  if (!c || c->socket != socket) return;
  c->turnActive = 0;
  c->sending = 0;
  c->reportAsked = 0;
  c->turnDone = 1;
  c->turnResult = static_cast<int>(turn.result);
  c->turnPackets += turn.packets;
  if (turn.progressed) c->lastSendProgress = EngineNow();
  // A failed socket is shut down so that the streaming thread surely hears of it.
  if (turn.result == SendResult::kFailed) ::shutdown(socket, SHUT_RDWR);
  // The streaming thread takes the outcome on the socket's next write event (or its close);
  // after a turn that emptied the queue at once, so the application refills it now rather
  // than when the socket has drained.
  const bool now = turn.result == SendResult::kIdle;
  if (now ? VXLHttpRegisterRequestingWrite(socket, &HTTPGenericServer::HTTPServerAcceptCallback, kEvWrite | kEvClose)
          : RegisterSocket(c, kEvWrite | kEvClose))
    c->registered = 2;
  else
    VXLDebugPrint(2, u"[HTTPGenericServer::RunWorkerTurn] RegisterAsyncSelect failed for socket [%d]\n", socket);
}

// ---------------------------------------------------------------- idle watch

void HTTPGenericServer::IdleWatchLoop() {
  std::unique_lock<std::mutex> lk(idleMutex_);
  while (!idleStop_) {
    idleWake_.wait_for(lk, std::chrono::seconds(1));
    if (idleStop_) break;
    lk.unlock();
    RunIdleSweep();
    lk.lock();
  }
}

void HTTPGenericServer::RunIdleSweep() {
  Locked l(this);
  if (terminated_) return;
  const int64_t now = EngineNow();
  const int64_t stallMs = g_sendStallMs.load();
  HTTPMediaClientManager* q = HTTPMediaClientManager::GetInstance();
  for (const auto& c : connections_) {
    if (c->listener || c->role != 0 || c->socket == -1 || c->idleShutdown) continue;
    bool close;
    if (c->lingering) {
      close = now - c->lingerSince >= kLingerMs;
    } else if (c->requestDone) {
      // A reader that stopped reading: response bytes wait and the peer takes none.
      close = q->QueuedBytes(c->socket) > 0 && now - c->lastSendProgress >= stallMs;
    } else {
      const bool headPending = !c->headerComplete && !c->headerBuffer.empty();
      close = now - c->lastActivity >= kIdleTimeoutMs || (headPending && now - c->headStart >= kHeadDeadlineMs);
    }
    if (!close) continue;
    // Shutting the socket down (not closing it) wakes the socket thread, which then closes
    // the connection on its own thread and reports it like any other close.
    ::shutdown(c->socket, SHUT_RDWR);
    c->idleShutdown = 1;
  }
}

void HTTPGenericServer::NoteQueued(HTTPConnection* c) {
  if (HTTPMediaClientManager::GetInstance()->CountHandlers(c->socket) == 0) c->lastSendProgress = EngineNow();
}
