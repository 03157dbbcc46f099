/*
 * Puts the timer service and the global lock behind process-wide objects and plain functions. The
 * front class owns a TimerService and forwards every call to it, and the VXL functions reach the
 * main one through its singleton slot, which builds it on first use. VXLGlobalLock wraps the mutex
 * name that the dispatch thread also opens, so code holding it keeps timer callbacks waiting.
 */
#include "vxl/VXLTimer.h"

#include "compat/sync.h"
#include "singleton.h"
#include "timer_service.h"
#include "vxl/VXLString.h"

namespace {
vxl::SingletonSlot<VXLTimer> g_timer;
vxl::SingletonSlot<VXLGlobalLock> g_global;

// Positional, in the field order of TimerServiceConfig: a fixed ring, callbacks under the global
// lock, a marker file when full, and the timer killed at pop.
const vxl::TimerServiceConfig kMainTimer = {
    VXLTimer::kRingSlots, false, "DMSMutex", "WriteEvent5", true, true, true,
};
}  // namespace

VXLTimerServiceFront::VXLTimerServiceFront(const vxl::TimerServiceConfig& config)
    : svc_(std::make_shared<vxl::TimerService>(config)) {
  // Separate from construction because Start calls shared_from_this, which needs the shared_ptr to
  // exist already.
  svc_->Start();
}

VXLTimerServiceFront::~VXLTimerServiceFront() { svc_->Shutdown(); }

int VXLTimerServiceFront::CreateTimer(VXLString* name) { return svc_->Create(name); }
int VXLTimerServiceFront::StartTimer(int id, int ms, VXLTimerCallback cb, void* user) {
  return svc_->Arm(id, ms, cb, user);
}
int VXLTimerServiceFront::CancelTimer(int id) { return svc_->Cancel(id); }
VXLString* VXLTimerServiceFront::GetTimerName(int id) { return svc_->GetName(id); }
void VXLTimerServiceFront::OnWindowTimer(int id) { svc_->OnWindowTimer(id); }
int VXLTimerServiceFront::RingSlots() { return svc_->RingSlots(); }
int VXLTimerServiceFront::PendingExpiries() { return svc_->PendingExpiries(); }

VXLTimer::VXLTimer() : VXLTimerServiceFront(kMainTimer) {}

VXLTimer* VXLTimer::GetInstance() {
  return g_timer.Get([] { return new VXLTimer(); });
}
// A second call deletes null, which does nothing.
void VXLTimer::DestroyInstance() { delete g_timer.Release(); }
bool VXLTimer::Exists() { return g_timer.Exists(); }

// After DestroyInstance, a call here builds a new service whose ids start at 1 again.
int VXLCreateTimer(VXLString* name) { return VXLTimer::GetInstance()->CreateTimer(name); }
int VXLStartTimer(int id, int ms, VXLTimerCallback cb, void* user) {
  return VXLTimer::GetInstance()->StartTimer(id, ms, cb, user);
}
int VXLCancelTimer(int id) { return VXLTimer::GetInstance()->CancelTimer(id); }
VXLString* VXLGetTimerName(int id) { return VXLTimer::GetInstance()->GetTimerName(id); }

// ---------- global lock ----------

VXLGlobalLock::VXLGlobalLock() : mutex_(compat::CreateMutex("VXLGlobalLock")) {}

VXLGlobalLock::~VXLGlobalLock() { compat::CloseMutex(static_cast<compat::MutexHandle>(mutex_)); }

VXLGlobalLock* VXLGlobalLock::GetInstance() {
  return g_global.Get([] { return new VXLGlobalLock(); });
}

void VXLGlobalLock::DestroyInstance() { delete g_global.Release(); }

// Returns 1 only when the mutex was obtained; after a 0 the caller must not call Unlock.
int VXLGlobalLock::Lock() {
  return compat::LockMutex(static_cast<compat::MutexHandle>(mutex_)) == compat::kWaitObject0 ? 1 : 0;
}

int VXLGlobalLock::Unlock() { return compat::UnlockMutex(static_cast<compat::MutexHandle>(mutex_)) ? 1 : 0; }
