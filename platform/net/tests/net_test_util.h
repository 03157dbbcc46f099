// Shared pieces of the socket tests: an event recorder for the plain-function callbacks, a
// monitor scheduler the test drives, and loopback socket helpers.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <string>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "event_select.h"
#include "vxl/VXLString.h"
#include "vxl/VXLSocket.h"
#include "vxl/VXLSocketClass.h"

namespace nettest {

struct Event {
  int fd;
  int event;
  pthread_t thread;
};

class Recorder {
 public:
  void Add(int fd, int event) {
    std::lock_guard<std::mutex> g(m_);
    events_.push_back({fd, event, pthread_self()});
    cv_.notify_all();
  }
  std::vector<Event> Events() {
    std::lock_guard<std::mutex> g(m_);
    return events_;
  }
  std::vector<int> EventsOf(int fd) {
    std::lock_guard<std::mutex> g(m_);
    std::vector<int> out;
    for (auto& e : events_)
      if (e.fd == fd) out.push_back(e.event);
    return out;
  }
  int Count(int fd, int event) {
    int n = 0;
    for (int e : EventsOf(fd)) n += e == event;
    return n;
  }
  // Waits (bounded, as a guard against a hang, not a timing check) until pred holds.
  bool WaitUntil(const std::function<bool()>& pred) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    std::unique_lock<std::mutex> l(m_);
    while (true) {
      l.unlock();
      bool ok = pred();
      l.lock();
      if (ok) return true;
      if (cv_.wait_until(l, std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(20))) ==
              std::cv_status::timeout &&
          std::chrono::steady_clock::now() >= deadline)
        return false;
    }
  }
  void Clear() {
    std::lock_guard<std::mutex> g(m_);
    events_.clear();
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<Event> events_;
};

Recorder& Rec();

// Records every event.
void RecordingCallback(int fd, int type, int event, int error);

// A monitor scheduler the test fires by hand, the way the timer dispatch thread would.
class ManualScheduler : public VXLMonitorScheduler {
 public:
  int Arm(const char* name, int intervalMs, void (*tick)(int, void*, int), void* user) override {
    lastName = name;
    lastInterval = intervalMs;
    tick_ = tick;
    user_ = user;
    ++arms;
    return pending_ = nextId++;
  }
  void Cancel(int id) override {
    ++cancels;
    if (id == pending_) pending_ = -1;
  }
  // Runs the armed tick; false when none is armed.
  bool Fire();
  int arms = 0;
  int cancels = 0;
  int lastInterval = 0;
  std::string lastName;

 private:
  void (*tick_)(int, void*, int) = nullptr;
  void* user_ = nullptr;
  int pending_ = -1;
  int nextId = 100;
};

// Fresh socket layer per test, with a monitor the test ticks by hand.
class SocketLayerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    VXLSocketClass::DestroyInstance();
    VXLSocketClass::SetMonitorScheduler(&scheduler_);
    Rec().Clear();
    VXLSocketClass::GetInstance();
  }
  void TearDown() override {
    VXLSocketClass::DestroyInstance();
    VXLSocketClass::SetMonitorScheduler(nullptr);
  }
  vxl::net::EventSelectSet& Upnp() { return VXLSocketClass::GetInstance()->Upnp(); }
  vxl::net::EventSelectSet& Streaming() { return VXLSocketClass::GetInstance()->Streaming(); }
  ManualScheduler scheduler_;
};

// A new platform string of ASCII text, and the ASCII text of a platform string.
std::unique_ptr<VXLString> S(const std::string& text);
std::string N(const VXLString* s);

uint32_t Loopback();
// A listening TCP socket on 127.0.0.1 with a free port; *port receives it.
int ListenLoopback(int* port);
// A connected pair over loopback TCP: *client (blocking) and *server (accepted).
// A blocking TCP socket connected to the loopback port (the listener's accept queue holds it).
int ConnectLoopback(int port);
void TcpPair(int* client, int* server);
// A UDP socket bound to 127.0.0.1 on a free port.
int UdpLoopback(int* port);
void SendUdp(int port, const char* text);

}  // namespace nettest
