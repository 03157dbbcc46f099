/*
 * Runs the client end of a loopback TCP channel with two connections per service, one for events
 * and one for request replies. startClient sets up the two workers and the I/O threads, then a
 * short-lived thread reads both ports from the settings and connects. Each session loops on its
 * own: header read, payload read, message posted to the worker of its kind, next header. exchange
 * writes a frame on the data connection and sleeps until the reply worker finds a matching answer
 * or time runs out. Where both are needed, clientListMu is taken before writeMutex.
 */
#include "IpcClient.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio.hpp>
#include <cerrno>
#include <cstdlib>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

#include "Log.h"
#include "vxlipc/Catalogue.h"
#include "vxlipc/Frame.h"
#include "vxlipc/Settings.h"

namespace quenwick {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

constexpr int kIoThreads = 5;
constexpr int kFirstSessionId = 101;
constexpr int kLastSessionId = 999;
constexpr int kWriteTimeoutMs = 5000;
constexpr uint32_t kClientMaxPayload = 4194304;  // this size or more is dropped unread

int32_t ownPid() { return static_cast<int32_t>(::getpid()); }

// One received message on its way to a worker.
struct IPCThreadData {
  int32_t appId;
  int32_t actionId;
  int32_t reqId;
  std::string payload;
  std::string service;
};

// A thread with its own queue (the thread-message loop of the workers).
class Worker {
 public:
  // The thread starts in the body, after every member has been constructed, so loop() finds the
  // mutex, the queue and the flag ready.
  explicit Worker(std::function<void(IPCThreadData&)> handler) : handler_(std::move(handler)) {
    thread_ = std::thread([this] { loop(); });
  }
  ~Worker() { stop(); }
  void post(std::unique_ptr<IPCThreadData> data) {
    std::lock_guard<std::mutex> lock(mu_);
    queue_.push_back(std::move(data));
    cv_.notify_one();
  }
  // Ends the loop after the message being served; queued ones are dropped.
  void stop() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stopping_ = true;
      cv_.notify_one();
    }
    // The joinable test lets stop() run twice, once from shutdown() and again from the destructor.
    // It must not be called from the handler, as a thread cannot join itself.
    if (thread_.joinable()) thread_.join();
  }

 private:
  void loop() {
    for (;;) {
      std::unique_ptr<IPCThreadData> data;
      {
        std::unique_lock<std::mutex> lock(mu_);
        cv_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
        if (stopping_) return;
        data = std::move(queue_.front());
        queue_.pop_front();
      }
      // Runs with mu_ released, so a slow callback does not block the I/O threads in post().
      handler_(*data);
    }
  }
  std::function<void(IPCThreadData&)> handler_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::unique_ptr<IPCThreadData>> queue_;
  bool stopping_ = false;
  std::thread thread_;
};

// One connection to the host (OutgoingSession).
struct Session {
  Session(asio::io_context& io, std::string svc, int k) : socket(io), service(std::move(svc)), kind(k) {}
  tcp::socket socket;
  std::string service;
  int kind;
  int id = 0;
  // Copy of the native handle, used for writes and for ::shutdown from other threads, while the
  // socket object itself is left to the I/O threads once reading has begun.
  int fd = -1;
  std::atomic<bool> notifyApp{true};  // b_notify_app_: false once closed by us
  // A session has at most one read outstanding, so header, payload, decoder and current are used
  // by one handler at a time and need no lock.
  std::array<char, vxlipc::kHeaderSize> header{};
  std::string payload;
  vxlipc::HeaderDecoder decoder;
  vxlipc::FrameHeader current;
  // exchange holds this while it tests closed and writes, and removeClient takes it before closing
  // the socket. A write therefore cannot land on a descriptor number that was closed and reused
  // meanwhile.
  std::mutex writeMutex;
  bool closed = false;  // under writeMutex
};

// Whole frame on a socket shared with the reading I/O threads; a host that stops reading
// fails the write after a bounded time instead of holding the request forever.
bool writeAll(int fd, const std::string& frame) {
  // Fixed once for the frame, so partial progress does not extend it. It is tested only when the
  // socket has no room.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWriteTimeoutMs);
  std::size_t done = 0;
  while (done < frame.size()) {
    // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE, and MSG_DONTWAIT
    // keeps the call from blocking whatever mode the descriptor is in.
    const ssize_t n = ::send(fd, frame.data() + done, frame.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
      if (left <= 0) return false;
      // The result of poll is not needed: after a wake-up, a timeout or an error the next send
      // shows the state, and a socket that is still full runs into the deadline test.
      pollfd p{fd, POLLOUT, 0};
      ::poll(&p, 1, static_cast<int>(left));
      continue;
    }
    return false;
  }
  return true;
}

}  // namespace

struct IpcClient::Impl {
  IpcClient* owner = nullptr;
  // Callback registries (service name with each), under registryMu.
  std::mutex registryMu;
  std::vector<std::pair<EventCallback, std::string>> eventCallbacks;
  std::vector<std::pair<DisconnectCallback, std::string>> disconnectCallbacks;

  // IPCManager: the I/O service, its threads and the client list.
  asio::io_context io;
  // Keeps io.run() from returning while no read is pending. Being non-null also marks the I/O
  // threads as started.
  std::unique_ptr<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::vector<std::thread> ioThreads;
  std::mutex clientListMu;
  std::list<std::shared_ptr<Session>> sessions;
  int nextSessionId = kFirstSessionId;

  std::unique_ptr<Worker> replyWorker, eventWorker;
  std::vector<std::thread> connectThreads;
  std::mutex startMu;

  // The one outstanding request and the reply text.
  std::mutex requestMu;  // one exchange at a time
  // Guards the waiting ids, replied and replyText, which the requesting thread and the reply
  // worker share.
  std::mutex replyMu;
  std::condition_variable replyCv;
  // waitingReq is 0 when nobody waits, which is why request ids start at 1.
  int32_t waitingAction = 0, waitingReq = 0;
  bool replied = false;
  std::string replyText;
  // Touched under requestMu, not replyMu.
  int32_t lastReqId = 0;

  std::mutex inputMu;
  std::string inputData;  // gInputDataString

  void startIo();
  int startIPCClient(const std::string& host, int port, const std::string& service, int kind);
  bool initClient(const std::string& service);
  void read(const std::shared_ptr<Session>& s);
  void onHeader(const std::shared_ptr<Session>& s, const boost::system::error_code& ec);
  void onPayload(const std::shared_ptr<Session>& s, const boost::system::error_code& ec);
  void handOver(const std::shared_ptr<Session>& s, std::string payload);
  void failed(const std::shared_ptr<Session>& s);
  void removeClient(int id);
  void notifyServiceDisconnected(const std::string& service);
  void onReply(IPCThreadData& d);
  void onEvent(IPCThreadData& d);
  void shutdown();
};

// startClient calls this with startMu held, so two callers cannot both find work empty.
void IpcClient::Impl::startIo() {
  if (work) return;
  // The guard must exist before the threads do: run() on a context with nothing to do returns at
  // once and the threads would end.
  work = std::make_unique<asio::executor_work_guard<asio::io_context::executor_type>>(io.get_executor());
  for (int i = 0; i < kIoThreads; ++i) ioThreads.emplace_back([this] { io.run(); });
}

// Connects one session, starts its reads, says hello and lists it: 0, 1003, 1005.
int IpcClient::Impl::startIPCClient(const std::string& host, int port, const std::string& service, int kind) {
  if (port < 0 || port > 65535 || host.empty()) return 1003;
  auto s = std::make_shared<Session>(io, service, kind);
  try {
    boost::system::error_code ec;
    // A refused connection comes back in ec, but a malformed address makes make_address_v4 throw.
    // The catch below turns that into 1005 as well.
    s->socket.connect(tcp::endpoint(asio::ip::make_address_v4(host), static_cast<uint16_t>(port)), ec);
    if (ec) {
      logLine("errorcodeCustom = %s", ec.message().c_str());
      return 1005;
    }
  } catch (const std::exception& e) {
    logLine(" Exception: %s\n", e.what());
    return 1005;
  }
  s->fd = s->socket.native_handle();
  {
    std::lock_guard<std::mutex> lock(clientListMu);
    s->id = nextSessionId;
    // Ids run from 101 to 999 and then start again at 101.
    nextSessionId = nextSessionId == kLastSessionId ? kFirstSessionId : nextSessionId + 1;
  }
  // Reading starts on the I/O threads before the hello goes out, as the host may answer at once.
  asio::post(io, [this, s] { read(s); });
  // The hello carries the connection kind in the place where exchange puts the request id.
  const std::string hello = vxlipc::composeFrame(ownPid(), vxlipc::ORBELUNE_IPC_HELLO, kind, {});
  if (!writeAll(s->fd, hello)) logLine("async_write: Exception IPC_ns::IPC_Impl::handle_connect \n");
  std::lock_guard<std::mutex> lock(clientListMu);
  // Listed after the hello was written, so exchange cannot pick this session and put a request in
  // front of it.
  sessions.push_back(s);
  return 0;
}

// Runs on a connection thread of startClient. It succeeds only with both connections up; otherwise
// what was opened is taken down again.
bool IpcClient::Impl::initClient(const std::string& service) {
  int dataPort = 0, eventPort = 0;
  if (const auto folder = vxlipc::settingsFolder()) {
    auto port = [&](const char* element) {
      const auto v = vxlipc::getConfigValue(*folder, element);
      // A missing element and text that is not a number both give 0, which the test before
      // connecting rejects.
      return v ? std::atoi(v->c_str()) : 0;
    };
    dataPort = port(vxlipc::kDataPortElement);
    eventPort = port(vxlipc::kEventPortElement);
  }
  logLine("Data Port =================================== : %d\n", dataPort);
  logLine("Event Port ================================== : %d\n", eventPort);
  // The port named in the failure line. With data port 0 and event port 6000 nothing is tried and
  // 6000 is logged; once the event connection stands it becomes the data port.
  int failedPort = eventPort;
  if (dataPort > 0 && eventPort > 0 && startIPCClient("127.0.0.1", eventPort, service, vxlipc::kEventConnection) == 0) {
    failedPort = dataPort;
    if (startIPCClient("127.0.0.1", dataPort, service, vxlipc::kDataConnection) == 0) return true;
  }
  // Closes the event connection if it was opened.
  {
    std::lock_guard<std::mutex> lock(clientListMu);
    for (auto it = sessions.begin(); it != sessions.end();) {
      if ((*it)->service == service) {
        // The socket is shut down here rather than closed, because a read may be pending on an I/O
        // thread. That read then completes, its handler sees notifyApp false and the loop ends
        // without a disconnect report.
        std::lock_guard<std::mutex> w((*it)->writeMutex);
        (*it)->closed = true;
        (*it)->notifyApp = false;
        ::shutdown((*it)->fd, SHUT_RDWR);
        it = sessions.erase(it);
      } else {
        ++it;
      }
    }
  }
  logLine("IPC_ns::IPC_Impl::initClient... StartIPCClient FAILED");
  logLine("initClient: unable to start client on port %d \n", failedPort);
  return false;
}

void IpcClient::Impl::read(const std::shared_ptr<Session>& s) {
  s->header.fill(0);
  // async_read completes when the whole header is in or on an error. The captured pointer keeps
  // the session and its buffers alive until then, even if the list has dropped it.
  asio::async_read(s->socket, asio::buffer(s->header),
                   [this, s](const boost::system::error_code& ec, std::size_t) { onHeader(s, ec); });
}

void IpcClient::Impl::onHeader(const std::shared_ptr<Session>& s, const boost::system::error_code& ec) {
  // Tested before ec, since a connection closed from this side also ends its read with an error
  // and must not be reported as a lost service.
  if (!s->notifyApp) {
    logLine("OutgoingSession::CallbackRead false == b_notify_app_\n");
    removeClient(s->id);
    return;
  }
  if (ec) {
    logLine("OutgoingSession::CallbackRead err  =%d, message = %s\n", ec.value(), ec.message().c_str());
    failed(s);
    return;
  }
  const auto r = s->decoder.decode(std::string_view(s->header.data(), s->header.size()), s->current);
  if (r == vxlipc::HeaderResult::Invalid) {
    logLine("handle_read_header: invalid Header nAppID :%d, nActionID:%d \n", s->current.appId, s->current.actionId);
    logLine("handle_read_header: Trying to Read Next Header ?????? \n");
    read(s);
    return;
  }
  // The limit is exclusive: a payload of 4194303 bytes is read, one of 4194304 is not.
  if (r == vxlipc::HeaderResult::TooLarge || s->current.size >= kClientMaxPayload) {
    read(s);
    return;
  }
  // A message without a body needs no second read but is still handed over, as an empty reply must
  // also wake its request.
  if (s->current.size == 0) {
    handOver(s, {});
    read(s);
    return;
  }
  // Sized before the read, because asio::buffer takes the length of the string as the number of
  // bytes to wait for.
  s->payload.resize(s->current.size);
  asio::async_read(s->socket, asio::buffer(s->payload),
                   [this, s](const boost::system::error_code& e, std::size_t) { onPayload(s, e); });
}

void IpcClient::Impl::onPayload(const std::shared_ptr<Session>& s, const boost::system::error_code& ec) {
  if (!s->notifyApp) {
    removeClient(s->id);
    return;
  }
  if (ec) {
    failed(s);
    return;
  }
  // Handed over before the next read starts: handOver uses current, which the next header
  // overwrites, possibly on another I/O thread. The payload is passed as a copy, so the session's
  // buffer can be refilled.
  handOver(s, s->payload);
  read(s);
}

// Replies (data connection) go to the reply worker, events to the event worker.
void IpcClient::Impl::handOver(const std::shared_ptr<Session>& s, std::string payload) {
  auto data = std::make_unique<IPCThreadData>(
      IPCThreadData{s->current.appId, s->current.actionId, s->current.reqId, std::move(payload), s->service});
  // Separate workers let an event callback send a request of its own: the reply is handled on the
  // other thread while the callback waits.
  Worker* w = s->kind == vxlipc::kDataConnection ? replyWorker.get() : eventWorker.get();
  if (!w) {
    logLine(s->kind == vxlipc::kDataConnection ? "SyncRead: gdClientWorkerThreadID thread is not present  \n"
                                               : "SyncRead: gdClientEventWorkerThreadID thread is not present  \n");
    return;
  }
  // After stop() a worker still accepts messages, but they stay queued and go with it.
  w->post(std::move(data));
}

// A failed read: the session goes; a lost data connection is a lost service.
void IpcClient::Impl::failed(const std::shared_ptr<Session>& s) {
  const bool data = s->kind == vxlipc::kDataConnection;
  const std::string service = s->service;
  removeClient(s->id);
  if (data) {
    // Comes after removeClient, so the dead session is already off the list when the callback
    // runs. Losing an event connection reaches no callback.
    notifyServiceDisconnected(service);
    logLine("*************************SOCKET_CLOSED*************************");
  }
}

// Runs on an I/O thread (a read completion): the socket is closed here, where its reads run.
void IpcClient::Impl::removeClient(int id) {
  std::shared_ptr<Session> s;
  {
    std::lock_guard<std::mutex> lock(clientListMu);
    auto it = std::find_if(sessions.begin(), sessions.end(), [id](const auto& x) { return x->id == id; });
    if (it == sessions.end()) {
      // Already dropped by stopService; its socket still needs closing on this thread.
    } else {
      s = *it;
      sessions.erase(it);
    }
  }
  // The read handler that led here still holds the session, and its socket is closed when the last
  // reference goes.
  if (!s) return;
  // clientListMu is released by now. Waiting for it while holding a writeMutex would deadlock with
  // stopService, which takes the two in the opposite order.
  std::lock_guard<std::mutex> w(s->writeMutex);
  s->closed = true;
  s->notifyApp = false;
  boost::system::error_code ignored;
  // The overload with an error code does not throw, so a failing close cannot end an I/O thread.
  s->socket.close(ignored);
}

void IpcClient::Impl::notifyServiceDisconnected(const std::string& service) {
  DisconnectCallback cb = nullptr;
  {
    std::lock_guard<std::mutex> lock(registryMu);
    for (auto& e : disconnectCallbacks)
      if (e.second == service) {
        cb = e.first;
        break;
      }
  }
  // Called after registryMu is released, so the callback can use functions that take it. The first
  // entry for the service wins.
  if (cb) cb(service, owner);
}

// A reply wakes the waiting request only when it answers that very request: a reply that comes
// after its request gave up carries the old request id and is dropped. A host that does not echo
// the id replies with 0, which stands for the request being waited for.
void IpcClient::Impl::onReply(IPCThreadData& d) {
  std::lock_guard<std::mutex> lock(replyMu);
  // Suppose request 7 timed out and request 8 waits for the same action. A late reply with id 7 is
  // neither 0 nor 8 and is dropped, a reply with id 8 or 0 is taken, and a second one is dropped
  // because replied is already true.
  if (replied || waitingReq == 0 || d.actionId != waitingAction || (d.reqId != 0 && d.reqId != waitingReq)) {
    logLine("ReplyWorkerThread: reply %d of request %d dropped (no such request waiting)\n", d.actionId, d.reqId);
    return;
  }
  if (!d.payload.empty()) replyText = std::move(d.payload);
  // Set under replyMu, the mutex the waiter tests it under, so the wake-up cannot slip between its
  // test and its sleep.
  replied = true;
  replyCv.notify_all();
}

void IpcClient::Impl::onEvent(IPCThreadData& d) {
  if (!d.payload.empty()) {
    std::lock_guard<std::mutex> lock(inputMu);
    // Stored before the callback runs, so that getData called from inside it finds this event's
    // payload.
    inputData = std::move(d.payload);
  }
  EventCallback cb = nullptr;
  {
    std::lock_guard<std::mutex> lock(registryMu);
    for (auto& e : eventCallbacks)
      if (e.second == d.service) {
        cb = e.first;
        break;
      }
  }
  // No lock is held here, as getData needs inputMu. The next event waits until the callback
  // returns, so the stored payload does not change under it.
  if (cb) cb(d.actionId, d.reqId, d.appId);
}

// Can run twice, from destroyInstanceIf and again from the destructor; the second pass finds
// stopped workers, no threads and an empty list.
void IpcClient::Impl::shutdown() {
  // The workers go first: once they are joined, no event callback is running and none will start.
  if (replyWorker) replyWorker->stop();
  if (eventWorker) eventWorker->stop();
  // Joined before the sessions are closed, since a connection thread could still add one to the
  // list afterwards.
  for (auto& t : connectThreads)
    if (t.joinable()) t.join();
  connectThreads.clear();
  {
    // The lock ends with this block. An I/O thread inside removeClient needs clientListMu, and
    // joining it below with the lock held would hang.
    std::lock_guard<std::mutex> lock(clientListMu);
    for (auto& s : sessions) {
      std::lock_guard<std::mutex> w(s->writeMutex);
      s->closed = true;
      s->notifyApp = false;
      ::shutdown(s->fd, SHUT_RDWR);
    }
  }
  work.reset();
  // Makes run() return even with handlers pending, so the joins do not depend on the host.
  io.stop();
  for (auto& t : ioThreads)
    if (t.joinable()) t.join();
  ioThreads.clear();
  std::lock_guard<std::mutex> lock(clientListMu);
  sessions.clear();
}

// ---- the instance ----------------------------------------------------------------------------

namespace {
std::mutex g_instanceMu;
std::shared_ptr<IpcClient> g_instance;  // shared: a request in flight keeps it alive past a teardown
}  // namespace

// A plain back pointer for the disconnect callback; the instance owns its Impl, so it cannot
// dangle.
IpcClient::IpcClient() : impl_(std::make_unique<Impl>()) { impl_->owner = this; }
IpcClient::~IpcClient() { impl_->shutdown(); }

std::shared_ptr<IpcClient> IpcClient::instance() {
  std::lock_guard<std::mutex> lock(g_instanceMu);
  // Not make_shared, which cannot reach the private constructor.
  if (!g_instance) g_instance.reset(new IpcClient());
  return g_instance;
}

void IpcClient::destroyInstance() { destroyInstanceIf(nullptr); }

bool IpcClient::destroyInstanceIf(const IpcClient* which) {
  std::shared_ptr<IpcClient> old;
  {
    std::lock_guard<std::mutex> lock(g_instanceMu);
    // A null `which` matches whatever instance there is.
    if (which && g_instance.get() != which) return false;
    old.swap(g_instance);
  }
  if (!old) return false;
  // Called outright because a request in flight may hold another reference, and then dropping this
  // one would not run the destructor. g_instanceMu is free by now, so threads being joined can
  // still call instance().
  old->impl_->shutdown();
  logLine("IPC_Impl::DestroyInstance:ipcImplInstance removed\n");
  return true;
}

int IpcClient::startClient(EventCallback onEvent, DisconnectCallback onDisconnect, const std::string& service) {
  Impl& d = *impl_;
  {
    std::lock_guard<std::mutex> lock(d.registryMu);
    auto has = [](auto& list, auto cb) {
      return std::any_of(list.begin(), list.end(), [cb](const auto& e) { return e.first == cb; });
    };
    // A repeated start with the same callbacks does not list them again.
    if (!has(d.disconnectCallbacks, onDisconnect)) d.disconnectCallbacks.emplace_back(onDisconnect, service);
    if (!has(d.eventCallbacks, onEvent)) d.eventCallbacks.emplace_back(onEvent, service);
  }
  std::future<bool> connected;
  std::thread::id connector;
  {
    std::lock_guard<std::mutex> lock(d.startMu);
    // Both workers exist before startIo and before any connection, so the first message read finds
    // its worker.
    if (!d.replyWorker) d.replyWorker = std::make_unique<Worker>([&d](IPCThreadData& m) { d.onReply(m); });
    if (!d.eventWorker) d.eventWorker = std::make_unique<Worker>([&d](IPCThreadData& m) { d.onEvent(m); });
    d.startIo();
    // Shared with the thread, as this call may time out and return while the connection attempt
    // still has to set its result.
    auto task = std::make_shared<std::promise<bool>>();
    connected = task->get_future();
    d.connectThreads.emplace_back([&d, task, service] { task->set_value(d.initClient(service)); });
    connector = d.connectThreads.back().get_id();
  }
  if (connected.wait_for(std::chrono::milliseconds(kReplyWaitMs)) != std::future_status::ready) {
    logLine("Timeout Happened to connect the service\n");
    return -1;  // still connecting: the teardown joins it
  }
  // The connection thread has given its result and ends: joined now, not at the teardown, which
  // an application that simply exits never runs (its thread would be left unjoined).
  std::thread done;
  {
    std::lock_guard<std::mutex> lock(d.startMu);
    auto it = std::find_if(d.connectThreads.begin(), d.connectThreads.end(),
                           [connector](const std::thread& t) { return t.get_id() == connector; });
    if (it != d.connectThreads.end()) {
      // Moved out under startMu but joined after it is released, so other starts are not held up.
      done = std::move(*it);
      d.connectThreads.erase(it);
    }
  }
  if (done.joinable()) done.join();
  return connected.get() ? 0 : -1;
}

void IpcClient::stopService(const std::string& service) {
  // Names other than these two are ignored.
  if (service != kService && service != "MRCP_SERVICE") return;
  std::lock_guard<std::mutex> lock(impl_->clientListMu);
  for (auto it = impl_->sessions.begin(); it != impl_->sessions.end();) {
    if ((*it)->service == service) {
      std::lock_guard<std::mutex> w((*it)->writeMutex);
      (*it)->closed = true;
      (*it)->notifyApp = false;
      ::shutdown((*it)->fd, SHUT_RDWR);  // the pending read ends on its I/O thread
      // A request that already picked this session keeps it alive, finds closed set once it gets
      // writeMutex, and fails.
      it = impl_->sessions.erase(it);
    } else {
      ++it;
    }
  }
}

int IpcClient::exchange(int32_t actionId, const std::string& payload, std::string& replyText,
                        const std::string& service) {
  Impl& d = *impl_;
  // Held for the whole exchange, including the wait, so other callers queue behind a slow reply.
  std::lock_guard<std::mutex> request(d.requestMu);
  // Ids run from 1 to 2147483646 and then return to 1, so 0 is never used.
  const int32_t reqId = d.lastReqId = d.lastReqId >= INT32_MAX - 1 ? 1 : d.lastReqId + 1;
  {
    std::lock_guard<std::mutex> lock(d.replyMu);
    // Set before the frame is written, because the reply can arrive before this thread starts to
    // wait.
    d.waitingAction = actionId;
    d.waitingReq = reqId;
    d.replied = false;
  }
  auto giveUp = [&d] {
    std::lock_guard<std::mutex> lock(d.replyMu);
    d.waitingAction = d.waitingReq = 0;
  };

  std::shared_ptr<Session> target;
  {
    std::lock_guard<std::mutex> lock(d.clientListMu);
    for (auto& s : d.sessions)
      if (s->service == service && s->kind == vxlipc::kDataConnection) {
        target = s;
        break;
      }
  }
  if (!target) {
    logLine(
        "*******************************IPC_ns::IPC_Impl::DoWrite: Could not find the socket in the client list "
        "******************************* \n");
    giveUp();
    // requestMu is still held here, so the callback must not send on this instance.
    d.notifyServiceDisconnected(service);
    return kSendFailed;
  }
  bool written;
  {
    std::lock_guard<std::mutex> w(target->writeMutex);
    written = !target->closed && writeAll(target->fd, vxlipc::composeFrame(ownPid(), actionId, reqId, payload));
  }
  if (!written) {
    logLine(
        "*******************************IPC_ns::IPC_Impl::DoWrite: Exception happened when writing data "
        "******************************* \n");
    giveUp();
    d.notifyServiceDisconnected(service);
    return kSendFailed;
  }
  std::unique_lock<std::mutex> lock(d.replyMu);
  // The predicate is tested first, so a reply that came before the wait returns at once.
  const bool ok = d.replyCv.wait_for(lock, std::chrono::milliseconds(kReplyWaitMs), [&d] { return d.replied; });
  // Cleared under the same lock that ended the wait, leaving no gap for a late reply. giveUp would
  // lock replyMu a second time.
  d.waitingAction = d.waitingReq = 0;
  if (!ok) {
    logLine("Send: Send action failed with error \n");
    return kSendFailed;
  }
  replyText = d.replyText;
  return kSendOk;
}

bool IpcClient::inputData(std::string& out) {
  std::lock_guard<std::mutex> lock(impl_->inputMu);
  if (impl_->inputData.empty()) return false;
  // Copied, not taken: calling getData again for the same event gives the same payload.
  out = impl_->inputData;
  return true;
}

}  // namespace quenwick
