// Status names, exceptions and handle owners, and the logger's lines.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include <unistd.h>

#include "compat/system.h"
#include "AutoHandle.h"
#include "velmora/ExceptInfo.h"
#include "Logger.h"
#include "StatusCode.h"
#include "Text.h"

namespace qvt {
namespace {

// Converts the UTF-16 name to UTF-8, so that it compares with plain literals and prints readably
// when a check fails.
std::string Name(int32_t code) { return WideToUtf8(GetStatusName(code)); }

TEST(StatusCode, NamesAndUnknowns) {
  struct Case {
    int32_t code;
    const char* name;
  } cases[] = {{0, "Ok"},
               {101, "PartialVideo"},
               {108, "PlayTimeNotAvailable"},
               {204, "InvalidIndex"},
               {212, "NotWork"},
               {217, "InsufficientMemory"},
               {316, "LoadMp4MuxerFailed"},
               {341, "InvalidSubtitle"},
               {347, "InvalidVideoTransformMatrix"},
               {10000, "Exception"},
               {109, "Unknown Status"},
               {200, "Unknown Status"},
               {218, "Unknown Status"},
               {300, "Unknown Status"},
               {348, "Unknown Status"},
               {-1, "Unknown Status"}};
  for (const auto& c : cases) EXPECT_EQ(Name(c.code), c.name) << c.code;
  EXPECT_EQ(WideToUtf8(GetEventName(0)), "NoEvent");
  EXPECT_EQ(WideToUtf8(GetEventName(2)), "AbortEvent");
  EXPECT_EQ(WideToUtf8(GetEventName(5)), "Unknown Event");
  int known = 0;
  // The table above only samples the codes; this sweep counts every named one from -5 to 10005,
  // each comparison adding 0 or 1. A status added or removed in that range changes the total of
  // 74.
  for (int32_t code = -5; code <= 10005; ++code) known += Name(code) != "Unknown Status";
  EXPECT_EQ(known, 74);
}

TEST(ExceptInfo, LocationLines) {
  // A null function or expression leaves its whole line out rather than printing an empty value.
  EXPECT_EQ(WideToUtf8(CExceptInfo(u"Profile", 7, nullptr, nullptr).GetFullText()),
            "code path: Profile\nthrow line: 7\n");
  // The job loop's time-out: five lines, no line end after the last.
  CExceptInfo timeout = CExceptInfo(u"Velmora", 180, u"wmain", u"stream").AppendDescription(u"timeout");
  EXPECT_STREQ(timeout.what(),
               "throw: stream\ncaller: wmain\ncode path: Velmora\nthrow line: 180\ndescription: timeout");
}

TEST(ExceptInfo, ErrorDetails) {
  // The arguments are path, line, function, expression, while the text puts the expression
  // ("throw") first and the function ("caller") second.
  const CWin32ExceptInfo win32(u"DSTranscoder", 12, u"f", u"e", 5);
  EXPECT_EQ(WideToUtf8(win32.GetFullText()),
            "throw: e\ncaller: f\ncode path: DSTranscoder\nthrow line: 12\n"
            "error code: 0x5(5)\nerror reason: Access is denied.\n\n");
  // The value has its top bit set and does not fit a positive int32_t, hence the cast. Unlike the
  // Win32 form, the text gives it in hex only, with no decimal in brackets.
  const CDshowExceptInfo dshow(u"DSTranscoder", 3, nullptr, u"hr", static_cast<int32_t>(0x80040217));
  EXPECT_EQ(
      WideToUtf8(dshow.GetFullText()),
      "throw: hr\ncode path: DSTranscoder\nthrow line: 3\nerror code: 0x80040217\nerror reason: No combination of "
      "intermediate filters could be found to make the connection.\n\n");
  // 0x1234 (4660) has no message text: the reason line stays, with nothing after its colon.
  const CWin32ExceptInfo unknown(u"X", 1, nullptr, nullptr, 0x1234);
  EXPECT_NE(WideToUtf8(unknown.GetFullText()).find("error code: 0x1234(4660)\nerror reason: \n"), std::string::npos);

  // At most one line end is removed, be it CR LF, LF or a lone CR, so "\n\n" keeps its first LF.
  EXPECT_EQ(TrimSystemMessageEnd(u"text\r\n"), u"text");
  EXPECT_EQ(TrimSystemMessageEnd(u"text\n\n"), u"text\n");
  EXPECT_EQ(TrimSystemMessageEnd(u"text\r"), u"text");
}

TEST(ExceptInfo, WhatBufferPerObject) {
  CExceptInfo e(u"A", 1, u"f", u"x\u00e9");
  const char* first = e.what();
  EXPECT_EQ(first, e.what());
  // Copied after what() has filled the first object's buffer: a copy that merely took over the
  // pointer would fail the next check.
  const CExceptInfo copy = e;
  EXPECT_NE(copy.what(), first);
  EXPECT_STREQ(copy.what(), first);
  EXPECT_NE(std::string(first).find("throw: x\xC3\xA9"), std::string::npos);
}

// Release gets nothing but the handle, so its count has to live in a global; a test that uses it
// sets it to zero first.
int g_released = 0;
int Release(void* h) {
  ++g_released;
  return h != nullptr;
}

TEST(AutoHandle, ReleasesOnceAndNeverTheInvalidValues) {
  g_released = 0;
  { CAutoHandleImpl<void*, int> zero(nullptr, Release); }
  { CAutoHandleImpl<void*, int> invalid(reinterpret_cast<void*>(~uintptr_t{0}), Release); }
  // Neither null nor the all-ones value, Win32's INVALID_HANDLE_VALUE, reaches the release
  // function.
  EXPECT_EQ(g_released, 0);
  int object = 0;
  { CAutoHandleImpl<void*, int> held(&object, Release); }
  EXPECT_EQ(g_released, 1);

  CAutoHandle handle;
  handle.Assign<void*, int>(&object, Release);
  EXPECT_EQ(handle.Get(), &object);
  // The handle is the same address as before, and the count still goes from 1 to 2: Assign does
  // not skip an equal value.
  handle.Assign<void*, int>(&object, Release);  // replacing releases the old one first
  EXPECT_EQ(g_released, 2);
  handle.Reset();
  EXPECT_EQ(g_released, 3);
  EXPECT_EQ(handle.Get(), nullptr);
}

class LoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name keep tests that run at the same time, in one process or several,
    // out of each other's files.
    m_path = std::filesystem::temp_directory_path() /
             ("velmora_log_" + std::to_string(::getpid()) + "_" +
              ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".log");
  }
  void TearDown() override { std::filesystem::remove(m_path); }
  // Tests call this while their logger is still open, so it relies on finished lines having
  // reached the file already.
  std::vector<std::string> Lines() {
    std::ifstream in(m_path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  std::filesystem::path m_path;
};

const std::regex kTime(R"(\d{4}-(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec)-\d\d \d\d:\d\d:\d\d(\.\d{6})?)");

TEST_F(LoggerTest, LineFormat) {
  auto logger = std::make_shared<CLogger>(m_path);
  QVT_LOG(logger, kInfo, "wmain") << "-timeout: " << int32_t{20000} << " " << 1.5 << " " << true << u" \u00e9";
  QVT_LOG(logger, kTrace, "wmain") << "never";
  QVT_LOG(logger, kFatal, "wmain") << " "
                                   << "line one\nline two";
  { CScopeTrace trace(logger, "ListenThread"); }
  const auto lines = Lines();
  // One start line, one INFO line, two from the FATAL message with its line break, then Enter and
  // Leave. The kTrace message adds none.
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_TRUE(std::regex_match(lines[0], std::regex(R"(\[)" + std::string("(.*)") + R"(\] start logging \d+)")));
  const std::string tid = std::to_string(compat::GetCurrentThreadId());
  std::smatch m;
  ASSERT_TRUE(std::regex_match(
      lines[1], m, std::regex(R"(\[(.*)\] \[INFO\] \[wmain\|)" + tid + R"(\] -timeout: 20000 1.5 1 \xC3\xA9)")));
  EXPECT_TRUE(std::regex_match(m[1].str(), kTime)) << m[1];
  // Two spaces precede the text: one ends the prefix, the other is the message's own. The part
  // after the line break gets no prefix.
  EXPECT_TRUE(std::regex_search(lines[2], std::regex(R"(\] \[FATAL\] \[wmain\|\d+\]  line one$)")));
  EXPECT_EQ(lines[3], "line two");
  // A scope trace puts the process id after the bar, where QVT_LOG puts the thread id.
  const std::string pid = std::to_string(compat::GetCurrentProcessId());
  EXPECT_TRUE(std::regex_search(lines[4], std::regex(R"(\] \[DEBUG\] \[ListenThread\|)" + pid + R"(\] Enter$)")));
  EXPECT_TRUE(std::regex_search(lines[5], std::regex(R"(\] \[DEBUG\] \[ListenThread\|)" + pid + R"(\] Leave$)")));
  EXPECT_THROW(logger->BeginLine(6), std::out_of_range);
}

TEST_F(LoggerTest, EmptyLoggerWritesNothing) {
  LoggerPtr none;
  QVT_LOG(none, kFatal, "wmain") << "x";
  { CScopeTrace trace(none, "ListenThread"); }
  EXPECT_FALSE(std::filesystem::exists(m_path));
  CLogger unopenable("/nonexistent-dir/x.log");  // silent, no throw
  // Without the macro the caller holds the lock itself, from before BeginLine until after EndLine,
  // so that no other thread's text gets into the line.
  std::lock_guard<std::mutex> guard(unopenable.Lock());
  unopenable.BeginLine(kError) << "x";
  unopenable.EndLine();
}

TEST_F(LoggerTest, ThreadsWriteWholeLines) {
  auto logger = std::make_shared<CLogger>(m_path);
  auto writer = [&](const char* word) {
    // The word goes in as the scope and at both ends of the message, so a line mixed from two
    // threads shows up as unequal words.
    for (int i = 0; i < 200; ++i) QVT_LOG(logger, kInfo, word) << word << " " << i << " " << word;
  };
  std::thread a(writer, "alpha"), b(writer, "beta");
  a.join();
  b.join();
  const auto lines = Lines();
  // Two threads with 200 lines each, and the start line, which the loop below skips by beginning
  // at 1.
  ASSERT_EQ(lines.size(), 401u);
  const std::regex whole(R"(\[.*\] \[INFO\] \[(alpha|beta)\|\d+\] (alpha|beta) \d+ (alpha|beta))");
  for (size_t i = 1; i < lines.size(); ++i) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(lines[i], m, whole)) << lines[i];
    EXPECT_EQ(m[1], m[2]);
    EXPECT_EQ(m[2], m[3]);
  }
}

TEST(LogTime, FractionOnlyWhenNotZero) {
  // The argument is in microseconds since 1970. This second is 2013-01-05 10:11:12 UTC; the
  // pattern leaves the day's last digit and the time open, so the machine's time zone does not
  // matter.
  const std::string whole = FormatLogTime(int64_t{1357380672} * 1000000);
  const std::string frac = FormatLogTime(int64_t{1357380672} * 1000000 + 123456);
  EXPECT_TRUE(std::regex_match(whole, std::regex(R"(2013-Jan-0\d \d\d:\d\d:\d\d)"))) << whole;
  EXPECT_EQ(frac, whole + ".123456");
}

}  // namespace
}  // namespace qvt
