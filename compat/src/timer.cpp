/*
 * Runs repeating timers on one thread per scheduler, against the steady clock or a clock moved by
 * hand. SetTimer and KillTimer edit a map under the scheduler's mutex, and Run takes the earliest
 * entry from it and calls fire. With a manual clock, Advance reaches OnClockAdvanced through a
 * listener and blocks until Run has delivered what fell due, so it must not be called from inside
 * fire.
 */
#include "compat/timer.h"

#include <chrono>
#include <climits>
#include <condition_variable>
#include <thread>

namespace compat {

int64_t ManualClock::NowMs() {
  std::lock_guard<std::mutex> g(mu_);
  return now_;
}

int ManualClock::AddListener(std::function<void(int64_t)> fn) {
  std::lock_guard<std::mutex> g(mu_);
  listeners_[nextId_] = std::move(fn);
  return nextId_++;
}

void ManualClock::RemoveListener(int id) {
  std::lock_guard<std::mutex> g(mu_);
  listeners_.erase(id);
}

void ManualClock::Advance(int64_t ms) {
  std::map<int, std::function<void(int64_t)>> ls;
  int64_t now;
  {
    std::lock_guard<std::mutex> g(mu_);
    now_ += ms;
    now = now_;
    ls = listeners_;
  }
  // Called on a copy without the lock: a listener waits here for the scheduler thread, which
  // itself needs mu_ in NowMs.
  for (auto& l : ls) l.second(now);
}

namespace {
class SteadyClock : public Clock {
 public:
  int64_t NowMs() override {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }
};
std::mutex g_clockLock;
std::shared_ptr<Clock> g_defaultClock;
}  // namespace

std::shared_ptr<Clock> MonotonicClock() {
  static std::shared_ptr<Clock> c = std::make_shared<SteadyClock>();
  return c;
}

std::shared_ptr<Clock> DefaultTimerClock() {
  std::lock_guard<std::mutex> g(g_clockLock);
  return g_defaultClock ? g_defaultClock : MonotonicClock();
}

void SetDefaultTimerClock(std::shared_ptr<Clock> clock) {
  std::lock_guard<std::mutex> g(g_clockLock);
  g_defaultClock = std::move(clock);
}

struct TimerScheduler::Impl {
  struct Entry {
    uint32_t interval;
    int64_t due;
  };
  TimerScheduler::Fire fire;
  std::shared_ptr<Clock> clock;
  int listenerId = 0;
  std::mutex mu;
  std::condition_variable cv;
  std::condition_variable handledCv;
  std::map<int, Entry> timers;
  int64_t handledUpTo = -1;  // manual clock: time up to which expirations were delivered
  int64_t seenTime = -1;
  bool stop = false;
  std::thread thread;

  void Run();
  void OnClockAdvanced(int64_t now);
};

TimerScheduler::TimerScheduler(Fire fire, std::shared_ptr<Clock> clock) : impl_(std::make_shared<Impl>()) {
  impl_->fire = std::move(fire);
  impl_->clock = clock ? std::move(clock) : MonotonicClock();
  // The thread and the listener share ownership of Impl, so it outlives a scheduler destroyed from
  // its own fire call. Stop removes the listener, which breaks the cycle through the clock.
  std::shared_ptr<Impl> impl = impl_;
  if (impl->clock->IsManual()) {
    impl->listenerId = impl->clock->AddListener([impl](int64_t now) { impl->OnClockAdvanced(now); });
  }
  impl->thread = std::thread([impl] { impl->Run(); });
}

TimerScheduler::~TimerScheduler() {
  Stop();
  if (impl_->thread.joinable()) impl_->thread.detach();  // only when destroyed from its own fire call
}

bool TimerScheduler::SetTimer(int id, uint32_t intervalMs) {
  if (intervalMs < kMinTimerIntervalMs) intervalMs = kMinTimerIntervalMs;
  std::lock_guard<std::mutex> g(impl_->mu);
  if (impl_->stop) return false;
  impl_->timers[id] = Impl::Entry{intervalMs, impl_->clock->NowMs() + intervalMs};
  // Wakes a real-clock wait so that Run works out its sleep again with this timer.
  impl_->cv.notify_all();
  return true;
}

// Does not wait for fire: a call already chosen by Run may still go on after this returns.
bool TimerScheduler::KillTimer(int id) {
  std::lock_guard<std::mutex> g(impl_->mu);
  return impl_->timers.erase(id) > 0;
}

bool TimerScheduler::OnSchedulerThread() const { return std::this_thread::get_id() == impl_->thread.get_id(); }

void TimerScheduler::Stop() {
  int listener;
  {
    std::lock_guard<std::mutex> g(impl_->mu);
    impl_->stop = true;
    impl_->timers.clear();
    listener = impl_->listenerId;
    impl_->listenerId = 0;
  }
  impl_->cv.notify_all();
  // Frees an Advance blocked in OnClockAdvanced, since Run may end without reaching its time.
  impl_->handledCv.notify_all();
  if (listener) impl_->clock->RemoveListener(listener);
  if (impl_->thread.joinable() && !OnSchedulerThread()) impl_->thread.join();
}

void TimerScheduler::Impl::OnClockAdvanced(int64_t now) {
  std::unique_lock<std::mutex> lk(mu);
  if (now > seenTime) seenTime = now;
  cv.notify_all();
  handledCv.wait(lk, [&] { return stop || handledUpTo >= now; });
}

void TimerScheduler::Impl::Run() {
  const bool manual = clock->IsManual();
  std::unique_lock<std::mutex> lk(mu);
  while (!stop) {
    const int64_t now = clock->NowMs();
    int dueId = 0;
    int64_t earliest = INT64_MAX;
    for (const auto& t : timers) {
      if (t.second.due < earliest) {
        earliest = t.second.due;
        dueId = t.first;
      }
    }
    if (earliest <= now) {
      // A repeating timer that fell behind fires once and starts a new interval, as WM_TIMER
      // messages were coalesced.
      timers[dueId].due = now + timers[dueId].interval;
      // fire may call SetTimer, KillTimer or Stop, which lock mu. The next due time is already
      // stored, so their changes stand. With interval 100, due 300 and now 1200, one call is made
      // and the next is due at 1300.
      lk.unlock();
      fire(dueId);
      lk.lock();
      continue;
    }
    if (manual) {
      // Nothing is due at now any more, so a waiting Advance can return.
      handledUpTo = now;
      handledCv.notify_all();
      cv.wait(lk, [&] { return stop || seenTime > handledUpTo; });
    } else if (earliest == INT64_MAX) {
      cv.wait(lk);
    } else {
      cv.wait_for(lk, std::chrono::milliseconds(earliest - now));
    }
  }
}

}  // namespace compat
