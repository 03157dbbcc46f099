#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "compat/sync.h"

using namespace compat;

namespace {
// Bound for a wait that must succeed: a regression fails the test instead of hanging it.
constexpr uint32_t kMustSucceedMs = 10000;
}  // namespace

// A thread of a service the program never stopped may open a named object while the process
// exits, after the static objects made during main are gone. This object is made before any
// table (at load) and so is destroyed after them: its destructor stands in for that thread.
struct OpensAtExit {
  MutexHandle leftOpen = nullptr;
  EventHandle eventLeftOpen = nullptr;
  ~OpensAtExit() {
    if (!leftOpen) return;
    MutexHandle again = CreateMutex("compat_test_exit");
    EventHandle eventAgain = CreateEvent("compat_test_exit_event", false, false);
    CloseMutex(again);
    CloseEvent(eventAgain);
    CloseMutex(leftOpen);
    CloseEvent(eventLeftOpen);
  }
} g_opensAtExit;

TEST(NamedObjects, StillOpenWhileTheProcessExits) {
  // Left open, as a running service holds its objects; the check is the sanitizer's at exit.
  g_opensAtExit.leftOpen = CreateMutex("compat_test_exit");
  g_opensAtExit.eventLeftOpen = CreateEvent("compat_test_exit_event", false, false);
  ASSERT_NE(g_opensAtExit.leftOpen, nullptr);
  ASSERT_TRUE(NamedMutexExists("compat_test_exit"));
}

TEST(NamedMutex, SharedByNameRecursiveAndOwned) {
  MutexHandle a = CreateMutex("compat_test_m1");
  MutexHandle b = CreateMutex("compat_test_m1");
  MutexHandle other = CreateMutex("compat_test_m2");
  EXPECT_EQ(LockMutex(a), kWaitObject0);
  EXPECT_EQ(LockMutex(b), kWaitObject0);  // same mutex, same thread: recursion
  std::thread t([&] {
    EXPECT_EQ(LockMutex(b, 20), kWaitTimeout);
    EXPECT_EQ(LockMutex(other, 20), kWaitObject0);  // a different name is a different mutex
    EXPECT_TRUE(UnlockMutex(other));
    EXPECT_FALSE(UnlockMutex(a));
  });
  t.join();
  EXPECT_TRUE(UnlockMutex(a));
  EXPECT_TRUE(UnlockMutex(b));
  EXPECT_FALSE(UnlockMutex(a));
  std::thread t2([&] {
    EXPECT_EQ(LockMutex(b, kInfinite), kWaitObject0);
    EXPECT_TRUE(UnlockMutex(b));
  });
  t2.join();
  EXPECT_TRUE(NamedMutexExists("compat_test_m1"));
  CloseMutex(a);
  CloseMutex(b);
  CloseMutex(other);
  EXPECT_FALSE(NamedMutexExists("compat_test_m1"));  // the name goes with the last handle
  EXPECT_EQ(LockMutex(nullptr), kWaitFailed);
}

TEST(Events, ManualAndAutoResetWithTimeouts) {
  EventHandle manual = CreateEvent("", true, false);
  EventHandle autoEv = CreateEvent("", false, true);
  EXPECT_EQ(WaitForEvent(manual, 10), kWaitTimeout);
  EXPECT_EQ(WaitForEvent(autoEv, 0), kWaitObject0);
  EXPECT_EQ(WaitForEvent(autoEv, 10), kWaitTimeout);  // reset itself
  SetEvent(manual);
  EXPECT_EQ(WaitForEvent(manual, 0), kWaitObject0);
  EXPECT_EQ(WaitForEvent(manual, 0), kWaitObject0);  // stays signalled
  ResetEvent(manual);
  EXPECT_EQ(WaitForEvent(manual, 0), kWaitTimeout);
  // Set from another thread, whether before or during the wait, the event ends the wait.
  std::thread t([&] { SetEvent(autoEv); });
  EXPECT_EQ(WaitForEvent(autoEv, kMustSucceedMs), kWaitObject0);
  t.join();
  CloseEvent(manual);
  CloseEvent(autoEv);
}

TEST(Events, NamedEventsAreShared) {
  EventHandle a = CreateEvent("compat_test_ev", false, false);
  EventHandle b = CreateEvent("compat_test_ev", true, true);  // opens the existing one: auto, unset
  EXPECT_EQ(WaitForEvent(b, 0), kWaitTimeout);
  SetEvent(a);
  EXPECT_EQ(WaitForEvent(b, 0), kWaitObject0);
  EXPECT_EQ(WaitForEvent(a, 0), kWaitTimeout);
  CloseEvent(a);
  CloseEvent(b);
}

TEST(Events, WaitForSeveral) {
  EventHandle e0 = CreateEvent("", false, false);
  EventHandle e1 = CreateEvent("", true, false);
  EventHandle e2 = CreateEvent("", false, false);
  EXPECT_EQ(WaitForEvents({e0, e1, e2}, false, 10), kWaitTimeout);
  SetEvent(e2);
  SetEvent(e1);
  EXPECT_EQ(WaitForEvents({e0, e1, e2}, false, 0), kWaitObject0 + 1);  // lowest index first
  ResetEvent(e1);
  EXPECT_EQ(WaitForEvents({e0, e1, e2}, false, 0), kWaitObject0 + 2);
  // wait-all: returns only once every one is set, and consumes the auto-reset ones
  std::thread t([&] {
    SetEvent(e0);
    SetEvent(e1);
  });
  SetEvent(e2);
  EXPECT_EQ(WaitForEvents({e0, e1, e2}, true, kMustSucceedMs), kWaitObject0);
  t.join();
  EXPECT_EQ(WaitForEvent(e0, 0), kWaitTimeout);
  EXPECT_EQ(WaitForEvent(e1, 0), kWaitObject0);
  EXPECT_EQ(WaitForEvents({}, false, 0), kWaitFailed);
  CloseEvent(e0);
  CloseEvent(e1);
  CloseEvent(e2);
}

TEST(Events, ManyWaitersOneAutoEventReleasesOneEach) {
  EventHandle ev = CreateEvent("", false, false);
  std::mutex m;
  std::condition_variable changed;
  int woke = 0;
  std::vector<std::thread> ts;
  for (int i = 0; i < 4; ++i) {
    ts.emplace_back([&] {
      if (WaitForEvent(ev, kMustSucceedMs) != kWaitObject0) return;
      std::lock_guard<std::mutex> l(m);
      ++woke;
      changed.notify_all();
    });
  }
  for (int i = 0; i < 4; ++i) {
    SetEvent(ev);
    std::unique_lock<std::mutex> l(m);
    ASSERT_TRUE(changed.wait_for(l, std::chrono::milliseconds(kMustSucceedMs), [&] { return woke >= i + 1; }));
    EXPECT_EQ(woke, i + 1);  // one waiter per signal
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(woke, 4);
  CloseEvent(ev);
}

TEST(CrossProcessMutex, ExcludesAnotherProcess) {
  char tmpl[] = "/tmp/vxlxproc-XXXXXX";
  std::string dir = mkdtemp(tmpl);
  setenv("VXL_PRIVATE_DIR", dir.c_str(), 1);
  CrossProcessMutexHandle m = CreateCrossProcessMutex("BrannockTest");
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(LockCrossProcessMutex(m), kWaitObject0);
  EXPECT_EQ(LockCrossProcessMutex(m), kWaitObject0);  // recursive in this process
  // Another process, trying the same kind of file lock without waiting, sees it held (exit 1)
  // or takes it (exit 0). A child of this program, not flock(1): a unit test runs no outside one.
  const std::string lockFile = dir + "/mutex-BrannockTest.lock";
  auto childResult = [&] {
    pid_t child = fork();
    if (child == 0) {
      int fd = open(lockFile.c_str(), O_RDONLY | O_CREAT | O_NOCTTY, 0644);
      if (fd < 0) _exit(2);
      _exit(flock(fd, LOCK_EX | LOCK_NB) == 0 ? 0 : (errno == EWOULDBLOCK ? 1 : 2));
    }
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  };
  EXPECT_EQ(childResult(), 1);
  EXPECT_TRUE(UnlockCrossProcessMutex(m));
  EXPECT_EQ(childResult(), 1);  // still held once
  EXPECT_TRUE(UnlockCrossProcessMutex(m));
  EXPECT_FALSE(UnlockCrossProcessMutex(m));
  EXPECT_EQ(childResult(), 0);
  CloseCrossProcessMutex(m);
  unsetenv("VXL_PRIVATE_DIR");
  std::system(("rm -rf '" + dir + "'").c_str());
}

TEST(CrossProcessEvent, SignalledByAnotherProcess) {
  char tmpl[] = "/tmp/vxlxev-XXXXXX";
  std::string dir = mkdtemp(tmpl);
  setenv("VXL_PRIVATE_DIR", dir.c_str(), 1);
  CrossProcessEventHandle ev = CreateCrossProcessEvent("BrannockConsoleApp", false);
  ASSERT_NE(ev, nullptr);
  EXPECT_EQ(WaitForCrossProcessEvent(ev, 10), kWaitTimeout);
  pid_t pid = fork();
  if (pid == 0) {
    CrossProcessEventHandle other = CreateCrossProcessEvent("BrannockConsoleApp", false);
    _exit(SetCrossProcessEvent(other) ? 0 : 1);
  }
  EXPECT_EQ(WaitForCrossProcessEvent(ev, kMustSucceedMs), kWaitObject0);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_EQ(WaitForCrossProcessEvent(ev, 0), kWaitObject0);  // manual reset: stays set
  EXPECT_TRUE(ResetCrossProcessEvent(ev));
  EXPECT_EQ(WaitForCrossProcessEvent(ev, 0), kWaitTimeout);
  CloseCrossProcessEvent(ev);
  unsetenv("VXL_PRIVATE_DIR");
  std::system(("rm -rf '" + dir + "'").c_str());
}
