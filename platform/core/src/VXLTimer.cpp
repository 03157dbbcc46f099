#include "vxl/VXLTimer.h"

#include <mutex>

#include "compat/sync.h"
#include "timer_service.h"
#include "vxl/VXLString.h"

namespace {
std::mutex g_instanceLock;
VXLTimer* g_timer = nullptr;
VXLGlobalLock* g_global = nullptr;

const vxl::TimerServiceConfig kMainTimer = {
    VXLTimer::kRingSlots, false, "DMSMutex", "WriteEvent5", true, true, true,
};
}  // namespace

VXLTimer::VXLTimer() : svc_(std::make_shared<vxl::TimerService>(kMainTimer)) { svc_->Start(); }

VXLTimer::~VXLTimer() { svc_->Shutdown(); }

VXLTimer* VXLTimer::GetInstance() {
  std::lock_guard<std::mutex> g(g_instanceLock);
  if (!g_timer) g_timer = new VXLTimer();
  return g_timer;
}

void VXLTimer::DestroyInstance() {
  VXLTimer* t;
  {
    std::lock_guard<std::mutex> g(g_instanceLock);
    t = g_timer;
    g_timer = nullptr;
  }
  delete t;
}

bool VXLTimer::Exists() {
  std::lock_guard<std::mutex> g(g_instanceLock);
  return g_timer != nullptr;
}

int VXLTimer::CreateTimer(VXLString* name) { return svc_->Create(name); }
int VXLTimer::StartTimer(int id, int ms, VXLTimerCallback cb, void* user) { return svc_->Arm(id, ms, cb, user); }
int VXLTimer::CancelTimer(int id) { return svc_->Cancel(id); }
VXLString* VXLTimer::GetTimerName(int id) { return svc_->GetName(id); }
void VXLTimer::OnWindowTimer(int id) { svc_->OnWindowTimer(id); }
int VXLTimer::RingSlots() { return svc_->RingSlots(); }
int VXLTimer::PendingExpiries() { return svc_->PendingExpiries(); }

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
  std::lock_guard<std::mutex> g(g_instanceLock);
  if (!g_global) g_global = new VXLGlobalLock();
  return g_global;
}

void VXLGlobalLock::DestroyInstance() {
  VXLGlobalLock* l;
  {
    std::lock_guard<std::mutex> g(g_instanceLock);
    l = g_global;
    g_global = nullptr;
  }
  delete l;
}

int VXLGlobalLock::Lock() {
  return compat::LockMutex(static_cast<compat::MutexHandle>(mutex_)) == compat::kWaitObject0 ? 1 : 0;
}

int VXLGlobalLock::Unlock() { return compat::UnlockMutex(static_cast<compat::MutexHandle>(mutex_)) ? 1 : 0; }
