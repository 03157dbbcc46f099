/*
 * Drives the scheduler with a manual clock for exact counts, and once with the real clock. Advance
 * returns only after due timers have fired, so counts can be compared right after it without
 * sleeping.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>

#include "compat/sync.h"
#include "compat/timer.h"

using namespace compat;

namespace {
struct Fired {
  std::mutex mu;
  std::map<int, int> count;
  // Runs on the scheduler thread while the test thread reads through Of, hence the mutex.
  void operator()(int id) {
    std::lock_guard<std::mutex> g(mu);
    ++count[id];
  }
  int Of(int id) {
    std::lock_guard<std::mutex> g(mu);
    return count[id];
  }
};
}  // namespace

TEST(TimerScheduler, ManualClockRepeatsUntilKilled) {
  auto clock = std::make_shared<ManualClock>();
  Fired fired;
  TimerScheduler s([&](int id) { fired(id); }, clock);
  EXPECT_TRUE(s.SetTimer(1, 100));
  EXPECT_TRUE(s.SetTimer(2, 250));
  clock->Advance(99);
  EXPECT_EQ(fired.Of(1), 0);
  clock->Advance(1);
  EXPECT_EQ(fired.Of(1), 1);
  clock->Advance(100);
  EXPECT_EQ(fired.Of(1), 2);  // repeats, as window timers do
  clock->Advance(1000);       // fallen behind: one expiry, not ten
  EXPECT_EQ(fired.Of(1), 3);
  EXPECT_EQ(fired.Of(2), 1);
  EXPECT_TRUE(s.KillTimer(1));
  EXPECT_FALSE(s.KillTimer(1));
  // Timer 2 fired late at 1200 and became due at 1450, so the step to 2200 brings its second
  // expiry.
  clock->Advance(1000);
  EXPECT_EQ(fired.Of(1), 3);
  s.SetTimer(2, 5);  // re-arm restarts the interval; below the minimum counts as the minimum
  clock->Advance(kMinTimerIntervalMs - 1);
  EXPECT_EQ(fired.Of(2), 2);
  clock->Advance(1);
  EXPECT_EQ(fired.Of(2), 3);
  s.Stop();
  EXPECT_FALSE(s.SetTimer(3, 10));
}

TEST(TimerScheduler, RealClockFires) {
  EventHandle ev = CreateEvent("", false, false);
  TimerScheduler s(
      [&](int id) {
        if (id == 9) SetEvent(ev);
      },
      MonotonicClock());
  s.SetTimer(9, 10);
  EXPECT_EQ(WaitForEvent(ev, 10000), kWaitObject0);
  // Timer and thread end before the event is closed, since fire uses it.
  s.KillTimer(9);
  s.Stop();
  CloseEvent(ev);
}

TEST(TimerScheduler, KillFromInsideFire) {
  auto clock = std::make_shared<ManualClock>();
  std::atomic<int> n{0};
  TimerScheduler* sp = nullptr;
  TimerScheduler s(
      [&](int id) {
        ++n;
        sp->KillTimer(id);
      },
      clock);
  // Set before a timer is armed, because fire reads it.
  sp = &s;
  s.SetTimer(4, 10);
  clock->Advance(10);
  clock->Advance(10);
  EXPECT_EQ(n.load(), 1);
}
