// The engine behind both timer services (the main one and the ContentDirectory side's). The
// two differ only in the settings below.
#pragma once

#include <atomic>
#include <memory>
#include <thread>

#include "compat/sync.h"
#include "compat/timer.h"
#include "vxl/VXLList.h"
#include "vxl/VXLTimer.h"

namespace vxl {

struct TimerServiceConfig {
  int ringSlots;
  bool ringGrows;  // an expiry that does not fit grows the ring instead of being lost
  const char* ringLockName;
  const char* eventName;
  bool takesGlobalLock;  // callbacks run under "VXLGlobalLock"
  bool fullMarker;       // a full ring leaves the marker file and kills the timer
  bool killAtPop;        // the timer is killed when its id leaves the ring (else at dispatch)
};

class TimerService : public std::enable_shared_from_this<TimerService> {
 public:
  explicit TimerService(const TimerServiceConfig& config);
  ~TimerService();
  void Start();  // starts the dispatch thread; call once, right after construction
  // Stops expirations, drops every record, ends the dispatch thread and waits for a callback
  // that is running (unless called from that callback, when the thread finishes on its own).
  void Shutdown();

  int Create(VXLString* name);
  int Arm(int id, int intervalMs, VXLTimerCallback callback, void* user);
  int Cancel(int id);
  VXLString* GetName(int id);
  void OnWindowTimer(int id);
  int RingSlots();
  int PendingExpiries();

  struct Record;

 private:
  Record* FindLocked(int id);
  void DropLocked(int id);
  void DispatchLoop();
  void Dispatch(int id);
  bool AcquireGlobal(compat::MutexHandle global);

  TimerServiceConfig config_;
  compat::MutexHandle listLock_;
  compat::MutexHandle ringLock_;
  compat::EventHandle wake_;
  VXLLinkedList* list_;
  int counter_ = 0;
  TimerIdRing ring_;
  std::atomic<int> state_{0};  // 0 running, -1 stopping
  std::unique_ptr<compat::TimerScheduler> scheduler_;
  std::thread dispatch_;
};

}  // namespace vxl
