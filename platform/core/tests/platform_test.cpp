#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>
#include <vector>

#include "test_util.h"
#include "vxl/VXLPlatform.h"
#include "vxl/VXLString.h"

using vxltest::U16;

namespace {

class Files : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = vxltest::MakeTempDir(); }
  void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }
  std::u16string Path(const std::string& name) { return U16(dir_ + "/" + name); }
  void Put(const std::string& name, const std::string& bytes) {
    std::ofstream(dir_ + "/" + name, std::ios::binary) << bytes;
  }
  std::string Get(const std::string& name) {
    std::ifstream in(dir_ + "/" + name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  std::string dir_;
};

}  // namespace

TEST(Memory, CapAtItsBoundary) {
  EXPECT_EQ(VXLMemAllocMA(0), nullptr);
  void* at = VXLMemAllocMA(VXL_MEM_MAX_ALLOC);
  EXPECT_NE(at, nullptr);
  VXLMemFree(at);
  EXPECT_EQ(VXLMemAllocMA(VXL_MEM_MAX_ALLOC + 1), nullptr);
  VXLMemFree(nullptr);
  char buf[4] = {1, 2, 3, 4};
  EXPECT_EQ(VXLMemCpy(buf, nullptr, 4), nullptr);
  EXPECT_EQ(buf[0], 1);
  EXPECT_EQ(VXLMemSet(nullptr, 0, 4), nullptr);
  EXPECT_EQ(VXLMemMove(buf + 1, buf, 3), buf + 1);
  EXPECT_EQ(buf[3], 3);
}

TEST_F(Files, OpenModeTable) {
  struct Case {
    int mode;
    bool exists;
    bool opens;
    const char* after;  // file content after writing "XY" (null: not written)
  } cases[] = {
      {0, false, false, nullptr}, {0, true, true, nullptr},   {1, false, false, nullptr}, {1, true, true, "XY"},
      {2, true, false, nullptr},  {3, false, false, nullptr}, {3, true, true, "XYcdef"},  {4, false, true, "XY"},
      {4, true, true, "XYcdef"},  {5, true, false, nullptr},  {6, false, true, "XY"},     {6, true, true, "XYcdef"},
      {7, true, false, nullptr},  {-1, true, false, nullptr},
  };
  int i = 0;
  for (const Case& c : cases) {
    std::string name = "f" + std::to_string(i++);
    if (c.exists) Put(name, "abcdef");
    VXLFileHandle h = VXLOpenFile(Path(name).c_str(), c.mode);
    EXPECT_EQ(h != VXL_INVALID_HANDLE, c.opens) << "mode " << c.mode;
    if (h == VXL_INVALID_HANDLE) {
      struct stat st;
      EXPECT_EQ(stat((dir_ + "/" + name).c_str(), &st) == 0, c.exists) << "mode " << c.mode;
      continue;
    }
    if (c.after) {
      EXPECT_EQ(VXLWriteFile(h, "XY", 2), 1);
      EXPECT_EQ(VXLCloseFile(h), 1);
      EXPECT_EQ(Get(name), c.after) << "mode " << c.mode;
    } else {
      EXPECT_EQ(VXLCloseFile(h), 1);
    }
  }
  EXPECT_EQ(VXLOpenFile(nullptr, 0), VXL_INVALID_HANDLE);
  EXPECT_EQ(VXLCloseFile(VXL_INVALID_HANDLE), 0);
  EXPECT_EQ(VXLCloseFile(nullptr), 0);
}

TEST_F(Files, ByteOrderMarkCases) {
  Put("bom", "\xEF\xBB\xBF");
  VXLFileHandle h = VXLOpenFile(Path("bom").c_str(), 0);
  char buf[11];
  memset(buf, 'x', sizeof buf);
  int got = -1;
  EXPECT_EQ(VXLReadFile(h, buf, 10, &got), 1);
  EXPECT_EQ(got, 0);
  EXPECT_EQ(std::string(buf, 11), std::string(11, '\0'));
  VXLCloseFile(h);

  Put("wide",
      "\xEF\xBB\xBF"
      "AB");
  h = VXLOpenFile(Path("wide").c_str(), 0);
  VXLChar wbuf[8] = {};
  EXPECT_EQ(VXLReadFileToWide(h, wbuf, 5, &got), 1);
  EXPECT_EQ(got, 2);
  EXPECT_EQ(std::u16string(wbuf, 2), u"AB");
  VXLCloseFile(h);

  // A mark in the middle of a file read in pieces is data, not a mark.
  std::string data =
      "0123456789\xEF\xBB\xBF"
      "abcdefg";
  Put("pieces", data);
  h = VXLOpenFile(Path("pieces").c_str(), 0);
  std::string back;
  for (;;) {
    EXPECT_EQ(VXLReadFile(h, buf, 10, &got), 1);
    if (got == 0) break;
    back.append(buf, static_cast<size_t>(got));
  }
  EXPECT_EQ(back, data);
  VXLCloseFile(h);

  // Seeking back to the start makes the mark a mark again.
  Put("again", "\xEF\xBB\xBFxyz");
  h = VXLOpenFile(Path("again").c_str(), 0);
  VXLReadFile(h, buf, 10, &got);
  EXPECT_EQ(VXLSeekFile(h, 0, 0), 1);
  EXPECT_EQ(VXLReadFile(h, buf, 10, &got), 1);
  EXPECT_EQ(std::string(buf, static_cast<size_t>(got)), "xyz");
  VXLCloseFile(h);
}

TEST_F(Files, WideWriteReadsBackAndSizes) {
  const std::u16string text = u"h\u00e9llo \u3042 \U0001F600";
  VXLFileHandle h = VXLOpenFile(Path("w").c_str(), 6);
  EXPECT_EQ(VXLWriteFileFromWide(h, text.c_str(), static_cast<int>(text.size())), 1);
  EXPECT_EQ(VXLGetFileSize(h), static_cast<int64_t>(Get("w").size()));
  EXPECT_GT(VXLGetFileSize(h), static_cast<int64_t>(text.size()));  // multi-byte characters kept whole
  EXPECT_EQ(VXLSeekFile(h, 0, 0), 1);
  VXLChar wbuf[64] = {};
  int got = 0;
  EXPECT_EQ(VXLReadFileToWide(h, wbuf, 63, &got), 1);
  EXPECT_EQ(std::u16string(wbuf, static_cast<size_t>(got)), text);
  EXPECT_EQ(VXLSeekFile(h, 2, 100), 1);  // beyond the end is allowed
  EXPECT_EQ(VXLSeekFile(h, 0, -1), 0);
  VXLCloseFile(h);
  EXPECT_EQ(VXLGetFileSizeByName(Path("missing").c_str()), -1);
  Put("empty", "");
  EXPECT_EQ(VXLGetFileSizeByName(Path("empty").c_str()), 0);
  EXPECT_EQ(VXLDeleteFile(Path("empty").c_str()), 1);
  EXPECT_EQ(VXLDeleteFile(Path("empty").c_str()), 0);
  EXPECT_NE(VXLGetFileError(), 0);
  char buf[4];
  int n;
  EXPECT_EQ(VXLReadFile(VXL_INVALID_HANDLE, buf, 3, &n), 0);
  EXPECT_EQ(VXLWriteFile(VXL_INVALID_HANDLE, "x", 1), 0);
}

namespace {

// True once the thread `tid` (0 until it is known) sleeps in the kernel, as one waiting for a
// lock does, or once `done` is set; false only when neither happens within a generous bound.
// The state comes from /proc, so the test waits for the event itself, not for a guessed time.
bool SleepsOrEnds(const std::atomic<pid_t>& tid, const std::atomic<bool>& done) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < until) {
    if (done) return true;
    if (const pid_t id = tid) {
      std::ifstream stat("/proc/self/task/" + std::to_string(id) + "/stat");
      std::string line;
      std::getline(stat, line);
      // The state follows the command name's closing parenthesis.
      const auto close = line.rfind(')');
      if (close != std::string::npos && close + 2 < line.size()) {
        const char state = line[close + 2];
        if (state == 'S' || state == 'D') return true;
      }
    }
    std::this_thread::yield();
  }
  return false;
}

}  // namespace

TEST(Mutex, OneNameTwoHandlesBlocksAndIsRecursive) {
  VXLString name(u"TestMutex_TwoHandles");
  VXLMutexHandle a = VXLCreateMutex(&name);
  VXLMutexHandle b = VXLCreateMutex(&name);
  ASSERT_NE(a, VXL_INVALID_HANDLE);
  ASSERT_NE(b, VXL_INVALID_HANDLE);
  EXPECT_EQ(VXLLockMutex(a), 1);
  EXPECT_EQ(VXLLockMutex(a), 1);  // recursive
  std::atomic<bool> got{false};
  std::atomic<pid_t> waiter{0};
  std::thread t([&] {
    EXPECT_EQ(VXLUnlockMutex(b), 0);  // not the owner
    waiter = ::gettid();
    VXLLockMutex(b);
    got = true;
    VXLUnlockMutex(b);
  });
  // The other handle's lock puts its thread to sleep (it cannot take the mutex), or it got it.
  EXPECT_TRUE(SleepsOrEnds(waiter, got));
  EXPECT_FALSE(got.load());
  EXPECT_EQ(VXLUnlockMutex(a), 1);
  EXPECT_FALSE(got.load());  // still held once
  EXPECT_EQ(VXLUnlockMutex(a), 1);
  t.join();
  EXPECT_TRUE(got.load());
  EXPECT_EQ(VXLDestroyMutex(a), 1);
  EXPECT_EQ(VXLDestroyMutex(b), 1);
  EXPECT_EQ(VXLLockMutex(nullptr), 0);
  EXPECT_EQ(VXLUnlockMutex(nullptr), 0);
  EXPECT_EQ(VXLDestroyMutex(nullptr), 0);
}

TEST(Time, DateRandomAndFileTime) {
  uint64_t ft = VXLGetSystemTimeAsFileTime();
  EXPECT_EQ(ft % 10000, 0u);
  EXPECT_GT(ft, 130000000000000000ULL);  // after 2012
  VXLDateTime d{};
  EXPECT_EQ(VXLGetCurrentDate(&d), 1);
  EXPECT_EQ(VXLGetCurrentDate(nullptr), 1);
  EXPECT_GE(d.month, 1);
  EXPECT_LE(d.dayOfWeek, 6);
  int sm[2];
  EXPECT_EQ(VXLGetCurrentSecondMillis(sm), 1);
  EXPECT_LE(sm[1], 999);
  EXPECT_EQ(VXLGetCurrentSecondMillis(nullptr), 0);
  VXLSeedRandom(1234);
  std::vector<int> first;
  for (int i = 0; i < 100; ++i) {
    int r = VXLRand();
    EXPECT_GE(r, 0);
    EXPECT_LE(r, 32767);
    first.push_back(r);
  }
  VXLSeedRandom(1234);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(VXLRand(), first[static_cast<size_t>(i)]);
}

TEST(Time, DateIsUtcNotLocal) {
  // A zone east of UTC: the local date and hour differ from the UTC ones most of the day.
  const char* old = getenv("TZ");
  std::string saved = old ? old : "";
  setenv("TZ", "Asia/Tokyo", 1);
  tzset();
  VXLDateTime d{};
  VXLGetCurrentDate(&d);
  time_t now = time(nullptr);
  struct tm utc;
  gmtime_r(&now, &utc);
  if (old)
    setenv("TZ", saved.c_str(), 1);
  else
    unsetenv("TZ");
  tzset();
  if (utc.tm_min == 59 && utc.tm_sec == 59) GTEST_SKIP() << "on an hour boundary";
  EXPECT_EQ(d.hour, utc.tm_hour);
  EXPECT_EQ(d.day, utc.tm_mday);
}

namespace {

// A thread limited to two processors (as under taskset -c or a container's cpuset) counts two.
TEST(Processors, CountsTheAffinityNotTheMachine) {
  cpu_set_t mine;
  ASSERT_EQ(sched_getaffinity(0, sizeof mine, &mine), 0);
  if (CPU_COUNT(&mine) < 3) GTEST_SKIP() << "needs three processors to narrow the set";
  int counted = 0, expected = 0;
  std::thread t([&] {  // the test thread's own affinity stays as it was
    cpu_set_t two;
    CPU_ZERO(&two);
    for (int cpu = 0; cpu < CPU_SETSIZE && CPU_COUNT(&two) < 2; ++cpu)
      if (CPU_ISSET(cpu, &mine)) CPU_SET(cpu, &two);
    if (sched_setaffinity(0, sizeof two, &two) != 0) return;
    expected = 2;
    counted = VXLUsableCores();
  });
  t.join();
  ASSERT_EQ(expected, 2) << "sched_setaffinity failed";
  EXPECT_EQ(counted, 2);
  EXPECT_EQ(VXLUsableCores(), CPU_COUNT(&mine));
}

}  // namespace
