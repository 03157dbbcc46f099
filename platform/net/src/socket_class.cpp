/*
 * Implements the C-style socket calls in two families, UPnP and streaming, over shared helpers and
 * one singleton that owns an EventSelectSet for each. A socket is created, registered with its
 * family's set for callbacks, and removed from that set before its descriptor is closed. Receive,
 * accept, connect and would-block results are noted to both sets, because a socket may be used
 * through the other family's wrapper. Failed system calls leave a Winsock-style code in one
 * per-thread slot that both families read. A repeating timer reports UPnP sockets whose stamp has
 * stopped changing as closed.
 */
#include "vxl/VXLSocketClass.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "event_select.h"
#include "net_log.h"
#include "platform_glue.h"
#include "socket_facts.h"
#include "vxl/VXLList.h"
#include "vxl/VXLNetworkInterface.h"
#include "vxl/VXLPlatform.h"
#include "vxl/VXLString.h"
#include "wsa_error.h"

using vxl::net::EventSelectSet;

namespace {

// Guards creation, destruction and the scheduler override. It is not recursive and is held while
// the constructor runs, so nothing called from the constructor may call GetInstance.
std::mutex g_socketClassMutex;
std::atomic<VXLSocketClass*> g_socketClassInstance{nullptr};
VXLMonitorScheduler* g_socketClassScheduler = nullptr;

// ---- shared helpers of both sets ----

sockaddr_in MakeAddress(int family, int port, uint32_t address) {
  // The port comes in host order and is swapped here, but the address must already be in network
  // order. Port 8080 (0x1F90) is stored as the bytes 1F 90.
  sockaddr_in sa{};
  sa.sin_family = static_cast<sa_family_t>(family);
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = address;
  return sa;
}

void FillAddress(const sockaddr_in& sa, VXLSocketAddress* out) {
  out->family = sa.sin_family;
  out->port = ntohs(sa.sin_port);
  out->address = sa.sin_addr.s_addr;
}

// A re-enabling call reaches the socket in whichever set holds it (some callers send on a
// UPnP socket with the streaming wrapper).
template <typename F>
void NoteBoth(int fd, F f) {
  VXLSocketClass* sc = VXLSocketClass::GetInstance();
  f(sc->Upnp(), fd);
  f(sc->Streaming(), fd);
}

// Asking for the singleton first makes sure that both event sets exist before the first socket
// does.
int CreateSocket(int family, int type, int protocol) {
  VXLSocketClass::GetInstance();
  int fd = socket(family, type | SOCK_CLOEXEC, protocol);
  if (fd < 0) {
    vxl::net::SetSocketErrorFromErrno();
    return -1;
  }
  // The system reuses descriptor numbers, so facts left over from an earlier socket with this
  // number must not be taken for the new one's.
  vxl::net::FactsForget(fd);
  return fd;
}

// Returns 1 for success and 0 for failure. Arguments rejected here return 0 without touching the
// thread's last error; only a failed setsockopt sets it. The platform's own option numbers are
// translated to the system's level and option, and any other option is passed on as given.
int SetOption(int fd, int level, int option, const void* value, int length, bool passBearer) {
  if (fd < 0) return 0;
  VXLSocketClass::GetInstance();
  int rc;
  switch (option) {
    case VXL_SO_PROTOBEARER:
      // The UPnP wrapper passes false and gets success without a system call; the streaming
      // wrapper passes true and the option reaches the socket.
      if (!passBearer) return 1;
      rc = setsockopt(fd, level, option, value, static_cast<socklen_t>(length));
      break;
    case VXL_SO_REUSEADDR:
      if (!value || length < static_cast<int>(sizeof(int))) return 0;
      rc = setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, value, sizeof(int));
      break;
    case VXL_SO_IP_ADD_MEMBERSHIP: {
      // Exactly {group, interface}, both network order: the layout of ip_mreq.
      if (!value || length != 8) return 0;
      ip_mreq mreq;
      memcpy(&mreq, value, 8);
      rc = setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &mreq, sizeof mreq);
      break;
    }
    default:
      rc = setsockopt(fd, level, option, value, static_cast<socklen_t>(length));
      break;
  }
  if (rc != 0) {
    vxl::net::SetSocketErrorFromErrno();
    return 0;
  }
  return 1;
}

int Bind(int fd, int family, int port, uint32_t address) {
  if (fd < 0) return 0;
  VXLSocketClass::GetInstance();
  sockaddr_in sa = MakeAddress(family, port, address);
  if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    vxl::net::SetSocketErrorFromErrno();
    return 0;
  }
  return 1;
}

int Listen(int fd, int backlog) {
  if (fd < 0) return 0;
  if (listen(fd, backlog) != 0) {
    vxl::net::SetSocketErrorFromErrno();
    return 0;
  }
  // Noted only once listen has succeeded; a failed call leaves both sets as they were.
  NoteBoth(fd, [](EventSelectSet& s, int f) { s.NoteListen(f); });
  return 1;
}

int Accept(int fd, VXLSocketAddress* peer, bool log) {
  if (fd < 0) return -1;
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  // The accepted socket takes the listening socket's blocking mode, as in Winsock (a registered
  // listener is known to be non-blocking without asking).
  int listenerType = 0;
  bool nonBlocking = vxl::net::FactsKnownNonBlocking(fd, &listenerType);
  // Only the flag is learned this way, not the socket type, so listenerType stays 0 and no
  // non-blocking fact is recorded for the accepted socket below.
  if (!nonBlocking) {
    int fl = fcntl(fd, F_GETFL);
    nonBlocking = fl >= 0 && (fl & O_NONBLOCK);
  }
  int flags = SOCK_CLOEXEC | (nonBlocking ? SOCK_NONBLOCK : 0);
  int s = accept4(fd, reinterpret_cast<sockaddr*>(&sa), &len, flags);
  // errno is copied before the sets are told, since their work may overwrite it. The accept is
  // noted even when it failed.
  int err = errno;
  NoteBoth(fd, [](EventSelectSet& set, int f) { set.NoteAccept(f); });
  if (s < 0) {
    vxl::net::SetSocketError(vxl::net::WsaFromErrno(err));
    // An empty queue of a non-blocking listener is how a drain of its queue ends, not a fault.
    if (log && err != EAGAIN && err != EWOULDBLOCK) {
      vxl::net::NetDebugPrintA("[Socket] acceptSocket Error %d", vxl::net::WsaFromErrno(err));
      if (err == EINVAL) vxl::net::NetDebugPrintA("[Socket] acceptSocket failed due to socket not listening..");
    }
    return -1;
  }
  vxl::net::FactsForget(s);
  // Recorded now because a peer that resets the connection before registration leaves no peer name
  // to ask for later.
  vxl::net::FactsHadPeer(s);
  // An accepted socket is of its listener's type.
  if (nonBlocking && listenerType != 0) vxl::net::FactsNonBlocking(s, listenerType);
  if (peer) FillAddress(sa, peer);
  return s;
}

// Returns the byte count, or -1 for everything else, including an orderly close. Callers tell the
// cases apart by the thread's last error: 0 means the peer closed, VXL_WSAEWOULDBLOCK means
// nothing has arrived yet. Bad arguments also return -1 but leave the last error as it was.
int Recv(int fd, void* buffer, int size, int flags) {
  if (fd < 0 || !buffer || size <= 0) return -1;
  ssize_t n = recv(fd, buffer, static_cast<size_t>(size), flags);
  int err = errno;
  NoteBoth(fd, [](EventSelectSet& s, int f) { s.NoteReceive(f); });
  if (n > 0) return static_cast<int>(n);
  // An orderly close carries no error: callers then end the connection, not wait for more.
  vxl::net::SetSocketError(n == 0 ? 0 : vxl::net::WsaFromErrno(err));
  return -1;
}

// May send less than asked: with length 1000 and room for 400 it returns 400, and the caller must
// send the rest. MSG_NOSIGNAL turns a vanished peer into an EPIPE error instead of a signal. Only
// a would-block result is noted to the sets.
int Send(int fd, const void* data, int length, int flags) {
  if (fd < 0 || !data) return -1;
  ssize_t n = send(fd, data, static_cast<size_t>(length), flags | MSG_NOSIGNAL);
  if (n < 0) {
    int err = errno;
    vxl::net::SetSocketError(vxl::net::WsaFromErrno(err));
    if (err == EAGAIN || err == EWOULDBLOCK) NoteBoth(fd, [](EventSelectSet& s, int f) { s.NoteSendWouldBlock(f); });
    return -1;
  }
  return static_cast<int>(n);
}

// The facts are dropped before close, not after: once the number is free another thread may get it
// for a new socket, and a late erase would wipe that socket's facts. The result of shutdown is
// ignored because it fails on a socket that was never connected.
int CloseFd(int fd) {
  vxl::net::FactsForget(fd);
  shutdown(fd, SHUT_RDWR);
  if (close(fd) != 0) {
    vxl::net::SetSocketErrorFromErrno();
    return 0;
  }
  return 1;
}

uint32_t StringToIP(VXLString* text) {
  if (!text || !text->GetBuffer()) return 0;
  std::string narrow;
  for (int i = 0; i < text->GetLength(); ++i) {
    VXLChar c = text->GetBuffer()[i];
    if (c == 0) break;
    // Anything outside ASCII cannot be part of a dotted address.
    narrow += c < 0x80 ? static_cast<char>(c) : '?';
  }
  return inet_addr(narrow.c_str());
}

// The platform core creates and destroys the network layer's singletons in its fixed order.
const bool g_layerHooksInstalled = [] {
  // This runs during static initialization and only stores function pointers; no singleton is
  // created until the core calls a hook.
  VXLPlatformLayerHooks hooks{};
  hooks.createSocketLayer = [] { VXLSocketClass::GetInstance(); };
  hooks.createNetworkInterface = [] { NetworkInterface::GetInstance(); };
  hooks.createClientMapper = [] { HTTPInterfaceClientMapper::GetInstance(); };
  hooks.destroySocketLayer = [] { VXLSocketClass::DestroyInstance(); };
  hooks.destroyNetworkInterface = [] { NetworkInterface::DestroyInstance(); };
  hooks.destroyClientMapper = [] { HTTPInterfaceClientMapper::DestroyInstance(); };
  hooks.getInterfaceForClient = VXLGetInterfaceForClient;
  VXLPlatformSetLayerHooks(&hooks);
  return true;
}();

}  // namespace

// ---- the singleton ----

VXLSocketClass::VXLSocketClass() {
  // The scheduler is chosen once per instance, so an override has to be set before the first
  // GetInstance, which nearly any socket call may trigger.
  scheduler_ = g_socketClassScheduler ? g_socketClassScheduler : VXLPlatformMonitorScheduler();
  vxl::net::EventSetPlatform platform;
  platform.globalLock = vxl::net::GlobalLock;
  platform.globalUnlock = vxl::net::GlobalUnlock;

  vxl::net::EventSetOptions upnp;
  upnp.threads = 2;
  upnp.globalLock = true;
  upnp_ = std::make_unique<EventSelectSet>(upnp, platform, vxl::net::MakeSocketListLock());
  if (!upnp_->Healthy()) vxl::net::NetDebugPrintA("[Socket] Initialize SocketEvent Failed %d\n", errno);

  vxl::net::EventSetOptions streaming;
  streaming.threads = 1;
  streaming.deliverErrorClose = true;
  streaming.logHandleCount = true;
  streaming_ = std::make_unique<EventSelectSet>(streaming, platform, vxl::net::MakePrivateLock());
  if (!streaming_->Healthy()) vxl::net::NetDebugPrintA("[Socket] Initialize HTTPSocketEvent Failed\n");

  ArmMonitor();
  snapshot_ = new VXLLinkedList();
}

VXLSocketClass::~VXLSocketClass() { Shutdown(); }

void VXLSocketClass::Shutdown() {
  // The destructor calls this again after DestroyInstance already has; the flag makes the second
  // call do nothing.
  if (shutDown_) return;
  shutDown_ = true;
  // A tick runs under the global lock: holding it here waits out a running one, and a tick
  // dispatched later finds its timer cancelled. Not held below: the socket threads take it.
  vxl::net::GlobalLock();
  if (monitorTimerId_ != -1) scheduler_->Cancel(monitorTimerId_);
  monitorTimerId_ = -1;
  if (snapshot_) {
    snapshot_->Clear([](void* p) { delete static_cast<SocketMonitorItem*>(p); });
    delete snapshot_;
    snapshot_ = nullptr;
  }
  vxl::net::GlobalUnlock();
  // The global lock has to be free by now: stopping a thread that is itself waiting for that lock
  // would never finish.
  upnp_->StopThreads();
  streaming_->StopThreads();
}

// Double-checked creation: the common path is one acquire load without the mutex. The second look
// under the mutex keeps two threads that both saw null from building two instances, and the
// release store publishes only a fully constructed object.
VXLSocketClass* VXLSocketClass::GetInstance() {
  VXLSocketClass* sc = g_socketClassInstance.load(std::memory_order_acquire);
  if (sc) return sc;
  std::lock_guard<std::mutex> g(g_socketClassMutex);
  sc = g_socketClassInstance.load(std::memory_order_relaxed);
  if (!sc) {
    sc = new VXLSocketClass();
    g_socketClassInstance.store(sc, std::memory_order_release);
  }
  return sc;
}

// Does nothing when no instance exists. After it returns, the next GetInstance builds a new
// instance, so socket calls made after teardown would bring the layer back.
void VXLSocketClass::DestroyInstance() {
  std::lock_guard<std::mutex> g(g_socketClassMutex);
  VXLSocketClass* sc = g_socketClassInstance.load(std::memory_order_acquire);
  if (!sc) return;
  // Stopped while still published: a callback running under the global lock may call back into
  // the layer (VXLCloseSocket), and must find the instance without waiting for this mutex.
  sc->Shutdown();
  g_socketClassInstance.store(nullptr, std::memory_order_release);
  delete sc;
}

// Takes effect for the next instance that is constructed; a live one keeps the scheduler it has.
// The pointer is not owned, so the object must outlive the instance that uses it. Null selects the
// platform's scheduler.
void VXLSocketClass::SetMonitorScheduler(VXLMonitorScheduler* scheduler) {
  std::lock_guard<std::mutex> g(g_socketClassMutex);
  g_socketClassScheduler = scheduler;
}

void VXLSocketClass::ArmMonitor() {
  monitorTimerId_ = scheduler_->Arm(
      "SocketMonitorTimer", kMonitorIntervalMs,
      [](int, void* user, int) { static_cast<VXLSocketClass*>(user)->MonitorTick(); }, this);
}

// Compares each UPnP socket's stamp with the one saved at the previous tick. If descriptor 12 had
// stamp 500 then and still has 500 now, it is reported closed; with 730 it is alive. A socket
// missing from the saved list leaves seen at 0 and is skipped, so a new one is not judged at its
// first tick. The timer is one-shot, so it is cancelled first and armed again at the end, and
// ticks do not overlap.
void VXLSocketClass::MonitorTick() {
  vxl::net::GlobalLock();
  if (monitorTimerId_ != -1) scheduler_->Cancel(monitorTimerId_);
  monitorTimerId_ = -1;

  // Walk a copy of the table: a callback closing its socket shifts the live slots.
  for (const auto& slot : upnp_->Snapshot()) {
    if (slot.exempt) continue;
    uint64_t seen = 0;
    for (VXLListNode* n = snapshot_->GetHeadNode(); n; n = n->next) {
      auto* item = static_cast<SocketMonitorItem*>(n->data);
      if (item->GetSocket() == slot.fd) {
        seen = item->GetStamp();
        break;
      }
    }
    if (seen != 0 && seen == slot.stamp) {
      vxl::net::NetDebugPrint(4, "[TIMER HANDLER]Dead socket = %d!!\n", slot.fd);
      // An earlier callback in this walk may have removed this socket, or its number may have been
      // registered anew; the registration id tells the two apart. The tick only reports the close,
      // and closing the descriptor is left to the callback.
      if (slot.callback && upnp_->StillRegistered(slot.fd, slot.regId))
        slot.callback(slot.fd, 0, VXL_SOCKET_EVENT_CLOSE, 0);
    }
  }

  snapshot_->Clear([](void* p) { delete static_cast<SocketMonitorItem*>(p); });
  // A fresh copy is taken after the callbacks, so sockets they removed are not saved and ones they
  // registered are.
  for (const auto& slot : upnp_->Snapshot()) snapshot_->Append(new SocketMonitorItem(slot.fd, slot.stamp));

  ArmMonitor();
  vxl::net::GlobalUnlock();
}

// ---- UPnP set ----

int VXLCreateSocket(int family, int type, int protocol, int) { return CreateSocket(family, type, protocol); }

int VXLSocketSetOpt(int socket, int level, int option, const void* value, int length) {
  return SetOption(socket, level, option, value, length, false);
}

int VXLSocketBind(int socket, int family, int port, uint32_t address) { return Bind(socket, family, port, address); }

int VXLSocketListen(int socket, int backlog) { return Listen(socket, backlog); }

int VXLSocketAccept(int socket, VXLSocketAddress* peer) { return Accept(socket, peer, true); }

// Switches the socket to non-blocking for good and starts the connect. The usual outcome is a
// return of 0 with VXL_WSAEWOULDBLOCK as last error, which means in progress, not failed; the
// result then arrives as a CONNECT event. A return of 1 means it connected at once.
int VXLSocketConnect(int socket, int family, int port, uint32_t address) {
  if (socket < 0) return 0;
  VXLSocketClass::GetInstance();
  int fl = fcntl(socket, F_GETFL);
  if (fl < 0 || fcntl(socket, F_SETFL, fl | O_NONBLOCK) != 0) {
    vxl::net::SetSocketErrorFromErrno();
    return 0;
  }
  sockaddr_in sa = MakeAddress(family, port, address);
  int rc = connect(socket, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  // Saved at once, because the notes below may change errno before it is translated.
  int err = errno;
  if (rc == 0 || err == EINPROGRESS) {
    // Either way CONNECT is reported once, as Winsock does for a non-blocking connect.
    vxl::net::FactsConnectStarted(socket);
    NoteBoth(socket, [](EventSelectSet& s, int f) { s.NoteConnectStarted(f); });
  }
  if (rc == 0) return 1;
  vxl::net::SetSocketError(vxl::net::WsaFromErrno(err));
  return 0;
}

int VXLSocketRecv(int socket, void* buffer, int size, int flags) { return Recv(socket, buffer, size, flags); }

int VXLSocketSend(int socket, const void* data, int length, int flags) { return Send(socket, data, length, flags); }

// Unlike Recv, a result of 0 is returned as 0, since an empty datagram is valid and does not mean
// a close. A size of 0 is accepted too.
int VXLSocketRecvFrom(int socket, void* buffer, int size, int flags, VXLSocketAddress* from) {
  if (socket < 0 || !buffer || size < 0) return -1;
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  ssize_t n = recvfrom(socket, buffer, static_cast<size_t>(size), flags, reinterpret_cast<sockaddr*>(&sa), &len);
  int err = errno;
  NoteBoth(socket, [](EventSelectSet& s, int f) { s.NoteReceive(f); });
  if (n < 0) {
    vxl::net::SetSocketError(vxl::net::WsaFromErrno(err));
    return -1;
  }
  if (from) FillAddress(sa, from);
  return static_cast<int>(n);
}

int VXLSocketSendTo(int socket, const void* data, int length, int flags, int family, int port, uint32_t address) {
  if (socket < 0 || !data || length < 0) return -1;
  sockaddr_in sa = MakeAddress(family, port, address);
  ssize_t n = sendto(socket, data, static_cast<size_t>(length), flags | MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&sa),
                     sizeof sa);
  if (n < 0) {
    int err = errno;
    vxl::net::SetSocketError(vxl::net::WsaFromErrno(err));
    if (err == EAGAIN || err == EWOULDBLOCK)
      NoteBoth(socket, [](EventSelectSet& s, int f) { s.NoteSendWouldBlock(f); });
    return -1;
  }
  // A datagram counts as sent only when it went out whole, so the result is either the full length
  // or -1.
  return n == length ? length : -1;
}

int VXLSocketGetPeerName(int socket, VXLSocketAddress* peer) {
  if (socket < 0 || !peer) return 0;
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  if (getpeername(socket, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
    vxl::net::SetSocketErrorFromErrno();
    return 0;
  }
  FillAddress(sa, peer);
  return 1;
}

void VXLSocketIPToString(uint32_t address, VXLString* text) {
  if (!text) return;
  in_addr a;
  a.s_addr = address;
  char buf[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &a, buf, sizeof buf);
  VXLChar wide[INET_ADDRSTRLEN] = {};
  for (size_t i = 0; buf[i]; ++i) wide[i] = static_cast<VXLChar>(buf[i]);
  text->Assign(wide);
}

uint32_t VXLSocketStringToIP(VXLString* text) { return StringToIP(text); }

int VXLGetSocketError() { return vxl::net::GetSocketErrorOfThread(); }

int VXLRegisterAsyncSelect(int socket, VXLSocketCallback callback, int, long mask) {
  if (socket < 0) return 0;
  bool full = false;
  int rc = VXLSocketClass::GetInstance()->Upnp().Register(socket, callback, mask, &full);
  if (full)
    vxl::net::NetDebugPrint(
        2, "[CRITICAL]SOCKET FULL!!!!!!!!!! We cannot regsiter asynchselectevent for socket %d !!!\n", socket);
  return rc;
}

void VXLSocketExemptFromMonitor(int socket) {
  if (socket < 0) return;
  VXLSocketClass::GetInstance()->Upnp().Exempt(socket);
}

int VXLCloseSocket(int socket) {
  if (socket < 0) return 0;
  // Unregistered before the close, so the set does not go on watching a number that the system may
  // already have given to another socket.
  VXLSocketClass::GetInstance()->Upnp().Remove(socket);
  return CloseFd(socket);
}

int VXLShutdownSocket(int socket) {
  if (socket < 0) return 0;
  return CloseFd(socket);
}

// Ends event delivery but leaves the descriptor open; the caller still owns it and has to close
// it.
int VXLReleaseSocket(int socket) {
  if (socket < 0) return 0;
  return VXLSocketClass::GetInstance()->Upnp().Remove(socket) ? 1 : 0;
}

int VXLStartAsyncSelectThreads() {
  if (!VXLSocketClass::GetInstance()->Upnp().StartThreads()) {
    vxl::net::NetDebugPrintA("[Socket] Create AsyncSelectThread Failed!!!~ %d", errno);
    return 0;
  }
  return 1;
}

int VXLStopAsyncSelectThreads() {
  VXLSocketClass::GetInstance()->Upnp().StopThreads();
  return 1;
}

// ---- streaming set ----

int VXLCreateHttpSocket(int family, int type, int protocol, int) { return CreateSocket(family, type, protocol); }

int VXLHttpSocketSetOptn(int socket, int level, int option, const void* value, int length) {
  return SetOption(socket, level, option, value, length, true);
}

int VXLHttpSocketBind(int socket, int family, int port, uint32_t address) {
  return Bind(socket, family, port, address);
}

int VXLHttpSocketListen(int socket, int backlog) { return Listen(socket, backlog); }

int VXLHttpSocketAccept(int socket, VXLSocketAddress* peer) { return Accept(socket, peer, false); }

// Unlike the UPnP connect this one returns only when the outcome is known, so 0 is a real failure,
// and the socket's blocking mode is left as it was. No CONNECT is noted to the sets.
int VXLHttpSocketConnect(int socket, int family, int port, uint32_t address) {
  if (socket < 0) return 0;
  VXLSocketClass::GetInstance();
  sockaddr_in sa = MakeAddress(family, port, address);
  int rc = connect(socket, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  if (rc != 0 && errno == EINPROGRESS) {
    // A socket already put in non-blocking mode still gets a connect that waits for its end.
    pollfd pfd{socket, POLLOUT, 0};
    // Waits without a time limit and starts again when a signal interrupts it. Writability only
    // says that the connect has ended; SO_ERROR tells how, and its value is put in errno so that
    // the shared failure path below can translate it.
    while (poll(&pfd, 1, -1) < 0 && errno == EINTR) {
    }
    int soerr = 0;
    socklen_t len = sizeof soerr;
    getsockopt(socket, SOL_SOCKET, SO_ERROR, &soerr, &len);
    errno = soerr;
    rc = soerr == 0 ? 0 : -1;
  }
  if (rc != 0) {
    vxl::net::SetSocketErrorFromErrno();
    return 0;
  }
  vxl::net::FactsHadPeer(socket);
  return 1;
}

int VXLHttpSocketRecv(int socket, void* buffer, int size, int flags) { return Recv(socket, buffer, size, flags); }

int VXLHttpSocketSend(int socket, const void* data, int length, int flags) { return Send(socket, data, length, flags); }

// Sends from *offset and moves it on by the bytes sent, which may be fewer than length: from
// offset 0, sending 20000 of 65536 returns 20000 and leaves *offset at 20000. A result of 0 for a
// nonzero length means the file has no data there. On failure *offset is unchanged.
int VXLHttpSocketSendFile(int socket, int fileFd, int64_t* offset, int length) {
  if (socket < 0 || fileFd < 0 || !offset || length < 0) return -1;
  off_t at = static_cast<off_t>(*offset);
  // sendfile has no MSG_NOSIGNAL: a peer that went away must not kill the process with
  // SIGPIPE. The signal is held for this thread during the call, and one that the call raised
  // is taken. The call may have sent part before the socket was shut, so it returns a count,
  // not EPIPE, while the signal is pending: what counts is whether one became pending.
  sigset_t pipe, old, pending;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, &old);
  sigpending(&pending);
  const bool pendingBefore = sigismember(&pending, SIGPIPE) == 1;
  const ssize_t n = ::sendfile(socket, fileFd, &at, static_cast<size_t>(length));
  // Kept apart because the signal calls that follow can overwrite errno.
  const int sendErr = errno;
  // A SIGPIPE that was pending before the call is not ours and stays pending. One that appeared
  // during it is taken with a zero timeout, which never blocks, and this must happen before the
  // old mask is restored or the signal would be delivered then.
  if (!pendingBefore && sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1) {
    const timespec none{};
    sigtimedwait(&pipe, nullptr, &none);
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (n < 0) {
    const int err = sendErr;
    vxl::net::SetSocketError(vxl::net::WsaFromErrno(err));
    if (err == EAGAIN || err == EWOULDBLOCK)
      NoteBoth(socket, [](EventSelectSet& s, int f) { s.NoteSendWouldBlock(f); });
    return -1;
  }
  *offset = static_cast<int64_t>(at);
  return static_cast<int>(n);
}

uint32_t VXLHttpSocketStringToIP(VXLString* text) { return StringToIP(text); }

int VXLHttpGetSocketError() { return vxl::net::GetSocketErrorOfThread(); }

int VXLHttpRegisterAsyncSelect(int socket, VXLSocketCallback callback, int, long mask) {
  if (socket < 0) return 0;
  return VXLSocketClass::GetInstance()->Streaming().Register(socket, callback, mask);
}

int VXLHttpRegisterRequestingWrite(int socket, VXLSocketCallback callback, long mask) {
  if (socket < 0) return 0;
  return VXLSocketClass::GetInstance()->Streaming().Register(socket, callback, mask, nullptr, true);
}

int VXLHttpCloseSocket(int socket) {
  if (socket < 0) return 0;
  // Same order as for UPnP sockets: out of the set first, then closed.
  VXLSocketClass::GetInstance()->Streaming().Remove(socket);
  return CloseFd(socket);
}

void VXLHttpSocketExemptFromMonitor(int socket) {
  if (socket < 0) return;
  VXLSocketClass::GetInstance()->Streaming().Exempt(socket);
}

int VXLHttpStartAsyncSocketThread() {
  if (!VXLSocketClass::GetInstance()->Streaming().StartThreads()) {
    vxl::net::NetDebugPrintA("[Socket] HttpStartAsyncSocketThread is failed !!");
    return 0;
  }
  return 1;
}

int VXLHttpStopAsyncSocketThread() {
  VXLSocketClass::GetInstance()->Streaming().StopThreads();
  return 1;
}
