/*
 * Checks that a periodical timer ticks repeatedly while it lives, and makes no call when destroyed
 * before its first period ends.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "periodical_timer.h"
#include "vxl/testing/wait.h"

namespace {

TEST(PeriodicalTimer, DeletedBeforeItsFirstPeriodNeverCalls) {
  int calls = 0;
  auto timer = CPeriodicalTimer::Create([&calls] { ++calls; }, std::chrono::hours(1));
  timer.reset();
  EXPECT_EQ(calls, 0);
}

TEST(PeriodicalTimer, TicksUntilDeleted) {
  std::mutex lock;
  std::condition_variable changed;
  int calls = 0;
  auto timer = CPeriodicalTimer::Create(
      [&] {
        std::lock_guard<std::mutex> guard(lock);
        ++calls;
        changed.notify_all();
      },
      std::chrono::milliseconds(1));
  {
    std::unique_lock<std::mutex> guard(lock);
    EXPECT_TRUE(changed.wait_for(guard, vxl::testing::kWaitBound, [&] { return calls >= 3; }))
        << "the timer ran " << calls << " times";
  }
  // The lock is already free here: a tick in progress needs it to finish, so a deletion that
  // waited for that tick would hang if it were held.
  timer.reset();
  std::lock_guard<std::mutex> guard(lock);
  const int seen = calls;
  EXPECT_GE(seen, 3);
}

}  // namespace
