/*
 * Table-driven tests for the text conversions: XML escaping, URL decoding, hex and integer
 * parsing, UTF-8 to UTF-16 and back, and the debug print calls. Each table row goes through the
 * function under test and the result is compared as a whole string or number, so a row fixes the
 * treatment of one input form. Results come back in three ways, which decide the cleanup: new
 * VXLString objects are deleted through Take or a unique_ptr, raw buffers go to VXLMemFree, and
 * in-place functions change the caller's string.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "test_util.h"
#include "vxl/VXLConversion.h"
#include "vxl/VXLPlatform.h"
#include "vxl/VXLString.h"

using vxltest::Ascii;

namespace {
// Takes ownership of s and deletes it on return, after the text has been copied out. A null result
// becomes the visible text <null>, so a failed conversion shows up as a mismatch instead of a
// crash.
std::u16string Take(VXLString* s) {
  std::unique_ptr<VXLString> owned(s);
  return s && s->GetBuffer() ? std::u16string(s->GetBuffer(), static_cast<size_t>(s->GetLength())) : u"<null>";
}
}  // namespace

TEST(Xml, EscapeTable) {
  struct Case {
    std::u16string in, out;
  } cases[] = {
      {u"a<b & c", u"a&lt;b &amp; c"},         {u"\"", u"&quot;"},          {u"'''", u"&apos;&apos;&apos;"},
      {u"\t\n\r\x1f", u"&#9;&#10;&#13;&#31;"}, {u"\u00e9>", u"\u00e9&gt;"},
  };
  for (const Case& c : cases) {
    VXLString in(c.in.c_str());
    EXPECT_EQ(Take(VXLConversion::DlnaEscapeXmlValue(&in)), c.out);
    EXPECT_EQ(Take(VXLConversion::DlnaEscapeXmlValueCds(&in)), c.out);
  }
  VXLString empty(u"");
  EXPECT_EQ(VXLConversion::DlnaEscapeXmlValue(&empty), nullptr);
  EXPECT_EQ(VXLConversion::EscapeXml(nullptr), nullptr);
}

// Decoding is a single pass: &amp;amp; gives &amp; and is not decoded again. Numeric references
// are decoded for small values such as &#x304;, but &#12354; and &#x3042; (the same character)
// stay as written. A name or number without its semicolon also stays, and a&#;b ends after the a.
TEST(Xml, UnescapeTable) {
  struct Case {
    std::u16string in, out;
  } cases[] = {
      {u"x &amp;amp; y", u"x &amp; y"},
      {u"&nbsp;", u" "},
      {u"&#65;&#x42;", u"AB"},
      {u"&#12354;", u"&#12354;"},
      {u"&ampx", u"&ampx"},
      {u"a&#;b", u"a"},
      {u"&lt;&gt;&quot;&apos;", u"<>\"'"},
      {u"&#x304;!", u"\u0304!"},
      {u"&#x3042;", u"&#x3042;"},
      {u"&#", u"&#"},
      {u"tail&", u"tail&"},
      {u"&#1", u"&#1"},
  };
  for (const Case& c : cases) {
    VXLString in(c.in.c_str());
    EXPECT_EQ(Take(VXLConversion::DlnaUnescapeXmlValue(&in)), c.out) << Ascii(&in);
    VXLString inCds(c.in.c_str());
    // Take deletes the returned object while inCds is still read below, so the result has to be a
    // separate string and not inCds itself.
    EXPECT_EQ(Take(VXLConversion::DlnaUnescapeXmlValueCds(&inCds)), c.out);
    EXPECT_EQ(std::u16string(inCds.GetBuffer()), c.out);  // rewritten in its own buffer
  }
  VXLString empty(u"");
  EXPECT_EQ(VXLConversion::DlnaUnescapeXmlValue(&empty), nullptr);
  // The Cds variant differs here: empty input yields an empty string, where the plain variant
  // yields null.
  EXPECT_EQ(Take(VXLConversion::DlnaUnescapeXmlValueCds(&empty)), u"");
}

// A percent sign with too few characters after it stays as text, but two characters that are not
// hex end the output: %41%zz gives just A. The capacity afterwards is the decoded length plus the
// terminator, so a%20b+c becomes five characters with capacity 6.
TEST(Url, DecodeInPlace) {
  struct Case {
    std::u16string in, out;
    int capacity;
  } cases[] = {
      {u"a%20b+c", u"a b c", 6}, {u"%41%zz", u"A", 2},   {u"100%", u"100%", 5},
      {u"%4", u"%4", 3},         {u"%e9", u"\u00e9", 2},  // one unit per byte: no UTF-8 combining here
  };
  for (const Case& c : cases) {
    VXLString s(c.in.c_str());
    VXLUrlDecodeInPlace(&s);
    EXPECT_EQ(std::u16string(s.GetBuffer(), static_cast<size_t>(s.GetLength())), c.out);
    EXPECT_EQ(s.GetCapacity(), c.capacity);
  }
}

// Parsing stops at the first character that is not a hex digit or after count digits, whichever
// comes first. So 1A2b;ext gives 0x1A2B, and nine Fs with a count of 8 give 0xFFFFFFFF.
TEST(Numbers, HexTable) {
  struct Case {
    const char16_t* text;
    int count;
    uint64_t value;
  } cases[] = {
      {u"1A2b;ext", 8, 0x1A2B},
      {u"FFFFFFFFF", 8, 0xFFFFFFFF},
      {u"zz", 8, 0},
      {u"10", 1, 1},
      {u"123456789abcdef0", 16, 0x123456789abcdef0ULL},
  };
  for (const Case& c : cases) EXPECT_EQ(VXLParseHexN(c.text, c.count), c.value) << Ascii(c.text);
  EXPECT_EQ(VXLParseHex8(u"1A2b;ext"), 0x1A2Bu);
  EXPECT_EQ(VXLParseHex8(nullptr), 0u);
  EXPECT_EQ(VXLHexDigitValue(u'g'), -1);
  EXPECT_EQ(VXLHexDigitValueOrZero(u'g'), 0);
  EXPECT_EQ(VXLHexDigitValue(u'f'), 15);
}

// A plus may come before a minus but not after it, and leading blanks are not skipped, so " 5"
// gives 0. Overflow is not clamped: 18446744073709551617 is 2^64 + 1 and comes out as 1.
TEST(Numbers, Int64Table) {
  struct Case {
    const char16_t* text;
    int64_t value;
  } cases[] = {
      {u"+-12", -12},
      {u"-+12", 0},
      {u" 5", 0},
      {u"9223372036854775807", INT64_MAX},
      {u"-9223372036854775808", INT64_MIN},
      {u"12ab", 12},
      {u"", 0},
      {u"18446744073709551617", 1},  // wraps
  };
  for (const Case& c : cases) {
    VXLString s(c.text);
    EXPECT_EQ(VXLStringToInt64(&s), c.value) << Ascii(c.text);
  }
  VXLString none(static_cast<const VXLChar*>(nullptr));
  EXPECT_EQ(VXLStringToInt64(&none), 0);
}

TEST(Utf, RoundTripsAndInvalidInput) {
  const std::u16string samples[] = {u"plain", u"caf\u00e9", u"\u3042\u3044", u"\U0001F600 smile", u"\U0010FFFF"};
  for (const auto& w : samples) {
    char* u8 = VXLWideToUtf8(w.c_str());
    ASSERT_NE(u8, nullptr);
    VXLChar* back = VXLUtf8ToWide(u8);
    EXPECT_EQ(std::u16string(back), w);
    VXLMemFree(u8);
    VXLMemFree(back);
  }
  // U+1F600 is the surrogate pair D83D DE00 in UTF-16; the pair has to be joined into one
  // four-byte sequence, not encoded as two halves.
  char* smile = VXLWideToUtf8(u"\U0001F600");
  EXPECT_STREQ(smile, "\xF0\x9F\x98\x80");
  VXLMemFree(smile);
  // Unpaired surrogates and malformed UTF-8 become U+FFFD.
  const VXLChar lone[] = {u'a', 0xD800, u'b', 0xDC00, 0};
  char* bad = VXLWideToUtf8(lone);
  // The literal is split in two because b is a hex digit and would otherwise be read as part of
  // the \xBD escape.
  EXPECT_STREQ(bad,
               "a\xEF\xBF\xBD"
               "b\xEF\xBF\xBD");
  VXLMemFree(bad);
  // The number of U+FFFD marks matters. E3 81 is a valid beginning cut short and gives one mark,
  // whereas in ED A0 80 the second byte can't follow ED, so each of the three bytes gives its own.
  struct Case {
    const char* in;
    std::u16string out;
  } cases[] = {
      {"\xC3", u"\uFFFD"},                                // cut short
      {"\xC3(", u"\uFFFD("},                              // bad continuation
      {"\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},            // encoded surrogate
      {"\xC0\xAF", u"\uFFFD\uFFFD"},                      // overlong
      {"\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},  // above U+10FFFF
      {"\xE3\x81", u"\uFFFD"},                            // maximal subpart
      {"\xFF", u"\uFFFD"},
  };
  for (const Case& c : cases) {
    VXLChar* w = VXLUtf8ToWide(c.in);
    EXPECT_EQ(std::u16string(w), c.out);
    VXLMemFree(w);
  }
  EXPECT_EQ(VXLWideToUtf8(nullptr), nullptr);
  EXPECT_EQ(VXLUtf8ToWide(nullptr), nullptr);
}

// Text made only of blanks converts to null just like empty text, yet a leading blank before other
// text is kept. The Ansi direction writes UTF-8 as well.
TEST(Utf, StringConversions) {
  EXPECT_EQ(VXLAnsiToString("   "), nullptr);
  EXPECT_EQ(VXLAnsiToString(""), nullptr);
  std::unique_ptr<VXLString> lead(VXLAnsiToString(" a"));
  EXPECT_EQ(Ascii(lead.get()), " a");
  VXLString empty(u"");
  EXPECT_EQ(VXLStringToUtf8(&empty), nullptr);
  VXLString cafe(u"caf\u00e9");
  char* u8 = VXLStringToAnsi(&cafe);
  EXPECT_STREQ(u8, "caf\xC3\xA9");
  VXLMemFree(u8);
  std::unique_ptr<VXLString> back(VXLUtf8ToString("caf\xC3\xA9"));
  EXPECT_EQ(back->Compare(&cafe), 0);
  EXPECT_EQ(VXLStrLenA(nullptr), 0);
  VXLChar* dup = DupWideString(u"xy");
  EXPECT_EQ(std::u16string(dup), u"xy");
  // DupWideString allocates with new[], so its result goes to delete[] and not to VXLMemFree like
  // the buffers above.
  delete[] dup;
}

TEST(Debug, PrintsNothingAndReturnsZero) {
  VXLSetDebugLevel(15);
  EXPECT_EQ(VXLGetDebugLevel(), 15);
  EXPECT_EQ(VXLDebugPrint(2, u"[Test] %s %d\n", u"x", 1), 0);
  EXPECT_EQ(VXLDebugPrintString(u"[Test] %s\n", u"x"), 0);
  EXPECT_EQ(VXLDebugPrintA("[Test] %s\n", "x"), 0);
  // Puts the level back so that tests run later in the same process do not see 15.
  VXLSetDebugLevel(0);
}
