/*
 * Builds mutexes and events on standard mutexes and condition variables, and their cross-process
 * forms on files in the private folder. Handles are small heap records that hold a reference to a
 * shared object, found by name through a NamedRegistry. In-process waits sleep until notified,
 * while cross-process waits poll every 5 ms. A cross-process mutex is taken in two steps, first a
 * local mutex among this process's threads and then a file lock against other processes.
 */
#include "compat/sync.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <fcntl.h>
#include <sys/file.h>
#include <thread>
#include <unistd.h>

#include "compat/system.h"
#include "named_registry.h"

namespace compat {

using WaitClock = std::chrono::steady_clock;

// Callers compute the deadline once, so early wake-ups do not lengthen a wait, and the steady
// clock is not moved by changes to the system time.
static WaitClock::time_point DeadlineAfter(uint32_t timeoutMs) {
  return WaitClock::now() + std::chrono::milliseconds(timeoutMs);
}

// ---- mutexes ----

struct MutexObject {
  std::mutex m;
  std::condition_variable cv;
  std::thread::id owner;
  // 0 means free; owner has a meaning only while count is above 0.
  int count = 0;
};

struct MutexHandleRec {
  // Kept so that closing the handle can drop the table entry along with the last reference.
  std::string name;
  std::shared_ptr<MutexObject> obj;
};

// The tables are never destroyed: a service a program leaves running (a timer's dispatch thread
// starting as main returns) may still open or close a named object while static objects are
// destroyed at exit.
static NamedRegistry<MutexObject>& Mutexes() {
  static auto* r = new NamedRegistry<MutexObject>();
  return *r;
}

MutexHandle CreateMutex(const std::string& name) {
  auto obj = Mutexes().OpenOrCreate(name, [] { return std::make_shared<MutexObject>(); });
  return new MutexHandleRec{name, std::move(obj)};
}

uint32_t LockMutex(MutexHandle h, uint32_t timeoutMs) {
  if (!h || !h->obj) return kWaitFailed;
  MutexObject& o = *h->obj;
  const std::thread::id self = std::this_thread::get_id();
  std::unique_lock<std::mutex> lk(o.m);
  // The owner only raises the count, so two locks need two unlocks before another thread gets in.
  if (o.count > 0 && o.owner == self) {
    ++o.count;
    return kWaitObject0;
  }
  auto freeNow = [&] { return o.count == 0; };
  // kInfinite needs its own branch: taken as milliseconds it would end after about 49.7 days.
  if (timeoutMs == kInfinite) {
    o.cv.wait(lk, freeNow);
  } else if (!o.cv.wait_until(lk, DeadlineAfter(timeoutMs), freeNow)) {
    return kWaitTimeout;
  }
  o.owner = self;
  o.count = 1;
  return kWaitObject0;
}

bool UnlockMutex(MutexHandle h) {
  if (!h || !h->obj) return false;
  MutexObject& o = *h->obj;
  std::unique_lock<std::mutex> lk(o.m);
  if (o.count == 0 || o.owner != std::this_thread::get_id()) return false;
  if (--o.count == 0) {
    o.owner = std::thread::id();
    // Unlocked before notifying so that the woken thread can take o.m at once. One wake-up is
    // enough, as only one waiter can become the owner.
    lk.unlock();
    o.cv.notify_one();
  }
  return true;
}

// Gives up the handle's reference but does not unlock: a held mutex stays held for the other
// handles that refer to it.
bool CloseMutex(MutexHandle h) {
  if (!h) return false;
  Mutexes().Release(h->name, h->obj);
  delete h;
  return true;
}

bool NamedMutexExists(const std::string& name) { return Mutexes().Exists(name); }

// ---- events ----
// All events share one lock: a wait on several events must see their states together.

// Outside the anonymous namespace: EventObject below holds pointers to it.
struct EventWaiter {
  std::condition_variable cv;
};

namespace {
std::mutex& EventLock() {
  static auto* m = new std::mutex();  // never destroyed, like the tables
  return *m;
}
}  // namespace

struct EventObject {
  bool manual = false;
  bool signalled = false;
  // Points to objects on the stacks of threads inside WaitForEvents; entries are added and removed
  // under EventLock.
  std::vector<EventWaiter*> waiters;
};

struct EventHandleRec {
  std::string name;
  std::shared_ptr<EventObject> obj;
};

static NamedRegistry<EventObject>& Events() {
  static auto* r = new NamedRegistry<EventObject>();
  return *r;
}

EventHandle CreateEvent(const std::string& name, bool manualReset, bool initialState) {
  // When the name already exists, manualReset and initialState are ignored and the event keeps its
  // own mode and state.
  auto obj = Events().OpenOrCreate(name, [&] {
    auto e = std::make_shared<EventObject>();
    e->manual = manualReset;
    e->signalled = initialState;
    return e;
  });
  return new EventHandleRec{name, std::move(obj)};
}

bool SetEvent(EventHandle h) {
  if (!h || !h->obj) return false;
  std::lock_guard<std::mutex> g(EventLock());
  h->obj->signalled = true;
  // Every waiter is woken and checks again; for an auto-reset event the first to get the lock
  // clears it and the others go back to sleep. Notifying under the lock keeps each waiter's
  // condition variable alive, since its thread cannot return before the lock is free.
  for (EventWaiter* w : h->obj->waiters) w->cv.notify_one();
  return true;
}

bool ResetEvent(EventHandle h) {
  if (!h || !h->obj) return false;
  std::lock_guard<std::mutex> g(EventLock());
  h->obj->signalled = false;
  return true;
}

bool CloseEvent(EventHandle h) {
  if (!h) return false;
  Events().Release(h->name, h->obj);
  delete h;
  return true;
}

uint32_t WaitForEvent(EventHandle h, uint32_t timeoutMs) {
  if (!h) return kWaitFailed;
  return WaitForEvents({h}, false, timeoutMs);
}

// Tests the states under EventLock, sleeps when they do not satisfy the wait, and tests again
// after each wake-up. The handles must stay open until it returns, because they are read again
// after sleeping.
uint32_t WaitForEvents(const std::vector<EventHandle>& events, bool waitAll, uint32_t timeoutMs) {
  if (events.empty() || events.size() > 64) return kWaitFailed;
  for (EventHandle h : events) {
    if (!h || !h->obj) return kWaitFailed;
  }
  const auto deadline = DeadlineAfter(timeoutMs == kInfinite ? 0 : timeoutMs);
  std::unique_lock<std::mutex> lk(EventLock());
  EventWaiter self;
  for (;;) {
    if (waitAll) {
      // No event is reset until all are signalled, so an unfinished wait never uses up an
      // auto-reset event that another thread could take.
      bool all = std::all_of(events.begin(), events.end(), [](EventHandle h) { return h->obj->signalled; });
      if (all) {
        for (EventHandle h : events) {
          if (!h->obj->manual) h->obj->signalled = false;
        }
        return kWaitObject0;
      }
    } else {
      for (size_t i = 0; i < events.size(); ++i) {
        EventObject& e = *events[i]->obj;
        if (e.signalled) {
          // Only the reported event is consumed. With events 1 and 2 of three signalled, the
          // result is kWaitObject0 + 1 and event 2 stays signalled.
          if (!e.manual) e.signalled = false;
          return kWaitObject0 + static_cast<uint32_t>(i);
        }
      }
    }
    // Tested after the states, so a limit of 0 is a single poll and an event set just before the
    // deadline still counts.
    if (timeoutMs != kInfinite && WaitClock::now() >= deadline) return kWaitTimeout;
    // The lock is held from the test above until the wait releases it, so a SetEvent cannot slip
    // in between unnoticed.
    for (EventHandle h : events) h->obj->waiters.push_back(&self);
    if (timeoutMs == kInfinite) {
      self.cv.wait(lk);
    } else {
      self.cv.wait_until(lk, deadline);
    }
    for (EventHandle h : events) {
      auto& ws = h->obj->waiters;
      // Removes one entry per pass, which also balances a handle that is listed twice and was
      // therefore added twice.
      ws.erase(std::find(ws.begin(), ws.end(), &self));
    }
  }
}

// ---- cross-process mutexes ----

struct CrossProcessShared {
  std::mutex m;
  // One descriptor serves all handles of a name in this process. flock belongs to the open file,
  // so it does not separate threads that share it; the local mutex does that.
  int fd = -1;
  int depth = 0;  // how many process-local holds are stacked on the file lock
};

struct CrossProcessMutexRec {
  std::string name;
  MutexHandle local;
  std::shared_ptr<CrossProcessShared> shared;
};

static NamedRegistry<CrossProcessShared>& CrossShared() {
  static auto* r = new NamedRegistry<CrossProcessShared>();
  return *r;
}

static std::string SafeName(const std::string& prefix, const std::string& name, const std::string& suffix) {
  std::string out = prefix;
  for (char c : name) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    // Replacing '/' and other characters keeps the file directly in the folder: "Global\End" gives
    // "event-Global_End.set". Names such as "a.b" and "a_b" end up with the same file.
    out += plain ? c : '_';
  }
  return out + suffix;
}

static std::string LockFileName(const std::string& name) { return SafeName("mutex-", name, ".lock"); }

CrossProcessMutexHandle CreateCrossProcessMutex(const std::string& name) {
  if (name.empty()) return nullptr;
  std::string dir = PrivateDir();
  if (dir.empty()) return nullptr;
  auto shared = CrossShared().OpenOrCreate(name, [] { return std::make_shared<CrossProcessShared>(); });
  {
    std::lock_guard<std::mutex> g(shared->m);
    if (shared->fd < 0) {
      shared->fd = open((dir + "/" + LockFileName(name)).c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    }
    if (shared->fd < 0) {
      CrossShared().Release(name, shared);
      return nullptr;
    }
  }
  // The prefix keeps the local mutex apart from one that a program creates under the plain name.
  return new CrossProcessMutexRec{name, CreateMutex("xproc:" + name), std::move(shared)};
}

uint32_t LockCrossProcessMutex(CrossProcessMutexHandle h, uint32_t timeoutMs) {
  if (!h) return kWaitFailed;
  // Taken before the local lock so that both steps share one limit: if the local mutex takes 60 of
  // 100 ms, 40 ms remain for the file lock.
  const auto deadline = DeadlineAfter(timeoutMs == kInfinite ? 0 : timeoutMs);
  uint32_t r = LockMutex(h->local, timeoutMs);
  if (r != kWaitObject0) return r;
  std::lock_guard<std::mutex> g(h->shared->m);
  // A hold already stacked here means that the process has the file lock, so only the depth grows.
  if (h->shared->depth++ > 0) return kWaitObject0;
  for (;;) {
    // flock has no timed form, so it is tried without blocking and repeated until the deadline.
    if (flock(h->shared->fd, LOCK_EX | LOCK_NB) == 0) return kWaitObject0;
    if (errno != EWOULDBLOCK && errno != EINTR) break;
    if (timeoutMs != kInfinite && WaitClock::now() >= deadline) {
      --h->shared->depth;
      UnlockMutex(h->local);
      return kWaitTimeout;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  --h->shared->depth;
  UnlockMutex(h->local);
  return kWaitFailed;
}

bool UnlockCrossProcessMutex(CrossProcessMutexHandle h) {
  if (!h) return false;
  {
    std::lock_guard<std::mutex> g(h->shared->m);
    if (h->shared->depth == 0) return false;
  }
  // The local mutex says whether this thread is the owner; only then is the depth ours.
  if (!UnlockMutex(h->local)) return false;
  std::lock_guard<std::mutex> g(h->shared->m);
  // Another thread of this process may have taken the local mutex just before this point. It then
  // raised the depth from 1 to 2, this line leaves 1, and the file lock passes to it without being
  // released.
  if (--h->shared->depth == 0) flock(h->shared->fd, LOCK_UN);
  return true;
}

bool CloseCrossProcessMutex(CrossProcessMutexHandle h) {
  if (!h) return false;
  CloseMutex(h->local);
  {
    std::lock_guard<std::mutex> g(h->shared->m);
    if (h->shared.use_count() == 1 && h->shared->fd >= 0) {
      close(h->shared->fd);
      // A thread that opened the same name meanwhile holds this object too; seeing -1, it opens
      // the file again.
      h->shared->fd = -1;
    }
  }
  CrossShared().Release(h->name, h->shared);
  delete h;
  return true;
}

// ---- cross-process events ----

struct CrossProcessEventRec {
  std::string flagPath;
};

CrossProcessEventHandle CreateCrossProcessEvent(const std::string& name, bool initialState) {
  if (name.empty()) return nullptr;
  std::string dir = PrivateDir();
  if (dir.empty()) return nullptr;
  auto* h = new CrossProcessEventRec{dir + "/" + SafeName("event-", name, ".set")};
  // With initialState false, a flag that is already there stays, so the event may start out
  // signalled.
  if (initialState) SetCrossProcessEvent(h);
  return h;
}

bool SetCrossProcessEvent(CrossProcessEventHandle h) {
  if (!h) return false;
  // O_EXCL makes an existing flag fail with EEXIST, which counts as success below.
  int fd = open(h->flagPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd >= 0) {
    close(fd);
    return true;
  }
  return errno == EEXIST;  // already signalled
}

bool ResetCrossProcessEvent(CrossProcessEventHandle h) {
  if (!h) return false;
  // A missing flag means that the event is already reset.
  return unlink(h->flagPath.c_str()) == 0 || errno == ENOENT;
}

uint32_t WaitForCrossProcessEvent(CrossProcessEventHandle h, uint32_t timeoutMs) {
  if (!h) return kWaitFailed;
  const auto deadline = DeadlineAfter(timeoutMs == kInfinite ? 0 : timeoutMs);
  for (;;) {
    // The flag is only looked at, not removed, so it releases every waiter until someone resets
    // it.
    if (access(h->flagPath.c_str(), F_OK) == 0) return kWaitObject0;
    if (timeoutMs != kInfinite && WaitClock::now() >= deadline) return kWaitTimeout;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

bool CloseCrossProcessEvent(CrossProcessEventHandle h) {
  if (!h) return false;
  // The flag file stays, so the event's state outlives its handles.
  delete h;
  return true;
}

}  // namespace compat
