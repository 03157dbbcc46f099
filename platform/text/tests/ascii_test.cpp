/*
 * Checks that case mapping stops at the ASCII letters and that comparisons respect length, for
 * both narrow and UTF-16 text.
 */
#include <gtest/gtest.h>

#include <vxl/text/Ascii.h>

using namespace vxl::text;

TEST(Ascii, CaseChangesOnlyAsciiLetters) {
  EXPECT_EQ(AsciiLowerCopy("Content-LENGTH: \xC3\x89"), "content-length: \xC3\x89");
  EXPECT_EQ(AsciiUpperCopy(u"mp4 \u00e9"), u"MP4 \u00e9");
  // '@' and '[' sit directly before 'A' and after 'Z', so a range off by one would change them.
  EXPECT_EQ(AsciiLower('@'), '@');
  EXPECT_EQ(AsciiLower('['), '[');
}

TEST(Ascii, ComparisonsIgnoringCase) {
  EXPECT_TRUE(EqualsIgnoreAsciiCase("SID", "sid"));
  EXPECT_FALSE(EqualsIgnoreAsciiCase("SID", "sids"));
  EXPECT_FALSE(EqualsIgnoreAsciiCase("@", "`"));  // 0x40 and 0x60 differ by the case bit but are not letters
  EXPECT_TRUE(EqualsIgnoreAsciiCase(u"Jpg", u"JPG"));
  EXPECT_TRUE(StartsWithIgnoreAsciiCase("Transfer-Encoding: chunked", "transfer-encoding"));
  EXPECT_FALSE(StartsWithIgnoreAsciiCase("Tr", "transfer"));
  EXPECT_TRUE(StartsWithIgnoreAsciiCase(u"HTTP/1.1 200", u"http/"));
}
