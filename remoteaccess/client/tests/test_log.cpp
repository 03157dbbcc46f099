// Log thresholds, line format and the ten-minute roll-over, driven by an injected clock.
#include <gtest/gtest.h>

#include <regex>

#include "ClientTestSupport.h"
#include "zrx/Log.h"
#include "zrx/Text.h"

using namespace zrxtest;

namespace {

// 2026-12-13 09:20:00 UTC
constexpr int64_t kMorning = 1797153600;

// The log reads the time through fn(), whose lambda holds a pointer to this object. Moving now
// between two log calls is therefore seen at once, and the clock must outlive the log.
struct FakeClock {
  ZRX_Log::Time now{kMorning, 250000};
  ZRX_Log::Clock fn() {
    return [this] { return now; };
  }
};

std::u16string wide(const std::string& s) { return zrx_from_ansi(s); }

}  // namespace

class LogTest : public ::testing::Test {
 protected:
  // kMorning reads as 09:20 on 13 December only in UTC, and the expected file names and line times
  // depend on that.
  void SetUp() override { use_utc(); }
  TempFolder dir;
  FakeClock clock;
};

// At threshold 1024 even errors are dropped. init() still returns 1 and creates the folder, but no
// log file appears.
TEST_F(LogTest, ThresholdNoneCreatesNothing) {
  ZRX_Log log(clock.fn());
  EXPECT_EQ(log.init(wide(dir.path + "/logs"), 1024), 1);
  log.error("never %d", 1);
  log.debug("never");
  EXPECT_TRUE(dir.files().count("logs"));
  EXPECT_FALSE(std::ifstream(dir.path + "/logs/zevavud20261213.log").good());
}

TEST_F(LogTest, ThresholdsAndLineFormat) {
  struct Case {
    int threshold;
    const char* want;  // the level tags written, in order
  } cases[] = {{4, "DEBUG INFO WARNING ERROR ERROR "},
               {8, "INFO WARNING ERROR ERROR "},
               {32, "WARNING ERROR ERROR "},
               {128, "ERROR ERROR "}};
  // Each threshold gets a new folder, so the file holds this case's lines alone. ERROR is expected
  // twice because error() and error_at() both write that tag.
  for (auto& c : cases) {
    TempFolder d;
    ZRX_Log log(clock.fn());
    log.init(wide(d.path), c.threshold);
    log.debug("d%d", 1);
    log.info("i%s", "x");
    log.warning("w");
    log.error("e");
    log.error_at("/src/remote/Socket.cpp", 42, "at %s", "here");
    std::string text = d.read("zevavud20261213.log");
    // The .250 comes from the clock's 250000 microseconds. The search skips text that does not
    // match, so a malformed line shows up as a missing tag.
    std::regex line(R"(\[09:20:00\.250\]\[\d+\]\[(DEBUG|INFO|WARNING|ERROR)\](\[Socket\.cpp\(42\)\])? [a-z0-9 ]+\n)");
    std::string tags;
    for (std::sregex_iterator it(text.begin(), text.end(), line), end; it != end; ++it) tags += (*it)[1].str() + " ";
    EXPECT_EQ(tags, c.want) << text;
    EXPECT_NE(text.find("][ERROR][Socket.cpp(42)] at here\n"), std::string::npos) << text;
  }
}

TEST_F(LogTest, FolderGetsOneTrailingSlash) {
  for (std::string suffix : {"", "/"}) {
    ZRX_Log log(clock.fn());
    log.init(wide(dir.path + suffix), 4);
    EXPECT_EQ(log.folder(), dir.path + "/");
    EXPECT_EQ(log.path(), dir.path + "/zevavud20261213.log");
  }
}

TEST_F(LogTest, RollsOverAfterTenMinutes) {
  ZRX_Log log(clock.fn());
  log.init(wide(dir.path), 4);
  log.info("one");
  // The limit is strict: 600 seconds after the first line the file is kept, at 601 it is archived.
  clock.now.sec += 600;  // not yet: 600 whole seconds
  log.info("two");
  EXPECT_EQ(dir.files(), (std::set<std::string>{"zevavud20261213.log"}));
  clock.now.sec += 1;  // 09:30:01
  log.info("three");
  // The archive is named after the moment of the roll-over, with no leading zero on the hour and
  // 00 for the seconds: 09:30:01 gives 93000. The line that triggers the roll-over goes into the
  // new file.
  EXPECT_EQ(dir.files(), (std::set<std::string>{"zevavud20261213.log", "zevavud_2026121393000.log"}));
  EXPECT_NE(dir.read("zevavud_2026121393000.log").find("two"), std::string::npos);
  EXPECT_EQ(dir.read("zevavud20261213.log").find("two"), std::string::npos);
  EXPECT_NE(dir.read("zevavud20261213.log").find("three"), std::string::npos);
}

TEST_F(LogTest, RollOverAfterMidnightOpensTheNewDate) {
  clock.now.sec = kMorning + 14 * 3600 + 35 * 60;  // 23:55
  ZRX_Log log(clock.fn());
  log.init(wide(dir.path), 4);
  log.info("late");
  clock.now.sec += 11 * 60;  // 00:06 next day
  log.info("early");
  // Yesterday's file is archived under the new day too: 00:06 on the 14th gives 20261214 followed
  // by 600.
  EXPECT_EQ(dir.files(), (std::set<std::string>{"zevavud_20261214600.log", "zevavud20261214.log"}));
  EXPECT_NE(dir.read("zevavud20261214.log").find("early"), std::string::npos);
}

TEST_F(LogTest, TakenArchiveNameIsRetriedWithTheNextLine) {
  ZRX_Log log(clock.fn());
  log.init(wide(dir.path), 4);
  log.info("one");
  // The temporary stream closes at the end of this statement, so the foreign file is complete
  // before the log tries the same name at 09:31.
  std::ofstream(dir.path + "/zevavud_2026121393100.log") << "someone else's\n";
  clock.now.sec += 11 * 60;  // 09:31
  log.info("two");
  EXPECT_EQ(dir.read("zevavud_2026121393100.log"), "someone else's\n");
  // When the archive name is taken, the line is still written, to the current file. The next
  // attempt uses its own time, 93200, and takes "two" along.
  EXPECT_NE(dir.read("zevavud20261213.log").find("two"), std::string::npos);
  clock.now.sec += 60;  // 09:32
  log.info("three");
  EXPECT_NE(dir.read("zevavud_2026121393200.log").find("two"), std::string::npos);
  EXPECT_NE(dir.read("zevavud20261213.log").find("three"), std::string::npos);
}

TEST_F(LogTest, LongMessagesAreCut) {
  ZRX_Log log(clock.fn());
  log.init(wide(dir.path), 4);
  std::string huge(10000, 'x');
  log.info("%s", huge.c_str());
  std::string text = dir.read("zevavud20261213.log");
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n');
  // The limit covers the whole line, prefix and newline included.
  EXPECT_EQ(text.size(), ZRX_Log::MAX_CHARS);
  // Multi-byte characters are never split.
  std::string wide_text;
  for (int i = 0; i < 5000; ++i) wide_text += "\xc3\xa9";
  log.info("%s", wide_text.c_str());
  // A character cut between its two bytes would decode to U+FFFD, so finding none shows that the
  // cut fell on a character boundary.
  std::u16string back = zrx_from_ansi(dir.read("zevavud20261213.log"));
  EXPECT_EQ(back.find(u'\uFFFD'), std::u16string::npos);
}

TEST_F(LogTest, SilencedLogWritesNothing) {
  ZRX_Log log(clock.fn());
  log.init(wide(dir.path), 4);
  log.info("kept");
  log.silence();
  log.error("dropped");
  std::string text = dir.read("zevavud20261213.log");
  EXPECT_NE(text.find("kept"), std::string::npos);
  EXPECT_EQ(text.find("dropped"), std::string::npos);
}
