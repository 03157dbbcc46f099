/*
 * Checks the name and path helpers on plain strings, with no scanner running and no files on disk.
 */
#include <gtest/gtest.h>

#include "Names.h"

using namespace bremwick;

TEST(ScannerNames, ExtensionsIgnoreCaseAndNeedADot) {
  ExtensionSet s;
  EXPECT_TRUE(s.Add(".MP4"));
  EXPECT_TRUE(s.Add("srt"));
  EXPECT_FALSE(s.Add("."));
  struct {
    const char* name;
    bool match;
  } cases[] = {{"a.mp4", true}, {"A.Mp4", true},       {"x.y.SRT", true}, {"mp4", false},
               {".mp4", false}, {"a.mp4.part", false}, {"a.mp", false}};
  for (const auto& c : cases) EXPECT_EQ(s.Matches(c.name), c.match) << c.name;
}

TEST(ScannerNames, CompanionsShareTheBaseName) {
  // The base name ends at the last dot: "a.b.mp4" pairs with "a.b.srt" but not "a.srt", and
  // "movie.en.srt" joins nothing.
  auto g = GroupCompanions({"movie.mp4", "movie.mkv", "other.mp4", "a.b.mp4"},
                           {"movie.srt", "movie.SMI", "a.b.srt", "a.srt", "movie.en.srt"});
  ASSERT_EQ(g.size(), 4u);
  // Companions are in byte order, so "S" sorts before "s".
  EXPECT_EQ(g["movie.mp4"], (std::vector<std::string>{"movie.SMI", "movie.srt"}));
  EXPECT_EQ(g["movie.mkv"], (std::vector<std::string>{"movie.SMI", "movie.srt"}));
  EXPECT_TRUE(g["other.mp4"].empty());
  EXPECT_EQ(g["a.b.mp4"], (std::vector<std::string>{"a.b.srt"}));
}

TEST(ScannerNames, Utf8RoundTripAndRejects) {
  std::u16string w;
  std::string back;
  const std::string good = "Caf\xC3\xA9 & \xF0\x9F\x8E\xB5.mp3";
  ASSERT_TRUE(Utf8ToUtf16(good, &w));
  // 3 + 1 for the accented word, 3 for " & ", 2 for the note, 4 for ".mp3".
  EXPECT_EQ(w.size(), 13u);  // the note is a surrogate pair
  ASSERT_TRUE(Utf16ToUtf8(w, &back));
  EXPECT_EQ(back, good);
  // A cut-off sequence, an overlong form, an encoded surrogate, a value above U+10FFFF and an
  // invalid byte.
  for (const char* bad : {"\xC3", "\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xFF"})
    EXPECT_FALSE(Utf8ToUtf16(bad, &w)) << bad;
  EXPECT_FALSE(Utf16ToUtf8(std::u16string(1, u'\xD800'), &back));
}

TEST(ScannerNames, PathsUnderAFolder) {
  EXPECT_TRUE(PathIsUnder("/a/b", "/a"));
  EXPECT_TRUE(PathIsUnder("/a", "/a"));
  // A shared prefix is not enough; the match must end at a slash.
  EXPECT_FALSE(PathIsUnder("/ab", "/a"));
  EXPECT_TRUE(PathIsUnder("/x", "/"));
  EXPECT_EQ(TrimTrailingSlash("/a/b//"), "/a/b");
  EXPECT_EQ(TrimTrailingSlash("/"), "/");
}
