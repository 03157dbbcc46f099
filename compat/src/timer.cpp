#include "compat/timer.h"

#include <chrono>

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

TimerScheduler::TimerScheduler(Fire fire, std::shared_ptr<Clock> clock)
    : fire_(std::move(fire)), clock_(clock ? std::move(clock) : MonotonicClock()) {
  if (clock_->IsManual()) {
    listenerId_ = clock_->AddListener([this](int64_t now) { OnClockAdvanced(now); });
  }
  thread_ = std::thread([this] { Run(); });
}

TimerScheduler::~TimerScheduler() {
  Stop();
  if (thread_.joinable()) thread_.detach();  // only when destroyed from its own fire call
}

bool TimerScheduler::SetTimer(int id, uint32_t intervalMs) {
  if (intervalMs < kMinTimerIntervalMs) intervalMs = kMinTimerIntervalMs;
  std::lock_guard<std::mutex> g(mu_);
  if (stop_) return false;
  timers_[id] = Entry{intervalMs, clock_->NowMs() + intervalMs};
  cv_.notify_all();
  return true;
}

bool TimerScheduler::KillTimer(int id) {
  std::lock_guard<std::mutex> g(mu_);
  return timers_.erase(id) > 0;
}

bool TimerScheduler::OnSchedulerThread() const { return std::this_thread::get_id() == thread_.get_id(); }

void TimerScheduler::Stop() {
  {
    std::lock_guard<std::mutex> g(mu_);
    if (stop_ && !thread_.joinable()) return;
    stop_ = true;
    timers_.clear();
  }
  cv_.notify_all();
  handledCv_.notify_all();
  if (listenerId_) {
    clock_->RemoveListener(listenerId_);
    listenerId_ = 0;
  }
  if (thread_.joinable() && !OnSchedulerThread()) thread_.join();
}

void TimerScheduler::OnClockAdvanced(int64_t now) {
  std::unique_lock<std::mutex> lk(mu_);
  if (now > seenTime_) seenTime_ = now;
  cv_.notify_all();
  handledCv_.wait(lk, [&] { return stop_ || handledUpTo_ >= now; });
}

void TimerScheduler::Run() {
  const bool manual = clock_->IsManual();
  std::unique_lock<std::mutex> lk(mu_);
  while (!stop_) {
    const int64_t now = clock_->NowMs();
    // Earliest due timer.
    int dueId = 0;
    int64_t earliest = INT64_MAX;
    for (const auto& t : timers_) {
      if (t.second.due < earliest) {
        earliest = t.second.due;
        dueId = t.first;
      }
    }
    if (earliest <= now) {
      // A repeating timer that fell behind fires once and starts a new interval, as WM_TIMER
      // messages were coalesced.
      timers_[dueId].due = now + timers_[dueId].interval;
      lk.unlock();
      fire_(dueId);
      lk.lock();
      continue;
    }
    if (manual) {
      handledUpTo_ = now;
      handledCv_.notify_all();
      cv_.wait(lk, [&] { return stop_ || seenTime_ > handledUpTo_; });
    } else if (earliest == INT64_MAX) {
      cv_.wait(lk);
    } else {
      cv_.wait_for(lk, std::chrono::milliseconds(earliest - now));
    }
  }
}

}  // namespace compat
