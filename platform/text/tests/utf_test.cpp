#include <gtest/gtest.h>

#include <iterator>
#include <random>
#include <string>
#include <vector>
#include <vxl/text/Utf.h>

using vxl::text::Malformed;
using vxl::text::Utf16ToUtf8;
using vxl::text::Utf8Length;
using vxl::text::Utf8ToUtf16;

TEST(Utf8ToUtf16, WellFormedText) {
  EXPECT_EQ(Utf8ToUtf16("abc"), u"abc");
  EXPECT_EQ(Utf8ToUtf16("\xC3\xA9t\xC3\xA9"), u"\u00E9t\u00E9");
  EXPECT_EQ(Utf8ToUtf16("\xE2\x82\xAC"), u"\u20AC");
  EXPECT_EQ(Utf8ToUtf16("\xF0\x9F\x8E\xB5"), u"\U0001F3B5");
  EXPECT_EQ(Utf8ToUtf16(std::string_view("a\0b", 3)), std::u16string(u"a\0b", 3));
}

// The replacement examples of Unicode 15, section 3.9 (U+FFFD substitution of maximal subparts),
// and the same input byte by byte.
TEST(Utf8ToUtf16, MalformedInputTable) {
  struct Case {
    const char* bytes;
    const char16_t* perSubpart;
    const char16_t* perByte;
  } cases[] = {
      {"\xC0\xAF", u"\uFFFD\uFFFD", u"\uFFFD\uFFFD"},                                  // overlong
      {"\xE0\x80\xAF", u"\uFFFD\uFFFD\uFFFD", u"\uFFFD\uFFFD\uFFFD"},                  // overlong
      {"\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD", u"\uFFFD\uFFFD\uFFFD"},                  // surrogate
      {"\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD", u"\uFFFD\uFFFD\uFFFD\uFFFD"},  // > U+10FFFF
      {"\xE2\x82", u"\uFFFD", u"\uFFFD\uFFFD"},                                        // truncated
      {"\xF0\x9F\x8Ex", u"\uFFFDx", u"\uFFFD\uFFFD\uFFFDx"},                           // cut short
      {"a\x80z", u"a\uFFFDz", u"a\uFFFDz"},                                            // lone continuation
      {"\xFF", u"\uFFFD", u"\uFFFD"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Utf8ToUtf16(c.bytes, Malformed::PerSubpart), c.perSubpart) << c.bytes;
    EXPECT_EQ(Utf8ToUtf16(c.bytes, Malformed::PerByte), c.perByte) << c.bytes;
  }
}

TEST(Utf16ToUtf8, SurrogatesAndLoneHalves) {
  EXPECT_EQ(Utf16ToUtf8(u"\U0001F3B5"), "\xF0\x9F\x8E\xB5");
  EXPECT_EQ(Utf16ToUtf8(std::u16string(1, char16_t(0xD800))), "\xEF\xBF\xBD");
  EXPECT_EQ(Utf16ToUtf8(std::u16string{char16_t(0xDC00), u'a'}, U'?'), "?a");
  EXPECT_EQ(Utf8Length(u"a\u00E9\u20AC\U0001F3B5"), 1u + 2 + 3 + 4);
  EXPECT_EQ(Utf8Length(std::u16string(1, char16_t(0xD800)), U'?'), 1u);
}

// Every well-formed UTF-16 text survives the round trip, and any byte string converts without a
// crash into text that converts back into well-formed UTF-8.
TEST(Utf, RoundTripsOnRandomText) {
  std::mt19937 rng(7);
  for (int n = 0; n < 2000; ++n) {
    std::u16string s;
    for (int k = rng() % 12; k > 0; --k) {
      char32_t cp = rng() % 0x110000;
      if (cp >= 0xD800 && cp <= 0xDFFF) cp = 'x';
      if (cp >= 0x10000) {
        s.push_back(char16_t(0xD800 + ((cp - 0x10000) >> 10)));
        s.push_back(char16_t(0xDC00 + ((cp - 0x10000) & 0x3FF)));
      } else {
        s.push_back(char16_t(cp));
      }
    }
    std::string utf8 = Utf16ToUtf8(s);
    ASSERT_EQ(utf8.size(), Utf8Length(s));
    ASSERT_EQ(Utf8ToUtf16(utf8), s);

    std::string junk;
    for (int k = rng() % 10; k > 0; --k) junk.push_back(char(rng()));
    for (Malformed policy : {Malformed::PerSubpart, Malformed::PerByte}) {
      std::string again = Utf16ToUtf8(Utf8ToUtf16(junk, policy));
      ASSERT_EQ(Utf16ToUtf8(Utf8ToUtf16(again, policy)), again);
    }
  }
}

// The one-pass repair gives exactly the text of the round trip through UTF-16: on the table of
// ill-formed sequences inside markup, and on random bytes mixed with well-formed characters.
TEST(AppendWellFormedUtf8, SameAsTheRoundTrip) {
  const char* samples[] = {"",
                           "&lt;item id=&quot;1&quot;&gt;plain&lt;/item&gt;",
                           "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x8E\xB5",
                           "a\xC0\xAFz",
                           "\xE0\x80\xAF",
                           "\xED\xA0\x80tail",
                           "\xF4\x90\x80\x80",
                           "end\xE2\x82",
                           "\xF0\x9F\x8Ex",
                           "a\x80z\xFF"};
  std::mt19937 rng(11);
  std::vector<std::string> inputs(std::begin(samples), std::end(samples));
  for (int n = 0; n < 3000; ++n) {
    std::string s;
    for (int k = rng() % 16; k > 0; --k) {
      switch (rng() % 4) {
        case 0:
          s.push_back(char(rng()));
          break;
        case 1:
          s += "x";
          break;
        case 2:  // ASCII runs longer than the eight bytes passed over at once
          s += std::string("&lt;dc:title&gt;abcdefgh").substr(0, 5 + rng() % 20);
          break;
        default:
          vxl::text::AppendUtf8(s, 0x80 + rng() % 0x10000);
          break;
      }
    }
    inputs.push_back(s);
  }
  for (const std::string& in : inputs) {
    for (Malformed policy : {Malformed::PerSubpart, Malformed::PerByte}) {
      std::string out = "prefix";
      vxl::text::AppendWellFormedUtf8(out, in, policy);
      ASSERT_EQ(out, "prefix" + Utf16ToUtf8(Utf8ToUtf16(in, policy))) << in;
    }
    // A text the repair leaves as it is, and only such a text, is well-formed.
    ASSERT_EQ(vxl::text::IsWellFormedUtf8(in), Utf16ToUtf8(Utf8ToUtf16(in)) == in) << in;
  }
}
