// The timer service: named one-shot timers whose callbacks run one at a time on a dispatch
// thread under "VXLGlobalLock", and the global lock itself.
//
// Expirations come from a window-style scheduler (compat/timer.h) that repeats until killed;
// each expiry is queued in a ring of timer ids and the dispatch thread kills the timer as it
// takes the id, which makes every timer fire once. Tests replace the clock with
// compat::SetDefaultTimerClock(std::make_shared<compat::ManualClock>()) before the service starts.
#pragma once

#include <memory>
#include <vector>

#include "vxl/VXLTypes.h"

class VXLString;

// id, user value, and a third argument that is always 0.
typedef void (*VXLTimerCallback)(int id, void* user, int zero);

// The ring of pending expirations. Push refuses a repeat of the most recently queued, still
// pending id, and refuses when full; a growing ring instead doubles when full, unless the id is
// already pending somewhere (its queued entry will run it).
class TimerIdRing {
 public:
  TimerIdRing(int slots, bool grows);
  int Push(int id);  // 1 queued, -1 refused
  int Pop();         // id, or -1 when empty
  int ReadPos() const { return read_; }
  int WritePos() const { return write_; }
  int Slots() const { return static_cast<int>(slots_.size()); }
  int Pending() const { return pending_; }

 private:
  struct Slot {
    int inUse;
    int id;
  };
  void Grow();
  std::vector<Slot> slots_;
  bool grows_;
  int read_ = 0;
  int write_ = 0;
  int pending_ = 0;
};

namespace vxl {
class TimerService;
struct TimerServiceConfig;
}  // namespace vxl

// The operations of a timer service; the main one (VXLTimer) and the ContentDirectory side's
// (DMSAppTimer, DMSApp.h) differ only in their settings.
class VXLTimerServiceFront : public VXLUncopyable {
 public:
  int CreateTimer(VXLString* name);  // new id (from 1), or -1
  int StartTimer(int id, int intervalMs, VXLTimerCallback callback, void* user);
  int CancelTimer(int id);
  VXLString* GetTimerName(int id);
  // What the hidden timer window did with each WM_TIMER; the scheduler calls it.
  void OnWindowTimer(int id);
  int RingSlots();
  int PendingExpiries();  // ids queued and not yet taken by the dispatch thread

 protected:
  explicit VXLTimerServiceFront(const vxl::TimerServiceConfig& config);
  ~VXLTimerServiceFront() override;

 private:
  std::shared_ptr<vxl::TimerService> svc_;
};

class VXLTimer : public VXLTimerServiceFront {
 public:
  static constexpr int kRingSlots = 1000;
  static VXLTimer* GetInstance();
  static void DestroyInstance();
  static bool Exists();

 private:
  VXLTimer();
  ~VXLTimer() override = default;
};

// C functions of the timer service (the service is created on first use).
int VXLCreateTimer(VXLString* name);                                               // new id, or -1
int VXLStartTimer(int id, int intervalMs, VXLTimerCallback callback, void* user);  // 1 armed, 0 refused
int VXLCancelTimer(int id);                                                        // 1 found and removed, 0 not found
VXLString* VXLGetTimerName(int id);                                                // new copy (caller deletes), or null

// File name of the marker left in the private folder when the ring overflows.
#define VXL_TIMER_FULL_MARKER "VXLTimer_Full.txt"

class VXLGlobalLock : public VXLUncopyable {
 public:
  static VXLGlobalLock* GetInstance();  // opens or creates the named mutex "VXLGlobalLock"
  static void DestroyInstance();
  int Lock();    // 1 when acquired
  int Unlock();  // 1 when released

 private:
  VXLGlobalLock();
  ~VXLGlobalLock() override;
  void* mutex_;
};
