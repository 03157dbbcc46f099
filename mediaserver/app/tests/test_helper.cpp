/*
 * Checks the app's helper functions: files, hex digits, XML reading, timers and debug output. Each
 * test gets its own temporary folder and a manual clock, so timers fire only when the test
 * advances the time. Timer callbacks still arrive on another thread, so OnTimer records them in
 * Fired under a lock and the test waits for them there. The clock must be in place before
 * DMSAppHelperInit runs.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "compat/timer.h"
#include "dmsapp/DMSAppHelper.h"
#include "vxl/testing/wait.h"

namespace {

// Widens byte by byte, which is right only for ASCII paths such as the temporary ones used here.
std::u16string U16(const std::string& s) { return std::u16string(s.begin(), s.end()); }

class DMSAppHelperTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Drops a timer instance left from earlier, so that the next one is created with the manual
    // clock.
    DMSAppTimer::DestroyInstance();
    compat::SetDefaultTimerClock(clock_);
    DMSAppHelperInit();
    // A writable array, because mkdtemp replaces the X characters in place.
    char tmpl[] = "/tmp/dmsapp_helperXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    // Shut down while the manual clock is still the default, then the clock is taken away.
    DMSAppHelperTerminate();
    compat::SetDefaultTimerClock(nullptr);
    std::string cmd = "rm -rf '" + dir_ + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }
  std::string dir_;
  std::shared_ptr<compat::ManualClock> clock_ = std::make_shared<compat::ManualClock>();
};

TEST_F(DMSAppHelperTest, OpenModesAndReadWrite) {
  std::u16string path = U16(dir_ + "/a.bin");
  // Two different failures: a null path or a mode that is not accepted gives null, while a file
  // that cannot be opened gives VXL_INVALID_HANDLE. A caller has to tell both from a usable
  // handle.
  EXPECT_EQ(DMSAppOpenFile(nullptr, 0), nullptr);
  EXPECT_EQ(DMSAppOpenFile(path.c_str(), 2), nullptr);
  EXPECT_EQ(DMSAppOpenFile(path.c_str(), 5), nullptr);
  EXPECT_EQ(DMSAppOpenFile(path.c_str(), 0), VXL_INVALID_HANDLE);  // missing file

  // Mode 4 creates the file that mode 0 has just failed to find.
  VXLFileHandle w = DMSAppOpenFile(path.c_str(), 4);
  ASSERT_NE(w, VXL_INVALID_HANDLE);
  EXPECT_EQ(DMSAppWriteFile(w, "abc", 0), 0);
  EXPECT_NE(DMSAppWriteFile(w, "abcdef", 6), 0);
  DMSAppCloseFile(w);
  DMSAppCloseFile(VXL_INVALID_HANDLE);  // ignored

  VXLFileHandle r = DMSAppOpenFile(path.c_str(), 0);
  ASSERT_NE(r, VXL_INVALID_HANDLE);
  EXPECT_EQ(DMSAppGetFileSize(r), 6);
  // Skips a and b, so the four bytes read next are cdef.
  EXPECT_EQ(DMSAppSeekFile(r, DMSAPP_SEEK_BEGIN, 2), 1);
  // The read puts a zero after the data, so the buffer must hold one more than the count. Without
  // that zero the x in the fifth place would show up in the string below.
  std::vector<char> buffer(5, 'x');  // one byte more than the count
  int read = 0;
  EXPECT_EQ(DMSAppReadFile(r, nullptr, 4, &read), 0);
  EXPECT_NE(DMSAppReadFile(r, buffer.data(), 4, &read), 0);
  EXPECT_EQ(read, 4);
  EXPECT_EQ(std::string(buffer.data()), "cdef");
  DMSAppCloseFile(r);
  EXPECT_EQ(DMSAppGetFileSize(VXL_INVALID_HANDLE), 0);
  EXPECT_NE(DMSAppDeleteFile(path.c_str()), 0);
  EXPECT_EQ(DMSAppDeleteFile(nullptr), 0);
}

TEST_F(DMSAppHelperTest, HexDigitsAndValues) {
  // A character that is not a hex digit gives 0, the same as the digit 0, so the result alone
  // cannot tell them apart.
  EXPECT_EQ(DMSAppHexDigitValue(u'g'), 0);
  EXPECT_EQ(DMSAppHexDigitValue(u'0'), 0);
  EXPECT_EQ(DMSAppHexDigitValue(u'F'), 15);
  EXPECT_EQ(DMSAppHexDigitValue(u'a'), 10);
  EXPECT_EQ(DMSAppGetProfileInstance(), -1);
  DMSAppSetStreamingPort(9050);
  EXPECT_EQ(DMSAppGetStreamingPort(), 9050);
  // The port outlives the test, so it is put back to 0.
  DMSAppSetStreamingPort(0);
  EXPECT_EQ(DMSAppGetInterfaceAddress(nullptr), nullptr);
  EXPECT_EQ(DMSAppGetStateVariable(nullptr, u"x"), nullptr);
}

TEST_F(DMSAppHelperTest, XmlAttributeMatchesByContainedNameIgnoringCase) {
  VXLString text(u"<item parentID=\"7\" ID=\"9\" restricted=\"1\"><dc:title>T</dc:title></item>");
  XMLReader* reader = DMSAppXMLCreateReader(&text);
  ASSERT_NE(reader, nullptr);
  XMLNodeInfo* item = DMSAppXMLFirstNode(reader);
  ASSERT_NE(item, nullptr);
  EXPECT_EQ(item->name->Compare(u"item"), 0);
  // "id" is contained in "parentID", which comes first.
  VXLString* id = DMSAppXMLGetAttribute(item, u"id");
  // So a lookup of id gives the 7 of parentID and not the 9 of ID; attribute order decides when
  // one name contains another.
  ASSERT_NE(id, nullptr);
  EXPECT_EQ(id->Compare(u"7"), 0);
  EXPECT_EQ(DMSAppXMLGetAttribute(item, u"missing"), nullptr);
  XMLNodeInfo* title = DMSAppXMLNextChild(reader);
  ASSERT_NE(title, nullptr);
  EXPECT_EQ(title->name->Compare(u"dc:title"), 0);
  ASSERT_NE(title->text, nullptr);
  EXPECT_EQ(title->text->Compare(u"T"), 0);
  // Both nodes are released by the caller, before the reader they came from.
  DMSAppXMLFreeNode(title);
  DMSAppXMLFreeNode(item);
  DMSAppXMLFreeReader(reader);
  EXPECT_EQ(DMSAppXMLFirstNode(nullptr), nullptr);
}

struct Fired {
  std::mutex m;
  std::condition_variable cv;
  std::vector<int> ids;
};

void OnTimer(int id, void* user, int zero) {
  auto* f = static_cast<Fired*>(user);
  std::lock_guard<std::mutex> lock(f->m);
  // A third argument other than 0 is recorded as a negative id, so the comparison at the end of
  // the test would fail.
  f->ids.push_back(zero == 0 ? id : -id);
  f->cv.notify_all();
}

TEST_F(DMSAppHelperTest, TimerFiresOnceAndIsThenGone) {
  VXLString name(u"t");
  int id = DMSAppCreateTimer(&name);
  ASSERT_GT(id, 0);
  EXPECT_GT(DMSAppCreateTimer(&name), id);  // ids only count up
  // Without a callback the start is refused, and the same id can still be started afterwards.
  EXPECT_EQ(DMSAppStartTimer(id, 10, nullptr, nullptr), 0);
  Fired fired;
  ASSERT_EQ(DMSAppStartTimer(id, 10, OnTimer, &fired), 1);
  // Makes the timer due at exactly its 10 units; the callback runs on another thread, hence the
  // wait.
  clock_->Advance(10);
  {
    std::unique_lock<std::mutex> lock(fired.m);
    EXPECT_TRUE(fired.cv.wait_for(lock, vxl::testing::kWaitBound, [&] { return !fired.ids.empty(); }))
        << "the timer never fired";
  }
  DMSAppCancelTimer(id);  // already fired: nothing happens
  // Goes far past the interval, so a timer that repeated would add its id again.
  clock_->Advance(100);
  // A second timer armed after the first fired proves the dispatch thread went past it.
  int other = DMSAppCreateTimer(&name);
  ASSERT_EQ(DMSAppStartTimer(other, 10, OnTimer, &fired), 1);
  clock_->Advance(10);
  std::unique_lock<std::mutex> lock(fired.m);
  EXPECT_TRUE(fired.cv.wait_for(lock, vxl::testing::kWaitBound, [&] { return fired.ids.size() == 2; }))
      << "the second timer never fired";
  // Exactly one entry for each timer, in firing order. The lock is still held, so the list cannot
  // change while it is compared.
  EXPECT_EQ(fired.ids, (std::vector<int>{id, other}));
}

}  // namespace

// Debug lines reach standard error only when VXL_DEBUG_STDERR asks for them: a server run from a
// terminal printed one for every Search.
TEST_F(DMSAppHelperTest, DebugOutputIsQuietUnlessAskedFor) {
  // The variable may be set in the environment of whoever runs the tests, and then the line is
  // expected to appear.
  if (std::getenv("VXL_DEBUG_STDERR") != nullptr) GTEST_SKIP() << "debug output asked for";
  ::testing::internal::CaptureStderr();
  DMSAppDebugOutput(u"[CDS:Search] %d,%d\n", 0, 200);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}
