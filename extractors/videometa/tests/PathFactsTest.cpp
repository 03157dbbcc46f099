// Path facts, the MIME table and the duration text.
#include <gtest/gtest.h>

#include "Media.h"
#include "pindrel/PathFacts.h"

namespace {

// These cases pin down the text helpers on fixed inputs and the path facts on small files written
// by testmedia::WriteBytes. The MIME cases show that folder names count as well as the extension:
// "/x.ts/c.avi" gets the type of .ts.
TEST(MimeType, LastMatchingRuleWins) {
  struct Case {
    const char* path;
    const char* mime;
  } cases[] = {
      {"/v/a.mpeg", "video/mpeg2"},
      {"/v/a.m2ts", "video/mpeg"},
      {"/v/a.rmvb", "application/vnd.rn-realmedia-vbr"},
      {"/x.ts/c.avi", "video/mpeg2"},
      {"/my.movies/c.avi", "video/mp4"},
      {"/v/holiday.avi", "video/x-divx"},
      {"/v/a.webm", "video/webm"},
      {"/v/a.txt", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(pindrel::MimeType(c.path), c.mime) << c.path;
}

TEST(DurationText, DigitsAndHours) {
  EXPECT_EQ(pindrel::DurationText(3725.9), "01:02:05");
  EXPECT_EQ(pindrel::DurationText(0), "00:00:00");
  EXPECT_EQ(pindrel::DurationText(-5), "00:00:00");
  // The hour field grows past two digits rather than wrapping at a day or at 99.
  EXPECT_EQ(pindrel::DurationText(123 * 3600.0 + 1), "123:00:01");
}

TEST(PathFacts, NamesAndSize) {
  const std::string path = testmedia::WriteBytes("holiday.x.avi", "abcd", 4);
  pindrel::PathFacts f(path);
  EXPECT_EQ(f.FileName().value_or("-"), "holiday.x.avi");
  EXPECT_EQ(f.Extension().value_or("-"), "avi");
  EXPECT_EQ(f.BaseName().value_or("-"), "holiday.x");
  EXPECT_EQ(f.Size().value_or(-1), 4);
  EXPECT_EQ(f.SizeText().value_or("-"), "4");
  // Only the length is checked, since the time itself changes with each run.
  EXPECT_EQ(f.ModifiedTimeText().value_or("").size(), 19u);
  // No separator: the facts are incomplete, so nothing is yielded.
  EXPECT_FALSE(pindrel::PathFacts("holiday.avi").SizeText());
  // This path has a separator, but no such file exists.
  EXPECT_FALSE(pindrel::PathFacts("/nowhere/none.avi").SizeText());
  const std::string empty = testmedia::WriteBytes("empty.mkv", "", 0);
  // A size of zero is a known fact and gives "0", unlike a missing file, which gives no value.
  EXPECT_EQ(pindrel::PathFacts(empty).SizeText().value_or("-"), "0");
}

}  // namespace
