// Window-style timers: one scheduler thread on a monotonic clock delivers expirations of
// repeating timers (as WM_TIMER did) until they are killed. The clock can be replaced by a
// manual one so that tests of long time-outs run at once.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

namespace compat {

class Clock {
 public:
  virtual ~Clock() = default;
  virtual int64_t NowMs() = 0;  // monotonic milliseconds
  // A manual clock moves only when told; schedulers then wait for its listeners' calls.
  virtual bool IsManual() const { return false; }
  // Listeners are told the new time and return once they have handled it.
  virtual int AddListener(std::function<void(int64_t)>) { return 0; }
  virtual void RemoveListener(int) {}
};

class ManualClock : public Clock {
 public:
  int64_t NowMs() override;
  bool IsManual() const override { return true; }
  int AddListener(std::function<void(int64_t)> fn) override;
  void RemoveListener(int id) override;
  // Moves time forward and returns once every scheduler on this clock has delivered the
  // expirations that are due.
  void Advance(int64_t ms);

 private:
  std::mutex mu_;
  int64_t now_ = 0;
  int nextId_ = 1;
  std::map<int, std::function<void(int64_t)>> listeners_;
};

std::shared_ptr<Clock> MonotonicClock();
// The clock new schedulers use; null restores the monotonic clock.
std::shared_ptr<Clock> DefaultTimerClock();
void SetDefaultTimerClock(std::shared_ptr<Clock> clock);

// Shortest interval, as on Win32.
constexpr uint32_t kMinTimerIntervalMs = 10;

class TimerScheduler {
 public:
  using Fire = std::function<void(int id)>;
  explicit TimerScheduler(Fire fire, std::shared_ptr<Clock> clock = DefaultTimerClock());
  ~TimerScheduler();
  TimerScheduler(const TimerScheduler&) = delete;
  TimerScheduler& operator=(const TimerScheduler&) = delete;

  // Arms or re-arms the id: it fires every interval until killed. false once stopped.
  bool SetTimer(int id, uint32_t intervalMs);
  // false when the id is not armed.
  bool KillTimer(int id);
  // Ends the thread; no call of fire runs after it returns (unless called from fire itself).
  void Stop();
  bool OnSchedulerThread() const;

 private:
  struct Impl;  // shared with the thread and the clock listener, so neither outlives it
  std::shared_ptr<Impl> impl_;
};

}  // namespace compat
