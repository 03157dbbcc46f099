// The moderation of SystemUpdateID events on a clock the test sets.
#include <gtest/gtest.h>

#include "SystemUpdateEvents.h"

using dmsapp::EventModeration;
using namespace std::chrono_literals;

TEST(EventModeration, FirstChangeAtOnceThenOnePerPeriod) {
  EventModeration m;
  const EventModeration::Clock::time_point t0{100s};
  EXPECT_TRUE(m.MaySend(t0));
  m.Sent(t0);
  const struct {
    std::chrono::milliseconds after;
    bool may;
  } rows[] = {{0ms, false}, {1ms, false}, {1999ms, false}, {2000ms, true}, {5000ms, true}};
  for (const auto& r : rows) EXPECT_EQ(m.MaySend(t0 + r.after), r.may) << r.after.count();
  EXPECT_EQ(m.NextAllowed(), t0 + EventModeration::kPeriod);
  m.Sent(t0 + 3s);
  EXPECT_FALSE(m.MaySend(t0 + 4s));
  EXPECT_EQ(m.NextAllowed(), t0 + 5s);
}

// A run of changes (a scan notes one per object it adds) wakes the event thread once until it has
// taken the change; it reads the current id when it sends.
TEST(EventModeration, ARunOfChangesWakesTheThreadOnce) {
  const long before = dmsapp::LibraryChangeWakeUps();
  for (int i = 0; i < 100; ++i) dmsapp::NoteLibraryChange();
  EXPECT_LE(dmsapp::LibraryChangeWakeUps() - before, 1);
}
