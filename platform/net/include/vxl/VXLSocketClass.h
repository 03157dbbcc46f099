// The socket layer's singleton: both socket sets, their threads and the socket monitor.
#pragma once

#include <cstdint>
#include <memory>

#include "vxl/VXLMonitorScheduler.h"
#include "vxl/VXLSocket.h"
#include "vxl/VXLTypes.h"

class VXLLinkedList;

namespace vxl::net {
class EventSelectSet;
}

// One socket seen at the previous monitor tick, with the stamp it had then.
class SocketMonitorItem : public VXLUncopyable {
 public:
  SocketMonitorItem(int socket, uint64_t stamp) : socket_(socket), stamp_(stamp) {}
  int GetSocket() const { return socket_; }
  uint64_t GetStamp() const { return stamp_; }

 private:
  int socket_;
  uint64_t stamp_;
};

class VXLSocketClass : public VXLUncopyable {
 public:
  static constexpr int kMonitorIntervalMs = 10000;

  static VXLSocketClass* GetInstance();  // created on first use
  static void DestroyInstance();
  // Scheduler for instances created from now on; null restores the platform timers. Not owned.
  static void SetMonitorScheduler(VXLMonitorScheduler* scheduler);

  ~VXLSocketClass() override;

  // One tick of the socket monitor: a non-exempt socket whose stamp has not moved since the
  // previous tick gets a CLOSE. Runs under VXLGlobalLock; arms the next tick.
  void MonitorTick();

  vxl::net::EventSelectSet& Upnp() { return *upnp_; }
  vxl::net::EventSelectSet& Streaming() { return *streaming_; }

 private:
  VXLSocketClass();
  void ArmMonitor();
  void Shutdown();  // cancels the monitor and stops the socket threads; once

  bool shutDown_ = false;
  int monitorTimerId_ = -1;
  VXLLinkedList* snapshot_ = nullptr;  // of SocketMonitorItem
  VXLMonitorScheduler* scheduler_;
  std::unique_ptr<vxl::net::EventSelectSet> upnp_;
  std::unique_ptr<vxl::net::EventSelectSet> streaming_;
};
