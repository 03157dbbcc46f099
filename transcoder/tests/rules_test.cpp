// The reading rules, each over a table of texts.
#include <gtest/gtest.h>

#include <boost/lexical_cast.hpp>
#include <boost/numeric/conversion/cast.hpp>

#include "ProfileRules.h"
#include "velmora/ExceptInfo.h"
#include "StatusCode.h"
#include "Text.h"

namespace qvt::rules {
namespace {

TEST(ReadingRules, IntegerAcceptsOnlySignAndDigits) {
  EXPECT_EQ(Integer("42"), 42);
  EXPECT_EQ(Integer("+7"), 7);
  EXPECT_EQ(Integer("-2147483648"), INT32_MIN);
  // No blanks, prefixes or trailing text are tolerated, and 2147483648 is one above INT32_MAX.
  for (const char* bad : {"", " 1", "1 ", "0x10", "12abc", "2147483648", "-", "1.5"}) {
    EXPECT_THROW(Integer(bad), boost::bad_lexical_cast) << bad;
  }
  // A minus sign wraps modulo 2^32, so -1 becomes 4294967295, while 2^32 itself is out of range
  // and throws.
  EXPECT_EQ(Unsigned("-1"), 4294967295u);
  EXPECT_THROW(Unsigned("4294967296"), boost::bad_lexical_cast);
}

TEST(ReadingRules, RealAndBitRate) {
  EXPECT_DOUBLE_EQ(Real("2.5"), 2.5);
  EXPECT_DOUBLE_EQ(Real("1e3"), 1000.0);
  EXPECT_TRUE(std::isinf(Real("INF")));
  EXPECT_TRUE(std::isnan(Real("nan")));
  for (const char* bad : {"1e", "", "1+", "abc", " 1"}) EXPECT_THROW(Real(bad), boost::bad_lexical_cast) << bad;

  // The text is scaled by 1000 and the fraction cut off: 0.0005 becomes 0.5, then 0. A small
  // negative also ends at 0 (-0.4), and only a scaled value of -1 or below overflows.
  EXPECT_EQ(BitRate("2.5"), 2500u);
  EXPECT_EQ(BitRate("0.0005"), 0u);
  EXPECT_EQ(BitRate("-0.0004"), 0u);
  EXPECT_EQ(BitRate("1.5"), 1500u);
  EXPECT_THROW(BitRate("-0.001"), boost::numeric::negative_overflow);
  // Scaled, this is 4294967296, one more than 32 unsigned bits hold.
  EXPECT_THROW(BitRate("4294967.296"), boost::numeric::positive_overflow);
  EXPECT_THROW(BitRate("inf"), boost::numeric::positive_overflow);
  EXPECT_THROW(BitRate("nan"), boost::numeric::bad_numeric_cast);
}

// Unlike Integer, this reading never throws on these texts: it skips leading blanks, stops at the
// first non-digit, yields 0 without digits and clamps to the 32-bit limits.
TEST(ReadingRules, AttributeNumberLikeStrtol) {
  struct Case {
    const char* text;
    int32_t value;
  } cases[] = {{"12abc", 12},
               {"abc", 0},
               {"  -3", -3},
               {"+5", 5},
               {"", 0},
               {"99999999999", INT32_MAX},
               {"-99999999999", INT32_MIN}};
  for (const auto& c : cases) EXPECT_EQ(AttributeNumber(c.text), c.value) << c.text;
  EXPECT_EQ(AttributeUnsigned("-1"), 0xFFFFFFFFu);
  EXPECT_EQ(AttributeUnsigned("x"), 0u);
  // Clamped, not wrapped: modulo 2^32 this would be 1215752191.
  EXPECT_EQ(AttributeUnsigned("99999999999"), 0xFFFFFFFFu);
}

TEST(ReadingRules, GuidForms) {
  const auto g = GuidFromText("fd501041-8ebe-11ce-8183-00aa00577da2");
  ASSERT_TRUE(g);
  // Output is upper case in braces, yet the reader refuses braces, so this text can't be fed back
  // to GuidFromText.
  EXPECT_EQ(GuidToString(*g), "{FD501041-8EBE-11CE-8183-00AA00577DA2}");
  // The last entry has the right length in bytes, but its final two are not hex digits.
  for (const char* bad : {"{FD501041-8EBE-11CE-8183-00AA00577DA2}", "FD501041-8EBE-11CE-8183-00AA00577DA", "",
                          "FD501041-8EBE-11CE-8183-00AA00577DA2 ", "FD501041x8EBE-11CE-8183-00AA00577DA2",
                          "FD501041-8EBE-11CE-8183-00AA00577D\xC3\xA9"}) {
    EXPECT_FALSE(GuidFromText(bad)) << bad;
  }
  EXPECT_EQ(GetUserFilterFailureStatus(*g, LoadSourceFilterFailed), LoadMyFreeCodecFilterFailed);
  // A GUID without a status of its own returns the fallback passed in.
  EXPECT_EQ(GetUserFilterFailureStatus(GUID_NULL, LoadSourceFilterFailed), LoadSourceFilterFailed);
}

// Drive letters are dropped, a UNC server goes under /net, relative paths stay relative, and a
// leading quote doesn't hide the drive.
TEST(ReadingRules, WindowsPathsMapToPosix) {
  struct Case {
    const char16_t* in;
    const char16_t* out;
  } cases[] = {
      {u"C:\\media\\a.mp4", u"/media/a.mp4"},
      {u"d:/x/y", u"/x/y"},
      {u"C:", u"/"},
      {u"\\\\nas\\video\\a.mp4", u"/net/nas/video/a.mp4"},
      {u"/srv/a.mp4", u"/srv/a.mp4"},
      {u"seg\\index.m3u8", u"seg/index.m3u8"},
      {u"\"C:\\a b\\c.mp4\"", u"\"/a b/c.mp4\""},
  };
  for (const auto& c : cases) EXPECT_EQ(MapProfilePath(c.in), c.out) << WideToUtf8(c.in);
}

TEST(Text, Utf8DropsMalformedBytes) {
  EXPECT_EQ(Utf8ToWide("a\xC3\xA9z"), u"a\u00e9z");
  // The lead byte C3 lacks its continuation; only it is dropped, and the z after it survives.
  EXPECT_EQ(Utf8ToWide("a\xFF\xC3z"), u"az");
  EXPECT_EQ(Utf8ToWide("\xF0\x9F\x8E\xA5"), u"\U0001F3A5");
  EXPECT_EQ(Utf8ToWide("\xED\xA0\x80x"), u"x");  // an encoded surrogate is malformed
  EXPECT_EQ(WideToUtf8(u"\U0001F3A5\u00e9"), "\xF0\x9F\x8E\xA5\xC3\xA9");
  // In this direction a lone surrogate becomes U+FFFD instead of vanishing. It is built from a
  // number because a literal can't name a surrogate.
  EXPECT_EQ(WideToUtf8(std::u16string(1, char16_t(0xD800))), "\xEF\xBF\xBD");
}

}  // namespace
}  // namespace qvt::rules
