// The utility layer: log modes from "Config.xml", log lines, escapes and time texts.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "vxlipc/VeskUtil.h"

using namespace vxlipc;
namespace fs = std::filesystem;

namespace {

// Gives each test an empty log folder and points the library at it. That setting belongs to the
// process, so TearDown resets it before the folder is deleted.
class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test programs that run at the same time apart.
    dir = fs::temp_directory_path() / ("vesklog-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    VeskSetLogFolder(dir.string());
  }
  void TearDown() override {
    VeskSetLogFolder("");
    fs::remove_all(dir);
  }
  void config(const std::string& logging, bool info, bool error, bool packet) {
    // The stream is a temporary and closes here, before the write time is set below; a later flush
    // would replace that time.
    std::ofstream(dir / "Config.xml") << "<?xml version=\"1.0\"?><CONFIG><LOGGING>" << logging
                                      << "</LOGGING><LOGMODEINFO>" << (info ? "ON" : "OFF")
                                      << "</LOGMODEINFO><LOGMODEERROR>" << (error ? "ON" : "OFF")
                                      << "</LOGMODEERROR><LOGMODEPACKET>" << (packet ? "ON" : "OFF")
                                      << "</LOGMODEPACKET></CONFIG>";
    // A later write time than any earlier check, without waiting for the clock.
    static long tick = 1;
    // tick grows with each call, so the first file gets 1700000001 and the next 1700000002. Two
    // quick writes could otherwise carry the same time and the change go unseen. The access time
    // is left alone.
    timespec times[2] = {{0, UTIME_OMIT}, {1700000000 + tick++, 0}};
    ::utimensat(AT_FDCWD, (dir / "Config.xml").c_str(), times, 0);
  }
  std::string log() {
    std::ifstream in(dir / "VeskLog.log");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  fs::path dir;
};

TEST_F(LogTest, ModesFollowConfigFile) {
  EXPECT_EQ(ReadLogModes(), 0);  // no file
  config("ON", true, false, true);
  EXPECT_EQ(ReadLogModes(), kLogInfo | kLogPacket);
  config("on", true, true, true);  // exact letters only
  // LOGGING is the main switch: without an exact ON the three mode elements have no effect.
  EXPECT_EQ(ReadLogModes(), 0);
  config("ON", false, true, false);
  EXPECT_EQ(ReadLogModes(), kLogError);
}

TEST_F(LogTest, OnlyTypesInsideTheMaskAreWritten) {
  config("ON", false, true, false);
  WriteLog(kLogError, 7, 22, "bad %s %d", "thing", 3);
  WriteLog(kLogInfo, 8, 10, "not written");
  // A combined type needs each of its bits in the mask; the error bit alone does not let it
  // through.
  WriteLog(kLogError | kLogInfo, 9, 10, "not written either");
  WriteLog(kLogError, 10, 15, "no module");
  const std::string text = log();
  EXPECT_NE(text.find("7\t"), std::string::npos);
  EXPECT_NE(text.find("\t[ERROR]\t[IPC_SERVER]\tbad thing 3\n"), std::string::npos);
  EXPECT_NE(text.find("10\t"), std::string::npos);
  EXPECT_NE(text.find("\t[ERROR]\t[]\tno module\n"), std::string::npos);
  EXPECT_EQ(text.find("not written"), std::string::npos);

  // A changed file is read again.
  config("ON", true, false, false);
  WriteLog(kLogInfo, 11, 0, "now info");
  WriteLog(kLogInfo, 12, 0, "now info");
  EXPECT_NE(log().find("\t[INFO]\t[Vesk UTILS]\tnow info\n"), std::string::npos);
}

TEST(VeskText, Escapes) {
  EXPECT_EQ(VeskUrlEscape(u"a b/c"), u"a%20b%2Fc");
  EXPECT_EQ(VeskUrlEscape(u"a.b"), u"a.b");
  EXPECT_EQ(VeskUrlEscapeAscii(u"a.b"), u"a%2Eb");
  // The two bytes of the unit are written low byte first, so U+20AC becomes AC20.
  EXPECT_EQ(VeskUrlEscape(u"\u20ac"), u"__U__AC20");
  EXPECT_EQ(VeskUrlEscapeAscii(u"\u20ac"), u"\u20ac");
  EXPECT_EQ(VeskUrlUnescape(u"a%20b%2Fc+d__U__AC20"), u"a b/c d\u20ac");
  EXPECT_EQ(VeskUrlUnescape(u"100%"), u"100%");  // a cut escape is copied
  EXPECT_EQ(VeskUrlUnescape(u"__U__AC"), u"__U__AC");
  // The in-place form decodes percent escapes but keeps + and the __U__ form, unlike
  // VeskUrlUnescape.
  std::u16string inPlace = u"x%41+y__U__AC20";
  VeskUrlUnescapeInPlace(inPlace);
  EXPECT_EQ(inPlace, u"xA y__U__AC20");
  EXPECT_EQ(VeskUrlEscapeSpaces("a b c"), "a%20b%20c");

  EXPECT_EQ(VeskQuoteEscape(u"a,b"), u"a^4c9b");
  EXPECT_EQ(VeskQuoteUnescape(u"a^4c9b"), u"a,b");
  EXPECT_EQ(VeskQuoteEscape(u"'\"&,%"), u"^1q9^2d9^3n9^4c9^5p9");
  // An unknown code such as ^9z9 is copied as it stands.
  EXPECT_EQ(VeskQuoteUnescape(u"^1q9^2d9^3n9^4c9^5p9^9z9"), u"'\"&,%^9z9");
  // Each comma grows to four units: 255 of them make 1020 and pass, while 300 would make 1200 and
  // give no value.
  EXPECT_FALSE(VeskQuoteEscape(std::u16string(300, u',')).has_value());
  EXPECT_TRUE(VeskQuoteEscape(std::u16string(255, u',')).has_value());
}

TEST(VeskText, TimeTexts) {
  // 3723004 is 1 hour, 2 minutes, 3 seconds and 4 milliseconds. The fraction is left out when it
  // is 0, and negative times count as 0.
  const struct {
    int millis;
    const char16_t* text;
  } cases[] = {{0, u"0:00:00"}, {-5, u"0:00:00"}, {999, u"0:00:00.999"}, {3723004, u"1:02:03.004"}};
  for (const auto& c : cases) EXPECT_EQ(VeskMillisToText(c.millis), c.text) << c.millis;
  // Here the milliseconds follow a colon, not a point. Missing parts count as 0, so 1:2 is one
  // hour and two minutes.
  EXPECT_EQ(VeskTextToMillis(u"1:2:3:4"), 3723004);
  EXPECT_EQ(VeskTextToMillis(u"1:2"), 3720000);
  EXPECT_EQ(VeskTextToMillis(nullptr), 0);
}

TEST(VeskText, DuplicatesAndConversions) {
  EXPECT_EQ(VeskDuplicateWideText(nullptr), nullptr);
  char16_t* w = VeskDuplicateWideText(u"abc");
  EXPECT_EQ(std::u16string(w), u"abc");
  // The copy belongs to the caller and must be freed with delete[].
  delete[] w;
  EXPECT_FALSE(VeskAnsiToString("   ").has_value());
  EXPECT_EQ(VeskAnsiToString("h\xc3\xa9"), u"h\u00e9");
  EXPECT_FALSE(VeskStringToAnsi(u"").has_value());
  EXPECT_EQ(VeskStringToAnsi(u"h\u00e9"), "h\xc3\xa9");
  EXPECT_EQ(std::string(VeskLogModuleName(16)), "VeskPAL");
  // Numbers without a module give an empty text, never null, which std::string could not take.
  EXPECT_EQ(std::string(VeskLogModuleName(23)), "");
  EXPECT_EQ(std::string(VeskLogModuleName(-1)), "");
}

}  // namespace
