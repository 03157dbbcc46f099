/*
 * Tests for the DMSApp service layer: memory, mutex and file wrappers, URL and file name
 * conversions, and the timer service. The timer tests run on a manual clock, so an expiry happens
 * only when a test advances the clock or calls OnWindowTimer itself. Expiries go into a ring that
 * one dispatch thread empties by running callbacks. Tests block that thread inside a callback to
 * look at the ring in a known state, then release it and wait for the counts.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "compat/sync.h"
#include "compat/timer.h"
#include "test_util.h"
#include "vxl/DMSApp.h"
#include "vxl/VXLPlatform.h"
#include "vxl/VXLString.h"
#include "vxl/VXLTimer.h"

using vxltest::Ascii;

// The same 2000000 bytes that VXLMemAllocMA refuses must be granted here. A size of zero still
// gives null, a copy from null returns null, and the mutex calls report failure on a null handle
// by returning 0.
TEST(DMSAppServices, MemoryHasNoCap) {
  void* big = DMSAppMemAlloc(2000000);
  EXPECT_NE(big, nullptr);
  EXPECT_EQ(VXLMemAllocMA(2000000), nullptr);
  DMSAppMemSet(big, 7, 16);
  char out[16];
  EXPECT_EQ(DMSAppMemCopy(out, big, 16), out);
  EXPECT_EQ(out[15], 7);
  EXPECT_EQ(DMSAppMemCopy(out, nullptr, 16), nullptr);
  DMSAppMemFree(big);
  DMSAppMemFree(nullptr);
  EXPECT_EQ(DMSAppMemAlloc(0), nullptr);
  EXPECT_EQ(DMSAppHexDigitValue(u'b'), 11);
  EXPECT_EQ(DMSAppHexDigitValue(u'x'), 0);
  EXPECT_EQ(DMSAppDebugPrint("Not Enough Momory !!!\n"), 0);
  VXLString name(u"DMSAppTestMutex");
  VXLMutexHandle m = DMSAppCreateMutex(&name);
  EXPECT_EQ(DMSAppLockMutex(m), 1);
  EXPECT_NE(DMSAppUnlockMutex(m), 0);
  EXPECT_NE(DMSAppCloseMutex(m), 0);
  EXPECT_EQ(DMSAppCloseMutex(nullptr), 0);
  EXPECT_EQ(DMSAppLockMutex(nullptr), 0);
}

// Failure to open is reported as null. Unlike VXLReadFile, this Read hands over the UTF-8 byte
// order mark as data, so the five bytes are three of mark plus "hi".
TEST(DMSAppServices, FilesGiveNullAndKeepTheMark) {
  std::string dir = vxltest::MakeTempDir();
  std::u16string missing = vxltest::U16(dir + "/missing");
  DMSAppFileIOClass* io = DMSAppFileIOClass::GetInstance();
  EXPECT_EQ(io->Open(missing.c_str(), 0), nullptr);
  EXPECT_EQ(io->Open(missing.c_str(), 2), nullptr);
  std::ofstream(dir + "/bom", std::ios::binary) << "\xEF\xBB\xBFhi";
  std::u16string path = vxltest::U16(dir + "/bom");
  VXLFileHandle h = io->Open(path.c_str(), 0);
  ASSERT_NE(h, nullptr);
  char buf[9];
  // Filling the buffer with x proves that Read itself writes the zero after the data. The buffer
  // has nine bytes for a read of eight to leave room for that terminator.
  memset(buf, 'x', sizeof buf);
  int got = 0;
  EXPECT_EQ(io->Read(h, buf, 8, &got), 1);
  EXPECT_EQ(got, 5);
  EXPECT_EQ(std::string(buf, 6), std::string("\xEF\xBB\xBFhi\0", 6));
  EXPECT_EQ(io->GetFileSize(h), 5);
  EXPECT_EQ(io->Close(h), 1);
  EXPECT_EQ(io->Read(nullptr, buf, 8, &got), 0);
  EXPECT_EQ(io->Delete(path.c_str()), 1);
  std::system(("rm -rf '" + dir + "'").c_str());
}

TEST(DMSAppConversions, UrlDecoders) {
  VXLString s(u"a%20b");
  int cap = s.GetCapacity();
  VXLUrlDecodeInPlaceCds(&s);
  EXPECT_EQ(Ascii(&s), "a b");
  EXPECT_EQ(s.GetLength(), 3);
  EXPECT_EQ(s.GetCapacity(), cap);  // not reallocated
  struct Case {
    std::u16string in, out;
  } cases[] = {
      {u"caf%C3%A9+x", u"caf\u00e9+x"},
      {u"100%", u"100%"},
      {u"%00x", u"%00x"},
      {u"%zz%4", u"%zz%4"},
      {u"%E3%81%82/%41", u"\u3042/A"},
      {u"%F0%9F%98%80", u"\U0001F600"},
      {u"%C3", u"\uFFFD"},  // an escaped byte that is not UTF-8 on its own
  };
  for (const Case& c : cases) {
    VXLString in(c.in.c_str());
    std::unique_ptr<VXLString> out(VXLUrlDecodeUtf8(&in));
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(std::u16string(out->GetBuffer()), c.out);
  }
  EXPECT_EQ(VXLUrlDecodeUtf8(nullptr), nullptr);
  // VXLParseHexA is strict: it needs exactly the asked number of hex digits, and one bad or
  // missing digit makes the whole result 0 instead of a partial value.
  EXPECT_EQ(VXLParseHexA("1f", 2), 0x1Fu);
  EXPECT_EQ(VXLParseHexA("1g", 2), 0u);
  EXPECT_EQ(VXLParseHexA("1", 2), 0u);
}

// Each forbidden character becomes one underscore, so the length is kept: the five characters
// "*<>| turn into five underscores. Names made up of just one or two dots are replaced as well,
// while ..a passes.
TEST(DMSAppConversions, SafeFileNames) {
  struct Case {
    std::u16string in;
    const char* out;
  } cases[] = {
      {u"a:b?.jpg", "a_b_.jpg"},
      {u"x\\y/z\"*<>|.txt", "x_y_z_____.txt"},
      {u"bad\uFFFD.png", "bad_.png"},
      {u"..", "__"},
      {u".", "_"},
      {u"..a", "..a"},
      {u"", nullptr},
  };
  for (const Case& c : cases) {
    std::unique_ptr<VXLString> out(VXLMakeSafeFileName(c.in.c_str()));
    if (!c.out) {
      EXPECT_EQ(out, nullptr);
    } else {
      EXPECT_EQ(Ascii(out.get()), c.out);
    }
  }
  // The longest accepted name has 1021 characters; one more is refused with null, not cut.
  std::u16string ok(1021, u'a'), tooLong(1022, u'a');
  std::unique_ptr<VXLString> accepted(VXLMakeSafeFileName(ok.c_str()));
  EXPECT_NE(accepted, nullptr);
  EXPECT_EQ(VXLMakeSafeFileName(tooLong.c_str()), nullptr);
  EXPECT_EQ(VXLMakeSafeFileName(static_cast<const VXLChar*>(nullptr)), nullptr);
}

namespace {

// Upper bound for waits on events. A passing test goes on as soon as the event is set, so a large
// value costs nothing.
constexpr uint32_t kEventually = 10000;

// Lets a test hold the dispatch thread inside a callback. Both events are manual-reset and stay
// set once signalled. A Gate must outlive the callback using it, since its destructor closes the
// events.
struct Gate {
  compat::EventHandle entered = compat::CreateEvent("", true, false);
  compat::EventHandle release = compat::CreateEvent("", true, false);
  std::atomic<int> calls{0};
  ~Gate() {
    compat::CloseEvent(entered);
    compat::CloseEvent(release);
  }
};

// Reports its arrival, then blocks until released. The count rises only at the end, so calls == 1
// means that the callback has run to completion.
void Hold(int, void* user, int) {
  auto* g = static_cast<Gate*>(user);
  compat::SetEvent(g->entered);
  compat::WaitForEvent(g->release, kEventually);
  ++g->calls;
}

struct Counter {
  std::atomic<int> calls{0};
  compat::EventHandle done = compat::CreateEvent("", false, false);
  ~Counter() { compat::CloseEvent(done); }
};

// The event is set before the count rises, so a test woken by done may still read the old count.
// That is why tests poll calls instead of trusting the event.
void Count(int, void* user, int) {
  auto* c = static_cast<Counter*>(user);
  compat::SetEvent(c->done);
  ++c->calls;  // last touch: the test may end once the count is complete
}

class CdsTimer : public ::testing::Test {
 protected:
  void SetUp() override {
    clock_ = std::make_shared<compat::ManualClock>();
    // The old instance goes first, so that the one made below is created with the manual clock as
    // the default. TearDown keeps the same order.
    DMSAppTimer::DestroyInstance();
    compat::SetDefaultTimerClock(clock_);
    timer_ = DMSAppTimer::GetInstance();
  }
  void TearDown() override {
    DMSAppTimer::DestroyInstance();
    compat::SetDefaultTimerClock(nullptr);
  }
  int Make(const char* name) {
    VXLString n(vxltest::U16(name).c_str());
    return timer_->CreateTimer(&n);
  }
  std::shared_ptr<compat::ManualClock> clock_;
  DMSAppTimer* timer_ = nullptr;
};

}  // namespace

TEST_F(CdsTimer, RunsWhileAnotherThreadHoldsTheGlobalLock) {
  Counter c;
  int id = Make("cds");
  EXPECT_EQ(id, 1);
  ASSERT_EQ(timer_->StartTimer(id, 30, Count, &c), 1);
  // The test thread holds the global lock while the dispatch thread has to run the callback. If
  // dispatching needed that lock, the wait below would time out.
  VXLGlobalLock::GetInstance()->Lock();
  clock_->Advance(30);
  EXPECT_EQ(compat::WaitForEvent(c.done, kEventually), compat::kWaitObject0);
  VXLGlobalLock::GetInstance()->Unlock();
  for (int i = 0; i < 10000 && c.calls.load() < 1; ++i) compat::WaitForEvent(c.done, 1);
  EXPECT_EQ(c.calls.load(), 1);
}

TEST_F(CdsTimer, SeventeenthPendingExpiryIsKept) {
  EXPECT_EQ(timer_->RingSlots(), DMSAppTimer::kRingSlots);
  Gate gate;
  int blocker = Make("blocker");
  timer_->StartTimer(blocker, 10, Hold, &gate);
  clock_->Advance(10);
  ASSERT_EQ(compat::WaitForEvent(gate.entered, kEventually), compat::kWaitObject0);
  // The dispatch thread is inside a callback: 20 expiries pile up in the ring.
  Counter c;
  const int kTimers = 20;
  for (int i = 0; i < kTimers; ++i) {
    int id = Make("t");
    // The delay is far beyond anything the clock is advanced by, so the only expiry of each timer
    // is the one queued by OnWindowTimer.
    timer_->StartTimer(id, 1000000, Count, &c);
    timer_->OnWindowTimer(id);
  }
  // The blocker is not among the 20, since its expiry left the ring before its callback began. The
  // ring has to grow past its starting size instead of dropping or overwriting entries.
  EXPECT_EQ(timer_->PendingExpiries(), kTimers);
  EXPECT_GT(timer_->RingSlots(), DMSAppTimer::kRingSlots);
  compat::SetEvent(gate.release);
  // An auto-reset event does not count: wait for the total instead.
  for (int i = 0; i < 10000 && c.calls.load() < kTimers; ++i) compat::WaitForEvent(c.done, 1);
  EXPECT_EQ(c.calls.load(), kTimers);
  EXPECT_EQ(gate.calls.load(), 1);
}

// DestroyInstance is called while Hold is still blocked, and a second thread opens the gate a
// little later. The count must already be 1 when the call returns, because the callback uses a
// Gate that lives on this stack.
TEST_F(CdsTimer, ShutdownWaitsForRunningCallback) {
  Gate gate;
  int id = Make("slow");
  timer_->StartTimer(id, 10, Hold, &gate);
  clock_->Advance(10);
  ASSERT_EQ(compat::WaitForEvent(gate.entered, kEventually), compat::kWaitObject0);
  std::thread releaser([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    compat::SetEvent(gate.release);
  });
  DMSAppTimer::DestroyInstance();
  EXPECT_EQ(gate.calls.load(), 1);  // finished before the service went
  // The releaser uses the gate by reference and has to end before the gate is destroyed.
  releaser.join();
}

TEST_F(CdsTimer, IdWithoutRecordFiresOnceNotForever) {
  Gate first;
  timer_->StartTimer(Make("blocker"), 10, Hold, &first);
  clock_->Advance(10);
  ASSERT_EQ(compat::WaitForEvent(first.entered, kEventually), compat::kWaitObject0);
  Counter c;
  ASSERT_EQ(timer_->StartTimer(999, 10, Count, &c), 1);  // armed without a record
  clock_->Advance(10);
  // Just 999 is pending: the blocker, still inside its callback, does not queue again on this
  // second step of 10.
  EXPECT_EQ(timer_->PendingExpiries(), 1);
  compat::SetEvent(first.release);
  // An empty ring only says that 999 was taken, not that its dispatch has killed its timer. The
  // one dispatch thread takes the ring in order: once a probe queued behind 999 has run, 999's
  // dispatch is over.
  Counter probe;
  const int probeId = Make("probe");
  timer_->StartTimer(probeId, 1000000, Count, &probe);
  timer_->OnWindowTimer(probeId);
  ASSERT_EQ(compat::WaitForEvent(probe.done, kEventually), compat::kWaitObject0);
  // Holds the dispatch thread a second time, so that an expiry of 999 queued behind this callback
  // would remain in the ring and be counted.
  Gate second;
  timer_->StartTimer(Make("blocker2"), 10, Hold, &second);
  clock_->Advance(10);  // 999 would fire again here if it were still armed
  ASSERT_EQ(compat::WaitForEvent(second.entered, kEventually), compat::kWaitObject0);
  EXPECT_EQ(timer_->PendingExpiries(), 0);
  compat::SetEvent(second.release);
  DMSAppTimer::DestroyInstance();  // waits for the held callback before the gates go
  // With no record for 999, its dispatch has no callback to run, although StartTimer was given
  // one.
  EXPECT_EQ(c.calls.load(), 0);
}
