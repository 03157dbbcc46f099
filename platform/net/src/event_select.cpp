#include "event_select.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "net_log.h"
#include "socket_facts.h"

namespace vxl::net {
namespace {

// epoll data tags of the two control eventfds; sockets use their own number.
constexpr uint64_t kRefreshTag = ~uint64_t{0};
constexpr uint64_t kStopTag = ~uint64_t{0} - 1;

// Delivery order within one pass.
constexpr int kOrder[] = {VXL_SOCKET_EVENT_CONNECT, VXL_SOCKET_EVENT_ACCEPT, VXL_SOCKET_EVENT_READ,
                          VXL_SOCKET_EVENT_WRITE, VXL_SOCKET_EVENT_CLOSE};

class Guard {
 public:
  explicit Guard(TableLock& l) : l_(l) { l_.Lock(); }
  ~Guard() { l_.Unlock(); }
  Guard(const Guard&) = delete;
  Guard& operator=(const Guard&) = delete;

 private:
  TableLock& l_;
};

void DrainEventFd(int fd) {
  uint64_t v;
  while (read(fd, &v, sizeof v) > 0) {
  }
}

}  // namespace

// The set whose event thread is running on this thread, if any.
static thread_local const EventSelectSet* t_workerOf = nullptr;

// ---- readiness rules ----

bool TakeEvent(int event, const Probe& p, Readiness& st, int* error) {
  *error = 0;
  if (st.dead) return false;
  const bool in = p.revents & POLLIN;
  const bool out = p.revents & POLLOUT;
  const bool err = p.revents & POLLERR;
  const bool hangup = p.revents & (POLLRDHUP | POLLHUP | POLLERR);
  switch (event) {
    case VXL_SOCKET_EVENT_CONNECT:
      // Recorded once, when the connect in flight ends either way.
      if (!st.connectPending || !(p.revents & (POLLOUT | POLLERR | POLLHUP))) return false;
      st.connectPending = false;
      if (p.soError != 0) {
        *error = p.soError;
        st.dead = true;
      } else {
        st.connected = true;
      }
      return (st.mask & VXL_SOCKET_EVENT_CONNECT) != 0;
    case VXL_SOCKET_EVENT_ACCEPT:
      if (!(st.mask & VXL_SOCKET_EVENT_ACCEPT) || !st.acceptEnabled || !p.listening || !in) return false;
      st.acceptEnabled = false;  // again after the next accept call
      return true;
    case VXL_SOCKET_EVENT_READ:
      if (!(st.mask & VXL_SOCKET_EVENT_READ) || !st.readEnabled || p.listening || !in) return false;
      // A readable stream without bytes is the peer's end of data: that is CLOSE, not READ.
      if (st.stream && (!st.connected || p.unread <= 0)) return false;
      st.readEnabled = false;  // again after the next receive call
      return true;
    case VXL_SOCKET_EVENT_WRITE:
      if (!(st.mask & VXL_SOCKET_EVENT_WRITE) || !st.writeEnabled || p.listening || !out || err) return false;
      if (st.connectPending || (st.stream && !st.connected)) return false;
      st.writeEnabled = false;  // again only after a send that would block
      return true;
    case VXL_SOCKET_EVENT_CLOSE:
      if (!(st.mask & VXL_SOCKET_EVENT_CLOSE) || st.closeReported || !st.stream || !st.connected || p.listening ||
          !hangup)
        return false;
      // Unread bytes come first (READ); an error close does not wait for them.
      if (p.unread > 0 && !err) return false;
      st.closeReported = true;
      *error = p.soError;
      return true;
    default:
      return false;
  }
}

uint32_t InterestOf(const Readiness& st, const Probe& p) {
  if (st.dead) return 0;
  // A stream socket that is neither connected, connecting nor listening reports a hang-up on
  // Linux; Winsock reports nothing for it, so it stays out of the epoll.
  if (st.stream && !st.connected && !st.connectPending && !p.listening) return 0;
  uint32_t ev = 0;
  if (p.listening) {
    if ((st.mask & VXL_SOCKET_EVENT_ACCEPT) && st.acceptEnabled) ev |= EPOLLIN;
    return ev;
  }
  if ((st.mask & VXL_SOCKET_EVENT_READ) && st.readEnabled && !(st.stream && st.peerEof && p.unread <= 0)) ev |= EPOLLIN;
  if (st.connectPending || ((st.mask & VXL_SOCKET_EVENT_WRITE) && st.writeEnabled)) ev |= EPOLLOUT;
  if (st.stream && (st.mask & VXL_SOCKET_EVENT_CLOSE) && !st.closeReported) ev |= EPOLLRDHUP;
  return ev;
}

bool ParkAfterIdlePass(const Readiness& st, const Probe& now) {
  if (!(InterestOf(st, now) & now.revents) && !(now.revents & (POLLERR | POLLHUP))) return false;
  // Readiness may have come after the pass's own probe (another thread sent on the socket
  // meanwhile, then the peer took the bytes): an event due now is for the next pass.
  Readiness next = st;
  for (int event : kOrder) {
    int error = 0;
    if (TakeEvent(event, now, next, &error)) return false;
  }
  return true;
}

// ---- the set ----

EventSelectSet::EventSelectSet(const EventSetOptions& options, const EventSetPlatform& platform,
                               std::unique_ptr<TableLock> lock)
    : options_(options), platform_(platform), lock_(std::move(lock)) {
  slots_.resize(static_cast<size_t>(options_.threads) * kSlotsPerThread);
  for (int t = 0; t < options_.threads; ++t) {
    auto w = std::make_unique<Worker>();
    w->epfd = epoll_create1(EPOLL_CLOEXEC);
    w->refreshFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    w->stopFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (w->epfd < 0 || w->refreshFd < 0 || w->stopFd < 0) {
      healthy_ = false;
      NetDebugPrintA("[Socket] Dummy event creation Error %d", errno);
    } else {
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.u64 = kRefreshTag;
      epoll_ctl(w->epfd, EPOLL_CTL_ADD, w->refreshFd, &ev);
      ev.data.u64 = kStopTag;
      epoll_ctl(w->epfd, EPOLL_CTL_ADD, w->stopFd, &ev);
    }
    workers_.push_back(std::move(w));
  }
}

EventSelectSet::~EventSelectSet() {
  StopThreads();
  for (auto& w : workers_) {
    if (w->epfd >= 0) close(w->epfd);
    if (w->refreshFd >= 0) close(w->refreshFd);
    if (w->stopFd >= 0) close(w->stopFd);
  }
}

int EventSelectSet::IndexOf(int fd) const {
  for (size_t i = 0; i < slots_.size() && slots_[i]; ++i)
    if (slots_[i]->fd == fd) return static_cast<int>(i);
  return -1;
}

EventSelectSet::Entry* EventSelectSet::Find(int fd) {
  int i = IndexOf(fd);
  return i < 0 ? nullptr : slots_[i].get();
}

Probe EventSelectSet::ProbeSocket(const Entry& e, bool readError) const {
  Probe p;
  pollfd pfd{e.fd, static_cast<short>(POLLIN | POLLOUT | POLLRDHUP), 0};
  if (poll(&pfd, 1, 0) > 0) p.revents = pfd.revents;
  if (e.st.stream) {
    // Whether it listens was settled when it was registered or began listening; one that polls
    // no input has no bytes to count: a pass over a busy download then costs one poll.
    p.listening = e.listens;
    if (!p.listening && (p.revents & POLLIN)) {
      int n = 0;
      if (ioctl(e.fd, FIONREAD, &n) == 0) p.unread = n;
    }
  }
  if (readError && (p.revents & POLLERR)) {
    int soerr = 0;
    socklen_t len = sizeof soerr;
    if (getsockopt(e.fd, SOL_SOCKET, SO_ERROR, &soerr, &len) == 0) p.soError = soerr;
  }
  return p;
}

Probe EventSelectSet::InterestProbe(const Entry& e) const {
  Probe p;
  p.listening = e.listens;
  // The interest reads no readiness; only a stream whose peer has ended needs its unread count
  // (none: nothing more to read). Arming after every receive and accept thus costs no poll.
  if (e.st.stream && e.st.peerEof && !p.listening) {
    int n = 0;
    if (ioctl(e.fd, FIONREAD, &n) == 0) p.unread = n;
  }
  return p;
}

bool EventSelectSet::Arm(Entry& e, int index) {
  if (e.busy) return true;  // the pass in progress arms it when it ends
  const int owner = OwnerOf(index);
  Worker& w = *workers_[owner];
  uint32_t interest = 0;
  if (!e.parked) interest = InterestOf(e.st, InterestProbe(e));
  if (e.armedIn >= 0 && (e.armedIn != owner || interest == 0)) {
    epoll_ctl(workers_[e.armedIn]->epfd, EPOLL_CTL_DEL, e.fd, nullptr);
    e.armedIn = -1;
  }
  if (interest == 0) return true;
  epoll_event ev{};
  ev.events = interest | EPOLLONESHOT;
  ev.data.u64 = static_cast<uint64_t>(e.fd);
  int op = e.armedIn == owner ? EPOLL_CTL_MOD : EPOLL_CTL_ADD;
  if (epoll_ctl(w.epfd, op, e.fd, &ev) != 0) {
    op = op == EPOLL_CTL_ADD ? EPOLL_CTL_MOD : EPOLL_CTL_ADD;
    if (epoll_ctl(w.epfd, op, e.fd, &ev) != 0) return false;
  }
  e.armedIn = owner;
  return true;
}

void EventSelectSet::Signal(int efd) {
  uint64_t one = 1;
  ssize_t r = write(efd, &one, sizeof one);
  (void)r;
}

int EventSelectSet::Register(int fd, VXLSocketCallback callback, long mask, bool* full, bool requestWrite) {
  if (full) *full = false;
  if (fd < 0) return 0;
  int type = 0;
  if (!FactsKnownNonBlocking(fd, &type)) {
    socklen_t len = sizeof type;
    if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) != 0) return 0;
    // Event selection puts the socket in non-blocking mode, as Winsock does (an accepted socket
    // usually is already).
    int fl = fcntl(fd, F_GETFL);
    if (fl < 0 || (!(fl & O_NONBLOCK) && fcntl(fd, F_SETFL, fl | O_NONBLOCK) != 0)) return 0;
    FactsNonBlocking(fd, type);
  }

  int owner;
  {
    Guard g(*lock_);
    int index = -1;
    for (size_t i = 0; i < slots_.size(); ++i) {
      if (!slots_[i] || slots_[i]->fd == fd) {
        index = static_cast<int>(i);
        break;
      }
    }
    if (index < 0) {
      if (full) *full = true;
      return 0;
    }
    owner = OwnerOf(index);
    NetDebugPrint(4, "[SOCKET] Select Socket in Thread-%d, Entry-%d !!!\n", owner, index % kSlotsPerThread);
    const bool fresh = !slots_[index];
    if (fresh) {
      slots_[index] = std::make_unique<Entry>();
      slots_[index]->fd = fd;
      slots_[index]->regId = nextRegId_++;
    }
    Entry& e = *slots_[index];
    Readiness st;
    st.mask = mask;
    st.stream = type == SOCK_STREAM;
    st.connectPending = FactsConnectPending(fd);
    if (st.stream && !st.connectPending) {
      sockaddr_storage peer;
      socklen_t plen = sizeof peer;
      st.connected = FactsEverHadPeer(fd) || getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &plen) == 0;
    }
    e.st = st;
    // Asked once here (a socket with a peer never listens); one that begins listening later
    // is told through NoteListen, so no pass has to ask.
    e.listens = false;
    if (st.stream && !st.connected && !st.connectPending) {
      int accepting = 0;
      socklen_t alen = sizeof accepting;
      e.listens = getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &accepting, &alen) == 0 && accepting != 0;
    }
    e.callback = callback;
    e.parked = false;
    e.writeRequested = requestWrite;
    ++e.changes;
    e.stamp = workers_[owner]->counter++;
    if (!Arm(e, index)) {
      NetDebugPrint(4, "[SOCKET] WSAEventSelect failed!!!!! in Thread-%d, Entry-%d !!!\n", owner,
                    index % kSlotsPerThread);
      // A new slot stays empty; a re-registered socket keeps its slot, unarmed.
      if (fresh) slots_[index].reset();
      return 0;
    }
  }
  // The epoll already holds the new interest; the refresh only wakes a thread that waits, and
  // a callback of this set registering a socket is on a thread that is not waiting.
  if (t_workerOf != this || requestWrite) Signal(workers_[owner]->refreshFd);
  return 1;
}

bool EventSelectSet::Remove(int fd) {
  if (fd < 0) return false;
  bool crossed = false;
  {
    Guard g(*lock_);
    int index = IndexOf(fd);
    if (index < 0) return false;
    Entry& e = *slots_[index];
    if (e.armedIn >= 0) epoll_ctl(workers_[e.armedIn]->epfd, EPOLL_CTL_DEL, fd, nullptr);
    // Its next owner may close it in any way; a registration after that asks the system again.
    FactsNonBlocking(fd, 0);
    slots_.erase(slots_.begin() + index);
    slots_.emplace_back();
    // The slot that moved across a thread boundary now belongs to the lower thread's epoll.
    for (size_t i = index; i + 1 < slots_.size() && slots_[i]; ++i) {
      if (OwnerOf(static_cast<int>(i)) != OwnerOf(static_cast<int>(i) + 1)) {
        Arm(*slots_[i], static_cast<int>(i));
        crossed = true;
      }
    }
    int used = 0;
    for (auto& s : slots_) used += s ? 1 : 0;
    NetDebugPrint(4, "[DEBUG]the number of used sockets = %d, invalid sockets = %d!!\n", used,
                  static_cast<int>(slots_.size()) - used);
  }
  if (crossed)
    for (auto& w : workers_) Signal(w->refreshFd);
  return true;
}

void EventSelectSet::Exempt(int fd) {
  Guard g(*lock_);
  if (Entry* e = Find(fd)) e->exempt = 1;
}

void EventSelectSet::Note(int fd, void (*apply)(Entry&)) {
  if (fd < 0) return;
  Guard g(*lock_);
  int index = IndexOf(fd);
  if (index < 0) return;
  Entry& e = *slots_[index];
  apply(e);
  e.parked = false;
  ++e.changes;
  Arm(e, index);
}

void EventSelectSet::NoteReceive(int fd) {
  Note(fd, [](Entry& e) { e.st.readEnabled = true; });
}
void EventSelectSet::NoteAccept(int fd) {
  Note(fd, [](Entry& e) { e.st.acceptEnabled = true; });
}
void EventSelectSet::NoteSendWouldBlock(int fd) {
  Note(fd, [](Entry& e) { e.st.writeEnabled = true; });
}
void EventSelectSet::NoteConnectStarted(int fd) {
  Note(fd, [](Entry& e) {
    e.st.connectPending = true;
    e.st.dead = false;
  });
}
void EventSelectSet::NoteListen(int fd) {
  Note(fd, [](Entry& e) { e.listens = e.st.stream; });
}

bool EventSelectSet::Locate(int fd, int* thread, int* slot) {
  Guard g(*lock_);
  int index = IndexOf(fd);
  if (index < 0) return false;
  if (thread) *thread = OwnerOf(index);
  if (slot) *slot = index % kSlotsPerThread;
  return true;
}

int EventSelectSet::UsedSlots() {
  Guard g(*lock_);
  int used = 0;
  for (auto& s : slots_) used += s ? 1 : 0;
  return used;
}

std::vector<EventSelectSet::SlotView> EventSelectSet::Snapshot() {
  Guard g(*lock_);
  std::vector<SlotView> out;
  for (auto& s : slots_)
    if (s) out.push_back({s->fd, s->callback, s->stamp, s->exempt != 0, s->regId});
  return out;
}

bool EventSelectSet::StillRegistered(int fd, uint64_t regId) {
  Guard g(*lock_);
  Entry* e = Find(fd);
  return e && e->regId == regId;
}

bool EventSelectSet::ReadinessOf(int fd, Readiness* out) {
  Guard g(*lock_);
  Entry* e = Find(fd);
  if (!e) return false;
  *out = e->st;
  return true;
}

// ---- threads ----

bool EventSelectSet::StartThreads() {
  std::lock_guard<std::mutex> c(controlMutex_);
  if (!healthy_) return false;
  for (int t = 0; t < options_.threads; ++t) {
    Worker& w = *workers_[t];
    if (w.started) continue;
    w.stopFlag = 0;
    DrainEventFd(w.stopFd);
    try {
      w.thread = std::thread([this, t] { Loop(t); });
    } catch (...) {
      return false;
    }
    w.started = true;
  }
  return true;
}

void EventSelectSet::StopThreads() {
  std::lock_guard<std::mutex> c(controlMutex_);
  for (auto& w : workers_) {
    w->stopFlag = 1;
    if (!w->started) continue;
    Signal(w->stopFd);
    w->thread.join();
    w->started = false;
  }
}

bool EventSelectSet::Running() const {
  for (auto& w : workers_)
    if (w->started) return true;
  return false;
}

void EventSelectSet::Loop(int t) {
  t_workerOf = this;
  Worker& w = *workers_[t];
  epoll_event events[kSlotsPerThread + 2];
  while (!w.stopFlag) {
    int n = epoll_wait(w.epfd, events, kSlotsPerThread + 2, -1);
    if (n < 0) continue;  // a failed wait starts a new cycle
    if (options_.logHandleCount) {
      int handles = UsedSlots() + 2;
      if (handles != w.lastLoggedHandles) {
        NetDebugPrint(1, "Sockets=%d", handles);
        w.lastLoggedHandles = handles;
      }
    }
    for (int i = 0; i < n; ++i) {
      if (events[i].data.u64 == kStopTag) {
        DrainEventFd(w.stopFd);
        return;
      }
    }
    bool refreshed = false;
    for (int i = 0; i < n; ++i) {
      if (events[i].data.u64 == kRefreshTag) {
        DrainEventFd(w.refreshFd);
        refreshed = true;
      }
    }
    if (refreshed) PassRequested(t);
    for (int i = 0; i < n; ++i) {
      uint64_t tag = events[i].data.u64;
      if (tag == kRefreshTag || tag == kStopTag) continue;
      if (w.stopFlag) return;
      Pass(t, static_cast<int>(tag));
    }
  }
}

void EventSelectSet::PassRequested(int t) {
  std::vector<int> fds;
  {
    Guard g(*lock_);
    const size_t end = std::min(slots_.size(), static_cast<size_t>(t + 1) * kSlotsPerThread);
    for (size_t i = static_cast<size_t>(t) * kSlotsPerThread; i < end && slots_[i]; ++i)
      if (slots_[i]->writeRequested) fds.push_back(slots_[i]->fd);
  }
  for (int fd : fds) {
    if (workers_[t]->stopFlag) return;
    Pass(t, fd);
  }
}

void EventSelectSet::Pass(int t, int fd) {
  uint64_t regId;
  uint64_t changes;
  {
    Guard g(*lock_);
    int index = IndexOf(fd);
    // A stale wake-up: the socket left this thread (removed, or moved to the other one).
    if (index < 0 || OwnerOf(index) != t) return;
    Entry& e = *slots_[index];
    if (e.busy) return;
    e.busy = true;
    regId = e.regId;
    changes = e.changes;
  }

  bool delivered = false;
  bool needProbe = true;
  bool writeRequested = false;  // a requested WRITE not yet delivered
  int stickyError = 0;
  Probe probe;
  for (int event : kOrder) {
    if (workers_[t]->stopFlag) break;
    int error = 0;
    bool due;
    VXLSocketCallback cb;
    {
      Guard g(*lock_);
      Entry* e = Find(fd);
      if (!e || e->regId != regId) return;  // closed by a callback: nothing more for it
      if (e->writeRequested) {
        writeRequested = true;
        e->writeRequested = false;
      }
      if (needProbe) {
        probe = ProbeSocket(*e, true);
        if (probe.soError) stickyError = probe.soError;
        probe.soError = stickyError;
        if (e->st.stream && (probe.revents & (POLLRDHUP | POLLHUP))) e->st.peerEof = true;
        needProbe = false;
      }
      const bool wasPending = e->st.connectPending;
      if (event == VXL_SOCKET_EVENT_WRITE && writeRequested) {
        // Requested: due whatever the socket's readiness says, unless it failed.
        Probe writable = probe;
        writable.revents |= POLLOUT;
        e->st.writeEnabled = true;
        due = TakeEvent(event, writable, e->st, &error);
        writeRequested = false;
      } else {
        due = TakeEvent(event, probe, e->st, &error);
      }
      if (wasPending && !e->st.connectPending) FactsConnectEnded(fd, error == 0);
      if (due && error != 0 && !(event == VXL_SOCKET_EVENT_CLOSE && options_.deliverErrorClose)) {
        // An event with an error never reaches the callback, nor does anything after it.
        e->st.dead = true;
        break;
      }
      cb = e->callback;
    }
    if (!due) continue;
    Deliver(t, fd, regId, cb, event);
    delivered = true;
    // A listener has no event after ACCEPT (READ, WRITE and CLOSE are a connection's): no
    // second probe of it.
    if (event == VXL_SOCKET_EVENT_ACCEPT) break;
    needProbe = true;
  }

  Guard g(*lock_);
  int index = IndexOf(fd);
  if (index < 0 || slots_[index]->regId != regId) return;
  Entry& e = *slots_[index];
  e.busy = false;
  // A request made while this pass ran is taken by the next one.
  if (e.writeRequested) Signal(workers_[t]->refreshFd);
  if (!delivered && e.changes == changes) {
    // Nothing was due although the socket woke us: arming it again as it is would wake us
    // again at once. It waits for a call that re-enables one of its events.
    if (ParkAfterIdlePass(e.st, ProbeSocket(e))) e.parked = true;
  }
  Arm(e, index);
}

void EventSelectSet::Deliver(int t, int fd, uint64_t regId, VXLSocketCallback cb, int event) {
  if (options_.globalLock && platform_.globalLock) platform_.globalLock();
  // The holder of the global lock may have closed the socket meanwhile (an answering thread
  // sends and closes under it); its number may even belong to a new socket by now.
  bool current;
  {
    Guard g(*lock_);
    Entry* e = Find(fd);
    current = e && e->regId == regId;
  }
  if (cb && current) cb(fd, 0, event, 0);
  {
    Guard g(*lock_);
    Worker& w = *workers_[t];
    Entry* e = Find(fd);
    if (e && e->regId == regId) e->stamp = w.counter;
    ++w.counter;
  }
  if (options_.globalLock && platform_.globalUnlock) platform_.globalUnlock();
}

}  // namespace vxl::net
