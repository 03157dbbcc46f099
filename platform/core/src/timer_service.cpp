/*
 * Runs one-shot timers. An expiry reported by the scheduler puts its id in a ring and wakes the
 * dispatch thread, which pops the id and runs the callback stored in that id's record. Records
 * live in a list under listLock_, the ring under ringLock_, and state_ at -1 tells the thread to
 * end. Start must come before Arm or Cancel, because both use the scheduler it creates.
 */
#include "timer_service.h"

#include <unistd.h>

#include "compat/system.h"
#include "vxl/VXLConversion.h"
#include "vxl/VXLPlatform.h"
#include "vxl/VXLString.h"

// ---------- TimerIdRing ----------

TimerIdRing::TimerIdRing(int slots, bool grows) : slots_(static_cast<size_t>(slots), Slot{0, 0}), grows_(grows) {}

// Returns 1 when the id was stored and -1 when it was not. The slot before write_ is the newest
// entry; adding n keeps the index from going negative, so with 4 slots and write_ at 0 it is slot
// 3.
int TimerIdRing::Push(int id) {
  const int n = Slots();
  const Slot& last = slots_[static_cast<size_t>((write_ + n - 1) % n)];
  if (last.inUse && last.id == id) return -1;  // repeat of the latest pending expiry
  // The slot at write_ is in use only when the ring is full, since entries are filled and emptied
  // in order.
  if (slots_[static_cast<size_t>(write_)].inUse) {
    if (!grows_) return -1;
    for (const Slot& s : slots_) {
      if (s.inUse && s.id == id) return -1;  // already pending: that entry will run it
    }
    Grow();
  }
  slots_[static_cast<size_t>(write_)] = Slot{1, id};
  write_ = (write_ + 1) % Slots();
  ++pending_;
  return 1;
}

// Returns -1 for an empty ring; this cannot be mistaken for an id from Create, whose ids count up
// from 1.
int TimerIdRing::Pop() {
  Slot& s = slots_[static_cast<size_t>(read_)];
  if (!s.inUse) return -1;
  int id = s.id;
  s = Slot{0, 0};
  read_ = (read_ + 1) % Slots();
  --pending_;
  return id;
}

// Unrolls the entries so the oldest lands in slot 0. A full ring of 4 with read_ at 2 is copied in
// the order 2, 3, 0, 1 into slots 0 to 3 of 8, and write_ becomes 4.
void TimerIdRing::Grow() {
  std::vector<Slot> bigger(slots_.size() * 2, Slot{0, 0});
  const int n = Slots();
  for (int k = 0; k < pending_; ++k) bigger[static_cast<size_t>(k)] = slots_[static_cast<size_t>((read_ + k) % n)];
  slots_.swap(bigger);
  read_ = 0;
  write_ = pending_;
}

namespace vxl {

struct TimerService::Record {
  int id;
  VXLString* name;
  VXLTimerCallback callback;
  void* user;
};

namespace {
class Held {  // scoped hold of a compat mutex
 public:
  explicit Held(compat::MutexHandle m) : m_(m) { compat::LockMutex(m_); }
  ~Held() { compat::UnlockMutex(m_); }
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;

 private:
  compat::MutexHandle m_;
};

void FreeRecordName(void* p);
}  // namespace

TimerService::TimerService(const TimerServiceConfig& config)
    : config_(config),
      listLock_(compat::CreateMutex("DMSMutex")),
      ringLock_(compat::CreateMutex(config.ringLockName)),
      wake_(compat::CreateEvent(config.eventName, false, false)),
      list_(new VXLLinkedList()),
      ring_(config.ringSlots, config.ringGrows) {
  compat::ResetEvent(wake_);
}

TimerService::~TimerService() {
  if (list_) {
    list_->Clear(FreeRecordName);
    delete list_;
  }
  compat::CloseEvent(wake_);
  compat::CloseMutex(ringLock_);
  compat::CloseMutex(listLock_);
}

void TimerService::Start() {
  // The service owns the scheduler, so a shared pointer in this callback would form a cycle and
  // keep both alive forever.
  std::weak_ptr<TimerService> weak = shared_from_this();
  scheduler_ = std::make_unique<compat::TimerScheduler>([weak](int id) {
    if (auto self = weak.lock()) self->OnWindowTimer(id);
  });
  // The thread keeps the service alive until it has left its last callback.
  std::shared_ptr<TimerService> self = shared_from_this();
  dispatch_ = std::thread([self] { self->DispatchLoop(); });
}

void TimerService::Shutdown() {
  // The order matters: expiries stop first, then the records go so that a popped id finds no
  // callback, and state_ is set before the event so that the woken thread sees it.
  if (scheduler_) scheduler_->Stop();
  {
    Held g(listLock_);
    if (list_) {
      list_->Clear(FreeRecordName);
      delete list_;
      list_ = nullptr;
    }
  }
  state_.store(-1);
  compat::SetEvent(wake_);
  if (!dispatch_.joinable()) return;
  // A thread cannot join itself. The shared pointer held by the thread's lambda keeps the service
  // alive after the detach.
  if (std::this_thread::get_id() == dispatch_.get_id()) {
    dispatch_.detach();  // destroyed from its own callback: the thread ends after it returns
  } else {
    dispatch_.join();
  }
}

namespace {
// Frees the whole record, not just the name. The record came from VXLMemAllocMA, so it goes back
// through VXLMemFree and not delete.
void FreeRecordName(void* p) {
  auto* r = static_cast<TimerService::Record*>(p);
  delete r->name;
  VXLMemFree(r);
}
}  // namespace

// The caller must hold listLock_, and the result is valid only while it does. After Shutdown the
// list is null and nothing is found.
TimerService::Record* TimerService::FindLocked(int id) {
  if (!list_) return nullptr;
  for (VXLListNode* n = list_->GetHeadNode(); n; n = n->next) {
    auto* r = static_cast<Record*>(n->data);
    if (r->id == id) return r;
  }
  return nullptr;
}

void TimerService::DropLocked(int id) {
  Record* r = FindLocked(id);
  if (!r) return;
  list_->Remove(r);
  FreeRecordName(r);
}

int TimerService::Create(VXLString* name) {
  Held g(listLock_);
  if (!list_) return -1;
  auto* r = static_cast<Record*>(VXLMemAllocMA(sizeof(Record)));
  if (!r) return -1;
  r->id = ++counter_;
  r->name = new VXLString(name);
  r->callback = nullptr;
  r->user = nullptr;
  if (list_->Append(r) != 0) {
    FreeRecordName(r);
    return -1;
  }
  return r->id;
}

// An id without a record is still armed; Dispatch later finds nothing to call for it. A negative
// interval counts as 0.
int TimerService::Arm(int id, int intervalMs, VXLTimerCallback callback, void* user) {
  if (!callback) return 0;
  {
    Held g(listLock_);
    if (!list_) return 1;
    // The callback is stored before the timer is set, so that an early expiry finds it.
    if (Record* r = FindLocked(id)) {
      r->callback = callback;
      r->user = user;
    }
  }
  return scheduler_->SetTimer(id, static_cast<uint32_t>(intervalMs < 0 ? 0 : intervalMs)) ? 1 : 0;
}

// An id already waiting in the ring stays there, but its record is gone, so Dispatch returns
// without a callback. The result is 0 for an unknown id or after Shutdown.
int TimerService::Cancel(int id) {
  Held g(listLock_);
  if (!list_ || !FindLocked(id)) return 0;
  scheduler_->KillTimer(id);
  DropLocked(id);
  return 1;
}

// The caller gets a new string, so it stays valid after the record is dropped.
VXLString* TimerService::GetName(int id) {
  if (id < 0) return nullptr;
  Held g(listLock_);
  Record* r = FindLocked(id);
  return r ? new VXLString(r->name) : nullptr;
}

int TimerService::RingSlots() {
  Held g(ringLock_);
  return ring_.Slots();
}

int TimerService::PendingExpiries() {
  Held g(ringLock_);
  return ring_.Pending();
}

void TimerService::OnWindowTimer(int id) {
  int pushed;
  bool full;
  {
    Held g(ringLock_);
    pushed = ring_.Push(id);
    // Equal positions could also mean an empty ring, but after Push at least one entry is pending.
    // With 4 slots, this turns true as soon as the fourth is filled.
    full = !config_.ringGrows && ring_.ReadPos() == ring_.WritePos();
  }
  if (full && config_.fullMarker) {
    VXLDebugPrint(2, u"[Timer] ReadPos = WritePos.\n");
    // The marker goes to the private folder, never the current one.
    int fd = compat::CreatePrivateFile(VXL_TIMER_FULL_MARKER);
    if (fd >= 0) close(fd);
    // Only the timer stops here; if the id was just stored, its entry is still dispatched.
    scheduler_->KillTimer(id);
  }
  if (pushed == 1 || config_.ringGrows) compat::SetEvent(wake_);
}

// On false the mutex is not held, so the caller must not unlock it.
bool TimerService::AcquireGlobal(compat::MutexHandle global) {
  // Polls so that a shutdown by a thread that holds the global lock is not a deadlock.
  while (compat::LockMutex(global, 50) != compat::kWaitObject0) {
    if (state_.load() == -1) return false;
  }
  return true;
}

void TimerService::DispatchLoop() {
  compat::MutexHandle global = config_.takesGlobalLock ? compat::CreateMutex("VXLGlobalLock") : nullptr;
  while (state_.load() != -1) {
    compat::WaitForEvent(wake_, compat::kInfinite);
    // Several ids can be pushed before the thread wakes, so it pops until the ring is empty
    // instead of taking one id per wake.
    while (state_.load() != -1) {
      int id;
      {
        Held g(ringLock_);
        id = ring_.Pop();
        // Done under ringLock_ so that OnWindowTimer cannot push the id again between the pop and
        // the kill.
        if (id != -1 && config_.killAtPop) scheduler_->KillTimer(id);
      }
      if (id == -1) break;
      if (global) {
        if (!AcquireGlobal(global)) break;
        Dispatch(id);
        compat::UnlockMutex(global);
      } else {
        Dispatch(id);
      }
    }
  }
  if (global) compat::CloseMutex(global);
}

void TimerService::Dispatch(int id) {
  VXLTimerCallback cb = nullptr;
  void* user = nullptr;
  {
    // The callback and its argument are copied out so that listLock_ is free during the call,
    // which lets the callback create or cancel timers.
    Held g(listLock_);
    Record* r = FindLocked(id);
    if (!r) {
      if (!config_.killAtPop) {
        VXLDebugPrintA("[Timer] %d ERROR, pTimerStructure is NULL ", id);
        scheduler_->KillTimer(id);  // an id armed without record would otherwise fire forever
      }
      return;
    }
    cb = r->callback;
    user = r->user;
  }
  if (!config_.killAtPop) scheduler_->KillTimer(id);
  if (cb) cb(id, user, 0);
  // The record is dropped after its callback, so each id serves one expiry and a new timer needs a
  // new Create.
  Held g(listLock_);
  DropLocked(id);  // the callback may have cancelled it meanwhile
}

}  // namespace vxl
