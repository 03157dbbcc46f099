// The socket layer's singleton: both socket sets, their threads and the socket monitor.
#pragma once

#include <cstdint>
#include <memory>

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

class VXLSocketClass;

// How the monitor arms its next tick. The default uses the platform timers
// ("SocketMonitorTimer", 10000 ms); tests put in their own and drive the ticks.
class VXLSocketMonitorScheduler {
 public:
  virtual ~VXLSocketMonitorScheduler() = default;
  // Arms one tick that calls owner->MonitorTick(); the timer id, or -1.
  virtual int Arm(int intervalMs, VXLSocketClass* owner) = 0;
  virtual void Cancel(int id) = 0;
};

class VXLSocketClass : public VXLUncopyable {
 public:
  static constexpr int kMonitorIntervalMs = 10000;

  static VXLSocketClass* GetInstance();  // created on first use
  static void DestroyInstance();
  // Scheduler for instances created from now on; null restores the platform timers. Not owned.
  static void SetMonitorScheduler(VXLSocketMonitorScheduler* scheduler);

  ~VXLSocketClass() override;

  // One tick of the socket monitor: a non-exempt socket whose stamp has not moved since the
  // previous tick gets a CLOSE. Runs under VXLGlobalLock; arms the next tick.
  void MonitorTick();

  vxl::net::EventSelectSet& Upnp() { return *upnp_; }
  vxl::net::EventSelectSet& Streaming() { return *streaming_; }

 private:
  VXLSocketClass();
  void ArmMonitor();

  int monitorTimerId_ = -1;
  VXLLinkedList* snapshot_ = nullptr;  // of SocketMonitorItem
  VXLSocketMonitorScheduler* scheduler_;
  std::unique_ptr<VXLSocketMonitorScheduler> platformScheduler_;
  std::unique_ptr<vxl::net::EventSelectSet> upnp_;
  std::unique_ptr<vxl::net::EventSelectSet> streaming_;
};
