/*
 * Tests timers from expiry to callback without waiting for real time. A manual clock is advanced
 * by the test, an expired id goes into a ring, and a dispatch thread takes it out and runs the
 * callback under the global lock. Because that happens on another thread, the tests wait on events
 * and drain the ring before they check that something did not happen. The ring is also tested
 * alone, and the last test records the order in which the platform layers come up and go down.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

#include "compat/sync.h"
#include "compat/timer.h"
#include "test_util.h"
#include "vxl/VXLPlatform.h"
#include "vxl/VXLString.h"
#include "vxl/VXLTimer.h"

namespace {

// A generous bound for "this will happen": a hang fails the test instead of blocking the run.
constexpr uint32_t kEventually = 10000;

// Collects what a callback saw. The timer holds only its address, so a probe must outlive any
// callback that may still use it. zeroArg starts at -1 so that a received 0 can be told from no
// call at all.
struct Probe {
  std::atomic<int> calls{0};
  std::atomic<int> zeroArg{-1};
  std::string nameInside;
  std::atomic<bool> globalHeld{false};
  compat::EventHandle done = compat::CreateEvent("", false, false);
  ~Probe() { compat::CloseEvent(done); }
};

// The event is set last: the waiting test reads the fields as soon as it wakes, and nameInside is
// a plain string with no protection of its own.
void Record(int id, void* user, int zero) {
  auto* p = static_cast<Probe*>(user);
  std::unique_ptr<VXLString> name(VXLGetTimerName(id));
  p->nameInside = vxltest::Ascii(name.get());
  p->zeroArg = zero;
  // Another thread cannot take the global lock while a callback runs.
  std::thread other([p] {
    compat::MutexHandle g = compat::CreateMutex("VXLGlobalLock");
    // The timeout is 0 because the callback thread joins this one while the lock is held. A longer
    // wait would only delay the answer, and an endless one would hang both threads.
    p->globalHeld = compat::LockMutex(g, 0) == compat::kWaitTimeout;
    compat::CloseMutex(g);
  });
  other.join();
  ++p->calls;
  compat::SetEvent(p->done);
}

// Here zeroArg holds the result of the cancel call, not the third argument.
void CancelSelf(int id, void* user, int) {
  auto* p = static_cast<Probe*>(user);
  p->zeroArg = VXLCancelTimer(id);
  ++p->calls;
  compat::SetEvent(p->done);
}

class Timers : public ::testing::Test {
 protected:
  // The order matters: the old instance goes first, then folder and clock are in place before
  // GetInstance makes a new one. An instance left from an earlier test would otherwise stay in
  // use.
  void SetUp() override {
    dir_ = vxltest::MakeTempDir();
    setenv("VXL_PRIVATE_DIR", dir_.c_str(), 1);
    clock_ = std::make_shared<compat::ManualClock>();
    VXLTimer::DestroyInstance();
    compat::SetDefaultTimerClock(clock_);
    VXLTimer::GetInstance();
  }
  // The instance is destroyed before its clock is replaced and its folder deleted, so no timer is
  // left running on either.
  void TearDown() override {
    VXLTimer::DestroyInstance();
    compat::SetDefaultTimerClock(nullptr);
    std::system(("rm -rf '" + dir_ + "'").c_str());
  }
  int Make(const char* name) {
    VXLString n(vxltest::U16(name).c_str());
    return VXLCreateTimer(&n);
  }
  // Runs one more timer to the end: every expiry queued before it has been dispatched then.
  void Drain() {
    Probe s;
    int id = Make("sentinel");
    ASSERT_EQ(VXLStartTimer(id, 10, Record, &s), 1);
    // This moves the shared clock by 10 for the other timers of the test too. A failed ASSERT
    // leaves only this helper, not the test that called it.
    clock_->Advance(10);
    ASSERT_EQ(compat::WaitForEvent(s.done, kEventually), compat::kWaitObject0);
  }
  std::shared_ptr<compat::ManualClock> clock_;
  std::string dir_;
};

}  // namespace

TEST_F(Timers, IdsStartAtOneAndRestartAfterDestroy) {
  EXPECT_EQ(Make("A"), 1);
  EXPECT_EQ(Make("B"), 2);
  VXLTimer::DestroyInstance();
  VXLTimer::GetInstance();
  // Numbering starts again with the new instance, so an id kept from the old one may now name
  // another timer: 1 was "A" and is now "C".
  EXPECT_EQ(Make("C"), 1);
  EXPECT_EQ(VXLGetTimerName(-1), nullptr);
  std::unique_ptr<VXLString> n(VXLGetTimerName(1));
  EXPECT_EQ(vxltest::Ascii(n.get()), "C");
}

TEST_F(Timers, FiresOnceUnderTheGlobalLock) {
  Probe p;
  int id = Make("RandomTimer_1");
  // A start without a callback is refused and leaves the timer usable, as the next line shows.
  EXPECT_EQ(VXLStartTimer(id, 50, nullptr, &p), 0);
  ASSERT_EQ(VXLStartTimer(id, 50, Record, &p), 1);
  clock_->Advance(49);
  clock_->Advance(1);
  ASSERT_EQ(compat::WaitForEvent(p.done, kEventually), compat::kWaitObject0);
  // Another 250 units would reveal a timer that repeats. The drain then makes sure that any such
  // expiry has been dispatched before the count is read.
  for (int i = 0; i < 5; ++i) clock_->Advance(50);
  Drain();
  EXPECT_EQ(p.calls.load(), 1);
  EXPECT_EQ(p.nameInside, "RandomTimer_1");
  EXPECT_EQ(p.zeroArg.load(), 0);
  EXPECT_TRUE(p.globalHeld.load());
  EXPECT_EQ(VXLGetTimerName(id), nullptr);  // gone after its callback
}

TEST_F(Timers, CancelBeforeExpiryAndInsideOwnCallback) {
  Probe p;
  int id = Make("x");
  VXLStartTimer(id, 100, Record, &p);
  EXPECT_EQ(VXLCancelTimer(id), 1);
  // The first cancel removed the record, so the second finds nothing and gives 0.
  EXPECT_EQ(VXLCancelTimer(id), 0);
  clock_->Advance(200);
  Drain();
  EXPECT_EQ(p.calls.load(), 0);

  Probe self;
  int id2 = Make("self");
  VXLStartTimer(id2, 10, CancelSelf, &self);
  clock_->Advance(10);
  ASSERT_EQ(compat::WaitForEvent(self.done, kEventually), compat::kWaitObject0);
  Drain();
  EXPECT_EQ(self.zeroArg.load(), 1);  // the record still existed inside the callback
  EXPECT_EQ(self.calls.load(), 1);
}

TEST_F(Timers, RepeatsQueuedWhileBusyRunOnce) {
  Probe seven, nine;
  // Nine timers are made so that the ids 7 and 9 exist. Their periods are far longer than the
  // clock moves, so only the expiries pushed by hand below can run them.
  for (int i = 1; i <= 9; ++i) Make("t");
  VXLStartTimer(7, 1000000, Record, &seven);
  VXLStartTimer(9, 1000000, Record, &nine);
  VXLGlobalLock::GetInstance()->Lock();  // the dispatch thread is kept busy
  VXLTimer* t = VXLTimer::GetInstance();
  // 7, 9, 7 takes three places in the ring, since only a repeat of the newest entry is merged.
  // Still each callback runs once, because a record is gone after its callback and the second 7
  // finds none.
  t->OnWindowTimer(7);
  t->OnWindowTimer(9);
  t->OnWindowTimer(7);
  VXLGlobalLock::GetInstance()->Unlock();
  Drain();
  EXPECT_EQ(seven.calls.load(), 1);
  EXPECT_EQ(nine.calls.load(), 1);
}

TEST_F(Timers, FullRingLeavesMarkerInPrivateFolderAndDropsTheTimer) {
  Probe lost;
  int id = Make("lost");
  VXLStartTimer(id, 500, Record, &lost);
  VXLTimer* t = VXLTimer::GetInstance();
  VXLGlobalLock::GetInstance()->Lock();
  // Ids without records: their dispatch does nothing. The first one is taken by the dispatch
  // thread, which then waits for the global lock, so the ring fills exactly.
  t->OnWindowTimer(99999);
  // Waits until the dispatch thread has taken the first id, for about ten seconds at least before
  // giving up. Without it that id could still hold a slot and the count below would be off by one.
  for (int i = 0; i < 10000 && t->PendingExpiries() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // Two ids alternate because the same id twice in a row would be merged and the ring would never
  // fill.
  for (int i = 0; i < VXLTimer::kRingSlots; ++i) t->OnWindowTimer(100000 + (i % 2));
  EXPECT_EQ(t->PendingExpiries(), VXLTimer::kRingSlots);
  t->OnWindowTimer(id);  // does not fit: refused and its timer killed
  VXLGlobalLock::GetInstance()->Unlock();
  struct stat st;
  EXPECT_EQ(stat((dir_ + "/" VXL_TIMER_FULL_MARKER).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(stat(VXL_TIMER_FULL_MARKER, &st), -1);  // never in the current folder
  // The ring must be empty again before Drain, or the sentinel's own expiry could be refused as
  // well.
  for (int i = 0; i < 10000 && t->PendingExpiries() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // The clock goes well past the 500 of the lost timer, so it would fire now if it had not been
  // killed.
  clock_->Advance(1000);
  Drain();
  EXPECT_EQ(lost.calls.load(), 0);
  std::unique_ptr<VXLString> still(VXLGetTimerName(id));
  EXPECT_NE(still, nullptr);  // the record stays until cancelled
  EXPECT_EQ(VXLCancelTimer(id), 1);
}

namespace {
std::atomic<bool> g_slowDone{false};
// Signals first and sleeps afterwards, so the test calls DestroyInstance in the middle of the
// callback. The flag is set at the very end and is true after the destroy only if that call
// waited.
void Slow(int, void* user, int) {
  compat::SetEvent(static_cast<compat::EventHandle>(user));
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  g_slowDone = true;
}
// The event is set only once DestroyInstance has returned. If the dispatch thread waited for
// itself, the test would run into its timeout.
void DestroyFromInside(int, void* user, int) {
  VXLTimer::DestroyInstance();
  compat::SetEvent(static_cast<compat::EventHandle>(user));
}
}  // namespace

TEST_F(Timers, ShutdownWaitsForRunningCallback) {
  compat::EventHandle entered = compat::CreateEvent("", true, false);
  g_slowDone = false;
  int id = Make("slow");
  VXLStartTimer(id, 10, Slow, entered);
  clock_->Advance(10);
  ASSERT_EQ(compat::WaitForEvent(entered, kEventually), compat::kWaitObject0);
  VXLTimer::DestroyInstance();
  EXPECT_TRUE(g_slowDone.load());  // the ring and locks outlived the callback
  compat::CloseEvent(entered);
}

TEST_F(Timers, DestroyFromOwnCallbackDoesNotDeadlock) {
  compat::EventHandle done = compat::CreateEvent("", true, false);
  int id = Make("suicide");
  VXLStartTimer(id, 10, DestroyFromInside, done);
  clock_->Advance(10);
  ASSERT_EQ(compat::WaitForEvent(done, kEventually), compat::kWaitObject0);
  EXPECT_FALSE(VXLTimer::Exists());
  compat::CloseEvent(done);
}

TEST(TimerIdRing, DedupAndFull) {
  TimerIdRing r(VXLTimer::kRingSlots, false);
  EXPECT_EQ(r.Push(7), 1);
  EXPECT_EQ(r.Push(7), -1);  // 7,7: once
  EXPECT_EQ(r.Pop(), 7);
  // -1 means empty, which is what the draining loop below relies on.
  EXPECT_EQ(r.Pop(), -1);
  EXPECT_EQ(r.Push(7), 1);
  EXPECT_EQ(r.Push(9), 1);
  EXPECT_EQ(r.Push(7), 1);  // 7,9,7: three entries
  EXPECT_EQ(r.Pending(), 3);
  while (r.Pop() != -1) {
  }
  for (int i = 0; i < VXLTimer::kRingSlots; ++i) EXPECT_EQ(r.Push(i), 1);
  // Both positions are equal when the ring is full, as they are when it is empty, so the positions
  // alone can't tell the two apart.
  EXPECT_EQ(r.ReadPos(), r.WritePos());
  EXPECT_EQ(r.Push(5000), -1);  // full at 1000
  EXPECT_EQ(r.Pop(), 0);
  EXPECT_EQ(r.Push(5000), 1);  // wraps into the freed slot
}

TEST(TimerIdRing, GrowingRingKeepsEveryExpiry) {
  TimerIdRing r(16, true);
  EXPECT_EQ(r.Slots(), 16);
  r.Push(100);
  r.Pop();  // move the indexes so that growth has to unwrap
  for (int i = 0; i < 16; ++i) EXPECT_EQ(r.Push(i), 1);
  // The newest entry is 15, so this is not the merging of neighbours: a full ring looks for the id
  // among all pending ones before it grows.
  EXPECT_EQ(r.Push(3), -1);  // full, but 3 is pending: nothing is lost
  EXPECT_EQ(r.Push(16), 1);  // the 17th distinct id grows the ring
  EXPECT_EQ(r.Slots(), 32);
  // The ids must come out in the order they went in, across the move to 32 slots.
  for (int i = 0; i <= 16; ++i) EXPECT_EQ(r.Pop(), i);
  EXPECT_EQ(r.Pop(), -1);
}

namespace {
std::vector<std::string> g_order;
// Adds "+timer" when a timer instance exists at the moment of the hook, so one list proves both
// the order of the layers and the lifetime of the timer around them.
void Note(const char* what) { g_order.push_back(std::string(what) + (VXLTimer::Exists() ? "+timer" : "")); }
}  // namespace

TEST(Platform, InitializeAndTerminateOrder) {
  // A leftover instance would add "+timer" even if the platform had not created one.
  VXLTimer::DestroyInstance();
  VXLPlatformLayerHooks h{};
  h.createSocketLayer = [] { Note("socket"); };
  h.createNetworkInterface = [] { Note("netif"); };
  h.createClientMapper = [] { Note("mapper"); };
  h.destroySocketLayer = [] { Note("~socket"); };
  h.destroyNetworkInterface = [] { Note("~netif"); };
  h.destroyClientMapper = [] { Note("~mapper"); };
  h.getInterfaceForClient = [](VXLString* a) -> VXLString* {
    // Static because the hook returns its address, which must stay valid after the call.
    static VXLString local(u"192.168.1.2");
    return a->Compare(u"192.168.1.9") == 0 ? &local : nullptr;
  };
  VXLPlatformSetLayerHooks(&h);
  g_order.clear();
  EXPECT_EQ(VXLPlatformInitialize(0, 3), 0);
  EXPECT_TRUE(VXLTime::Exists() && VXLFile::Exists() && VXLMutex::Exists() && VXLMem::Exists());
  VXLChar* ip = VXLUtilGetInterfaceIPAddress(u"192.168.1.9");
  EXPECT_EQ(vxltest::Ascii(ip), "192.168.1.2");
  // The caller owns the returned text and has to free it before the terminate call, after which
  // VXLMem no longer exists.
  VXLMemFree(ip);
  EXPECT_EQ(VXLUtilGetInterfaceIPAddress(u"10.0.0.1"), nullptr);
  EXPECT_EQ(VXLUtilGetInterfaceIPAddress(nullptr), nullptr);
  EXPECT_EQ(VXLPlatformTerminate(), 0);
  EXPECT_FALSE(VXLTimer::Exists());
  EXPECT_FALSE(VXLMem::Exists());
  VXLPlatformSetLayerHooks(nullptr);
  // The layers are destroyed in the order they were created, not in reverse, and the timer is
  // there for all six hooks.
  std::vector<std::string> expect = {"socket+timer",  "netif+timer",  "mapper+timer",
                                     "~socket+timer", "~netif+timer", "~mapper+timer"};
  EXPECT_EQ(g_order, expect);
}
