// Starting and stopping the engine for tests, and collecting what handlers receive.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <vxl/VXLNetworkInterface.h>
#include <vxl/VXLTimer.h>
#include <vxl/http/CnC.h>
#include <vxl/http/HTTPClient.h>

#include "test_text.h"

namespace httptest {

// Holds "VXLGlobalLock" like every caller of the engine outside the socket threads.
class Locked {
 public:
  Locked() { VXLGlobalLock::GetInstance()->Lock(); }
  ~Locked() { VXLGlobalLock::GetInstance()->Unlock(); }
};

struct Message {
  std::string handler;
  std::string header;
  std::string body;
  std::string path;
  int socket = -1;
  int transport = -1;
  int port = 0;
};

// Thread-safe record of handler calls; waits are bounded only to stop a hang.
class Collector {
 public:
  void Add(Message m) {
    std::lock_guard<std::mutex> g(m_);
    messages_.push_back(std::move(m));
    cv_.notify_all();
  }
  bool WaitFor(std::size_t count, std::chrono::seconds bound = std::chrono::seconds(20)) {
    std::unique_lock<std::mutex> l(m_);
    return cv_.wait_for(l, bound, [&] { return messages_.size() >= count; });
  }
  std::vector<Message> Messages() {
    std::lock_guard<std::mutex> g(m_);
    return messages_;
  }
  // A callback that records the message under `name`, then runs `then` (on the socket thread).
  ProfileServerCallback* Callback(const std::string& name, std::function<void(HTTPInfo*)> then = nullptr) {
    auto* callback = new ProfileServerCallback();
    callback->Init(this, [this, name, then](HTTPInfo* info) {
      Message m;
      m.handler = name;
      m.header = Narrow(info->GetHeader());
      m.body = Narrow(info->GetBody());
      m.path = Narrow(info->GetPath());
      m.socket = info->GetSocket();
      m.transport = info->GetTransportKind();
      m.port = info->GetPort();
      if (then) then(info);
      Add(std::move(m));
    });
    return callback;
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<Message> messages_;
};

// Loopback only: no adapters, and no multicast probe on the machine's interfaces.
class NoAdapters : public VXLAdapterSource {
 public:
  bool Read(std::vector<VXLAdapterInfo>* adapters) override {
    adapters->clear();
    return true;
  }
};

inline bool AcceptAll(VXLString*) { return true; }

// Platform, interfaces (every listed one selected), transport singletons and socket threads.
inline void StartEngine(bool loopbackOnly) {
  static NoAdapters none;
  if (loopbackOnly) {
    NetworkInterface::SetAdapterSource(&none);
    NetworkInterface::SetMulticastCheck(AcceptAll);
  }
  VXLPlatformInitialize(0, 0);
  {
    Locked lock;
    NetworkInterface* registry = NetworkInterface::GetInstance();
    auto* fresh = new VXLLinkedList();
    registry->ReadAdapters(fresh);
    registry->ApplyAdapterList(fresh);
    VXLLinkedList* system = registry->SystemList();
    system->MoveFirst();
    for (void* p = system->GetCurrent(); p != nullptr; p = system->MoveNext()) {
      VXLSelectNetworkInterface(static_cast<NetInfo*>(p)->GetInterfaceName());
    }
  }
  CnC::VXLCreateTransportInstances();
}

inline void StopEngine() {
  VXLStopAsyncSelectThreads();
  {
    Locked lock;
    CnC::VXLDestroyTransportInstances();
  }
  VXLPlatformTerminate();
  NetworkInterface::SetAdapterSource(nullptr);
  NetworkInterface::SetMulticastCheck(nullptr);
}

inline int LocalPort(int socket) {
  sockaddr_in a{};
  socklen_t n = sizeof a;
  getsockname(socket, reinterpret_cast<sockaddr*>(&a), &n);
  return ntohs(a.sin_port);
}

inline sockaddr_in Address(const char* ip, int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, ip, &a.sin_addr);
  return a;
}

// A blocking TCP connection to ip:port; -1 on failure.
inline int Connect(const char* ip, int port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = Address(ip, port);
  timeval tv{20, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// As Connect, from the local address `from` (127.0.0.x stand for other hosts on loopback).
inline int ConnectFrom(const char* from, const char* ip, int port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in local = Address(from, 0);
  sockaddr_in a = Address(ip, port);
  timeval tv{20, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

inline void SendAll(int fd, const std::string& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return;
    sent += static_cast<std::size_t>(n);
  }
}

// Everything until the peer closes (or the receive time-out passes).
inline std::string ReadToEnd(int fd) {
  std::string out;
  char buffer[4096];
  ssize_t n;
  while ((n = recv(fd, buffer, sizeof buffer, 0)) > 0) out.append(buffer, static_cast<std::size_t>(n));
  return out;
}

}  // namespace httptest
